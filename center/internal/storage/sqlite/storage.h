// The center's one persistent store: schedule.db with io.db attached as schema "io", so that one
// transaction spans both files. Every change passes through a single writer that runs the
// requests in arrival order from a queue of 1024: one transaction per request, or one for all
// the requests waiting together, each in its own savepoint and answered only after the commit;
// reads run beside it on a pool of query-only connections and see committed data only. Status changes are published to
// subscribers as workflow events.
//
//   std::unique_ptr<Storage> store;
//   if (go::Error err = Storage::Open(dir, &store)) ...
//   store->ExecuteWrite(ctx, [&](Tx& tx) { return tx.Exec("UPDATE ...", id); });
//   store->Read(ctx, [&](Conn& db) { ... });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "center/internal/storage/sqlite/db.h"
#include "center/internal/storage/sqlite/read_pool.h"
#include "center/service.pb.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace norvik::storage {

class PanelProjectionTask;
struct PanelProjectionOptions;

// One change to the store, run inside the writer's open transaction. Returning an error rolls
// back every change it made.
using TxFunc = std::function<go::Error(Tx& tx)>;

// Where the time of one write went. Durations not reached stay zero.
struct WriteMetrics {
  go::Duration queue_wait{0};  // submission until the writer took it (or gave up enqueuing)
  go::Duration begin{0};
  go::Duration tx_func{0};
  go::Duration commit{0};
  go::Duration tx{0};     // begin start to commit end, or to the failure
  go::Duration total{0};  // submission until the submitter has the result
  int queue_depth_at_submit = 0;
  // "closed", "enqueue", "queue", "begin", "transaction", "commit" or "complete".
  std::string stage;
};

// A watcher of workflow and node status events. Its queue holds 200 events; a watcher that
// falls behind misses what does not fit, and nobody waits for it.
class StorageSubscriber {
 public:
  static constexpr size_t kCapacity = 200;

  // The next event, waiting up to `timeout`; nullptr on timeout or once unsubscribed and drained.
  std::shared_ptr<const center::WorkflowEvent> Next(go::Duration timeout);
  // Whether the queue was closed by unsubscribing.
  bool closed();

 private:
  friend class Storage;
  bool Offer(std::shared_ptr<const center::WorkflowEvent> event);
  void Close();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const center::WorkflowEvent>> queue_;
  bool closed_ = false;
};

// Choices a program or a test makes when opening the store.
struct StorageOptions {
  // Timings of the task-panel projection task (panel_projection.h); the defaults when null.
  std::shared_ptr<const PanelProjectionOptions> panel_projection;
};

class Storage {
 public:
  // Opens or creates the store in `data_dir`: the folder and both files are created when
  // missing, and the schema is brought up to date in one transaction before the writer starts.
  // When the migration enabled the task-panel projection, its read pool and background task
  // start with the writer.
  static go::Error Open(const std::string& data_dir, std::unique_ptr<Storage>* out,
                        const StorageOptions& options = {});
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Refuses new writes, answers every write queued before it, ends the writer and closes the
  // connections. A second call does nothing.
  go::Error Close();

  // Runs `fn` as one atomic write, returning once it has committed (with other writes that
  // waited beside it) or failed. A submitter whose context ends before its request is
  // queued, or while it waits in the queue, gets the context's error and `fn` never runs; once
  // begun, a transaction runs to its real outcome. The error is returned as produced.
  go::Error ExecuteWriteMeasured(const go::Context& ctx, TxFunc fn, WriteMetrics* metrics);
  go::Error ExecuteWrite(const go::Context& ctx, TxFunc fn) {
    WriteMetrics unused;
    return ExecuteWriteMeasured(ctx, std::move(fn), &unused);
  }

  // Test hook: decides, write by write, whether one fails at its commit. kLost rolls the
  // transaction back, kLanded commits it; both report a commit-stage failure, so callers meet
  // the two open outcomes a real commit failure can leave. Null (the default) injects nothing.
  enum class CommitFault { kNone, kLost, kLanded };
  void SetCommitFaultHookForTesting(std::function<CommitFault()> hook);

  // How many write requests wait in the queue now (the one the writer runs is not counted).
  int QueuedWrites();

  // Runs `fn` on a query-only connection from the read pool (at most 8 at once). The context's
  // end interrupts waiting for a connection and a running statement.
  go::Error Read(const go::Context& ctx, const std::function<go::Error(Conn& db)>& fn);
  // The shared read pool itself, for readers that hold one connection over several steps.
  ReadPool& read_pool() { return *read_pool_; }

  // Status events.
  std::pair<std::shared_ptr<StorageSubscriber>, std::function<void()>> SubscribeEvents();
  void PublishEvent(std::shared_ptr<const center::WorkflowEvent> event);
  void NotifyWorkflowStatusChanged(const std::string& workflow_id, center::WorkflowStatus status);
  void NotifyNodeStatusChanged(const std::string& workflow_id, const std::string& node_id, center::NodeStatus status);

  // Whether the task-panel projection runs: decided by the migration's switch when the store
  // opened. Services refuse projection reads while it is off.
  bool PanelProjectionEnabled() const { return projection_enabled_; }
  // The projection's own read pool (2 connections), so that its background reads never compete
  // with the center's requests; nullptr while the projection is off.
  ReadPool* projection_read_pool() { return projection_read_pool_.get(); }
  // The projection's background task; nullptr while the projection is off.
  PanelProjectionTask* panel_projection() { return projection_task_.get(); }

  const std::string& schedule_path() const { return schedule_path_; }
  const std::string& io_path() const { return io_path_; }

 private:
  struct WriteRequest {
    TxFunc fn;
    go::Context ctx;
    std::chrono::steady_clock::time_point queued_at;
    int queue_depth_at_submit = 0;
    std::promise<std::pair<WriteMetrics, go::Error>> reply;
  };

  Storage(std::string schedule_path, std::string io_path);
  void WriterLoop();
  // Runs one request in its own transaction and answers it.
  void RunWrite(WriteRequest& request);
  // Runs several requests, in order, in one transaction, each in its own savepoint; answers
  // them all once that transaction has ended.
  void RunWriteBatch(std::vector<std::unique_ptr<WriteRequest>>& batch);
  // Whether a committed write must wake the projection task when it marked assets dirty.
  bool WatchesProjection(const WriteRequest& request) const;
  go::Error ExecuteInTx(const TxFunc& fn, WriteMetrics* metrics);
  go::Error WriteConn(Conn** out);
  CommitFault NextCommitFault();
  go::Error ExecuteWithCommitFault(const go::Context& ctx, TxFunc fn, WriteMetrics* metrics, CommitFault fault);

  std::string schedule_path_;
  std::string io_path_;
  bool projection_enabled_ = false;

  // Writer state: the single write connection, used by the migration and then by the writer.
  std::unique_ptr<Conn> write_conn_;
  std::mutex queue_mu_;
  std::condition_variable queue_not_empty_;
  std::condition_variable queue_not_full_;
  std::deque<std::unique_ptr<WriteRequest>> queue_;
  bool closed_ = false;  // under queue_mu_: no more submissions; the writer drains and ends
  std::thread writer_;
  std::once_flag close_once_;

  // Shared read pool.
  std::unique_ptr<ReadPool> read_pool_;

  // Task-panel projection, when enabled: made before the writer starts, since the writer wakes
  // the task after writes that marked assets dirty; stopped before the writer ends.
  std::unique_ptr<ReadPool> projection_read_pool_;
  std::unique_ptr<PanelProjectionTask> projection_task_;

  std::mutex commit_fault_mu_;
  std::function<CommitFault()> commit_fault_hook_;

  // Event watchers, in subscription order.
  std::shared_mutex event_mu_;
  std::vector<std::shared_ptr<StorageSubscriber>> subscribers_;
};

// The store's time conversion: Unix milliseconds, 0 for an absent time. A time less than one
// millisecond from the epoch reads back as absent.
int64_t ToMS(const google::protobuf::Timestamp* ts);
std::optional<google::protobuf::Timestamp> FromMS(int64_t ms);

}  // namespace norvik::storage
