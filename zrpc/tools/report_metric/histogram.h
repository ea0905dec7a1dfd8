// A high-dynamic-range histogram over 1..100000000 with two significant decimal digits: values
// 0 to 255 are counted exactly and every range 2^k .. 2^(k+1)-1 above is cut into 128 equal
// steps, so a percentile is off by less than 1/128 of the value. Fixed storage, no allocation
// after construction. Not thread-safe: one owner records and reads.
#pragma once

#include <array>
#include <cstdint>

namespace zrpc::report_metric {

class Histogram {
 public:
  static constexpr int64_t kLowest = 1;
  static constexpr int64_t kHighest = 100000000;

  // Records `v` once; values outside 0..kHighest are clamped into it.
  void Record(int64_t v);
  int64_t Count() const { return count_; }
  // The value at percentile p (clamped to 0..100): 0 when empty; otherwise the largest value of
  // the step holding the rank-th smallest value, rank = floor(count*p/100 + 0.5) (at least 1);
  // for p = 0 the smallest value of that step.
  int64_t ValueAtPercentile(double p) const;

 private:
  static constexpr int kSubSteps = 128;
  static constexpr int kExact = 256;
  static constexpr int kTopPower = 26;  // 2^26 <= kHighest < 2^27
  static constexpr int kBuckets = kExact + (kTopPower - 8 + 1) * kSubSteps;
  static int Index(int64_t v);
  static int64_t StepLow(int index);
  static int64_t StepHigh(int index);

  std::array<int64_t, kBuckets> counts_{};
  int64_t count_ = 0;
};

}  // namespace zrpc::report_metric
