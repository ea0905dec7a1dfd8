#include "engine/tools/packmerge/packmerge.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "engine/functions/sqlite-vss/faiss_blob.h"
#include "engine/internal/directoryscope/scope.h"
#include "engine/model/connector.h"
#include "engine/model/directory_search.h"
#include "engine/model/vss_access.h"
#include "engine/tools/log/log.h"
#include "engine/utils/text.h"
#include "go/format.h"

namespace engine::packmerge {

namespace {

using vectorstore::StoreKind;
using Clock = std::chrono::steady_clock;

std::string Q(const std::string& name) { return "\"" + name + "\""; }

struct stamp {
  std::string Package;
  std::string Version;
  int Dimension = 0;
};

struct packShard {
  int32_t Index = 0;
  std::string FrameTable;
  std::string VectorTable;
};

struct userShard {
  int32_t Index = 0;
  std::string FrameTable;
};

// The pack file as an SQLite URI that opens it read-only and never creates it.
std::string ReadOnlyURI(const std::string& path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?mode=ro";
}

bool tableExists(const go::Context& ctx, model::Conn& conn, const std::string& schema, const std::string& table,
                 go::Error* err) {
  int64_t n = 0;
  *err = conn.QueryRow(ctx, "SELECT count(*) FROM " + schema + ".sqlite_master WHERE type='table' AND name = ?", {table},
                       [&](const model::Row& r) { n = r.Int(0); });
  return n > 0;
}

go::Error readStamp(const go::Context& ctx, model::Conn& conn, const std::string& schema, stamp* out) {
  *out = stamp{};
  go::Error err;
  if (tableExists(ctx, conn, schema, "store_meta", &err)) {
    err = conn.Query(ctx, "SELECT key, value FROM " + schema + ".store_meta", {}, [&](const model::Row& r) -> go::Error {
      const std::string key = r.Text(0), value = r.Text(1);
      if (key == "stamp_package") out->Package = value;
      if (key == "stamp_version") out->Version = value;
      if (key == "stamp_dimension") {
        size_t i = 0;
        while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        size_t j = i + (i < value.size() && (value[i] == '-' || value[i] == '+') ? 1 : 0);
        size_t k = j;
        while (k < value.size() && std::isdigit(static_cast<unsigned char>(value[k]))) ++k;
        if (k == j || k - j > 9) {
          return go::Errorf("bad stamp_dimension %q in %s: %w", value, schema,
                            go::Errorf("strconv.Atoi: parsing %q: invalid syntax", value.substr(i)));
        }
        out->Dimension = std::stoi(value.substr(i, k - i));
      }
      return go::Error();
    });
  }
  if (err) return err;
  if (out->Dimension <= 0) return model::ReadVectorDimension(ctx, conn, schema, &out->Dimension);
  return go::Error();
}

// The column names of a table of `schema`, in order.
go::Error Columns(const go::Context& ctx, model::Conn& conn, const std::string& schema, const std::string& table,
                  std::vector<std::string>* names) {
  names->clear();
  return conn.Query(ctx, "SELECT name FROM pragma_table_info(?, ?) ORDER BY cid", {table, schema},
                    [&](const model::Row& r) {
                      names->push_back(r.Text(0));
                      return go::Error();
                    });
}

std::vector<std::string> StoreColumns(const StoreKind& kind) {
  std::vector<std::string> out;
  for (const auto& c : vectorstore::FrameColumns(kind)) {
    if (!c.name.empty()) out.push_back(c.name);
  }
  return out;
}

go::Error listPackShards(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, std::vector<packShard>* shards) {
  shards->clear();
  go::Error err;
  if (tableExists(ctx, conn, "pack", kind.registry, &err)) {
    return conn.Query(ctx,
                      std::string("SELECT shard_index, table_name, vector_table FROM pack.") + kind.registry +
                          " ORDER BY shard_index ASC",
                      {}, [&](const model::Row& r) {
                        shards->push_back(packShard{static_cast<int32_t>(r.Int(0)), r.Text(1), r.Text(2)});
                        return go::Error();
                      });
  }
  if (err) return err;
  if (tableExists(ctx, conn, "pack", kind.frame0, &err)) shards->push_back(packShard{0, kind.frame0, kind.vector0});
  return err;
}

// Everything about one pack shard that can be refused before the store changes.
go::Error checkPackShard(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, const packShard& shard,
                         int dimension) {
  if (!utils::IsIdentifier(shard.FrameTable) || !utils::IsIdentifier(shard.VectorTable)) {
    return go::Errorf("pack shard %d names invalid tables %q and %q", shard.Index, shard.FrameTable, shard.VectorTable);
  }
  std::vector<std::string> have;
  if (go::Error err = Columns(ctx, conn, "pack", shard.FrameTable, &have)) return err;
  std::vector<std::string> want = StoreColumns(kind);
  std::vector<std::string> sorted_have = have, sorted_want = want;
  std::sort(sorted_have.begin(), sorted_have.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  if (sorted_have != sorted_want) {
    return go::Errorf("pack table %s does not have the store's frame columns %v", shard.FrameTable, want);
  }
  for (const char* suffix : {"_index", "_data"}) {
    go::Error err;
    if (!tableExists(ctx, conn, "pack", shard.VectorTable + suffix, &err)) {
      return err ? err : go::Errorf("pack shard %d has no vector table %s", shard.Index, shard.VectorTable);
    }
  }
  return conn.Query(ctx, "SELECT rowid, idx FROM pack." + Q(shard.VectorTable + "_index"), {},
                    [&](const model::Row& r) -> go::Error {
                      const std::string blob = r.Text(1);
                      try {
                        functions::vss::CheckBlobLayout(blob.data(), blob.size());
                        auto index = functions::vss::LoadCheckedIndex(blob.data(), blob.size());
                        if (index->d != dimension) {
                          return go::Errorf("vector index of %s has dimension %d, the store %d", shard.VectorTable,
                                            index->d, dimension);
                        }
                      } catch (const std::exception& e) {
                        return go::Errorf("vector index of %s: %s", shard.VectorTable, e.what());
                      }
                      return go::Error();
                    });
}

go::Error ensureShardRegistry(const go::Context& ctx, model::Conn& conn, const StoreKind& kind) {
  const std::string R = kind.registry;
  go::Error err;
  if (!tableExists(ctx, conn, "main", R, &err)) {
    if (err) return go::Errorf("create shard registry %s: %w", R, err);
    if ((err = conn.Exec(ctx, "CREATE TABLE " + R +
                                  " (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime, "
                                  "deleted_at datetime, shard_index integer NOT NULL, table_name varchar(100) NOT NULL, "
                                  "vector_table varchar(100) NOT NULL, record_count integer NOT NULL DEFAULT 0, "
                                  "is_active boolean NOT NULL DEFAULT true, created_time datetime NOT NULL, "
                                  "CONSTRAINT uni_" + R + "_shard_index UNIQUE (shard_index))"))) {
      return go::Errorf("create shard registry %s: %w", R, err);
    }
    if ((err = conn.Exec(ctx, "CREATE INDEX IF NOT EXISTS idx_" + R + "_deleted_at ON " + R + "(deleted_at)"))) {
      return go::Errorf("index shard registry %s: %w", R, err);
    }
  }
  int64_t zero = 0;
  if ((err = conn.QueryRow(ctx, "SELECT count(*) FROM " + R + " WHERE shard_index = 0", {},
                           [&](const model::Row& r) { zero = r.Int(0); }))) {
    return go::Errorf("count shard 0 in %s: %w", R, err);
  }
  if (zero > 0 || !tableExists(ctx, conn, "main", kind.frame0, &err)) return err;
  int64_t rows = 0;
  if ((err = conn.QueryRow(ctx, std::string("SELECT count(*) FROM ") + kind.frame0 + " WHERE deleted_at IS NULL", {},
                           [&](const model::Row& r) { rows = r.Int(0); }))) {
    return go::Errorf("count rows in %s: %w", kind.frame0, err);
  }
  if ((err = conn.Exec(ctx,
                       "INSERT INTO " + R +
                           " (created_at, updated_at, created_time, shard_index, table_name, vector_table, record_count, "
                           "is_active) VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 0, ?, ?, ?, 1)",
                       {std::string(kind.frame0), std::string(kind.vector0), rows}))) {
    return go::Errorf("register shard 0 in %s: %w", R, err);
  }
  return go::Error();
}

go::Error dropShardTables(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, int32_t n) {
  for (const std::string& table : {std::string(kind.vector0) + "_" + std::to_string(n),
                                   std::string(kind.frame0) + "_" + std::to_string(n)}) {
    if (go::Error err = conn.Exec(ctx, "DROP TABLE IF EXISTS main." + table)) {
      return go::Errorf("drop shard %d (%s): %w", n, table, err);
    }
  }
  return go::Error();
}

void rollback(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, const std::vector<int32_t>& indices) {
  for (int32_t n : indices) {
    dropShardTables(ctx, conn, kind, n);
    conn.Exec(ctx, std::string("DELETE FROM ") + kind.registry + " WHERE shard_index = " + std::to_string(n));
  }
}

go::Error rewriteAssetPaths(const go::Context& ctx, model::Conn& conn, const std::string& table, std::string from,
                            std::string to) {
  std::string P = "asset_path";
  if (directoryscope::IsWindowsPath(from) || from.rfind("@SOURCE_ROOT@", 0) == 0) {
    P = "REPLACE(asset_path, '\\', '/')";
    std::replace(from.begin(), from.end(), '\\', '/');
  }
  std::string R = "SUBSTR(" + P + ", LENGTH(?) + 1)";
  std::string sep = "/";
  if (directoryscope::IsWindowsPath(to)) {
    std::replace(to.begin(), to.end(), '/', '\\');
    R = "REPLACE(" + R + ", '/', '\\')";
    sep = "\\";
  }
  if ((!from.empty() && from.back() == '/') || (!to.empty() && to.back() == sep[0])) {
    while (!to.empty() && to.back() == sep[0]) to.pop_back();
    to += sep;
    R = "LTRIM(" + R + ", '" + sep + "')";
  }
  // R's placeholder comes first in the statement text, after the new prefix.
  go::Error err = conn.Exec(ctx, "UPDATE main." + table + " SET asset_path = ? || " + R + " WHERE SUBSTR(" + P +
                                     ", 1, LENGTH(?)) = ?",
                            {to, from, from, from});
  if (err) {
    log::ErrorWithContextf(ctx, "failed to rewrite imported asset paths: table=%s from=%q to=%q: %v", table, from, to, err);
    return go::Error(std::make_shared<DirectoryImportError>(go::Errorf("rewrite asset paths in %s: %w", table, err)));
  }
  return go::Error();
}

go::Error suppressDuplicates(const go::Context& ctx, model::Conn& conn, const std::string& table,
                             const std::vector<userShard>& users, int64_t* suppressed) {
  *suppressed = 0;
  std::string list;
  for (const userShard& u : users) {
    if (!utils::IsIdentifier(u.FrameTable)) continue;
    list += (list.empty() ? "" : " UNION ") + ("SELECT file_hashcode FROM main." + u.FrameTable + " WHERE deleted_at IS NULL");
  }
  if (list.empty()) return go::Error();
  if (go::Error err = conn.Exec(ctx, "UPDATE main." + table +
                                         " SET deleted_at = CURRENT_TIMESTAMP WHERE deleted_at IS NULL AND file_hashcode IN (" +
                                         list + ")")) {
    return go::Errorf("suppress duplicates in %s: %w", table, err);
  }
  *suppressed = sqlite3_changes(conn.raw());
  return go::Error();
}

go::Error importOneShard(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, const packShard& shard,
                         int32_t n, const std::vector<userShard>& users, const std::string& from, const std::string& to,
                         bool skip, int64_t* imported, int64_t* suppressed) {
  const std::string F = std::string(kind.frame0) + "_" + std::to_string(n);
  const std::string V = std::string(kind.vector0) + "_" + std::to_string(n);
  // The shard's frame table comes from the store's own definition, not from the pack.
  go::Error err = kind.text ? conn.Exec(ctx, vectorstore::TextFrameTableSQL(F))
                            : vectorstore::MigrateTable(ctx, conn, F, vectorstore::FrameColumns(kind));
  if (err) return go::Errorf("create %s: %w", F, err);
  if ((err = model::EnsureDirectoryIndex(ctx, conn, F))) {
    log::ErrorWithContextf(ctx, "failed to create directory index idx_directory_%s: source=%s shard=%d: %+v", F,
                           shard.FrameTable, n, err);
    return go::Error(std::make_shared<DirectoryImportError>(err));
  }
  const std::string ns = std::to_string(n);
  for (const std::string& sql : {"CREATE INDEX IF NOT EXISTS idx_" + ns + "_vf_file_hashcode ON " + F + "(file_hashcode)",
                                 "CREATE INDEX IF NOT EXISTS idx_" + ns + "_vf ON " + F + "(file_hashcode, start, \"end\")",
                                 "CREATE INDEX IF NOT EXISTS idx_" + ns + "_deleted_at ON " + F + "(deleted_at)"}) {
    if ((err = conn.Exec(ctx, sql))) return go::Errorf("index on %s: %w", F, err);
  }
  int dimension = 0;
  if ((err = model::ReadVectorDimension(ctx, conn, "main", &dimension))) return err;
  if ((err = conn.Exec(ctx, "CREATE VIRTUAL TABLE IF NOT EXISTS " + V + " USING vss0(headline_embedding(" +
                                std::to_string(dimension > 0 ? dimension : vectorstore::kVectorDimension) +
                                ") factory=\"IDMap,HNSW\" metric_type=INNER_PRODUCT)"))) {
    return go::Errorf("create vector table %s: %w", V, err);
  }
  std::string cols;
  for (const std::string& c : StoreColumns(kind)) cols += (cols.empty() ? "" : ", ") + Q(c);
  if ((err = conn.Exec(ctx, "INSERT INTO main." + F + " (" + cols + ") SELECT " + cols + " FROM pack." + shard.FrameTable))) {
    return go::Errorf("copy frames %s -> %s: %w", shard.FrameTable, F, err);
  }
  *imported = sqlite3_changes(conn.raw());
  for (const std::string& sql : {"DELETE FROM main." + V + "_index", "DELETE FROM main." + V + "_data",
                                 "INSERT INTO main." + V + "_index(rowid, idx) SELECT rowid, idx FROM pack." +
                                     shard.VectorTable + "_index",
                                 "INSERT INTO main." + V + "_data(rowid, _) SELECT rowid, _ FROM pack." + shard.VectorTable +
                                     "_data"}) {
    if ((err = conn.Exec(ctx, sql))) return go::Errorf("copy vector index (%s): %w", sql, err);
  }
  if (!from.empty() && !to.empty()) {
    if ((err = rewriteAssetPaths(ctx, conn, F, from, to))) return err;
  }
  *suppressed = 0;
  if (skip && (err = suppressDuplicates(ctx, conn, F, users, suppressed))) return err;
  if ((err = conn.Exec(ctx,
                       std::string("INSERT INTO ") + kind.registry +
                           " (created_at, updated_at, created_time, shard_index, table_name, vector_table, record_count, "
                           "is_active) VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, ?, ?, ?, 0)",
                       {int64_t{n}, F, V, *imported - *suppressed}))) {
    return go::Errorf("register shard %d: %w", n, err);
  }
  return go::Error();
}

go::Error mergePack(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, const std::string& pack_path,
                    const std::string& from, const std::string& to, bool skip, Result* result) {
  const auto started = Clock::now();
  if (go::Error err = conn.Exec(ctx, "ATTACH DATABASE ? AS pack", {ReadOnlyURI(pack_path)})) {
    return go::Errorf("attach pack %s: %w", pack_path, err);
  }
  struct Detach {
    const go::Context& ctx;
    model::Conn& conn;
    ~Detach() { conn.Exec(go::WithoutCancel(ctx), "DETACH DATABASE pack"); }
  } detach{ctx, conn};

  stamp user, pack;
  if (go::Error err = readStamp(ctx, conn, "main", &user)) return go::Errorf("read user stamp: %w", err);
  if (go::Error err = readStamp(ctx, conn, "pack", &pack)) return go::Errorf("read pack stamp: %w", err);
  if (user.Dimension <= 0 || pack.Dimension <= 0 || user.Dimension != pack.Dimension) {
    return go::Errorf("%w: user store is %s/%s/%d, pack is %s/%s/%d", ErrDimensionMismatch(), user.Package, user.Version,
                      user.Dimension, pack.Package, pack.Version, pack.Dimension);
  }
  std::vector<packShard> shards;
  if (go::Error err = listPackShards(ctx, conn, kind, &shards)) return err;
  if (shards.empty()) return go::Errorf("pack %s holds no shard to import", pack_path);
  for (const packShard& shard : shards) {
    if (go::Error err = checkPackShard(ctx, conn, kind, shard, user.Dimension)) {
      return go::Errorf("import pack shard %d: %w", shard.Index, err);
    }
  }
  if (go::Error err = ensureShardRegistry(ctx, conn, kind)) return err;
  std::vector<userShard> users;
  int32_t highest = -1;
  if (go::Error err = conn.Query(ctx, std::string("SELECT shard_index, table_name FROM ") + kind.registry +
                                          " ORDER BY shard_index ASC",
                                 {}, [&](const model::Row& r) {
                                   users.push_back(userShard{static_cast<int32_t>(r.Int(0)), r.Text(1)});
                                   highest = std::max(highest, static_cast<int32_t>(r.Int(0)));
                                   return go::Error();
                                 })) {
    return err;
  }
  int32_t next = std::max(kPackShardBase, highest + 1);
  for (const packShard& shard : shards) {
    int64_t imported = 0, suppressed = 0;
    if (go::Error err = importOneShard(ctx, conn, kind, shard, next, users, from, to, skip, &imported, &suppressed)) {
      dropShardTables(ctx, conn, kind, next);
      conn.Exec(ctx, std::string("DELETE FROM ") + kind.registry + " WHERE shard_index = " + std::to_string(next));
      rollback(ctx, conn, kind, result->ShardIndices);
      result->ShardIndices.clear();
      if (IsDirectoryImportError(err)) return err;
      return go::Errorf("import pack shard %d: %w", shard.Index, err);
    }
    result->ShardIndices.push_back(next++);
    result->FramesImported += imported;
    result->FramesSuppressed += suppressed;
  }
  if (go::Error err = conn.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)")) return go::Errorf("wal checkpoint: %w", err);
  result->Duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return go::Error();
}

go::Error withPrivateConn(const go::Context& ctx, const std::string& store_path, const std::function<go::Error(model::Conn&)>& fn) {
  model::DBPtr db;
  if (go::Error err = model::GetConnWithCache(ctx, store_path, false, &db)) {
    log::WarnWithContextf(ctx, "failed to open private connection to %s: %+v", store_path, err);
    return err;
  }
  model::DB::Lease lease;
  go::Error err = db->Acquire(ctx, &lease);
  if (err) {
    log::WarnWithContextf(ctx, "failed to acquire private connection to %s: %+v", store_path, err);
  } else {
    err = fn(*lease);
    lease.Release();
  }
  if (go::Error close = model::CloseStandalone(ctx, db)) {
    log::ErrorWithContextf(ctx, "failed to close private connection to %s: %+v", store_path, close);
    if (!err) err = close;
  }
  return err;
}

}  // namespace

const go::Error& ErrDimensionMismatch() {
  static const go::Error err = go::New("embedding vector dimension mismatch");
  return err;
}

bool IsDirectoryImportError(const go::Error& err) {
  for (go::Error e = err; e; e = e.Unwrap()) {
    if (dynamic_cast<const DirectoryImportError*>(e.get())) return true;
  }
  return false;
}

go::Error mergePackFile(const go::Context& ctx, const StoreKind& kind, const std::string& store_path,
                        const std::string& pack_path, const std::string& prefix_from, const std::string& prefix_to,
                        bool skip_duplicates, Result* result) {
  *result = Result{};
  return model::WithVSSMaintenance(ctx, store_path, [&] {
    return withPrivateConn(ctx, store_path, [&](model::Conn& conn) {
      return mergePack(ctx, conn, kind, pack_path, prefix_from, prefix_to, skip_duplicates, result);
    });
  });
}

go::Error UninstallPackFile(const go::Context& ctx, const StoreKind& kind, const std::string& store_path,
                            const std::vector<int32_t>& indices) {
  return model::WithVSSMaintenance(ctx, store_path, [&] {
    return withPrivateConn(ctx, store_path, [&](model::Conn& conn) -> go::Error {
      for (int32_t n : indices) {
        if (n < kPackShardBase) {
          return go::Errorf("refusing to drop shard %d: not in the pack range (>= %d)", n, kPackShardBase);
        }
        if (go::Error err = dropShardTables(ctx, conn, kind, n)) return err;
        if (go::Error err = conn.Exec(ctx, std::string("DELETE FROM ") + kind.registry + " WHERE shard_index = " +
                                               std::to_string(n))) {
          return go::Errorf("deregister shard %d: %w", n, err);
        }
      }
      if (go::Error err = conn.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)")) return go::Errorf("wal checkpoint: %w", err);
      return go::Error();
    });
  });
}

}  // namespace engine::packmerge
