// The metric reporter core: turns single observations (a value under a metric name and five
// tags) into one row per series and one-minute window, with count, sum, extremes, percentiles 50,
// 99 and 99.5 and an overflow count, and hands closed windows to the batch sender.
//
// Report runs on any thread and only appends to one of 20 queues; one rotation task drains the
// queues every millisecond and closes the window once 60 s have passed. Invalid observations,
// full queues and series over the limit are counted, never reported to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "go/context.h"
#include "go/error.h"
#include "zrpc/tools/report_metric/histogram.h"
#include "zrpc/tools/report_metric/metric_row.h"
#include "zrpc/tools/report_metric/sender.h"

namespace zrpc::report_metric {

// Settings already checked by the caller.
struct ReporterSettings {
  int max_active_series = 2000;
  int queue_size = 1000;
  int64_t max_pending_bytes = 64 << 20;
  int max_queued_batches = 0;
  int max_metric_field_bytes = 128;
  // Tests replace the clock that decides when a window closes and the retry wait.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  SleepFunc sleep = SleepWithJitter;
};

// Process-wide flush ids: base-36 microseconds since 2026-01-01T00:00:00Z, "-", a base-36 random
// number, "-", a base-36 sequence starting at 1.
std::string NextFlushID();
std::string Base36(int64_t v);

class Reporter {
 public:
  static constexpr int kQueues = 20;
  static constexpr std::chrono::seconds kWindow{60};

  Reporter(std::unique_ptr<BatchWriter> writer, ReporterSettings settings);
  ~Reporter();

  // Starts the rotation task; call once.
  void StartRotation();
  void Report(int64_t value, std::string_view metric_name, const Tags& tags);
  ReporterStats Stats() const;
  // Flushes the last window and closes the sender within ctx; safe to call from several threads.
  go::Error Close(const go::Context& ctx);

  // Drains the queues and, when it holds rows, closes the current window as of `now`; the
  // rotation task's step, exposed so that tests can close windows without waiting a minute.
  void RotateAt(std::chrono::system_clock::time_point now);
  // Moves queued observations into the current window.
  void Drain();

 private:
  struct Observation {
    int64_t value;
    // Views of the caller's texts would dangle; the queue keeps copies in pre-sized storage.
    SeriesKey key;
  };
  struct Queue {
    std::mutex mu;
    std::vector<Observation> pending, batch;
    bool closed = false;
  };
  struct Accumulator {
    Histogram histogram;
    int64_t sum = 0, min = 0, max = 0, overflow = 0;
  };

  bool ValidFields(std::string_view name, const Tags& tags) const;
  void Observe(int64_t value, SeriesKey&& key);
  void RunRotation();

  ReporterSettings settings_;
  StatsCounters stats_;
  std::unique_ptr<Queue[]> queues_;
  std::chrono::system_clock::time_point window_start_;
  std::unordered_map<SeriesKey, std::unique_ptr<Accumulator>, SeriesKeyHash> series_;
  std::unique_ptr<Sender> sender_;

  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  std::condition_variable close_cv_;
  bool close_done_ = false;
  go::Error close_err_;

  std::mutex rotation_mu_;
  std::condition_variable rotation_cv_;
  bool stop_rotation_ = false;
  std::thread rotation_;
};

}  // namespace zrpc::report_metric
