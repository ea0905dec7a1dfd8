// Top-p on sorted shortlists and min-p on full rows, with one parameter per row.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "vez/generation/generation_internal.h"

namespace vez::generation::sampler_ops {

namespace {
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
}  // namespace

mx::array ApplyTopPToSortedShortlistExact(const mx::array& sorted_logprobs, const mx::array& top_ps,
                                          const mx::array& outside_mass, const mx::array& top_ks) {
  ValidateBatchParameters(sorted_logprobs, top_ps, "top_ps");
  ValidateBatchParameters(sorted_logprobs, outside_mass, "outside_mass");
  ValidateBatchParameters(sorted_logprobs, top_ks, "top_ks");
  const int batch = sorted_logprobs.shape(0), K = sorted_logprobs.shape(1);
  if (K == 0 || batch == 0) return sorted_logprobs;
  if (KernelDeviceAvailable() && IsKernelFloat(sorted_logprobs.dtype()) && K <= 64) {
    static const auto kernel = MakeSamplerKernel("sampler_topp_sorted_shortlist",
                                                 {"sorted_logprobs", "top_ps", "outside_mass", "top_ks"},
                                                 {"masked_logprobs_out"});
    const auto out = kernel({sorted_logprobs, mx::astype(top_ps, mx::float32), mx::astype(outside_mass, mx::float32),
                             mx::astype(top_ks, mx::int32)},
                            {sorted_logprobs.shape()}, {sorted_logprobs.dtype()}, {64, batch, 1}, {64, 1, 1},
                            TemplateArgs{{"ThreadgroupSize", 64}, {"MaxK", K}, {"InT", sorted_logprobs.dtype()}},
                            std::nullopt, false, {});
    if (out.size() != 1) {
      throw std::runtime_error("ApplyTopPToSortedShortlistExact metal kernel returned unexpected output count");
    }
    return out[0];
  }
  const auto ps = MaterializeFloat(top_ps);
  const auto outside = MaterializeFloat(outside_mass);
  const auto ks = MaterializeInt64(top_ks);
  std::vector<mx::array> rows;
  rows.reserve(batch);
  for (int r = 0; r < batch; ++r) {
    const auto x = MaterializeFloat(SliceRow(sorted_logprobs, r));
    const int64_t k = ClampLength(ks[r], K);
    std::vector<float> out(K, kNegInf);
    const double p = ps[r];
    if (!(p > 0 && p < 1)) {
      std::copy(x.begin(), x.begin() + k, out.begin());
    } else {
      double total = 0;
      for (int64_t i = 0; i < k; ++i) {
        if (std::isfinite(x[i])) total += std::exp(static_cast<double>(x[i]));
      }
      const double threshold = (1.0 - p) - static_cast<double>(outside[r]);
      double before = 0;
      for (int64_t i = 0; i < k; ++i) {
        if (!std::isfinite(x[i])) continue;
        if (total - before > threshold) out[i] = x[i];
        before += std::exp(static_cast<double>(x[i]));
      }
    }
    rows.push_back(mx::astype(MakeRowFloatValues(out), sorted_logprobs.dtype()));
  }
  return ConcatenateRows(rows, batch);
}

mx::array ApplyMinP(const mx::array& logits, const mx::array& min_ps) {
  ValidateBatchParameters(logits, min_ps, "min_ps");
  const int batch = logits.shape(0), vocab = logits.shape(1);
  if (KernelDeviceAvailable() && IsKernelFloat(logits.dtype())) {
    static const auto kernel = MakeSamplerKernel("sampler_min_p", {"logits", "min_ps", "V"}, {"masked_logits_out"});
    const auto out = kernel({logits, mx::astype(min_ps, mx::float32), ScalarInput(vocab)}, {logits.shape()},
                            {logits.dtype()}, {256, batch, 1}, {256, 1, 1},
                            TemplateArgs{{"ThreadgroupSize", 256}, {"InT", logits.dtype()}}, std::nullopt, false, {});
    if (out.size() != 1) throw std::runtime_error("ApplyMinP metal kernel returned unexpected output count");
    return out[0];
  }
  if (vocab == 0 || batch == 0) return logits;
  const mx::Dtype t = logits.dtype();
  const mx::array m = mx::reshape(mx::astype(min_ps, t), {batch, 1});
  const mx::array active = mx::not_equal(m, mx::array(0.0f, t));
  const mx::array log_m = mx::astype(mx::log(mx::where(active, m, mx::array(1.0f, t))), t);
  // The row maximum over numbers only, as the kernel takes it: NaN never becomes the maximum.
  const mx::array largest = mx::max(mx::where(mx::isnan(logits), mx::array(kNegInf, t), logits), -1, true);
  const mx::array below = mx::logical_and(active, mx::less(logits, mx::add(largest, log_m)));
  return mx::where(below, mx::array(kNegInf, t), logits);
}

}  // namespace vez::generation::sampler_ops
