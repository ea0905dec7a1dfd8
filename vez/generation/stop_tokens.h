// Stop tokens and greedy selection: the shape-strict pieces with which a generator takes the
// last position's logits to token ids without sampling, guards against non-finite chosen
// logits, and decides whether a set of ids are all stop tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx/mlx.h"

namespace vez::generation {

// A request's stop ids, kept both as given (host list) and as an int32 array. Immutable; may be
// read from several threads.
class StopTokenMatcher {
 public:
  // Throws std::runtime_error("Stop token id exceeds int32 range") when an id does not fit int32.
  explicit StopTokenMatcher(std::vector<int64_t> stop_token_ids);

  // A bool [1, 1] array: true exactly when every given id is a stop id (false for no ids or no
  // stop ids). Ids of any integer dtype and shape.
  mlx::core::array BuildShouldStopArray(const mlx::core::array& token_ids) const;
  // The same answer computed on the host (evaluates the ids).
  bool ShouldStop(const mlx::core::array& token_ids) const;

  const std::vector<int64_t>& stop_token_ids() const { return stop_token_ids_; }
  const std::optional<mlx::core::array>& stop_token_array() const { return stop_token_array_; }

 private:
  std::vector<int64_t> stop_token_ids_;
  std::optional<mlx::core::array> stop_token_array_;
};

// ShouldStop of a temporary matcher built from `stop_token_ids`.
bool ShouldStopOnCurrentTokenIds(const mlx::core::array& token_ids, const std::vector<int64_t>& stop_token_ids);

// The record of one greedy step.
struct GreedyStepTrace {
  mlx::core::array token_ids;                         // int32 [batch, 1]
  std::optional<mlx::core::array> should_stop;        // bool [batch, 1], set by the non-finite guard
  std::optional<mlx::core::array> logits_prefix;      // [batch, 1, min(vocab, n)] when n > 0
  uint64_t cache_offset = 0;                          // carried unchanged
  std::optional<mlx::core::array> non_finite_mask;    // bool [batch, 1], set by the non-finite guard
};

// [batch, vocab] logits are returned as they are; [batch, seq, vocab] become [batch, 1, vocab]
// (the last position, axis kept). Other ranks and empty axes throw std::runtime_error.
mlx::core::array SliceLastTokenLogits(const mlx::core::array& logits);
// The first min(vocab, n) logits of the last position: [batch, 1, min(vocab, n)].
mlx::core::array SliceLastTokenLogitsPrefix(const mlx::core::array& logits, uint64_t n);
// The arg-max of the last position (lowest index among equal maxima), int32 [batch, 1].
mlx::core::array SelectGreedyTokenIds(const mlx::core::array& logits);
GreedyStepTrace BuildGreedyStepTrace(const mlx::core::array& logits, uint64_t cache_offset, uint64_t prefix_count);

// bool [batch, 1]: rows whose selected logit is NaN or infinite. Selected ids are [batch, 1]
// or [batch].
mlx::core::array BuildSelectedTokenNonFiniteMask(const mlx::core::array& logits, const mlx::core::array& selected_token_ids);
// The ids with masked entries replaced by `token_id` (which must fit int32).
mlx::core::array ForceTokenIdsOnMask(mlx::core::array token_ids, const mlx::core::array& mask, int64_t token_id);

// int32 [batch, 0].
mlx::core::array BuildEmptyGeneratedTokenIds(uint64_t batch);
// The pieces [batch, k_i] joined along axis 1 (one piece is returned as it is).
mlx::core::array ConcatenateGeneratedTokenIds(const std::vector<mlx::core::array>& pieces, uint64_t batch);

}  // namespace vez::generation
