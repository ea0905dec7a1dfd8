// The sampling step: logits to one token per row under a sampling configuration, with the
// history penalties, the filters, the draw and the recent-token window's upkeep.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx/mlx.h"
#include "vez/generation/sampling_state.h"

namespace vez::generation {

struct SamplingStepTrace {
  mlx::core::array token_ids;                       // int32 [batch, 1]
  std::optional<mlx::core::array> should_stop;      // bool [batch, 1], when a fused kernel chose
  std::optional<mlx::core::array> logits_prefix;    // raw last-position logits [batch, 1, n']
  std::optional<mlx::core::array> logprobs_prefix;  // processed log-probabilities [batch, 1, n']
  uint64_t cache_offset = 0;
  std::optional<mlx::core::array> non_finite_mask;  // set by the generators' guard
};

// One step over logits [batch, vocab] or [batch, seq, vocab] (the last position is used).
SamplingStepTrace SampleFromLogits(const mlx::core::array& logits, SamplingState& state, const SamplingConfig& config,
                                   uint64_t cache_offset, std::optional<mlx::core::Stream> stream = std::nullopt);

// The filtered log-probabilities a draft head compares (temperature applied before the filters;
// never a fused road). The state is not changed.
mlx::core::array BuildProcessedLogprobsForSampling(const mlx::core::array& logits, const SamplingState& state,
                                                   const SamplingConfig& config,
                                                   std::optional<mlx::core::Stream> stream = std::nullopt);
// A categorical draw from processed log-probabilities with one key split; int32 [batch, 1].
mlx::core::array DrawTokenIdsFromProcessedLogprobs(const mlx::core::array& processed_logprobs, SamplingState& state,
                                                   std::optional<mlx::core::Stream> stream = std::nullopt);

// Every id of the window penalised once: x * penalty when x < 0, else x / penalty.
mlx::core::array ApplyRepetitionPenalty(const mlx::core::array& logits, const mlx::core::array& recent_token_ids,
                                        double penalty, std::optional<mlx::core::Stream> stream = std::nullopt);

}  // namespace vez::generation
