// Fused sample-and-stop: one kernel per call draws every row's token by the Gumbel-maximum
// rule (score / T + noise, or the arg-max of the scores when T = 0) and tests it against the
// row's stop ids. Wherever the kernel cannot run, array operations give the same ids.
#pragma once

#include <optional>

#include "mlx/mlx.h"
#include "vez/generation/sampling_state.h"

namespace vez::generation::experimental {

// Every row's stop ids, left-aligned and padded to a common width (which may be 0).
struct StopTokenBatch {
  mlx::core::array token_ids;  // integer [batch, width]
  mlx::core::array counts;     // integer [batch]; valid leading entries per row
};

struct FusedStopSelection {
  mlx::core::array token_ids;    // int32 [batch, 1]
  mlx::core::array should_stop;  // [batch, 1]: int32 0/1 from the kernel, bool from the fallback
};

struct FusedStopSample {
  mlx::core::array token_ids;
  mlx::core::array should_stop;
  std::optional<mlx::core::array> next_key;  // present exactly when a key was passed in
};

// Full vocabulary: scores [batch, vocab] with noise of the same shape.
FusedStopSelection SelectFusedSampledTokenIdsWithStopFromNoise(const mlx::core::array& logits,
                                                               const mlx::core::array& temperatures,
                                                               const mlx::core::array& gumbel_noise,
                                                               const StopTokenBatch& stop_token_ids,
                                                               std::optional<mlx::core::Stream> stream = std::nullopt);

// Shortlist: scores [batch, K] with their token ids; the token is the id at the winning slot.
FusedStopSelection SelectFusedShortlistSampledTokenIdsWithStopFromNoise(
    const mlx::core::array& shortlist_logits, const mlx::core::array& shortlist_token_ids,
    const mlx::core::array& temperatures, const mlx::core::array& gumbel_noise, const StopTokenBatch& stop_token_ids,
    std::optional<mlx::core::Stream> stream = std::nullopt);

// Filtered shortlist: per-row top-k, top-p and min-p (the first min_tokens_to_keep entries
// exempt from min-p) on a sorted shortlist of log-probabilities, then the draw among survivors.
FusedStopSelection SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise(
    const mlx::core::array& sorted_shortlist_logprobs, const mlx::core::array& sorted_shortlist_token_ids,
    const mlx::core::array& temperatures, const mlx::core::array& gumbel_noise, const mlx::core::array& top_ps,
    const mlx::core::array& min_ps, const mlx::core::array& top_ks, const mlx::core::array& min_tokens_to_keep,
    const StopTokenBatch& stop_token_ids, std::optional<mlx::core::Stream> stream = std::nullopt);

// Draw the noise (with a split of `key`, or the global random state) and select.
FusedStopSample SampleFusedTokenIdsWithStop(const mlx::core::array& logits, const mlx::core::array& temperatures,
                                            const StopTokenBatch& stop_token_ids,
                                            const std::optional<mlx::core::array>& key = std::nullopt,
                                            std::optional<mlx::core::Stream> stream = std::nullopt);
FusedStopSample SampleFusedShortlistTokenIdsWithStop(const mlx::core::array& shortlist_logits,
                                                     const mlx::core::array& shortlist_token_ids,
                                                     const mlx::core::array& temperatures,
                                                     const StopTokenBatch& stop_token_ids,
                                                     const std::optional<mlx::core::array>& key = std::nullopt,
                                                     std::optional<mlx::core::Stream> stream = std::nullopt);

// A whole sampling step on the fused full-vocabulary sampler: penalties, exact filters, the
// fused draw with the given stop batch; updates the state's key and window. kExact only.
FusedStopSelection SampleFromLogitsWithFusedMetalSampler(const mlx::core::array& logits, SamplingState& state,
                                                         const SamplingConfig& config,
                                                         const StopTokenBatch& stop_token_ids,
                                                         std::optional<mlx::core::Stream> stream = std::nullopt);

}  // namespace vez::generation::experimental
