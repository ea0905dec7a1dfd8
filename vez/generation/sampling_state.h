// Sampling configuration and the per-run sampling state: the settings that decide how a row of
// logits becomes a token id, and what one generation run carries from step to step (the random
// key, the window of recent tokens the penalties look at, and the per-row stop lists of the
// fused sampler).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx/mlx.h"

namespace vez::generation {

enum class SamplingPrecision : int32_t {
  kExact = 0,  // exact top-k shortlists, fused kernels where allowed, draws on the caller's stream
  kFast = 1,   // arg-partition shortlists and categorical draws on the default stream
};

// Which fused sampling kernels the exact road may use. Values other than 1 to 4 act as kNone.
enum class MetalSamplerVariant : int32_t {
  kNone = 0,
  kFusedGumbel = 1,         // fused sample-and-stop; shortlist noise from the Gumbel generator
  kFusedUniformGumbel = 2,  // as 1, shortlist noise from clamped uniform draws
  kFusedSortedFilter = 3,   // as 1, filters applied inside the fused shortlist kernel
  kFusedPivotTopK = 4,      // as 1, sorted shortlists from the pivot top-k
};

struct SamplingConfig {
  double temperature = 0;             // 0: arg-max
  double top_p = 0;                   // in effect when 0 < top_p < 1
  double min_p = 0;                   // in effect when != 0
  uint64_t min_tokens_to_keep = 1;    // most likely tokens that min-p never removes
  uint64_t top_k = 0;                 // 0: off
  double repetition_penalty = 0;      // in effect when neither 0 nor 1
  double frequency_penalty = 0;       // subtracted once per occurrence in the window
  double presence_penalty = 0;        // subtracted once per token present in the window
  uint64_t recent_token_window = 20;  // tokens per row the penalties look at; 0 keeps none
  std::vector<int64_t> stop_token_ids;
  uint64_t trace_logits_prefix = 0;   // n > 0: traces keep the first n raw logits and logprobs
  std::optional<uint64_t> seed;
  SamplingPrecision precision = SamplingPrecision::kExact;
  MetalSamplerVariant metal_sampler = MetalSamplerVariant::kFusedGumbel;
};

// One generation run's state. Copying shares the arrays; updates replace members.
struct SamplingState {
  std::optional<mlx::core::array> key;                   // uint32 [2], present with a seed
  std::optional<mlx::core::array> recent_tokens;         // int32 [batch, W], newest last
  std::optional<mlx::core::array> recent_token_lengths;  // int32 [batch]; absent: all W real
  std::optional<mlx::core::array> stop_token_ids;        // int32 [batch, n]
  std::optional<mlx::core::array> stop_token_counts;     // int32 [batch], n in every row
};

// Validates the configuration and builds a state: a key from the seed, the window from the
// tail of `token_history` ([batch, seq], any integer dtype) and, for the exact road with a fused
// sampler and a rank-2 history, the per-row stop batch.
SamplingState MakeSamplingState(const SamplingConfig& config,
                                const std::optional<mlx::core::array>& token_history = std::nullopt,
                                const std::optional<mlx::core::array>& history_lengths = std::nullopt);

// Appends one step's ids ([batch, k] or [batch]) to the window, keeping its newest `window`
// columns; every row's length grows by one (up to the width). Window 0 drops the window.
void AppendRecentTokens(SamplingState& state, const mlx::core::array& token_ids, uint64_t window,
                        std::optional<mlx::core::Stream> stream = std::nullopt);

// float32 [n, 1] uniform in [0, 1), drawn with one split of the state's key (or the global
// random state without one).
mlx::core::array DrawUniform01(SamplingState& state, uint64_t n, std::optional<mlx::core::Stream> stream = std::nullopt);

}  // namespace vez::generation
