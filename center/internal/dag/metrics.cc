#include "center/internal/dag/metrics.h"

#include "center/internal/dag/internal.h"
#include "go/format.h"

namespace norvik::dag {

const char* OperationName(EngineOperation op) {
  static constexpr const char* kNames[] = {"ready",    "metadata",  "create",  "running",
                                           "progress", "succeeded", "context", "cancel_batch"};
  return kNames[static_cast<int>(op)];
}

int DurationBucket(std::chrono::nanoseconds d) {
  int64_t limit = 10'000;  // 10 µs
  for (int i = 0; i < 7; ++i, limit *= 10) {
    if (d.count() <= limit) return i;
  }
  return 7;
}

void DurationCounter::Record(std::chrono::nanoseconds d) {
  sum_.fetch_add(d.count(), std::memory_order_relaxed);
  int64_t seen = max_.load(std::memory_order_relaxed);
  while (seen < d.count() && !max_.compare_exchange_weak(seen, d.count(), std::memory_order_relaxed)) {
  }
  buckets_[DurationBucket(d)].fetch_add(1, std::memory_order_relaxed);
}

DurationMetrics DurationCounter::Snapshot() const {
  DurationMetrics m;
  m.total = std::chrono::nanoseconds(sum_.load(std::memory_order_relaxed));
  m.max = std::chrono::nanoseconds(max_.load(std::memory_order_relaxed));
  for (int i = 0; i < 8; ++i) m.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  return m;
}

EnginePerformanceSnapshot EngineMetrics::Snapshot() const {
  EnginePerformanceSnapshot s;
  s.scheduling_summary_builds = scheduling_summary_builds.load();
  s.ready_snapshot_builds = ready_snapshot_builds.load();
  for (int i = 0; i < kEngineOperations; ++i) {
    s.locks[i].operation = OperationName(static_cast<EngineOperation>(i));
    s.locks[i].segments = locks[i].segments.load();
    s.locks[i].wait = locks[i].wait.Snapshot();
    s.locks[i].hold = locks[i].hold.Snapshot();
  }
  s.context_refreshes = context_refreshes.load();
  s.context_prepares = context_prepares.load();
  s.context_evaluations = context_evaluations.load();
  s.context_decoded_outputs = context_decoded_outputs.load();
  s.advancement_prepares = advancement_prepares.load();
  s.advancement_discarded = advancement_discarded.load();
  s.advancement_decoded_outputs = advancement_decoded_outputs.load();
  s.advancement_compute = advancement_compute.Snapshot();
  return s;
}

bool EngineMetrics::LogPerformance(std::chrono::system_clock::time_point now) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = last_log.load();
  if (ns - last < 30'000'000'000LL) return false;
  if (!last_log.compare_exchange_strong(last, ns)) return false;
  const EnginePerformanceSnapshot s = Snapshot();
  auto us = [](std::chrono::nanoseconds d) { return d.count() / 1000; };
  auto buckets = [](const std::array<uint64_t, 8>& b) { return std::vector<uint64_t>(b.begin(), b.end()); };
  internal::Log(go::Sprintf(
      "[EnginePerformance] advance_prepares=%d advance_discarded=%d advance_decoded_outputs=%d advance_compute_us=%d "
      "advance_compute_max_us=%d",
      s.advancement_prepares, s.advancement_discarded, s.advancement_decoded_outputs, us(s.advancement_compute.total),
      us(s.advancement_compute.max)));
  for (const auto& l : s.locks) {
    internal::Log(go::Sprintf("[EnginePerformance] operation=%s segments=%d wait_us=%d hold_us=%d wait_max_us=%d "
                              "hold_max_us=%d wait_buckets=%v hold_buckets=%v",
                              l.operation, l.segments, us(l.wait.total), us(l.hold.total), us(l.wait.max), us(l.hold.max),
                              buckets(l.wait.buckets), buckets(l.hold.buckets)));
  }
  internal::Log(go::Sprintf("[EnginePerformance] summary_builds=%d ready_snapshot_builds=%d context_refreshes=%d "
                            "context_prepares=%d context_evaluations=%d context_decoded_outputs=%d",
                            s.scheduling_summary_builds, s.ready_snapshot_builds, s.context_refreshes, s.context_prepares,
                            s.context_evaluations, s.context_decoded_outputs));
  return true;
}

ObservedLock::ObservedLock(std::shared_mutex& mu, EngineMetrics& metrics, EngineOperation op, bool read)
    : mu_(mu), metrics_(metrics), op_(op), read_(read) {
  const auto start = std::chrono::steady_clock::now();
  if (read_) mu_.lock_shared();
  else mu_.lock();
  acquired_ = std::chrono::steady_clock::now();
  wait_ = acquired_ - start;
  held_ = true;
}

void ObservedLock::unlock() {
  if (!held_) return;
  held_ = false;
  const auto hold = std::chrono::steady_clock::now() - acquired_;
  if (read_) mu_.unlock_shared();
  else mu_.unlock();
  auto& counter = metrics_.locks[static_cast<int>(op_)];
  counter.wait.Record(wait_);
  counter.hold.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(hold));
  counter.segments.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace norvik::dag
