#include "engine/services/vectorstore/schema.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "engine/config/config.h"
#include "engine/model/directory_search.h"
#include "engine/tools/log/log.h"
#include "engine/utils/text.h"

namespace engine::vectorstore {

const StoreKind kTextStore{"text", "vlm_shard_metadata", "vlm_video_frames", "vlm_vss_video_vectors", true};
const StoreKind kImageStore{"image", "cross_shard_metadata", "video_frames", "vss_video_vectors", false};

namespace {

std::string Q(const std::string& name) { return "\"" + name + "\""; }

// The text frame columns in order: name, declared type, NOT NULL, default.
struct Column {
  const char* name;
  const char* type;
  bool not_null;
  const char* def;
};
const std::vector<Column>& TextColumns() {
  static const std::vector<Column> columns = {
      {"id", "INTEGER", false, ""},           {"created_at", "datetime", false, ""},
      {"updated_at", "datetime", false, ""},  {"deleted_at", "datetime", false, ""},
      {"file_hashcode", "varchar(32)", true, "''"}, {"asset_path", "varchar(256)", true, "''"},
      {"start", "int(11)", false, ""},        {"end", "int(11)", false, ""},
      {"content_type", "varchar(100)", false, "''"}, {"status", "int", true, "0"},
      {"confidence", "float", true, "0"},     {"source_type", "int(11)", false, "0"},
      {"pos", "int(11)", false, "0"},
  };
  return columns;
}

// Shard 0 of either store, with the defaults of the text columns kept.
std::vector<ColumnDef> FrameColumnDefs(const StoreKind& kind) {
  std::vector<ColumnDef> cols = {
      {"id", "id integer PRIMARY KEY AUTOINCREMENT"},
      {"created_at", "created_at datetime"},
      {"updated_at", "updated_at datetime"},
      {"deleted_at", "deleted_at datetime"},
      {"file_hashcode", "file_hashcode varchar(32) NOT NULL DEFAULT ''"},
      {"asset_path", "asset_path varchar(256) NOT NULL DEFAULT ''"},
      {"start", "start int(11)"},
      {"end", "\"end\" int(11)"},
  };
  if (kind.text) {
    cols.insert(cols.end(), {{"content_type", "content_type varchar(100) DEFAULT ''"},
                             {"status", "status int NOT NULL DEFAULT 0"},
                             {"confidence", "confidence float NOT NULL DEFAULT 0"},
                             {"source_type", "source_type int(11) DEFAULT 0"},
                             {"pos", "pos int(11) DEFAULT 0"}});
  } else {
    cols.insert(cols.end(), {{"status", "status int NOT NULL DEFAULT 0"}, {"pos", "pos int(11) DEFAULT 0"}});
  }
  return cols;
}

std::vector<ColumnDef> RegistryColumns(const std::string& reg) {
  return {{"id", "id integer PRIMARY KEY AUTOINCREMENT"},
          {"created_at", "created_at datetime"},
          {"updated_at", "updated_at datetime"},
          {"deleted_at", "deleted_at datetime"},
          {"shard_index", "shard_index int NOT NULL DEFAULT 0"},
          {"table_name", "table_name varchar(100) NOT NULL DEFAULT ''"},
          {"vector_table", "vector_table varchar(100) NOT NULL DEFAULT ''"},
          {"record_count", "record_count int NOT NULL DEFAULT 0"},
          {"is_active", "is_active boolean NOT NULL DEFAULT true"},
          {"created_time", "created_time datetime NOT NULL DEFAULT ''"},
          {"", "CONSTRAINT " + Q("uni_" + reg + "_shard_index") + " UNIQUE (shard_index)"}};
}

bool TableExists(const go::Context& ctx, model::Conn& conn, const std::string& table) {
  int64_t n = 0;
  go::Error err = conn.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", {table},
                                [&](const model::Row& r) { n = r.Int(0); });
  return !err && n > 0;
}

go::Error CountLive(const go::Context& ctx, model::Conn& conn, const std::string& table, int64_t* n) {
  return conn.QueryRow(ctx, "SELECT count(*) FROM " + Q(table) + " WHERE deleted_at IS NULL", {},
                       [&](const model::Row& r) { *n = r.Int(0); });
}

go::Error InsertShard(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, int32_t index,
                      const std::string& frames, const std::string& vectors, int64_t count) {
  std::string now = Now();
  return conn.Exec(ctx,
                   "INSERT INTO " + Q(kind.registry) +
                       " (created_at, updated_at, shard_index, table_name, vector_table, record_count, is_active, "
                       "created_time) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
                   {now, now, int64_t{index}, frames, vectors, count, now});
}

std::string ShardName(const char* base, int32_t index) { return index == 0 ? base : std::string(base) + "_" + std::to_string(index); }

}  // namespace

std::vector<ColumnDef> FrameColumns(const StoreKind& kind) { return FrameColumnDefs(kind); }

std::string Now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09ld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  return buf;
}

int64_t UnixMillis(const std::string& s) {
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  if (s.size() < 19 || std::sscanf(s.c_str(), "%4d-%2d-%2d%*c%2d:%2d:%2d", &year, &mon, &day, &hour, &min, &sec) != 6) {
    return 0;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    int64_t frac = 0, scale = 1000;
    for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at) {
      if (scale > 1) {
        scale /= 10;
        frac += (s[at] - '0') * scale;
      }
    }
    ms += frac;
  }
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int zh = 0, zm = 0;
    if (std::sscanf(s.c_str() + at + 1, "%2d:%2d", &zh, &zm) >= 1) {
      int64_t offset = (zh * 60 + zm) * 60000;
      ms += s[at] == '+' ? -offset : offset;
    }
  }
  return ms;
}

std::string TextFrameTableSQL(const std::string& table) {
  std::string cols;
  for (const Column& c : TextColumns()) {
    if (!cols.empty()) cols += ",\n  ";
    std::string name = std::string(c.name) == "end" ? "\"end\"" : c.name;
    cols += name + " " + c.type;
    if (std::string(c.name) == "id") cols += " PRIMARY KEY AUTOINCREMENT";
    if (c.not_null) cols += " NOT NULL";
    std::string def = c.def;
    if (def == "''") def.clear();  // an empty text default counts as none
    if (!def.empty()) cols += " DEFAULT " + def;
  }
  return "CREATE TABLE IF NOT EXISTS " + table + " (\n  " + cols + "\n)";
}

std::string VectorTableSQL(const StoreKind& kind, const std::string& table) {
  return std::string("CREATE VIRTUAL TABLE IF NOT EXISTS ") + table + (kind.text ? " USING" : " using") +
         " vss0(headline_embedding(" + std::to_string(kVectorDimension) +
         ") factory=\"IDMap,HNSW\" metric_type=INNER_PRODUCT);";
}

go::Error MigrateTable(const go::Context& ctx, model::Conn& conn, const std::string& table,
                       const std::vector<ColumnDef>& columns) {
  if (!TableExists(ctx, conn, table)) {
    std::string defs;
    for (const ColumnDef& c : columns) defs += (defs.empty() ? "" : ", ") + c.definition;
    return conn.Exec(ctx, "CREATE TABLE " + Q(table) + " (" + defs + ")");
  }
  std::set<std::string> have;
  if (go::Error err = conn.Query(ctx, "SELECT name FROM pragma_table_info(?)", {table}, [&](const model::Row& r) {
        have.insert(r.Text(0));
        return go::Error();
      })) {
    return err;
  }
  for (const ColumnDef& c : columns) {
    if (c.name.empty() || have.count(c.name)) continue;
    if (go::Error err = conn.Exec(ctx, "ALTER TABLE " + Q(table) + " ADD COLUMN " + c.definition)) return err;
  }
  return go::Error();
}

go::Error MigrateRegistry(const go::Context& ctx, model::Conn& conn, const StoreKind& kind) {
  if (go::Error err = MigrateTable(ctx, conn, kind.registry, RegistryColumns(kind.registry))) return err;
  return conn.Exec(ctx, "CREATE INDEX IF NOT EXISTS " + Q(std::string("idx_") + kind.registry + "_deleted_at") + " ON " +
                            Q(kind.registry) + "(deleted_at)");
}

go::Error AllShards(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, std::vector<ShardRow>* shards) {
  shards->clear();
  go::Error err = conn.Query(ctx,
                             "SELECT id, shard_index, table_name, vector_table, record_count, is_active FROM " +
                                 Q(kind.registry) + " WHERE deleted_at IS NULL ORDER BY shard_index ASC",
                             {}, [&](const model::Row& r) {
                               shards->push_back({r.Int(0), static_cast<int32_t>(r.Int(1)), r.Text(2), r.Text(3),
                                                  r.Int(4), r.Int(5) != 0});
                               return go::Error();
                             });
  if (err) log::ErrorWithContextf(ctx, kind.text ? "failed to query all shards: %+v" : "failed to query cross shards: %+v", err);
  return err;
}

go::Error SearchableShards(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, int status,
                           std::vector<ShardRow>* shards) {
  std::vector<ShardRow> all;
  if (go::Error err = AllShards(ctx, conn, kind, &all)) return err;
  shards->clear();
  for (const ShardRow& shard : all) {
    bool found = false;
    go::Error err;
    if (!utils::IsIdentifier(shard.table_name)) {
      err = go::Errorf("invalid shard table name %q", shard.table_name);
    } else {
      err = conn.Query(ctx, "SELECT 1 FROM " + Q(shard.table_name) + " WHERE deleted_at IS NULL AND status = ? LIMIT 1",
                       {int64_t{status}}, [&](const model::Row&) {
                         found = true;
                         return go::Error();
                       });
    }
    if (err) {
      if (ctx.IsDone()) return ctx.Err();
      if (!kind.text && shard.shard_index == 0) return err;
      log::WarnWithContextf(ctx, kind.text ? "failed to inspect text shard %d: %+v, skipping"
                                           : "failed to inspect cross shard %d: %+v, skipping",
                            shard.shard_index, err);
      continue;
    }
    if (found) shards->push_back(shard);
  }
  return go::Error();
}

int32_t createNewShard(const go::Context& ctx, model::Conn& conn, int32_t index, go::Error* out) {
  const std::string frames = ShardName(kTextStore.frame0, index);
  const std::string vectors = ShardName(kTextStore.vector0, index);
  log::InfoWithContextf(ctx, "creating new shard %d with tables: %s, %s", index, frames, vectors);
  auto fail = [&](go::Error err) {
    *out = err;
    return -1;
  };
  if (index == 0 && TableExists(ctx, conn, frames)) {
    log::InfoWithContextf(ctx, "table %s already exists, checking metadata", frames);
    int64_t rows = 0;
    if (go::Error err = conn.QueryRow(ctx, "SELECT count(*) FROM " + Q(kTextStore.registry) +
                                               " WHERE shard_index = 0 AND deleted_at IS NULL",
                                      {}, [&](const model::Row& r) { rows = r.Int(0); })) {
      log::ErrorWithContextf(ctx, "failed to metadata for count: %+v", err);
      return fail(err);
    }
    if (rows > 0) {
      log::InfoWithContextf(ctx, "table %s and metadata already exist, shard 0 is ready", frames);
      return 0;
    }
    int64_t count = 0;
    if (go::Error err = CountLive(ctx, conn, frames, &count)) {
      log::ErrorWithContextf(ctx, "failed to record count: %+v", err);
      return fail(err);
    }
    if (go::Error err = InsertShard(ctx, conn, kTextStore, 0, frames, vectors, count)) {
      log::ErrorWithContextf(ctx, "failed to create metadata for existing table: %+v", err);
      return fail(err);
    }
    return 0;
  }
  if (index > 0) {
    if (go::Error err = conn.Exec(ctx, TextFrameTableSQL(frames))) {
      log::ErrorWithContextf(ctx, "failed to create shard table %s: %+v", frames, err);
      return fail(err);
    }
    const std::string n = std::to_string(index);
    for (const std::string& sql : {"CREATE INDEX IF NOT EXISTS idx_" + n + "_vf_file_hashcode ON " + frames + "(file_hashcode)",
                                   "CREATE INDEX IF NOT EXISTS idx_" + n + "_vf ON " + frames + "(file_hashcode, start, \"end\")",
                                   "CREATE INDEX IF NOT EXISTS idx_" + n + "_deleted_at ON " + frames + "(deleted_at)"}) {
      if (go::Error err = conn.Exec(ctx, sql)) log::WarnWithContextf(ctx, "failed to create index: %+v", err);
    }
    if (go::Error err = model::EnsureDirectoryIndex(ctx, conn, frames)) return fail(err);
    if (go::Error err = conn.Exec(ctx, VectorTableSQL(kTextStore, vectors))) {
      log::ErrorWithContextf(ctx, "failed to create vector table %s: %+v", vectors, err);
      return fail(err);
    }
  }
  if (go::Error err = InsertShard(ctx, conn, kTextStore, index, frames, vectors, 0)) {
    log::ErrorWithContextf(ctx, "failed to create shard metadata for index %d: %+v", index, err);
    return fail(err);
  }
  log::InfoWithContextf(ctx, "successfully created shard %d", index);
  return index;
}

int32_t getOrCreateActiveShardIndex(const go::Context& ctx, model::Conn& conn, go::Error* out) {
  ShardRow row;
  go::Error err = conn.QueryRow(ctx,
                                "SELECT shard_index, record_count FROM " + Q(kTextStore.registry) +
                                    " WHERE deleted_at IS NULL AND is_active = 1 ORDER BY shard_index DESC LIMIT 1",
                                {}, [&](const model::Row& r) {
                                  row.shard_index = static_cast<int32_t>(r.Int(0));
                                  row.record_count = r.Int(1);
                                });
  if (go::Is(err, model::ErrNoRows())) {
    log::InfoWithContextf(ctx, "no active shard found, creating first shard");
    return createNewShard(ctx, conn, 0, out);
  }
  if (err) {
    log::ErrorWithContextf(ctx, "failed to query active shard: %+v", err);
    *out = err;
    return -1;
  }
  if (row.record_count >= kShardCapacity) {
    log::InfoWithContextf(ctx, "active shard %d is full (%d records), creating new shard", row.shard_index,
                          row.record_count);
    if (go::Error e = conn.Exec(ctx,
                                "UPDATE " + Q(kTextStore.registry) +
                                    " SET is_active = 0, updated_at = ? WHERE shard_index = ? AND deleted_at IS NULL",
                                {Now(), int64_t{row.shard_index}})) {
      log::ErrorWithContextf(ctx, "failed to deactivate full shard %d: %+v", row.shard_index, e);
      *out = e;
      return -1;
    }
    return createNewShard(ctx, conn, row.shard_index + 1, out);
  }
  return row.shard_index;
}

go::Error incrementShardRecordCount(const go::Context& ctx, model::Conn& conn, int32_t index, int64_t delta) {
  go::Error err = conn.Exec(ctx,
                            "UPDATE " + Q(kTextStore.registry) +
                                " SET record_count = record_count + ? WHERE shard_index = ? AND deleted_at IS NULL",
                            {delta, int64_t{index}});
  if (err) log::ErrorWithContextf(ctx, "failed to increment record count for shard %d: %+v", index, err);
  return err;
}

go::Error initShardingSystem(const go::Context& ctx, model::Conn& conn) {
  if (go::Error err = MigrateRegistry(ctx, conn, kTextStore)) {
    log::ErrorWithContextf(ctx, "failed to migrate shard metadata table: %+v", err);
    return err;
  }
  int64_t rows = 0;
  if (go::Error err = conn.QueryRow(ctx, "SELECT count(*) FROM " + Q(kTextStore.registry) + " WHERE deleted_at IS NULL",
                                    {}, [&](const model::Row& r) { rows = r.Int(0); })) {
    log::ErrorWithContextf(ctx, "failed to count shard metadata: %+v", err);
    return err;
  }
  if (rows > 0) return go::Error();
  if (TableExists(ctx, conn, kTextStore.frame0)) {
    int64_t count = 0;
    if (go::Error err = CountLive(ctx, conn, kTextStore.frame0, &count)) return err;
    log::InfoWithContextf(ctx, "found existing table %s with %d records, creating metadata", kTextStore.frame0, count);
    if (go::Error err = InsertShard(ctx, conn, kTextStore, 0, kTextStore.frame0, kTextStore.vector0, count)) {
      log::ErrorWithContextf(ctx, "failed to create metadata for existing table: %+v", err);
      return err;
    }
    return go::Error();
  }
  go::Error err;
  createNewShard(ctx, conn, 0, &err);
  return err;
}

go::Error initCrossSharding(const go::Context& ctx, model::Conn& conn) {
  if (go::Error err = MigrateRegistry(ctx, conn, kImageStore)) {
    log::ErrorWithContextf(ctx, "failed to migrate cross shard registry: %+v", err);
    return err;
  }
  int64_t rows = 0;
  if (go::Error err = conn.QueryRow(ctx, "SELECT count(*) FROM " + Q(kImageStore.registry) +
                                             " WHERE shard_index = ? AND deleted_at IS NULL",
                                    {int64_t{0}}, [&](const model::Row& r) { rows = r.Int(0); })) {
    log::ErrorWithContextf(ctx, "failed to count cross shard registry: %+v", err);
    return err;
  }
  if (rows > 0) return go::Error();
  int64_t count = 0;
  if (go::Error err = CountLive(ctx, conn, kImageStore.frame0, &count)) {
    log::ErrorWithContextf(ctx, "failed to count rows in %s: %+v", kImageStore.frame0, err);
    return err;
  }
  if (go::Error err = InsertShard(ctx, conn, kImageStore, 0, kImageStore.frame0, kImageStore.vector0, count)) {
    log::ErrorWithContextf(ctx, "failed to register cross shard 0: %+v", err);
    return err;
  }
  log::InfoWithContextf(ctx, "registered cross shard 0 with %d rows", count);
  return go::Error();
}

std::string clipDBNameWithPath(const std::string& package_path) {
  std::string path = package_path.empty() ? config::GetPackagePathEx("clip", "") : package_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string base = std::filesystem::path(path).filename().string();
  size_t first = base.find('_');
  std::string prefix;
  if (first != std::string::npos) {
    size_t second = base.find('_', first + 1);
    prefix = base.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  return "sqlite/" + prefix + "_cross.db";
}

go::Error WriteStamp(const go::Context& ctx, model::Conn& conn, const Stamp& stamp) {
  return conn.Tx(ctx, [&](model::Conn& tx) -> go::Error {
    if (go::Error err = tx.Exec(ctx,
                                "CREATE TABLE IF NOT EXISTS store_meta (\n    key        TEXT PRIMARY KEY,\n    value      "
                                "TEXT NOT NULL,\n    updated_at DATETIME NOT NULL\n);")) {
      return err;
    }
    std::string now = Now();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"stamp_package", stamp.package},
             {"stamp_version", stamp.version},
             {"stamp_dimension", std::to_string(stamp.dimension)}}) {
      if (go::Error err = tx.Exec(ctx,
                                  "INSERT INTO store_meta (key, value, updated_at)\nVALUES (?, ?, ?)\nON CONFLICT(key) DO "
                                  "UPDATE SET value = excluded.value, updated_at = excluded.updated_at;",
                                  {key, value, now})) {
        return err;
      }
    }
    return go::Error();
  });
}

go::Error ReadStamp(const go::Context& ctx, model::Conn& conn, Stamp* stamp, bool* present) {
  *present = false;
  *stamp = Stamp{};
  if (!TableExists(ctx, conn, "store_meta")) return go::Error();
  std::map<std::string, std::string> values;
  if (go::Error err = conn.Query(ctx, "SELECT key, value FROM store_meta", {}, [&](const model::Row& r) {
        values[r.Text(0)] = r.Text(1);
        return go::Error();
      })) {
    return err;
  }
  if (!values.count("stamp_package") || !values.count("stamp_version") || !values.count("stamp_dimension")) {
    return go::Error();
  }
  const std::string& dim = values["stamp_dimension"];
  if (dim.empty() || dim.size() > 9 || dim.find_first_not_of("0123456789") != std::string::npos) return go::Error();
  int d = std::stoi(dim);
  if (d <= 0 || utils::TrimSpace(values["stamp_package"]).empty() || utils::TrimSpace(values["stamp_version"]).empty()) {
    return go::Error();
  }
  *stamp = {values["stamp_package"], values["stamp_version"], d};
  *present = true;
  return go::Error();
}

}  // namespace engine::vectorstore
