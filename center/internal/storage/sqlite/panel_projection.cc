#include "center/internal/storage/sqlite/panel_projection.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "center/internal/storage/sqlite/panel_projection_tables.h"
#include "engine/utils/uuid.h"
#include "go/format.h"

namespace norvik::storage {

const go::ContextKey<bool> panelProjectionWriteKey;
const go::ContextKey<WriteMetrics*> panelProjectionMetricsKey;

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t UnixMS(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMS() { return UnixMS(std::chrono::system_clock::now()); }

int64_t Millis(go::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

int64_t MillisSince(SteadyClock::time_point t) { return Millis(SteadyClock::now() - t); }

// The projection's own read pool, or the shared one when the projection has none.
ReadPool& ProjectionPool(Storage& store) {
  ReadPool* pool = store.projection_read_pool();
  return pool != nullptr ? *pool : store.read_pool();
}

// The rows are stored in the deterministic encoding, so that an unchanged record compares
// equal byte for byte with its stored form.
std::string Encode(const center::TaskPanelAsset& record) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    record.SerializeToCodedStream(&coded);
  }
  return out;
}

// One integer of a one-row query on a read connection.
go::Error QueryInt(Conn& db, const char* sql, int64_t* out) {
  go::Error err;
  Stmt s = db.Prepare(sql, &err);
  if (err) return err;
  if ((err = s.StepRow())) return err;
  *out = s.Int(0);
  return nullptr;
}

// SQLite reports a damaged file: corrupt (11) or not a database (26), by primary code.
bool DatabaseDamaged(const go::Error& err) {
  const int64_t primary = err.Code() & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

// ---- the writer's watch ----

TxFunc watchPanelSourceSeq(TxFunc fn, bool* changed) {
  *changed = false;
  return [fn = std::move(fn), changed](Tx& tx) -> go::Error {
    int64_t before = 0, after = 0;
    const go::Error before_err = QueryInt(tx.conn(), "SELECT source_seq FROM task_panel_meta WHERE id=1", &before);
    if (go::Error err = fn(tx)) return err;
    const go::Error after_err = QueryInt(tx.conn(), "SELECT source_seq FROM task_panel_meta WHERE id=1", &after);
    *changed = before_err || after_err || before != after;
    return nullptr;
  };
}

// ---- the steps ----

go::Error executePanelProjectionWrite(Storage& store, const go::Context& ctx, TxFunc fn) {
  WriteMetrics metrics;
  go::Error err = store.ExecuteWriteMeasured(go::WithValue(ctx, panelProjectionWriteKey, true), std::move(fn), &metrics);
  if (WriteMetrics* const* sink = ctx.Value(panelProjectionMetricsKey); sink != nullptr && *sink != nullptr) {
    **sink = metrics;
  }
  return err;
}

go::Error seedPanelProjection(Storage& store, const go::Context& ctx) {
  int64_t initialized = 0;
  if (go::Error err = ProjectionPool(store).Read(ctx, [&](Conn& db) {
        return QueryInt(db, "SELECT initialized FROM task_panel_meta WHERE id=1", &initialized);
      })) {
    return err;
  }
  if (initialized == 1) return nullptr;
  return executePanelProjectionWrite(store, ctx, [](Tx& tx) -> go::Error {
    std::string cursor;
    {
      go::Error err;
      Stmt s = tx.Prepare("SELECT backfill_cursor, initialized FROM task_panel_meta WHERE id=1", &err);
      if (err) return err;
      if ((err = s.StepRow())) return err;
      if (s.Int(1) == 1) return nullptr;
      cursor = s.Text(0);
    }
    std::vector<std::string> assets;
    {
      go::Error err;
      Stmt s = tx.Prepare(
          "SELECT DISTINCT asset_id FROM workflows INDEXED BY idx_workflows_template_asset_created "
          "WHERE template_id='zelkor_asset_analysis' AND asset_id>? ORDER BY asset_id LIMIT 100",
          &err);
      if (err) return err;
      s.Bind(1, cursor);
      while (s.Step(&err)) assets.push_back(s.Text(0));
      if (err) return err;
    }
    if (assets.empty()) return tx.Exec("UPDATE task_panel_meta SET initialized=1 WHERE id=1");
    if (go::Error err = tx.Exec("UPDATE task_panel_meta SET source_seq=source_seq+1 WHERE id=1")) return err;
    const int64_t now = NowMS();
    for (const std::string& asset : assets) {
      // An asset already dirty keeps its older mark.
      if (go::Error err = tx.Exec(
              "INSERT OR IGNORE INTO task_panel_dirty (asset_id, first_seq, last_seq, dirty_at) "
              "SELECT ?, source_seq, source_seq, ? FROM task_panel_meta WHERE id=1",
              asset, now)) {
        return err;
      }
    }
    return tx.Exec("UPDATE task_panel_meta SET backfill_cursor=? WHERE id=1", assets.back());
  });
}

go::Error readPanelProjectionBatch(Storage& store, const go::Context& ctx, int limit, PanelProjectionBatch* batch) {
  *batch = PanelProjectionBatch{};
  ReadPool& pool = ProjectionPool(store);
  if (go::Error err = pool.Read(ctx, [&](Conn& db) -> go::Error {
        go::Error e;
        Stmt s = db.Prepare("SELECT asset_id,last_seq FROM task_panel_dirty ORDER BY first_seq,asset_id LIMIT ?", &e);
        if (e) return e;
        s.Bind(1, limit);
        while (s.Step(&e)) {
          batch->Assets.push_back(s.Text(0));
          batch->Versions[s.Text(0)] = s.Int(1);
        }
        return e;
      })) {
    return err;
  }
  if (batch->Assets.empty()) return nullptr;
  PanelGenerationCache cache;
  center::GetTaskPanelSnapshotResponse response;
  go::Error err = readTaskPanelAssetsFrom(ctx, pool, cache, &batch->Assets, 2, false, &batch->Metrics, &response);
  if (err) return err;
  for (auto& asset : *response.mutable_assets()) {
    std::string id = asset.asset_id();
    batch->Records[id] = std::move(asset);
  }
  return nullptr;
}

go::Error publishPanelProjection(Storage& store, const go::Context& ctx, const PanelProjectionBatch& batch,
                                 int64_t* changed) {
  *changed = 0;
  if (batch.Assets.empty()) {
    int64_t needs_ready = 0;
    if (go::Error err = ProjectionPool(store).Read(ctx, [&](Conn& db) {
          return QueryInt(db, "SELECT initialized=1 AND ready=0 FROM task_panel_meta WHERE id=1", &needs_ready);
        })) {
      return err;
    }
    if (needs_ready == 0) return nullptr;
  }
  const int64_t max_changes = store.panel_projection() != nullptr ? store.panel_projection()->options().max_changes
                                                                  : PanelProjectionOptions{}.max_changes;
  int64_t count = 0;
  go::Error err = executePanelProjectionWrite(store, ctx, [&](Tx& tx) -> go::Error {
    count = 0;
    const int64_t now = NowMS();
    for (const std::string& asset : batch.Assets) {
      int64_t last_seq = 0;
      {
        go::Error e;
        Stmt s = tx.Prepare("SELECT last_seq FROM task_panel_dirty WHERE asset_id=?", &e);
        if (e) return e;
        s.Bind(1, asset);
        if ((e = s.StepRow())) return e;
        last_seq = s.Int(0);
      }
      auto version = batch.Versions.find(asset);
      if (version == batch.Versions.end() || version->second != last_seq) continue;  // changed again since

      std::optional<std::string> old_payload;
      int64_t old_classification = 0;
      {
        go::Error e;
        Stmt s = tx.Prepare("SELECT payload, classification FROM task_panel_projection WHERE asset_id=?", &e);
        if (e) return e;
        s.Bind(1, asset);
        if (s.Step(&e)) {
          old_payload = s.Text(0);
          old_classification = s.Int(1);
        }
        if (e) return e;
      }
      auto record = batch.Records.find(asset);
      const bool has_record = record != batch.Records.end();
      const std::string payload = has_record ? Encode(record->second) : std::string();
      if (payload != old_payload.value_or(std::string())) {
        if (old_payload) {
          if (go::Error e = tx.Exec("UPDATE task_panel_counts SET count=count-1 WHERE classification=?",
                                    old_classification)) {
            return e;
          }
        }
        if (has_record) {
          const int64_t classification = record->second.classification();
          if (go::Error e = tx.Exec(
                  "INSERT INTO task_panel_counts VALUES(?,1) ON CONFLICT(classification) DO UPDATE SET count=count+1",
                  classification)) {
            return e;
          }
          go::Error e;
          Stmt s = tx.Prepare(
              "INSERT INTO task_panel_projection (asset_id, source_seq, classification, payload) VALUES (?,?,?,?) "
              "ON CONFLICT(asset_id) DO UPDATE SET source_seq=excluded.source_seq, "
              "classification=excluded.classification, payload=excluded.payload",
              &e);
          if (e) return e;
          s.Bind(1, asset).Bind(2, last_seq).Bind(3, classification).BindBlob(4, payload);
          if ((e = s.Exec())) return e;
        } else if (go::Error e = tx.Exec("DELETE FROM task_panel_projection WHERE asset_id=?", asset)) {
          return e;
        }
        go::Error e;
        Stmt s = tx.Prepare("INSERT INTO task_panel_changes (asset_id, payload, created_at) VALUES (?,?,?)", &e);
        if (e) return e;
        s.Bind(1, asset).Bind(3, now);
        if (has_record) {
          s.BindBlob(2, payload);
        } else {
          s.BindNull(2);
        }
        if ((e = s.Exec())) return e;
        ++count;
      } else if (has_record) {
        if (go::Error e = tx.Exec("UPDATE task_panel_projection SET source_seq=? WHERE asset_id=?", last_seq, asset)) {
          return e;
        }
      }
      if (go::Error e = tx.Exec("DELETE FROM task_panel_dirty WHERE asset_id=? AND last_seq=?", asset, last_seq)) {
        return e;
      }
    }
    if (go::Error e = tx.conn().ExecScript(
            "UPDATE task_panel_meta SET published_seq=MAX(published_seq, "
            "COALESCE((SELECT MAX(revision) FROM task_panel_changes),0)) WHERE id=1;"
            "UPDATE task_panel_meta SET ready=1 WHERE id=1 AND initialized=1 AND NOT EXISTS (SELECT 1 FROM "
            "task_panel_dirty);")) {
      return e;
    }
    if (go::Error e = tx.Exec("UPDATE task_panel_meta SET retained_after=MAX(retained_after, published_seq-?) WHERE id=1",
                              max_changes)) {
      return e;
    }
    return tx.Exec(
        "DELETE FROM task_panel_changes WHERE revision<=(SELECT retained_after FROM task_panel_meta WHERE id=1)");
  });
  if (!err) *changed = count;
  return err;
}

go::Error prunePanelProjection(Storage& store, const go::Context& ctx, std::chrono::system_clock::time_point now,
                               int64_t* deleted) {
  *deleted = 0;
  const go::Duration retention = store.panel_projection() != nullptr ? store.panel_projection()->options().retention
                                                                     : PanelProjectionOptions{}.retention;
  const int64_t cutoff = UnixMS(now) - Millis(retention);
  int64_t newest_old = 0;
  if (go::Error err = ProjectionPool(store).Read(ctx, [&](Conn& db) -> go::Error {
        go::Error e;
        Stmt s = db.Prepare(
            "SELECT COALESCE(MAX(revision),0) FROM task_panel_changes INDEXED BY idx_task_panel_changes_time "
            "WHERE created_at<?",
            &e);
        if (e) return e;
        s.Bind(1, cutoff);
        if ((e = s.StepRow())) return e;
        newest_old = s.Int(0);
        return nullptr;
      })) {
    return err;
  }
  if (newest_old == 0) return nullptr;
  int64_t count = 0;
  go::Error err = executePanelProjectionWrite(store, ctx, [&](Tx& tx) -> go::Error {
    if (go::Error e = tx.Exec("UPDATE task_panel_meta SET retained_after=MAX(retained_after, ?) WHERE id=1",
                              newest_old)) {
      return e;
    }
    if (go::Error e = tx.Exec(
            "DELETE FROM task_panel_changes WHERE revision<=(SELECT retained_after FROM task_panel_meta WHERE id=1)")) {
      return e;
    }
    count = sqlite3_changes(tx.conn().raw());
    return nullptr;
  });
  if (!err) *deleted = count;
  return err;
}

go::Error panelProjectionState(Storage& store, const go::Context& ctx, std::string* json) {
  return ProjectionPool(store).Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT initialized, (SELECT count(*) FROM task_panel_dirty), published_seq, source_seq FROM task_panel_meta "
        "WHERE id=1",
        &e);
    if (e) return e;
    if ((e = s.StepRow())) return e;
    *json = go::Sprintf(R"({"initialized":%t,"pending":%d,"published":%d,"source":%d})", s.Int(0) == 1, s.Int(1),
                        s.Int(2), s.Int(3));
    return nullptr;
  });
}

// ---- the feed ----

go::Error ReadPanelProjection(Storage& store, const go::Context& ctx, const std::string& epoch,
                              int64_t after_revision, bool capture_barrier, int64_t min_source_seq,
                              int64_t byte_budget, center::SyncTaskPanelProjectionResponse* out) {
  center::SyncTaskPanelProjectionResponse response;
  const PanelProjectionTask* task = store.panel_projection();
  const std::string own_epoch = task != nullptr ? task->epoch() : std::string();
  response.set_epoch(own_epoch);
  response.set_base_revision(after_revision);
  response.set_sampled_at_ms(NowMS());
  response.set_failed(task != nullptr && task->failed());

  go::Error err = ProjectionPool(store).Read(ctx, [&](Conn& db) -> go::Error {
    if (go::Error e = db.ExecScript("BEGIN")) return e;
    go::Error e = [&]() -> go::Error {
      int64_t source_seq = 0, retained_after = 0, oldest_dirty = 0;
      bool ready = false;
      {
        go::Error qe;
        Stmt s = db.Prepare(
            "SELECT source_seq,published_seq,ready,retained_after,(SELECT count(*) FROM task_panel_dirty),"
            "COALESCE((SELECT MIN(dirty_at) FROM task_panel_dirty),0),"
            "COALESCE((SELECT MIN(first_seq)-1 FROM task_panel_dirty),source_seq) FROM task_panel_meta WHERE id=1",
            &qe);
        if (qe) return qe;
        if ((qe = s.StepRow())) return qe;
        source_seq = s.Int(0);
        response.set_revision(s.Int(1));
        ready = s.Int(2) == 1;
        retained_after = s.Int(3);
        response.set_pending_assets(s.Int(4));
        oldest_dirty = s.Int(5);
        response.set_covered_source_seq(s.Int(6));
      }
      response.set_oldest_pending_ms(oldest_dirty > 0 ? response.sampled_at_ms() - oldest_dirty : 0);

      // A sequence number of another run means nothing here: wait for the current one instead.
      int64_t barrier = min_source_seq;
      if (epoch != own_epoch && min_source_seq > 0) barrier = source_seq;
      if (capture_barrier && barrier < source_seq) barrier = source_seq;
      response.set_barrier_source_seq(barrier);
      response.set_initializing(!ready);
      response.set_stale(!ready || response.pending_assets() > 0 || response.failed() ||
                         response.covered_source_seq() < barrier);
      const bool reset = !(epoch == own_epoch && after_revision >= retained_after &&
                           after_revision <= response.revision());
      response.set_reset_required(reset);

      go::Error qe;
      Stmt rows = db.Prepare(reset ? "SELECT asset_id,payload FROM task_panel_projection ORDER BY asset_id"
                                   : "SELECT c.asset_id,c.payload FROM task_panel_changes c JOIN (SELECT asset_id,"
                                     "MAX(revision) revision FROM task_panel_changes WHERE revision>? AND "
                                     "revision<=? GROUP BY asset_id) latest ON c.revision=latest.revision "
                                     "ORDER BY c.revision",
                             &qe);
      if (qe) return qe;
      if (!reset) rows.Bind(1, after_revision).Bind(2, response.revision());
      int64_t estimate = 0;
      while (rows.Step(&qe)) {
        const std::string asset = rows.Text(0);
        const bool removed = rows.IsNull(1);
        const std::string payload = removed ? std::string() : rows.Text(1);
        estimate += 4 * static_cast<int64_t>(asset.size() + payload.size()) + 512;
        if (estimate > byte_budget) return ErrPanelProjectionCapacity();
        if (removed) {
          response.add_removed_asset_ids(asset);
          continue;
        }
        if (!response.add_upserts()->ParseFromString(payload)) {
          return go::Errorf("decode task panel projection row %q: %w", asset,
                            go::New("invalid TaskPanelAsset encoding"));
        }
      }
      if (qe) return qe;

      Stmt counts = db.Prepare("SELECT classification,count FROM task_panel_counts", &qe);
      if (qe) return qe;
      while (counts.Step(&qe)) {
        const auto n = static_cast<uint32_t>(counts.Int(1));
        switch (counts.Int(0)) {
          case 0: response.set_unclassified(n); break;
          case 1: response.set_analyzing(n); break;
          case 2: response.set_queueing(n); break;
          case 3: response.set_error(n); break;
          default: break;
        }
      }
      if (qe) return qe;
      return db.ExecScript("COMMIT");
    }();
    if (e && !sqlite3_get_autocommit(db.raw())) db.ExecScript("ROLLBACK");
    return e;
  });
  if (err) return err;
  *out = std::move(response);
  return nullptr;
}

// ---- the background task ----

PanelProjectionTask::PanelProjectionTask(Storage& store, PanelProjectionOptions options)
    : store_(store), options_(std::move(options)), epoch_(engine::utils::GetUUID()) {
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

PanelProjectionTask::~PanelProjectionTask() { Stop(); }

void PanelProjectionTask::Start() {
  if (!options_.run_task) {
    done_ = true;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

void PanelProjectionTask::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void PanelProjectionTask::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_pending_ = true;
  }
  cv_.notify_all();
}

bool PanelProjectionTask::Sleep(SteadyClock::time_point until, bool wakeable) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [&] { return stopping_ || (wakeable && wake_pending_); });
  if (wakeable) wake_pending_ = false;
  return !stopping_;
}

void PanelProjectionTask::Log(const std::string& line) {
  if (options_.log) {
    options_.log(line);
    return;
  }
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void PanelProjectionTask::Run() {
  const auto tick = options_.tick;
  auto next_tick = SteadyClock::now() + tick;
  int limit = options_.max_batch;
  std::optional<SteadyClock::time_point> last_prune;
  int streak = 0;
  std::optional<SteadyClock::time_point> last_log;
  int64_t window_passes = 0, window_failures = 0, window_slow = 0;

  while (!ctx_.IsDone()) {
    const auto pass_start = SteadyClock::now();
    WriteMetrics write_metrics;
    const go::Context pass_ctx = go::WithValue(ctx_, panelProjectionMetricsKey, &write_metrics);
    PanelProjectionBatch batch;
    int64_t read_ms = 0, commit_ms = 0, changed = 0, cleanup_ms = 0, pruned = 0;
    std::string phase = "seed";
    go::Error err = seedPanelProjection(store_, ctx_);
    if (!err) {
      phase = "read";
      const auto read_start = SteadyClock::now();
      auto [read_ctx, cancel_read] = go::WithTimeout(ctx_, options_.read_timeout);
      err = readPanelProjectionBatch(store_, read_ctx, limit, &batch);
      cancel_read();
      read_ms = MillisSince(read_start);
      if (err && err.Code() != 0) batch.Metrics.DatabaseCode = err.Code();
    }
    if (!err) {
      phase = "publish";
      const auto commit_start = SteadyClock::now();
      err = publishPanelProjection(store_, pass_ctx, batch, &changed);
      commit_ms = MillisSince(commit_start);
    }
    if (!err && (!last_prune || SteadyClock::now() - *last_prune >= options_.prune_every)) {
      phase = "cleanup";
      const auto prune_start = SteadyClock::now();
      err = prunePanelProjection(store_, ctx_, std::chrono::system_clock::now(), &pruned);
      last_prune = prune_start;
      cleanup_ms = MillisSince(prune_start);
    }
    if (ctx_.IsDone()) break;
    failed_ = static_cast<bool>(err);
    if (err && DatabaseDamaged(err)) {
      Log(go::Sprintf("[ERROR] [TaskPanelProjection] stopped databaseCode=%d reason=database_integrity", err.Code()));
      break;
    }

    const int batch_assets = static_cast<int>(batch.Assets.size());
    if (err) {
      if (batch_assets >= 1 && batch_assets <= limit) limit = batch_assets;
      if (limit > 1) limit = (limit + 1) / 2;
    } else if (limit < options_.max_batch) {
      ++limit;
    }
    const int previous_streak = streak;
    streak = err ? streak + 1 : 0;
    const go::Duration retry =
        err ? options_.retry_base * (int64_t{1} << (std::min(streak, 4) - 1)) : go::Duration{0};

    ++window_passes;
    if (err) ++window_failures;
    const auto now = SteadyClock::now();
    if (now - pass_start > options_.slow_pass) ++window_slow;
    const bool turn = (err && previous_streak == 0) || (!err && previous_streak > 0);
    if (!last_log || now - *last_log >= options_.log_every || (now - *last_log >= options_.log_soon && turn)) {
      std::string state;
      {
        auto [state_ctx, cancel_state] = go::WithTimeout(ctx_, options_.state_timeout);
        if (panelProjectionState(store_, state_ctx, &state)) state = "unavailable";
        cancel_state();
      }
      const ReadPool::Stats own = ProjectionPool(store_).stats();
      const ReadPool::Stats shared = store_.read_pool().stats();
      const char* reason = !err ? "none" : go::Is(err, go::DeadlineExceeded()) ? "deadline" : "storage";
      Log(go::Sprintf(
          "[WARN] [TaskPanelProjection] readPool=projection projectionPoolInUse=%d projectionPoolOpen=%d "
          "sharedPoolInUse=%d sharedPoolOpen=%d durationMs=%d readMs=%d commitMs=%d changed=%d batchLimit=%d "
          "actualAssets=%d failed=%t phase=%s reason=%s state=%s query=%s writeQueueMs=%d writeBeginMs=%d "
          "writeBodyMs=%d writeCommitMs=%d writeQueueDepth=%d retryMs=%d batches=%d failures=%d slow=%d "
          "cleanupMs=%d pruned=%d",
          own.in_use, own.open, shared.in_use, shared.open, Millis(now - pass_start), read_ms, commit_ms, changed,
          limit, batch_assets, static_cast<bool>(err), phase, reason, state, batch.Metrics.Json(),
          Millis(write_metrics.queue_wait), Millis(write_metrics.begin), Millis(write_metrics.tx_func),
          Millis(write_metrics.commit), write_metrics.queue_depth_at_submit, Millis(retry), window_passes,
          window_failures, window_slow, cleanup_ms, pruned));
      last_log = now;
      window_passes = window_failures = window_slow = 0;
    }

    if (err) {
      if (!Sleep(SteadyClock::now() + retry, false)) break;
      continue;
    }
    int64_t initialized = 0, dirty = 0;
    go::Error idle_err = ProjectionPool(store_).Read(ctx_, [&](Conn& db) -> go::Error {
      go::Error e;
      Stmt s = db.Prepare("SELECT initialized,EXISTS(SELECT 1 FROM task_panel_dirty) FROM task_panel_meta WHERE id=1",
                          &e);
      if (e) return e;
      if ((e = s.StepRow())) return e;
      initialized = s.Int(0);
      dirty = s.Int(1);
      return nullptr;
    });
    if (idle_err || (initialized == 1 && dirty == 0)) {
      // A tick missed while working is still pending, as with a ticker whose tick waits.
      const auto woke = SteadyClock::now();
      const auto until = woke >= next_tick ? woke : next_tick;
      if (!Sleep(until, true)) break;
      while (next_tick <= SteadyClock::now()) next_tick += tick;
    } else if (!Sleep(SteadyClock::now() + options_.pace, false)) {
      break;
    }
  }
  done_ = true;
}

}  // namespace norvik::storage
