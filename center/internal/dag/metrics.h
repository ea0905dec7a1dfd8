// How long callers wait for and hold the engine lock, per operation, and how much work the
// engine's caches and computations do. Counters are atomic words updated after the lock is
// released, so measuring never lengthens a hold; a snapshot reads each counter once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>

namespace norvik::dag {

// The eight observed operations, in this order.
enum class EngineOperation : uint8_t { kReady, kMetadata, kCreate, kRunning, kProgress, kSucceeded, kContext, kCancelBatch };
inline constexpr int kEngineOperations = 8;
const char* OperationName(EngineOperation op);

struct DurationMetrics {
  std::chrono::nanoseconds total{0}, max{0};
  std::array<uint64_t, 8> buckets{};
};

// Bucket i counts durations not above 10 µs × 10^i (i < 7); bucket 7 those above 10 s.
int DurationBucket(std::chrono::nanoseconds d);

class DurationCounter {
 public:
  void Record(std::chrono::nanoseconds d);
  DurationMetrics Snapshot() const;

 private:
  std::atomic<int64_t> sum_{0}, max_{0};
  std::array<std::atomic<uint64_t>, 8> buckets_{};
};

struct EngineLockMetrics {
  std::string operation;
  uint64_t segments = 0;
  DurationMetrics wait, hold;
};

struct EnginePerformanceSnapshot {
  uint64_t scheduling_summary_builds = 0, ready_snapshot_builds = 0;
  std::array<EngineLockMetrics, kEngineOperations> locks;
  uint64_t context_refreshes = 0, context_prepares = 0, context_evaluations = 0, context_decoded_outputs = 0;
  uint64_t advancement_prepares = 0, advancement_discarded = 0, advancement_decoded_outputs = 0;
  DurationMetrics advancement_compute;
};

class EngineMetrics {
 public:
  struct LockCounter {
    std::atomic<uint64_t> segments{0};
    DurationCounter wait, hold;
  };
  std::array<LockCounter, kEngineOperations> locks;
  std::atomic<int64_t> last_log{0};
  std::atomic<uint64_t> scheduling_summary_builds{0}, ready_snapshot_builds{0}, context_refreshes{0}, context_prepares{0},
      context_decoded_outputs{0}, context_evaluations{0}, advancement_prepares{0}, advancement_discarded{0},
      advancement_decoded_outputs{0};
  DurationCounter advancement_compute;

  EnginePerformanceSnapshot Snapshot() const;
  // Writes the performance log when the last one is at least 30 s older than `now`; of several
  // callers at one moment exactly one writes. True when this call logged.
  bool LogPerformance(std::chrono::system_clock::time_point now);
};

// The engine lock held for one operation, shared or exclusive, with its wait and hold counted
// against the operation when it is released (by unlock() or on destruction).
class ObservedLock {
 public:
  ObservedLock(std::shared_mutex& mu, EngineMetrics& metrics, EngineOperation op, bool read = false);
  ~ObservedLock() { unlock(); }
  ObservedLock(const ObservedLock&) = delete;
  ObservedLock& operator=(const ObservedLock&) = delete;
  void unlock();
  std::chrono::nanoseconds wait() const { return wait_; }

 private:
  std::shared_mutex& mu_;
  EngineMetrics& metrics_;
  EngineOperation op_;
  bool read_, held_ = false;
  std::chrono::steady_clock::time_point acquired_;
  std::chrono::nanoseconds wait_{0};
};

}  // namespace norvik::dag
