// The center's background job that archives the result of every succeeded node: it takes the
// next node from the store's archive queue, rebuilds the node's output from the complete result
// chunks of its succeeded task and commits it as the node's "output" payload (after which the
// node's retention policies may free the chunks and the input). A failed attempt is recorded
// with a back-off so that it is retried, or for good when the source data can never yield an
// output. Each pass also compacts the history of superseded workflows, and the start repeats
// the input and output collection of succeeded workflows, which makes up for a collection that
// did not run after a workflow's success (a crash between the two transactions).
//
// One background thread does all archiving, one node at a time; every write goes through the
// store's conditional queue writes, so a node changed under a job (reset, rerun, archived
// elsewhere) is left alone. Each job writes one log line, and the backlog is logged at start and
// periodically.
//
//   ArchiveManager archiver(*store);
//   archiver.Start();                    // recovery collection here, then the thread
//   archiver.Enqueue(workflow, node);    // after a task succeeded: archive it now
//   archiver.Stop();                     // also run by the destructor
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "center/internal/storage/sqlite/archive_queue.h"
#include "center/internal/storage/sqlite/storage.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace norvik::archive {

struct ArchiveManagerOptions {
  // How often the queue is scanned without a wake.
  go::Duration scan_interval = std::chrono::seconds(1);
  // How often the backlog line is logged.
  go::Duration backlog_interval = std::chrono::seconds(30);
  // Superseded history is compacted once the workflow finished this long ago.
  go::Duration history_min_age = std::chrono::minutes(5);
  // Receives each log line (without a line end). Unset: the line goes to standard error.
  std::function<void(const std::string& line)> log;
};

class ArchiveManager {
 public:
  // How many candidates one pass takes at most, and how many live nodes may go in a row before
  // one of the older backlog, so that a steady stream of new outputs cannot starve the rest.
  static constexpr int kPassLimit = 64;
  static constexpr int kLiveStreakLimit = 32;
  // How many superseded workflows one pass compacts at most.
  static constexpr int kCompactLimit = 64;

  // `store` must outlive the manager.
  explicit ArchiveManager(storage::Storage& store, ArchiveManagerOptions options = {});
  // Stops the manager.
  ~ArchiveManager();
  ArchiveManager(const ArchiveManager&) = delete;
  ArchiveManager& operator=(const ArchiveManager&) = delete;

  // Runs once: the recovery collection of succeeded workflows and the startup backlog line in
  // the calling thread, then the background thread, woken at once. Does nothing after Stop.
  void Start();
  // Runs once: ends the background thread, interrupting the current job at its next store call
  // or cancellation check. Every call returns only once the thread has ended.
  void Stop();
  // Asks the background thread to drain the queue now (the ids are not used: the queue decides
  // what comes next). Never blocks; a wake already pending absorbs this one; after Stop it does
  // nothing.
  void Enqueue(const std::string& workflow_id, const std::string& node_id);

  // Passes over the queue completed so far, for monitoring and tests.
  uint64_t CompletedPasses();

 private:
  void GarbageCollectSucceededWorkflows(const go::Context& ctx);
  void WorkerLoop(go::Context ctx);
  void Drain(const go::Context& ctx, int* live_streak);
  // Both return false when the job could not record its outcome, so the node still waits as
  // it did.
  bool ProcessCandidate(const go::Context& ctx, storage::ArchiveCandidate candidate);
  bool RecordFailure(const go::Context& ctx, const storage::ArchiveCandidate& candidate, const go::Error& cause,
                     std::chrono::steady_clock::time_point started);
  void LogOutcome(const storage::ArchiveCandidate& candidate, const std::string& outcome,
                  const std::string& error_code, int64_t output_bytes, int64_t chunks,
                  std::chrono::steady_clock::time_point started, int64_t next_retry_at_ms, const go::Error& cause);
  void LogBacklog(const go::Context& ctx, const std::string& source);
  void Log(const std::string& line);
  void Wake();

  storage::Storage& store_;
  const ArchiveManagerOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_pending_ = false;  // the one-signal wake queue
  bool closed_ = false;        // Stop ran
  bool started_ = false;       // Start ran
  bool worker_running_ = false;
  uint64_t completed_passes_ = 0;
  go::CancelFunc cancel_;      // set by Start
  std::chrono::system_clock::time_point started_at_;
  std::once_flag start_once_;
  std::once_flag stop_once_;
  std::thread worker_;
};

}  // namespace norvik::archive
