#include "zrpc/tools/report_metric/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zrpc::report_metric {

int Histogram::Index(int64_t v) {
  if (v < kExact) return static_cast<int>(v);
  int k = std::bit_width(static_cast<uint64_t>(v)) - 1;
  int64_t sub = (v - (int64_t{1} << k)) >> (k - 7);
  return kExact + (k - 8) * kSubSteps + static_cast<int>(sub);
}

int64_t Histogram::StepLow(int index) {
  if (index < kExact) return index;
  int k = 8 + (index - kExact) / kSubSteps;
  int64_t sub = (index - kExact) % kSubSteps;
  return (int64_t{1} << k) + (sub << (k - 7));
}

int64_t Histogram::StepHigh(int index) {
  if (index < kExact) return index;
  int k = 8 + (index - kExact) / kSubSteps;
  return StepLow(index) + (int64_t{1} << (k - 7)) - 1;
}

void Histogram::Record(int64_t v) {
  v = std::clamp<int64_t>(v, 0, kHighest);
  ++counts_[Index(v)];
  ++count_;
}

int64_t Histogram::ValueAtPercentile(double p) const {
  if (count_ == 0) return 0;
  p = std::clamp(p, 0.0, 100.0);
  int64_t rank = static_cast<int64_t>(std::floor(static_cast<double>(count_) * p / 100.0 + 0.5));
  rank = std::clamp<int64_t>(rank, 1, count_);
  int64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return p == 0 ? StepLow(i) : StepHigh(i);
  }
  return StepHigh(kBuckets - 1);
}

}  // namespace zrpc::report_metric
