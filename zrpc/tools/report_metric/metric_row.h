// The values that pass between the reporter, its batch sender and a batch writer: the series
// key, one aggregated row per series and window, and the counters every stage updates.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zrpc::report_metric {

// Five tags in order; an unset tag is the empty text.
using Tags = std::array<std::string, 5>;

struct SeriesKey {
  std::string metric_name;
  Tags tags;
  bool operator==(const SeriesKey&) const = default;
};

struct SeriesKeyHash {
  size_t operator()(const SeriesKey& k) const;
};

// One series' aggregate over one window.
struct MetricRow {
  SeriesKey key;
  int64_t sum = 0, count = 0, min = 0, p50 = 0, p99 = 0, p995 = 0, max = 0, histogram_overflow_count = 0;
  std::chrono::system_clock::time_point timestamp;  // the window start
};

// Counters shared by the reporter and its sender. Each is read and written atomically on its
// own; a snapshot is not one consistent instant.
struct StatsCounters {
  std::atomic<uint64_t> dropped_queue_full_observations{0}, invalid_observations{0}, dropped_new_series{0},
      histogram_overflows{0}, sum_overflows{0};
  std::atomic<int64_t> active_series{0}, pending_batches{0}, pending_bytes{0};
  std::atomic<uint64_t> dropped_batches{0}, insert_failures{0};
  std::atomic<int64_t> last_insert_success_at{0};  // ns since the Unix epoch; 0 for never

  void SetLastInsertError(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    last_insert_error_ = std::move(text);
  }
  std::string LastInsertError() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_insert_error_;
  }

 private:
  mutable std::mutex mu_;
  std::string last_insert_error_;
};

struct ReporterStats {
  uint64_t DroppedPartialWindowObservations = 0;  // no path counts it; kept for readers of the snapshot
  uint64_t DroppedQueueFullObservations = 0, InvalidObservations = 0, DroppedNewSeries = 0, HistogramOverflows = 0,
           SumOverflows = 0;
  int64_t ActiveSeries = 0, PendingBatches = 0, PendingBytes = 0;
  uint64_t DroppedBatches = 0, InsertFailures = 0;
  std::chrono::system_clock::time_point LastInsertSuccessAt{};  // epoch when never
  std::string LastInsertError;
};

}  // namespace zrpc::report_metric
