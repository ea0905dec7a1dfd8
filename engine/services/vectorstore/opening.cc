#include "engine/services/vectorstore/opening.h"

#include <sys/stat.h>

#include <filesystem>
#include <glob.h>

#include "engine/config/config.h"
#include "engine/model/directory_search.h"
#include "engine/model/vss_access.h"
#include "engine/services/vectorstore/schema.h"
#include "engine/tools/log/log.h"
#include "engine/utils/paths.h"
#include "engine/utils/safe_go.h"
#include "zrpc/errors/errors.h"

namespace fs = std::filesystem;

namespace engine::vectorstore {

OpeningSeams& GlobalOpeningSeams() {
  static OpeningSeams seams;
  return seams;
}

std::string ImageStorePath() { return clipDBNameWithPath(""); }

namespace {

std::string Q(const std::string& name) { return "\"" + name + "\""; }

std::string DataFolder(const go::Context& ctx) {
  std::string root;
  config::ResourcePath(ctx, &root);
  return root;
}

// The stores' folder must exist before SQLite can create a file in it.
void EnsureFolder(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0744);
  }
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

go::Error Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec ? go::Errorf("rename %s %s: %s", from, to, ec.message()) : go::Error();
}

go::Error Remove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec ? go::Errorf("remove %s: %s", path, ec.message()) : go::Error();
}

go::Error mergeAndUpdate(const go::Context& ctx) {
  const std::string dir = DataFolder(ctx) + "/sqlite";
  const std::string live = dir + "/text.db";
  bool exists = false;
  if (go::Error err = utils::PathExists(live, &exists)) {
    log::ErrorWithContextf(ctx, "failed to check path exists %s: %+v", live, err);
    return err;
  }
  if (exists) return go::Error();
  std::string chosen;
  fs::file_time_type chosen_time;
  std::vector<std::string> present;
  for (const char* size : {"large", "medium", "mini"}) {
    std::string candidate = dir + "/" + size + "_text.db";
    std::error_code ec;
    auto time = fs::last_write_time(candidate, ec);
    if (ec) continue;
    present.push_back(candidate);
    if (chosen.empty() || time > chosen_time) {
      chosen = candidate;
      chosen_time = time;
    }
  }
  for (const std::string& other : present) {
    if (other == chosen) continue;
    Remove(other + "-shm");
    Remove(other + "-wal");
    if (go::Error err = Remove(other)) {
      log::ErrorWithContextf(ctx, "failed to remove %s: %+v", other, err);
      return err;
    }
  }
  if (chosen.empty()) return go::Error();
  for (const char* suffix : {"-shm", "-wal"}) {
    if (!Exists(chosen + suffix)) continue;
    if (go::Error err = Rename(chosen + suffix, live + suffix)) {
      log::ErrorWithContextf(ctx, "failed to rename %s -> %s: %+v", chosen + suffix, live + suffix, err);
      return err;
    }
  }
  if (go::Error err = Rename(chosen, live)) {
    log::ErrorWithContextf(ctx, "failed to rename db %s to %s: %v", chosen, live, err);
    return err;
  }
  return go::Error();
}

go::Error autoMigrateAllShards(const go::Context& ctx, model::Conn& conn) {
  std::vector<ShardRow> shards;
  if (go::Error err = AllShards(ctx, conn, kTextStore, &shards)) return err;
  log::InfoWithContextf(ctx, "auto-migrating %d shard tables", shards.size());
  for (const ShardRow& shard : shards) {
    const std::string& table = shard.table_name;
    int64_t existed = 0;
    go::Error err = conn.QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {table},
                                  [&](const model::Row& r) { existed = r.Int(0); });
    if (!err) err = MigrateTable(ctx, conn, table, FrameColumns(kTextStore));
    if (!err && existed == 0) {
      err = conn.Exec(ctx, "CREATE INDEX " + Q("idx_" + table + "_deleted_at") + " ON " + Q(table) + "(deleted_at)");
    }
    if (!err) {
      int64_t has = 0;
      err = conn.QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='idx_vf_file_hashcode' AND tbl_name=?",
                          {table}, [&](const model::Row& r) { has = r.Int(0); });
      if (!err && has == 0) err = conn.Exec(ctx, "CREATE INDEX idx_vf_file_hashcode ON " + Q(table) + "(file_hashcode)");
    }
    if (err && err.Text().find("already exists") != std::string::npos) {
      log::WarnWithContextf(ctx, "table %s already carries its shard-scoped indexes; skipping duplicate index creation: %+v",
                            table, err);
    } else if (err) {
      log::ErrorWithContextf(ctx, "failed to auto-migrate table %s: %+v", table, err);
      return err;
    }
    log::DebugWithContextf(ctx, "auto-migrated data table: %s", table);
    if (go::Error e = model::EnsureDirectoryIndex(ctx, conn, table)) return e;
    if (shard.shard_index == 0) {
      if (go::Error e = conn.Exec(ctx, VectorTableSQL(kTextStore, shard.vector_table))) {
        log::ErrorWithContextf(ctx, "failed to create vector table %s: %+v", shard.vector_table, e);
        return e;
      }
      log::DebugWithContextf(ctx, "ensured vector table exists: %s", shard.vector_table);
    }
  }
  return go::Error();
}

go::Error ensureHashURLDB(const go::Context& ctx, const std::string& path) {
  model::DBPtr db;
  if (go::Error err = model::GetConnWithCache(ctx, path, true, &db)) return err;
  bool legacy = false;
  go::Error err = db->With(ctx, [&](model::Conn& c) {
    return c.QueryRow(ctx,
                      "select 1 from sqlite_master where type = 'table' and name = 'video_frames' and sql like "
                      "'%video_url%';",
                      {}, [&](const model::Row&) { legacy = true; });
  });
  if (err && !go::Is(err, model::ErrNoRows())) {
    log::ErrorWithContextf(ctx, "failed to check video_url field: %+v", err);
    return go::Error();
  }
  if (!legacy) return go::Error();
  const std::string file = model::canonicalDBPath(ctx, path);
  if (go::Error e = model::CloseConn(ctx, path)) {
    log::WarnWithContextf(ctx, "failed to evict connection for %s before setting the legacy store aside: %+v", path, e);
  }
  if (go::Error e = Rename(file, file + ".bak")) {
    log::ErrorWithContextf(ctx, "failed to rename %s to %s, we will delete the file: %+v", file, file + ".bak", e);
    Remove(file);
  }
  return model::GetConnWithCache(ctx, path, true, &db);
}

go::Error crossStoreFrameCount(const go::Context& ctx, const std::string& path, int64_t* count) {
  *count = 0;
  bool exists = false;
  if (go::Error err = utils::PathExists(path, &exists)) return err;
  if (!exists) return go::Error();
  model::DBPtr db;
  if (go::Error err = model::GetConnWithCache(ctx, path, false, &db)) return err;
  go::Error err = db->With(ctx, [&](model::Conn& c) {
    return c.QueryRow(ctx, "SELECT count(*) FROM video_frames WHERE deleted_at IS NULL", {},
                      [&](const model::Row& r) { *count = r.Int(0); });
  });
  if (err && err.Text().find("no such table") != std::string::npos) err = go::Error();
  go::Error close = model::CloseStandalone(ctx, db);
  if (err && close) return go::Join({err, close});
  return err ? err : close;
}

void adoptLegacyCrossStore(const go::Context& ctx, const std::string& live) {
  int64_t frames = 0;
  if (crossStoreFrameCount(ctx, live, &frames) || frames > 0) return;
  std::vector<std::string> matches;
  glob_t g{};
  const std::string pattern = fs::path(live).parent_path().string() + "/*_cross.db";
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    log::ErrorWithContextf(ctx, "cross adopt: glob %s failed: %+v", pattern, go::New("glob failed"));
    globfree(&g);
    return;
  }
  for (size_t i = 0; i < g.gl_pathc; ++i) matches.push_back(g.gl_pathv[i]);
  globfree(&g);
  std::string best;
  int64_t best_frames = 0;
  for (const std::string& m : matches) {
    if (m == live) continue;
    int64_t n = 0;
    if (go::Error err = crossStoreFrameCount(ctx, m, &n)) {
      log::WarnWithContextf(ctx, "cross adopt: failed to count frames in candidate %s: %+v", m, err);
      continue;
    }
    if (n > best_frames) {
      best = m;
      best_frames = n;
    }
  }
  if (best.empty()) return;
  log::InfoWithContextf(ctx, "cross adopt: adopting legacy cross store %s (%d frames) as %s", best, best_frames, live);
  go::Error err = model::WithVSSMaintenance(ctx, live, [&]() -> go::Error {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string f = live + suffix;
      if (!Exists(f)) continue;
      if (go::Error e = Remove(f)) {
        log::ErrorWithContextf(ctx, "failed to remove store file %s: %+v", f, e);
        return e;
      }
    }
    return go::Error();
  });
  if (err) {
    log::WarnWithContextf(ctx, "cross adopt: could not remove empty store %s; aborting adopt", live);
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (!Exists(best + suffix)) continue;
    if (go::Error e = Rename(best + suffix, live + suffix)) {
      log::ErrorWithContextf(ctx, "cross adopt: failed to rename %s -> %s: %+v", best + suffix, live + suffix, e);
      return;
    }
  }
  log::InfoWithContextf(ctx, "cross adopt: done; the adopted store has no stamp, so the upgrade engine rebuilds it with the active model");
}

go::Error runImageMigrations(const go::Context& ctx, model::Conn& tx) {
  go::Error err = MigrateTable(ctx, tx, kImageStore.frame0, FrameColumns(kImageStore));
  if (!err) err = tx.Exec(ctx, "CREATE INDEX IF NOT EXISTS idx_vf_file_hashcode ON video_frames(file_hashcode)");
  if (!err) err = tx.Exec(ctx, "CREATE INDEX IF NOT EXISTS idx_video_frames_deleted_at ON video_frames(deleted_at)");
  if (err) {
    log::ErrorWithContextf(ctx, "runMigrations %+v", err);
    return err;
  }
  if (go::Error e = tx.Exec(ctx, VectorTableSQL(kImageStore, kImageStore.vector0))) {
    log::ErrorWithContextf(ctx, "Failed to create %s table %+v", kImageStore.vector0, e);
    return e;
  }
  if (go::Error e = initCrossSharding(ctx, tx)) return e;
  std::vector<ShardRow> shards;
  if (go::Error e = AllShards(ctx, tx, kImageStore, &shards)) return e;
  for (const ShardRow& shard : shards) {
    go::Error e = model::EnsureDirectoryIndex(ctx, tx, shard.table_name);
    if (!e) continue;
    if (shard.shard_index < kPackShardBase || ctx.IsDone() || zrpc::errors::ErrCode(e) == 1000) return e;
  }
  return go::Error();
}

}  // namespace
}  // namespace engine::vectorstore

namespace engine::vlm {

using namespace engine::vectorstore;

go::Error ModelInit(const go::Context& ctx) {
  EnsureFolder(DataFolder(ctx) + "/sqlite");
  if (go::Error err = mergeAndUpdate(ctx)) return err;
  go::Error err = model::WithVSSWriteConn(ctx, kTextStorePath, [&](model::Conn& c, model::ChangedTables* changed) {
    *changed = std::nullopt;
    if (go::Error e = c.Exec(ctx, "PRAGMA journal_mode = WAL;")) return e;
    log::InfoWithContextf(ctx, "initializing sharding system");
    if (go::Error e = initShardingSystem(ctx, c)) return e;
    if (go::Error e = autoMigrateAllShards(ctx, c)) return e;
    log::InfoWithContextf(ctx, "database migration completed successfully");
    return go::Error();
  });
  if (err) return err;
  if (auto& start = GlobalOpeningSeams().start_text_upgrade) {
    if (go::Error e = start(ctx)) {
      log::ErrorWithContextf(ctx, "failed to init vlm upgrade manager: %+v", e);
      return e;
    }
  }
  return go::Error();
}

}  // namespace engine::vlm

namespace engine::clip {

using namespace engine::vectorstore;

go::Error ModelInit(const go::Context& ctx) {
  const std::string path = ImageStorePath();
  EnsureFolder(DataFolder(ctx) + "/sqlite");
  if (go::Error err = ensureHashURLDB(ctx, path)) return err;
  go::Error err = model::WithVSSWriteConn(ctx, path, [&](model::Conn& c, model::ChangedTables* changed) {
    *changed = std::nullopt;
    if (go::Error e = c.Exec(ctx, "PRAGMA journal_mode = WAL;")) return e;
    return c.Tx(ctx, [&](model::Conn& tx) { return runImageMigrations(ctx, tx); });
  });
  if (err) return err;
  adoptLegacyCrossStore(ctx, model::canonicalDBPath(ctx, path));
  if (auto& start = GlobalOpeningSeams().start_image_upgrade) {
    if (go::Error e = start(ctx)) {
      log::ErrorWithContextf(ctx, "failed to init clip upgrade manager: %+v", e);
      return e;
    }
  }
  if (auto backfill = GlobalOpeningSeams().image_backfill) {
    utils::SafeGo(ctx, [ctx, backfill] { backfill(ctx); });
  }
  return go::Error();
}

}  // namespace engine::clip
