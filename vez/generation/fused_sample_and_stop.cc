// Fused sample-and-stop: the three kernels and their array-operation fallbacks.
#include "vez/generation/fused_sample_and_stop.h"

#include <stdexcept>

#include "vez/generation/candidate_filters.h"
#include "vez/generation/generation_internal.h"

namespace vez::generation::experimental {

namespace {

using sampler_ops::RequireRank1;
using sampler_ops::RequireRank2;
using sampler_ops::ScalarInput;
using sampler_ops::TemplateArgs;

void ValidateStopTokenBatch(const StopTokenBatch& stop, int batch) {
  RequireRank2(stop.token_ids, "stop_token_ids.token_ids");
  RequireRank1(stop.counts, "stop_token_ids.counts");
  if (stop.token_ids.shape(0) != batch || stop.counts.shape(0) != batch) {
    throw std::runtime_error("stop_token_ids batch dimension mismatch");
  }
}

mx::array BuildBoolMaskFromCounts(const mx::array& counts, int width) {
  RequireRank1(counts, "counts");
  const int batch = counts.shape(0);
  const mx::array positions = mx::broadcast_to(mx::reshape(mx::arange(width, mx::int32), {1, width}), {batch, width});
  return mx::less(positions, mx::reshape(mx::astype(counts, mx::int32), {batch, 1}));
}

// Whether each row's token [B, 1] is among its first `counts` stop ids, as bool [B, 1].
mx::array StopTest(const mx::array& token_ids, const StopTokenBatch& stop) {
  const int batch = token_ids.shape(0), width = stop.token_ids.shape(1);
  const mx::array stops = mx::astype(stop.token_ids, token_ids.dtype());
  const mx::array hit = mx::logical_and(mx::equal(token_ids, stops), BuildBoolMaskFromCounts(stop.counts, width));
  return mx::reshape(mx::astype(mx::any(hit, -1), mx::bool_), {batch, 1});
}

// The kernels' shared eligibility: a reported GPU, a kernel float type shared by scores and
// noise, int32 shortlist ids.
bool KernelEligible(const mx::array& scores, const mx::array& noise, const mx::array* token_ids) {
  return sampler_ops::KernelDeviceAvailable() && sampler_ops::IsKernelFloat(scores.dtype()) &&
         noise.dtype() == scores.dtype() && (token_ids == nullptr || token_ids->dtype() == mx::int32);
}

FusedStopSelection RunFusedKernel(const mx::fast::CustomKernelFunction& kernel, std::vector<mx::array> inputs,
                                  int batch, int threads, TemplateArgs args, const char* count_message) {
  const auto out = kernel(inputs, {{batch, 1}, {batch, 1}}, {mx::int32, mx::int32}, {threads, batch, 1},
                          {threads, 1, 1}, std::move(args), std::nullopt, false, {});
  if (out.size() != 2) throw std::runtime_error(count_message);
  return {sampler_ops::EnsureTokenIds2d(out[0]), out[1]};
}

}  // namespace

FusedStopSelection SelectFusedSampledTokenIdsWithStopFromNoise(const mx::array& logits, const mx::array& temperatures,
                                                               const mx::array& gumbel_noise,
                                                               const StopTokenBatch& stop_token_ids,
                                                               std::optional<mx::Stream> stream) {
  RequireRank2(logits, "logits");
  RequireRank1(temperatures, "temperatures");
  RequireRank2(gumbel_noise, "gumbel_noise");
  const int batch = logits.shape(0), vocab = logits.shape(1);
  ValidateStopTokenBatch(stop_token_ids, batch);
  if (temperatures.shape(0) != batch || gumbel_noise.shape() != logits.shape()) {
    throw std::runtime_error("SelectFusedSampledTokenIdsWithStopFromNoise shape mismatch");
  }
  if (KernelEligible(logits, gumbel_noise, nullptr)) {
    static const auto kernel = sampler_ops::MakeSamplerKernel(
        "experimental_fused_sample_and_stop",
        {"logits", "temperatures", "gumbel_noise", "stop_token_ids", "stop_counts", "V"},
        {"token_ids_out", "should_stop_out"});
    return RunFusedKernel(kernel,
                          {logits, mx::astype(temperatures, mx::float32, On(stream)), gumbel_noise,
                           mx::astype(stop_token_ids.token_ids, mx::int32, On(stream)),
                           mx::astype(stop_token_ids.counts, mx::int32, On(stream)), ScalarInput(vocab)},
                          batch, 256,
                          TemplateArgs{{"ThreadgroupSize", 256},
                                       {"InT", logits.dtype()},
                                       {"MaxStopTokens", stop_token_ids.token_ids.shape(1)}},
                          "SelectFusedSampledTokenIdsWithStopFromNoise metal kernel returned unexpected output count");
  }
  const mx::array ids = sampler_ops::SelectGumbelTokenIdsFromNoise(logits, temperatures, gumbel_noise);
  return {ids, StopTest(ids, stop_token_ids)};
}

FusedStopSelection SelectFusedShortlistSampledTokenIdsWithStopFromNoise(
    const mx::array& shortlist_logits, const mx::array& shortlist_token_ids, const mx::array& temperatures,
    const mx::array& gumbel_noise, const StopTokenBatch& stop_token_ids, std::optional<mx::Stream> stream) {
  RequireRank2(shortlist_logits, "shortlist_logits");
  RequireRank2(shortlist_token_ids, "shortlist_token_ids");
  RequireRank1(temperatures, "temperatures");
  RequireRank2(gumbel_noise, "gumbel_noise");
  const int batch = shortlist_logits.shape(0), width = shortlist_logits.shape(1);
  ValidateStopTokenBatch(stop_token_ids, batch);
  if (shortlist_token_ids.shape() != shortlist_logits.shape() || temperatures.shape(0) != batch ||
      gumbel_noise.shape() != shortlist_logits.shape()) {
    throw std::runtime_error("SelectFusedShortlistSampledTokenIdsWithStopFromNoise shape mismatch");
  }
  if (KernelEligible(shortlist_logits, gumbel_noise, &shortlist_token_ids)) {
    static const auto kernel = sampler_ops::MakeSamplerKernel(
        "experimental_fused_sample_shortlist_and_stop",
        {"shortlist_logits", "shortlist_token_ids", "temperatures", "gumbel_noise", "stop_token_ids", "stop_counts", "K"},
        {"token_ids_out", "should_stop_out"});
    return RunFusedKernel(
        kernel,
        {shortlist_logits, shortlist_token_ids, mx::astype(temperatures, mx::float32, On(stream)), gumbel_noise,
         mx::astype(stop_token_ids.token_ids, mx::int32, On(stream)),
         mx::astype(stop_token_ids.counts, mx::int32, On(stream)), ScalarInput(width)},
        batch, 64,
        TemplateArgs{{"ThreadgroupSize", 64},
                     {"InT", shortlist_logits.dtype()},
                     {"MaxStopTokens", stop_token_ids.token_ids.shape(1)}},
        "SelectFusedShortlistSampledTokenIdsWithStopFromNoise metal kernel returned unexpected output count");
  }
  if (width == 0) {
    // No candidate slot: every row takes token 0, as the kernel does.
    const mx::array ids = mx::zeros({batch, 1}, mx::int32);
    return {ids, StopTest(ids, stop_token_ids)};
  }
  const mx::array index = mx::astype(
      sampler_ops::SelectGumbelTokenIdsFromNoise(shortlist_logits, temperatures, gumbel_noise),
      shortlist_token_ids.dtype());
  const mx::array ids = sampler_ops::EnsureTokenIds2d(mx::take_along_axis(shortlist_token_ids, index, -1));
  return {ids, StopTest(ids, stop_token_ids)};
}

FusedStopSelection SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise(
    const mx::array& sorted_shortlist_logprobs, const mx::array& sorted_shortlist_token_ids,
    const mx::array& temperatures, const mx::array& gumbel_noise, const mx::array& top_ps, const mx::array& min_ps,
    const mx::array& top_ks, const mx::array& min_tokens_to_keep, const StopTokenBatch& stop_token_ids,
    std::optional<mx::Stream> stream) {
  const mx::array& logprobs = sorted_shortlist_logprobs;
  RequireRank2(logprobs, "sorted_shortlist_logprobs");
  RequireRank2(sorted_shortlist_token_ids, "sorted_shortlist_token_ids");
  RequireRank1(temperatures, "temperatures");
  RequireRank2(gumbel_noise, "gumbel_noise");
  RequireRank1(top_ps, "top_ps");
  RequireRank1(min_ps, "min_ps");
  RequireRank1(top_ks, "top_ks");
  RequireRank1(min_tokens_to_keep, "min_tokens_to_keep");
  const int batch = logprobs.shape(0), width = logprobs.shape(1);
  ValidateStopTokenBatch(stop_token_ids, batch);
  bool match = sorted_shortlist_token_ids.shape() == logprobs.shape() && gumbel_noise.shape() == logprobs.shape();
  for (const mx::array* a : {&temperatures, &top_ps, &min_ps, &top_ks, &min_tokens_to_keep}) {
    match = match && a->shape(0) == batch;
  }
  if (!match) throw std::runtime_error("SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise shape mismatch");
  if (KernelEligible(logprobs, gumbel_noise, &sorted_shortlist_token_ids)) {
    static const auto kernel = sampler_ops::MakeSamplerKernel(
        "experimental_fused_filtered_shortlist_sample_and_stop",
        {"sorted_shortlist_logprobs", "sorted_shortlist_token_ids", "temperatures", "gumbel_noise", "top_ps", "min_ps",
         "top_ks", "min_tokens_to_keep", "stop_token_ids", "stop_counts"},
        {"token_ids_out", "should_stop_out"});
    return RunFusedKernel(
        kernel,
        {logprobs, sorted_shortlist_token_ids, mx::astype(temperatures, mx::float32, On(stream)), gumbel_noise,
         mx::astype(top_ps, mx::float32, On(stream)), mx::astype(min_ps, mx::float32, On(stream)),
         mx::astype(top_ks, mx::int32, On(stream)), mx::astype(min_tokens_to_keep, mx::int32, On(stream)),
         mx::astype(stop_token_ids.token_ids, mx::int32, On(stream)),
         mx::astype(stop_token_ids.counts, mx::int32, On(stream))},
        batch, 64,
        TemplateArgs{{"ThreadgroupSize", 64},
                     {"InT", logprobs.dtype()},
                     {"K", width},
                     {"MaxStopTokens", stop_token_ids.token_ids.shape(1)}},
        "SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise metal kernel returned unexpected output count");
  }
  const mx::array outside = mx::reshape(mx::subtract(mx::array(1.0f, logprobs.dtype()),
                                                     mx::sum(mx::exp(logprobs), -1, true)),
                                        {batch});
  mx::array filtered = sampler_ops::ApplyTopPToSortedShortlistExact(logprobs, top_ps, outside, top_ks);
  const auto keeps = sampler_ops::MaterializeInt32(min_tokens_to_keep);
  bool all_one = true;
  for (int32_t keep : keeps) all_one = all_one && keep == 1;
  if (all_one) {
    filtered = sampler_ops::ApplyMinP(filtered, min_ps);
  } else {
    const auto ms = sampler_ops::MaterializeFloat(min_ps);
    std::vector<mx::array> rows;
    for (int r = 0; r < batch; ++r) {
      rows.push_back(ApplyMinP(sampler_ops::SliceRow(filtered, r), static_cast<double>(ms[r]),
                               static_cast<uint64_t>(std::max(keeps[r], 1))));
    }
    filtered = mx::concatenate(rows, 0);
  }
  return SelectFusedShortlistSampledTokenIdsWithStopFromNoise(filtered, sorted_shortlist_token_ids, temperatures,
                                                              gumbel_noise, stop_token_ids);
}

FusedStopSample SampleFusedTokenIdsWithStop(const mx::array& logits, const mx::array& temperatures,
                                            const StopTokenBatch& stop_token_ids, const std::optional<mx::array>& key,
                                            std::optional<mx::Stream> stream) {
  const DrawKeys keys = SplitDrawKey(key, stream);
  RequireRank2(logits, "logits");
  const mx::array noise = mx::random::gumbel(logits.shape(), logits.dtype(), keys.draw, On(stream));
  FusedStopSelection s =
      SelectFusedSampledTokenIdsWithStopFromNoise(logits, temperatures, noise, stop_token_ids, stream);
  return {s.token_ids, s.should_stop, keys.next};
}

FusedStopSample SampleFusedShortlistTokenIdsWithStop(const mx::array& shortlist_logits,
                                                     const mx::array& shortlist_token_ids,
                                                     const mx::array& temperatures,
                                                     const StopTokenBatch& stop_token_ids,
                                                     const std::optional<mx::array>& key,
                                                     std::optional<mx::Stream> stream) {
  const DrawKeys keys = SplitDrawKey(key, stream);
  RequireRank2(shortlist_logits, "shortlist_logits");
  const mx::array noise = mx::random::gumbel(shortlist_logits.shape(), shortlist_logits.dtype(), keys.draw, On(stream));
  FusedStopSelection s = SelectFusedShortlistSampledTokenIdsWithStopFromNoise(
      shortlist_logits, shortlist_token_ids, temperatures, noise, stop_token_ids, stream);
  return {s.token_ids, s.should_stop, keys.next};
}

}  // namespace vez::generation::experimental
