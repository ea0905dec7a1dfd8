// Candidate filters (top-k, top-p, min-p) of the sampling step, the shortlists the fused roads
// sample from, and the guards that keep every row at least one finite candidate.
#include "vez/generation/candidate_filters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "vez/generation/generation_internal.h"

namespace vez::generation {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Each entry's inclusive running sum of `probabilities`, summed in ascending order of `values`.
mx::array AscendingRunningSums(const mx::array& values, const mx::array& probabilities) {
  const int batch = values.shape(0), width = values.shape(1);
  const mx::array order = mx::argsort(values, -1);
  const mx::array sums = mx::cumsum(mx::take_along_axis(probabilities, order, -1), -1);
  const mx::array positions = mx::broadcast_to(mx::reshape(mx::arange(width, order.dtype()), {1, width}), {batch, width});
  const mx::array inverse = mx::put_along_axis(mx::zeros_like(order), order, positions, -1);
  return mx::take_along_axis(sums, inverse, -1);
}

}  // namespace

mx::array ApplyTopK(const mx::array& logprobs, uint64_t k, std::optional<mx::Stream> stream) {
  RequireRank2(logprobs, "logprobs");
  if (k == 0) return logprobs;
  const int batch = logprobs.shape(0), vocab = logprobs.shape(1);
  if (k >= static_cast<uint64_t>(vocab)) throw std::runtime_error("Sampling top_k must be in (0, vocab_size)");
  const mx::array order = mx::argpartition(mx::negative(logprobs), static_cast<int>(k) - 1, -1);
  const mx::array dropped = mx::slice(order, {0, static_cast<int>(k)}, {batch, vocab});
  return mx::put_along_axis(logprobs, dropped, mx::array(kNegInf, logprobs.dtype()), -1, On(stream));
}

mx::array ApplyTopP(const mx::array& logprobs, double top_p, std::optional<mx::Stream> stream) {
  RequireRank2(logprobs, "logprobs");
  if (!TopPInEffect(top_p)) return logprobs;
  const mx::array sums = AscendingRunningSums(logprobs, mx::exp(logprobs));
  const mx::array keep = mx::greater(sums, mx::array(1.0 - top_p, sums.dtype()));
  return mx::where(keep, logprobs, mx::array(kNegInf, logprobs.dtype()), On(stream));
}

mx::array ApplyMinP(const mx::array& logprobs, double min_p, uint64_t tokens_to_keep,
                    std::optional<mx::Stream> stream) {
  RequireRank2(logprobs, "logprobs");
  if (min_p == 0) return logprobs;
  if (!(min_p >= 0 && min_p <= 1)) throw std::runtime_error("Sampling min_p must be in [0, 1]");
  if (tokens_to_keep == 0) throw std::runtime_error("Sampling min_tokens_to_keep must be positive");
  const int batch = logprobs.shape(0), width = logprobs.shape(1);
  // Keeping at least as many tokens as the row holds keeps the whole row.
  if (width == 0 || tokens_to_keep >= static_cast<uint64_t>(width)) return logprobs;
  const mx::Dtype t = logprobs.dtype();
  const mx::array threshold = mx::add(mx::max(logprobs, -1, true), mx::array(std::log(min_p), t));
  mx::array below = mx::less(logprobs, threshold);
  if (tokens_to_keep > 1) {
    const int keep = static_cast<int>(tokens_to_keep);
    const mx::array order = mx::argpartition(logprobs, width - keep, -1);
    const mx::array largest = mx::slice(order, {0, width - keep}, {batch, width});
    below = mx::put_along_axis(below, largest, mx::array(false), -1);
  }
  return mx::where(below, mx::array(kNegInf, t), logprobs, On(stream));
}

mx::array ApplyConfiguredMinP(const mx::array& values, const SamplingConfig& config, uint64_t keep,
                              std::optional<mx::Stream> stream) {
  if (config.min_p == 0) return values;
  if (keep == 1 && FusedSamplerEnabled(config)) {
    RequireRank2(values, "logprobs");
    return sampler_ops::ApplyMinP(values,
                                  mx::full({values.shape(0)}, static_cast<float>(config.min_p), mx::float32, On(stream)));
  }
  return ApplyMinP(values, config.min_p, keep);
}

TopKCandidates TakeTopKCandidates(const mx::array& values, uint64_t k) {
  ValidateTopKAgainstLogits(values, k);
  const int width = static_cast<int>(k);
  const mx::array order = mx::argpartition(mx::negative(values), width - 1, -1);
  const mx::array indices = mx::slice(order, {0, 0}, {values.shape(0), width});
  return {indices, mx::take_along_axis(values, indices, -1)};
}

mx::array ApplyTopPWithinTopK(const mx::array& values, const mx::array& probabilities, const mx::array& outside,
                              double top_p) {
  RequireRank2(values, "top_logprobs");
  if (!TopPInEffect(top_p)) return values;
  const mx::array threshold = mx::subtract(mx::array(1.0 - top_p, outside.dtype()), outside);
  const mx::array sums = AscendingRunningSums(values, probabilities);
  return mx::where(mx::greater(sums, threshold), values, mx::array(kNegInf, values.dtype()));
}

mx::array ApplyTopKConstrainedFilters(const mx::array& processed, const SamplingConfig& config) {
  RequireRank2(processed, "processed_logprobs");
  ValidateTopKAgainstLogits(processed, config.top_k);
  const bool top_p = TopPInEffect(config.top_p), min_p = MinPInEffect(config.min_p);
  if (config.top_k == 0 || !(top_p || min_p)) return processed;
  TopKCandidates candidates = TakeTopKCandidates(processed, config.top_k);
  if (top_p) {
    const mx::array probabilities = mx::exp(candidates.values);
    const mx::array outside =
        mx::subtract(mx::array(1.0f), mx::sum(mx::astype(probabilities, mx::float32), -1, true));
    candidates.values = ApplyTopPWithinTopK(candidates.values, probabilities, outside, config.top_p);
  }
  if (min_p) {
    candidates.values =
        ApplyConfiguredMinP(candidates.values, config, std::min(config.top_k, config.min_tokens_to_keep));
  }
  const mx::array base = mx::full(processed.shape(), kNegInf, candidates.values.dtype());
  return mx::put_along_axis(base, candidates.indices, candidates.values, -1);
}

mx::array RowHasFiniteCandidate(const mx::array& values, std::optional<mx::Stream> stream) {
  RequireRank2(values, "logits");
  const mx::array finite = mx::astype(mx::isfinite(values), mx::int32, On(stream));
  return mx::greater(mx::sum(finite, -1, true, On(stream)), mx::array(0, mx::int32), On(stream));
}

namespace {

// Each row's most likely fallback token as int32 [B, 1], and its fallback value.
std::pair<mx::array, mx::array> BestOf(const mx::array& fallback, std::optional<mx::Stream> stream) {
  const mx::array best = mx::astype(mx::argmax(fallback, -1, true, On(stream)), mx::int32, On(stream));
  return {best, mx::take_along_axis(fallback, best, -1, On(stream))};
}

}  // namespace

mx::array EnsureFullVocabHasFiniteCandidate(const mx::array& filtered, const mx::array& fallback,
                                            std::optional<mx::Stream> stream) {
  RequireRank2(filtered, "filtered_logprobs");
  RequireRank2(fallback, "fallback_logprobs");
  if (filtered.shape() != fallback.shape()) {
    throw std::runtime_error("filtered_logprobs and fallback_logprobs shape mismatch");
  }
  const mx::array has = RowHasFiniteCandidate(filtered, stream);
  if (mx::all(has).item<bool>()) return filtered;  // no row to rescue
  const auto [best, best_value] = BestOf(fallback, stream);
  const mx::array rescue =
      mx::put_along_axis(mx::full(filtered.shape(), kNegInf, filtered.dtype()), best, best_value, -1, On(stream));
  return mx::where(has, filtered, rescue, On(stream));
}

std::pair<mx::array, mx::array> EnsureShortlistHasFiniteCandidate(const mx::array& ids, const mx::array& values,
                                                                  const mx::array& fallback,
                                                                  std::optional<mx::Stream> stream) {
  RequireRank2(ids, "shortlist_token_ids");
  RequireRank2(values, "filtered_shortlist_logprobs");
  RequireRank2(fallback, "fallback_logprobs");
  if (ids.shape() != values.shape()) throw std::runtime_error("shortlist token/logprob shape mismatch");
  const int batch = ids.shape(0), k = ids.shape(1);
  const mx::array has = RowHasFiniteCandidate(values, stream);
  if (mx::all(has).item<bool>()) return {ids, values};  // no row to rescue
  const auto [best, best_value] = BestOf(fallback, stream);
  const mx::array first = mx::broadcast_to(
      mx::equal(mx::reshape(mx::arange(k, mx::int32), {1, k}), mx::array(0, mx::int32)), {batch, k});
  const mx::array rescue_values =
      mx::where(first, mx::astype(best_value, values.dtype()), mx::array(kNegInf, values.dtype()), On(stream));
  const mx::array rescue_ids = mx::where(first, mx::astype(best, ids.dtype()), mx::array(0, ids.dtype()), On(stream));
  return {mx::where(has, ids, rescue_ids, On(stream)), mx::where(has, values, rescue_values, On(stream))};
}

sampler_ops::TopKShortlist TakeSortedTopKShortlistFusedExact(const mx::array& processed, const SamplingConfig& config) {
  RequireRank2(processed, "processed_logprobs");
  ValidateTopKAgainstLogits(processed, config.top_k);
  if (config.top_k == 0) throw std::runtime_error("Exact shortlist sampling requires top_k > 0");
  if (config.precision == SamplingPrecision::kExact && config.metal_sampler == MetalSamplerVariant::kFusedPivotTopK) {
    return sampler_ops::TakeTopKShortlistUniformPivotExact(processed, config.top_k);
  }
  if (config.top_k <= 64 && processed.shape(0) <= 4 && processed.shape(1) <= 8192) {
    return sampler_ops::TakeTopKShortlistUniformExact(processed, config.top_k);
  }
  const TopKCandidates candidates = TakeTopKCandidates(processed, config.top_k);
  const mx::array order = mx::argsort(mx::negative(candidates.values), -1);
  return {mx::take_along_axis(candidates.indices, order, -1), mx::take_along_axis(candidates.values, order, -1)};
}

mx::array ApplyShortlistTopP(const mx::array& sorted_values, double top_p, uint64_t top_k) {
  const int batch = sorted_values.shape(0);
  const mx::array outside = mx::reshape(
      mx::subtract(mx::array(1.0f), mx::sum(mx::astype(mx::exp(sorted_values), mx::float32), -1, true)), {batch});
  return sampler_ops::ApplyTopPToSortedShortlistExact(
      sorted_values, mx::full({batch}, static_cast<float>(top_p), mx::float32), outside,
      mx::full({batch}, static_cast<int32_t>(top_k), mx::int32));
}

sampler_ops::TopKShortlist TakeFilteredTopKShortlistFusedExact(const mx::array& processed,
                                                               const SamplingConfig& config) {
  sampler_ops::TopKShortlist shortlist = TakeSortedTopKShortlistFusedExact(processed, config);
  if (TopPInEffect(config.top_p)) shortlist.logits = ApplyShortlistTopP(shortlist.logits, config.top_p, config.top_k);
  if (MinPInEffect(config.min_p)) {
    shortlist.logits = ApplyConfiguredMinP(shortlist.logits, config, std::min(config.top_k, config.min_tokens_to_keep));
  }
  auto [ids, values] = EnsureShortlistHasFiniteCandidate(shortlist.token_ids, shortlist.logits, processed);
  return {ids, values};
}

}  // namespace vez::generation
