// Deadlines from millisecond budgets that callers send. A budget may be as large as the request
// allows (up to the largest 64-bit value, meaning "as long as it takes"), and adding such a
// budget to the clock would overflow and land in the past; those get no deadline instead.
#pragma once

#include <chrono>
#include <cstdint>

inline std::chrono::steady_clock::time_point deadline_after_ms(std::chrono::steady_clock::time_point from,
                                                               int64_t ms) {
  using Clock = std::chrono::steady_clock;
  if (ms <= 0) return from;
  const int64_t room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from).count();
  return ms >= room ? Clock::time_point::max() : from + std::chrono::milliseconds(ms);
}
