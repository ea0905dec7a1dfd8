// A process-wide limit on how fast moment generation hands segments to requesters: a token
// bucket of `burst_segments` refilled at `segments_per_second`, serving waiting callers strictly
// in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class MomentStreamPacer {
 public:
  // Throws std::invalid_argument("invalid Moment stream pacing limits") unless 1 <= rate <=
  // 100000 and 1 <= burst <= 10000.
  MomentStreamPacer(int segments_per_second, int burst_segments);
  MomentStreamPacer(const MomentStreamPacer&) = delete;
  MomentStreamPacer& operator=(const MomentStreamPacer&) = delete;

  // Waits for this caller's turn and one token. False when `is_cancelled` (may be empty) said
  // yes first; an exception of `is_cancelled` passes through. `wait_ms` gets the time spent.
  bool acquire(const std::function<bool()>& is_cancelled, double& wait_ms);

  int segments_per_second() const { return segments_per_second_; }
  int burst_segments() const { return burst_segments_; }

 private:
  const int segments_per_second_;
  const int burst_segments_;
  std::mutex mu_;
  std::condition_variable cv_;
  double tokens_;
  std::chrono::steady_clock::time_point last_refill_;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> waiting_tickets_;
};
