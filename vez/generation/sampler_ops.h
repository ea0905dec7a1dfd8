// The sampler's batched logit operations: each takes logits [batch, vocab] with per-row
// parameters and returns a new matrix (or shortlist). A removed candidate becomes -inf and
// nothing is renormalised; empty slots of padded lists and shortlists hold id -1.
//
// Operations that have a named kernel take it while the default device is the GPU, the logits
// are float16, float32 or bfloat16 and the operation's limits hold; otherwise ordinary array
// operations compute the same result (ids exactly; values up to rounding).
#pragma once

#include <cstdint>
#include <optional>

#include "mlx/mlx.h"

namespace vez::generation::sampler_ops {

// Per-row token lists, left-aligned: row b's list is the first lengths[b] entries of row b.
// A length of 0 or less is an empty list; a length above the width counts as the width, and
// ids outside [0, vocab) are skipped.
struct PaddedTokenList {
  mlx::core::array token_ids;  // integer [B, W]
  mlx::core::array lengths;    // integer [B]
};

struct PaddedTokenBiasList {
  mlx::core::array token_ids;  // integer [B, W]
  mlx::core::array biases;     // real [B, W], the bias of the token in the same position
  mlx::core::array lengths;    // integer [B]
};

// Each row's best entries, sorted: larger value first, of equal values the smaller id first.
// Padding slots hold id -1 and value -inf.
struct TopKShortlist {
  mlx::core::array token_ids;  // int32 [B, K]
  mlx::core::array logits;     // the input's dtype, [B, K]
};

struct GreedyStopSelection {
  mlx::core::array token_ids;    // int32 [B, 1]
  mlx::core::array should_stop;  // bool [B, 1]
};

struct GumbelSample {
  mlx::core::array token_ids;             // int32 [B, 1]
  std::optional<mlx::core::array> next_key;  // present exactly when a key was passed in
};

// ---- temperature and penalties ----

// Rows with a temperature other than 0 or 1 (after conversion to the logits' dtype) divided by it.
mlx::core::array ApplyTemperature(const mlx::core::array& logits, const mlx::core::array& temperatures);

// Repetition (seen tokens: x / r when x > 0, else x * r; r of 0 or 1 leaves x), frequency
// (x - f * count) and presence (x - p where count > 0), per row.
mlx::core::array ApplyDensePenalties(const mlx::core::array& logits, const mlx::core::array& seen_token_mask,
                                     const mlx::core::array& output_token_counts,
                                     const mlx::core::array& repetition_penalties,
                                     const mlx::core::array& frequency_penalties,
                                     const mlx::core::array& presence_penalties);

// The same rule from a right-aligned window of recent ids [B, W]: row b's live history is its
// last history_lengths[b] entries (clamped to [0, W]); ids outside [0, V) are ignored. W = 0
// returns the logits themselves.
mlx::core::array ApplyHistoryPenalties(const mlx::core::array& logits, const mlx::core::array& recent_token_ids,
                                       const mlx::core::array& history_lengths,
                                       const mlx::core::array& repetition_penalties,
                                       const mlx::core::array& frequency_penalties,
                                       const mlx::core::array& presence_penalties);

// ---- masks and selections ----

// Forbids, per row, the last token of every forbidden sequence whose prefix ends the row's
// left-aligned history. Offsets must lie in [0, T], a row's count must leave room for its end
// offset and forbidden ids must lie in [0, V); history lengths above H count as H.
mlx::core::array ApplyBadWordsMask(const mlx::core::array& logits, const mlx::core::array& bad_word_token_ids,
                                   const mlx::core::array& bad_word_offsets, const mlx::core::array& num_bad_words,
                                   const mlx::core::array& history_token_ids, const mlx::core::array& history_lengths);

// Each row's arg-max and whether it is one of the row's stop ids.
GreedyStopSelection SelectGreedyTokenIdsWithStop(const mlx::core::array& logits, const PaddedTokenList& stop_token_ids);

// The Gumbel-maximum choice: arg-max of logits / T + noise per row (of the logits with T = 0).
// NaN scores never win; a row without a winner takes index 0.
mlx::core::array SelectGumbelTokenIdsFromNoise(const mlx::core::array& logits, const mlx::core::array& temperatures,
                                               const mlx::core::array& gumbel_noise);
// Draws the noise (with a split of `key`, or the global random state) and selects.
GumbelSample SampleGumbelTokenIds(const mlx::core::array& logits, const mlx::core::array& temperatures,
                                  const std::optional<mlx::core::array>& key = std::nullopt);

// Log-probabilities of the given ids [B, n], in the logits' dtype.
mlx::core::array ComputeSelectedTokenLogprobs(const mlx::core::array& logits, const mlx::core::array& token_ids);
// int64 [B]: how many entries of the row are >= the given token's logit (0 for a NaN logit).
mlx::core::array ComputeTokenRanks(const mlx::core::array& logits, const mlx::core::array& token_ids);

// ---- exact top-k shortlists ----
// A batch of zero rows is refused.

// A different k per row; K = the largest k (0 when that is <= 0 or V is 0). Rows are padded.
TopKShortlist TakeTopKShortlistExact(const mlx::core::array& logits, const mlx::core::array& top_ks);
// One k for the batch, 0 < k < V.
TopKShortlist TakeTopKShortlistUniformExact(const mlx::core::array& logits, uint64_t k);
// As above, through a threshold search; only finite values are selected on its kernel.
TopKShortlist TakeTopKShortlistUniformPivotExact(const mlx::core::array& logits, uint64_t k);

// ---- shortlist top-p and min-p ----

// Top-p on sorted shortlist log-probabilities: entry i of the first top_ks[b] is kept when it is
// finite and the mass from it on exceeds (1 - p) - outside_mass; slots from top_ks[b] on are -inf.
mlx::core::array ApplyTopPToSortedShortlistExact(const mlx::core::array& sorted_logprobs,
                                                 const mlx::core::array& top_ps, const mlx::core::array& outside_mass,
                                                 const mlx::core::array& top_ks);
// Logits below the row maximum + ln(min_ps[b]) become -inf (rows with 0 unchanged).
mlx::core::array ApplyMinP(const mlx::core::array& logits, const mlx::core::array& min_ps);

// ---- per-row logit masks ----

// Keeps each row's top_ks[b] largest logits (rows with k <= 0 or k >= V unchanged).
mlx::core::array ApplyTopKExact(const mlx::core::array& logits, const mlx::core::array& top_ks);
// Keeps each row's nucleus at top_ps[b] (rows with p outside (0, 1) unchanged).
mlx::core::array ApplyTopPExact(const mlx::core::array& logits, const mlx::core::array& top_ps);
// Allow-list, then biases, then stop tokens suppressed while current_lengths < min_lengths.
mlx::core::array ApplyPaddedLogitBias(const mlx::core::array& logits, const PaddedTokenList& allowed_token_ids,
                                      const PaddedTokenBiasList& logit_bias, const PaddedTokenList& stop_token_ids,
                                      const mlx::core::array& current_lengths, const mlx::core::array& min_lengths);

}  // namespace vez::generation::sampler_ops
