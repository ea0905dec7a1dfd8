// The full-vocabulary candidate filters of the sampling step, on log-probabilities [B, V]:
// a removed entry becomes -inf and nothing is renormalised.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx/mlx.h"

namespace vez::generation {

// Keeps k entries per row (which of several tied at the cut-off is the partition's choice).
// k = 0 returns the input; k must be below V.
mlx::core::array ApplyTopK(const mlx::core::array& logprobs, uint64_t k,
                           std::optional<mlx::core::Stream> stream = std::nullopt);
// Keeps the most likely tokens down to the one whose addition brings the mass above it to at
// least top_p; in effect only when 0 < top_p < 1.
mlx::core::array ApplyTopP(const mlx::core::array& logprobs, double top_p,
                           std::optional<mlx::core::Stream> stream = std::nullopt);
// Removes entries below the row maximum + ln(min_p), never the `tokens_to_keep` largest
// (clamped to the row width). min_p = 0 returns the input.
mlx::core::array ApplyMinP(const mlx::core::array& logprobs, double min_p, uint64_t tokens_to_keep,
                           std::optional<mlx::core::Stream> stream = std::nullopt);

}  // namespace vez::generation
