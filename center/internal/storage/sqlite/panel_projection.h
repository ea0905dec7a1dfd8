// The task-panel projection: one precomputed panel row per asset, kept current by a background
// task and served to the desktop host incrementally by revision.
//
// Writes mark assets dirty through triggers (panel_projection_tables.h). The task backfills
// every asset once, then repeatedly reads a batch of dirty assets, recomputes their rows with
// the shared panel asset query, and publishes the rows that changed together with a revision
// log (task_panel_changes) and per-classification counts. A reader that remembers the last
// revision it saw gets only the assets changed since; one that fell behind the retained log,
// or that saw another run of the task (another epoch), gets the whole projection again.
//
// Every step of the task is one transaction on the store's single writer, so the tables always
// hold the state of the last successful step. A pass that fails is retried with a shrinking
// batch; a database that reports corruption stops the task for good while the store goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "center/internal/storage/sqlite/panel_queries.h"
#include "center/internal/storage/sqlite/storage.h"
#include "center/service.pb.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace norvik::storage {

// Timings and limits of the projection task. The defaults are the production values; tests
// shorten them.
struct PanelProjectionOptions {
  go::Duration tick = std::chrono::seconds(1);            // idle wake-up
  go::Duration read_timeout = std::chrono::milliseconds(500);
  go::Duration state_timeout = std::chrono::milliseconds(100);
  go::Duration prune_every = std::chrono::seconds(30);
  go::Duration retention = std::chrono::minutes(30);      // change rows older than this are pruned
  go::Duration retry_base = std::chrono::milliseconds(250);
  go::Duration pace = std::chrono::milliseconds(5);       // pause between passes while work remains
  go::Duration slow_pass = std::chrono::milliseconds(500);
  go::Duration log_every = std::chrono::seconds(30);
  go::Duration log_soon = std::chrono::seconds(5);
  int64_t max_changes = 100000;  // revisions kept in the change log
  int max_batch = 100;
  // Whether Storage::Open starts the background task; tests that drive the steps by hand turn
  // it off.
  bool run_task = true;
  // Where status lines go; the process log (standard error) when empty.
  std::function<void(const std::string&)> log;
};

// Marks a write transaction submitted by the projection itself, so that the writer does not
// wake the task for its own changes.
extern const go::ContextKey<bool> panelProjectionWriteKey;
// Carries a WriteMetrics record that executePanelProjectionWrite fills with its write's
// metrics.
extern const go::ContextKey<WriteMetrics*> panelProjectionMetricsKey;

// One batch of dirty assets and their freshly computed rows.
struct PanelProjectionBatch {
  std::vector<std::string> Assets;                           // in dirty order
  std::map<std::string, int64_t> Versions;                   // asset -> last_seq when read
  std::map<std::string, center::TaskPanelAsset> Records;     // absent: the asset left the panel
  PanelQueryMetrics Metrics{.Phase = "dirty_queue"};
};

// The background task of one store. Created by Storage::Open when the projection is enabled,
// before the writer starts (the writer wakes it); started after.
class PanelProjectionTask {
 public:
  PanelProjectionTask(Storage& store, PanelProjectionOptions options);
  ~PanelProjectionTask();
  PanelProjectionTask(const PanelProjectionTask&) = delete;
  PanelProjectionTask& operator=(const PanelProjectionTask&) = delete;

  // Starts the loop (unless the options say not to). Called once.
  void Start();
  // Ends the loop and waits for it; harmless when it never ran or already ended.
  void Stop();
  // Posts a wake signal without waiting; a signal already pending absorbs it.
  void Wake();

  // A random UUID made for this run; readers compare it to tell a restarted publisher.
  const std::string& epoch() const { return epoch_; }
  // Whether the last pass failed (stays set after the task stopped on corruption).
  bool failed() const { return failed_.load(); }
  // Whether the loop has ended (stopped, or gave up on a damaged database).
  bool done() const { return done_.load(); }
  const PanelProjectionOptions& options() const { return options_; }

 private:
  void Run();
  // Waits until `until`, a wake signal (when `wakeable`) or the stop; false on stop.
  bool Sleep(std::chrono::steady_clock::time_point until, bool wakeable);
  void Log(const std::string& line);

  Storage& store_;
  const PanelProjectionOptions options_;
  const std::string epoch_;
  go::Context ctx_;
  go::CancelFunc cancel_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> done_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Wraps a write of anyone but the projection: `*changed` tells afterwards whether the write
// moved the projection's source sequence (or the sequence could not be read), so the writer
// knows to wake the task once the write has committed.
TxFunc watchPanelSourceSeq(TxFunc fn, bool* changed);

// The steps of the task, one transaction or one read each; exposed for tests.

// Enqueues up to 100 more assets of asset-analysis workflows, in id order after the backfill
// cursor, or marks the backfill complete when none is left.
go::Error seedPanelProjection(Storage& store, const go::Context& ctx);
// Reads up to `limit` dirty assets, oldest change first, and computes their rows.
go::Error readPanelProjectionBatch(Storage& store, const go::Context& ctx, int limit, PanelProjectionBatch* batch);
// Publishes the batch: rows whose encoding changed are rewritten with a change row each, the
// counts follow, dirty marks that saw no newer change are removed; `ready` is set once the
// backfill is complete and nothing is dirty. `changed` receives the number of changed assets.
go::Error publishPanelProjection(Storage& store, const go::Context& ctx, const PanelProjectionBatch& batch,
                                 int64_t* changed);
// Deletes the change rows older than the retention before `now`; `deleted` receives how many.
go::Error prunePanelProjection(Storage& store, const go::Context& ctx, std::chrono::system_clock::time_point now,
                               int64_t* deleted);
// {"initialized":…,"pending":…,"published":…,"source":…} from the meta row and the dirty table.
go::Error panelProjectionState(Storage& store, const go::Context& ctx, std::string* json);
// Runs `fn` as a projection write: marked with panelProjectionWriteKey, and its metrics copied
// into the record that the context carries under panelProjectionMetricsKey, if any.
go::Error executePanelProjectionWrite(Storage& store, const go::Context& ctx, TxFunc fn);

// The projection feed: everything changed after `after_revision` (or, when the caller's epoch
// or revision cannot be continued, the whole projection with reset_required), with the counts
// and the freshness of the projection, in one read-only transaction. Fails as a whole with
// ErrPanelProjectionCapacity() when the answer's estimated size exceeds `byte_budget`, and with
// the decoding error of a damaged stored row.
go::Error ReadPanelProjection(Storage& store, const go::Context& ctx, const std::string& epoch,
                              int64_t after_revision, bool capture_barrier, int64_t min_source_seq,
                              int64_t byte_budget, center::SyncTaskPanelProjectionResponse* out);

}  // namespace norvik::storage
