// A whole sampling step on the fused full-vocabulary sampler, beside SampleFromLogits: history
// penalties over the whole window, exact filters, then the fused sample-and-stop draw with a
// caller-given stop batch.
#include <stdexcept>

#include "vez/generation/candidate_filters.h"
#include "vez/generation/fused_sample_and_stop.h"
#include "vez/generation/generation_internal.h"
#include "vez/generation/stop_tokens.h"

namespace vez::generation::experimental {

FusedStopSelection SampleFromLogitsWithFusedMetalSampler(const mx::array& logits, SamplingState& state,
                                                         const SamplingConfig& config,
                                                         const StopTokenBatch& stop_token_ids,
                                                         std::optional<mx::Stream> stream) {
  ValidateSamplingConfig(config);
  if (config.precision != SamplingPrecision::kExact) {
    throw std::runtime_error("SampleFromLogitsWithFusedMetalSampler currently supports kExact only");
  }
  mx::array last = SliceLastTokenLogits(logits);
  if (last.ndim() == 3) last = mx::squeeze(last, 1);
  sampler_ops::RequireRank2(last, "last_logits");
  if (config.top_k != 0) ValidateTopKAgainstLogits(last, config.top_k);
  const int batch = last.shape(0), vocab = last.shape(1);

  const bool penalty = (config.repetition_penalty != 0 && config.repetition_penalty != 1) ||
                       config.frequency_penalty != 0 || config.presence_penalty != 0;
  if (state.recent_tokens && state.recent_tokens->size() > 0 && penalty) {
    const mx::array& recent = *state.recent_tokens;
    sampler_ops::RequireRank2(recent, "recent_tokens");
    auto fill = [&](double v) { return mx::full({batch}, static_cast<float>(v), mx::float32); };
    last = sampler_ops::ApplyHistoryPenalties(last, recent, mx::full({recent.shape(0)}, recent.shape(1), mx::int32),
                                              fill(config.repetition_penalty), fill(config.frequency_penalty),
                                              fill(config.presence_penalty));
  }

  mx::array logprobs = LogProbabilities(last);
  const bool top_p = TopPInEffect(config.top_p), min_p = MinPInEffect(config.min_p);
  auto min_p_filter = [&](const mx::array& values, uint64_t keep) {
    return keep == 1 ? sampler_ops::ApplyMinP(values, mx::full({batch}, static_cast<float>(config.min_p), mx::float32))
                     : ApplyMinP(values, config.min_p, keep);
  };
  if (config.top_k == 0 || !(top_p || min_p)) {
    if (top_p) logprobs = ApplyTopP(logprobs, config.top_p);
    if (min_p) logprobs = min_p_filter(logprobs, config.min_tokens_to_keep);
    if (config.top_k != 0) logprobs = ApplyTopK(logprobs, config.top_k);
  } else {
    RequireRank2(logprobs, "processed_logprobs");
    ValidateTopKAgainstLogits(logprobs, config.top_k);
    SamplingConfig sorted_only = config;
    sorted_only.metal_sampler = MetalSamplerVariant::kNone;  // never the pivot variant here
    sampler_ops::TopKShortlist shortlist = TakeSortedTopKShortlistFusedExact(logprobs, sorted_only);
    if (top_p) shortlist.logits = ApplyShortlistTopP(shortlist.logits, config.top_p, config.top_k);
    if (min_p) shortlist.logits = min_p_filter(shortlist.logits, std::min(config.min_tokens_to_keep, config.top_k));
    logprobs = sampler_ops::ScatterShortlist(shortlist, vocab);
  }

  const mx::array temperatures = mx::full({batch}, static_cast<float>(config.temperature), mx::float32);
  const FusedStopSample sample = SampleFusedTokenIdsWithStop(logprobs, temperatures, stop_token_ids, state.key, stream);
  state.key = sample.next_key;
  const mx::array token_ids = sampler_ops::EnsureTokenIds2d(sample.token_ids);

  if (config.recent_token_window == 0) {
    state.recent_tokens.reset();
  } else {
    mx::array window = (state.recent_tokens && state.recent_tokens->size() > 0)
                           ? mx::concatenate({*state.recent_tokens, token_ids}, 1)
                           : token_ids;
    sampler_ops::RequireRank2(window, "tokens");
    state.recent_tokens = SliceTailTokens(window, config.recent_token_window);
  }
  return {token_ids, sample.should_stop};
}

}  // namespace vez::generation::experimental
