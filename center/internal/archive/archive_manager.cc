#include "center/internal/archive/archive_manager.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "center/internal/archive/archive_failure.h"
#include "center/internal/storage/sqlite/gc.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "go/format.h"

namespace norvik::archive {

namespace {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

int64_t UnixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t MillisSince(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Milliseconds from `t` to now; 0 for the zero time, which stands for "unknown".
int64_t AgeMillis(SystemTime t) {
  if (t == SystemTime{}) return 0;
  return UnixMillis(std::chrono::system_clock::now()) - UnixMillis(t);
}

std::string ErrorText(const go::Error& err) { return err ? err.Text() : std::string(); }

}  // namespace

ArchiveManager::ArchiveManager(storage::Storage& store, ArchiveManagerOptions options)
    : store_(store), options_(std::move(options)) {}

ArchiveManager::~ArchiveManager() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

void ArchiveManager::Log(const std::string& line) {
  if (options_.log) {
    options_.log(line);
    return;
  }
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void ArchiveManager::Start() {
  std::call_once(start_once_, [this] {
    // The manager's own context: no caller's end may cut the background work short, only Stop.
    auto [ctx, cancel] = go::WithCancel(go::Context::Background());
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_ = cancel;
      started_ = true;
      started_at_ = std::chrono::system_clock::now();
      if (closed_) {
        cancel();
        return;
      }
    }
    GarbageCollectSucceededWorkflows(ctx);
    LogBacklog(ctx, "startup");
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A Stop during the recovery collection has already returned: no thread may start after it.
      if (closed_) return;
      worker_running_ = true;
      worker_ = std::thread(&ArchiveManager::WorkerLoop, this, ctx);
    }
    Wake();
  });
}

void ArchiveManager::Stop() {
  std::call_once(stop_once_, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !worker_running_; });
}

void ArchiveManager::Enqueue(const std::string& /*workflow_id*/, const std::string& /*node_id*/) { Wake(); }

void ArchiveManager::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || wake_pending_) return;
  wake_pending_ = true;
  cv_.notify_all();
}

uint64_t ArchiveManager::CompletedPasses() {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_passes_;
}

void ArchiveManager::GarbageCollectSucceededWorkflows(const go::Context& ctx) {
  std::vector<std::string> ids;
  if (go::Error err = storage::ListSucceededWorkflowIOGCIDs(store_, ctx, &ids)) {
    Log(go::Sprintf("[Archive] event=gc_recovery_scan outcome=failed error=%q", err));
    return;
  }
  for (const std::string& id : ids) {
    if (go::Error err = storage::GarbageCollectSucceededWorkflowIO(store_, ctx, id)) {
      Log(go::Sprintf("[Archive] event=gc_recovery workflow=%q outcome=failed error=%q", id, err));
    }
  }
}

void ArchiveManager::WorkerLoop(go::Context ctx) {
  enum class Event { kEnd, kDrain, kBacklog };
  const auto next_after = [](SteadyTime due, go::Duration every) {
    // Like a ticker that drops the ticks its reader missed: the next one is always in the future.
    const SteadyTime now = std::chrono::steady_clock::now();
    do {
      due += every;
    } while (due <= now);
    return due;
  };
  SteadyTime next_scan = std::chrono::steady_clock::now() + options_.scan_interval;
  SteadyTime next_backlog = std::chrono::steady_clock::now() + options_.backlog_interval;
  int live_streak = 0;
  for (;;) {
    Event event = Event::kEnd;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (closed_ || ctx.IsDone()) break;
        const SteadyTime now = std::chrono::steady_clock::now();
        // The backlog tick goes first: it is cheap, and a queue that keeps every pass full
        // (each one waking the next) must not silence it.
        if (now >= next_backlog) {
          next_backlog = next_after(next_backlog, options_.backlog_interval);
          event = Event::kBacklog;
          break;
        }
        if (wake_pending_) {
          wake_pending_ = false;
          event = Event::kDrain;
          break;
        }
        if (now >= next_scan) {
          next_scan = next_after(next_scan, options_.scan_interval);
          event = Event::kDrain;
          break;
        }
        cv_.wait_until(lock, std::min(next_scan, next_backlog));
      }
    }
    if (event == Event::kEnd) break;
    if (event == Event::kBacklog) {
      LogBacklog(ctx, "periodic");
      continue;
    }
    Drain(ctx, &live_streak);
    std::lock_guard<std::mutex> lock(mu_);
    ++completed_passes_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  worker_running_ = false;
  cv_.notify_all();
}

void ArchiveManager::Drain(const go::Context& ctx, int* live_streak) {
  const SystemTime now = std::chrono::system_clock::now();
  int compacted = 0;
  if (go::Error err = storage::CompactSupersededWorkflowHistory(
          store_, ctx, kCompactLimit, now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                options_.history_min_age),
          &compacted)) {
    Log(go::Sprintf("[Archive] event=replacement_history_gc outcome=failed error=%q", err));
  }
  for (int taken = 0; taken < kPassLimit; ++taken) {
    if (ctx.IsDone()) return;
    const bool recovery_only = *live_streak >= kLiveStreakLimit;
    std::optional<storage::ArchiveCandidate> candidate;
    if (go::Error err = storage::NextArchiveCandidate(store_, ctx, started_at_, recovery_only, &candidate)) {
      Log(go::Sprintf("[Archive] event=select outcome=failed error=%q", err));
      return;
    }
    if (!candidate && recovery_only) {
      // Nothing older waits: the streak rule has nothing to protect, so live nodes go on.
      *live_streak = 0;
      if (go::Error err = storage::NextArchiveCandidate(store_, ctx, started_at_, false, &candidate)) {
        Log(go::Sprintf("[Archive] event=select outcome=failed error=%q", err));
        return;
      }
    }
    if (!candidate) return;
    *live_streak = candidate->live ? *live_streak + 1 : 0;
    if (!ProcessCandidate(ctx, std::move(*candidate))) {
      // The node still looks due, and taking it again at once would most likely fail the same
      // way (a full disk, a broken file): end the pass and let the next tick try again instead
      // of spinning on it.
      return;
    }
  }
  // A full pass: more may be waiting, so the next pass starts at once instead of at the tick.
  Wake();
}

bool ArchiveManager::ProcessCandidate(const go::Context& ctx, storage::ArchiveCandidate candidate) {
  const SteadyTime started = std::chrono::steady_clock::now();
  std::string task_id;
  if (go::Error err =
          storage::ResolveSucceededTaskID(store_, ctx, candidate.workflow_id, candidate.node_id, candidate.task_id,
                                          &task_id)) {
    return RecordFailure(ctx, candidate, err, started);
  }
  if (candidate.task_id.empty()) {
    // A row queued before the task id was recorded with it: bind it to the task found.
    if (go::Error err = storage::BindLegacyArchiveTask(store_, ctx, candidate, task_id)) {
      return RecordFailure(ctx, candidate, err, started);
    }
    candidate.task_id = task_id;
  }
  storage::ReconstructedTaskOutput rebuilt;
  if (go::Error err = storage::ReconstructSucceededTaskOutput(store_, ctx, candidate.workflow_id, candidate.node_id,
                                                              task_id, &rebuilt)) {
    return RecordFailure(ctx, candidate, err, started);
  }
  const auto bytes = static_cast<int64_t>(rebuilt.output.size());
  go::Error err = storage::CommitNodeArchive(store_, ctx, candidate, rebuilt.output, std::chrono::system_clock::now());
  if (go::Is(err, storage::ErrStaleArchiveJob())) {
    LogOutcome(candidate, "stale", "stale_generation", bytes, rebuilt.chunk_count, started, 0, err);
    return true;
  }
  if (err) {
    return RecordFailure(ctx, candidate, err, started);
  }
  LogOutcome(candidate, "archived", "none", bytes, rebuilt.chunk_count, started, 0, nullptr);
  return true;
}

bool ArchiveManager::RecordFailure(const go::Context& ctx, const storage::ArchiveCandidate& candidate,
                                   const go::Error& cause, SteadyTime started) {
  const std::string code = ArchiveErrorCode(cause);
  if (go::Is(cause, storage::ErrStaleArchiveJob()) || go::Is(cause, go::Canceled())) {
    // Someone else changed the node, or the manager is stopping: the job's view is outdated, so
    // it writes nothing.
    LogOutcome(candidate, "stale", code, 0, 0, started, 0, cause);
    return true;
  }
  const bool permanent = storage::IsPermanentArchiveSourceError(cause);
  SystemTime next_retry_at{};
  if (!permanent) {
    next_retry_at = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(ArchiveRetryDelay(
                        candidate.workflow_id, candidate.node_id, candidate.task_id, candidate.attempt_count + 1));
  }
  go::Error err = storage::MarkNodeArchiveFailed(store_, ctx, candidate, !permanent, next_retry_at, code, cause);
  if (go::Is(err, storage::ErrStaleArchiveJob())) {
    LogOutcome(candidate, "stale", "stale_generation", 0, 0, started, 0, err);
    return true;
  }
  if (err) {
    Log(go::Sprintf("[Archive] event=state_update workflow=%q node=%q task=%q outcome=failed error=%q",
                    candidate.workflow_id, candidate.node_id, candidate.task_id, err));
    return false;
  }
  LogOutcome(candidate, permanent ? "permanent_failed" : "retry_wait", code, 0, 0, started,
             permanent ? 0 : UnixMillis(next_retry_at), cause);
  return true;
}

void ArchiveManager::LogOutcome(const storage::ArchiveCandidate& candidate, const std::string& outcome,
                                const std::string& error_code, int64_t output_bytes, int64_t chunks,
                                SteadyTime started, int64_t next_retry_at_ms, const go::Error& cause) {
  Log(go::Sprintf(
      "[Archive] event=job workflow=%q node=%q task=%q live=%t attempt=%d outcome=%s error_code=%s output_bytes=%d "
      "chunks=%d wait_ms=%d duration_ms=%d next_retry_at_ms=%d error=%q",
      candidate.workflow_id, candidate.node_id, candidate.task_id, candidate.live, candidate.attempt_count + 1, outcome,
      error_code, output_bytes, chunks, AgeMillis(candidate.finished_at), MillisSince(started), next_retry_at_ms,
      ErrorText(cause)));
}

void ArchiveManager::LogBacklog(const go::Context& ctx, const std::string& source) {
  storage::ArchiveBacklogStats stats;
  if (go::Error err = storage::GetArchiveBacklogStats(store_, ctx, std::chrono::system_clock::now(), &stats)) {
    Log(go::Sprintf("[Archive] event=backlog source=%s outcome=failed error=%q", source, err));
    return;
  }
  Log(go::Sprintf(
      "[Archive] event=backlog source=%s pending=%d retry_due=%d permanent_failed=%d oldest_pending_age_ms=%d", source,
      stats.pending, stats.retry_due, stats.permanent_failed, AgeMillis(stats.oldest_pending_at)));
}

}  // namespace norvik::archive
