// Stop tokens and greedy selection.
#include "vez/generation/stop_tokens.h"

#include <limits>
#include <stdexcept>

namespace vez::generation {

namespace mx = mlx::core;

namespace {

bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Ids as a flat int32 array.
mx::array FlatInt32(const mx::array& token_ids) {
  mx::array ids = token_ids.dtype() == mx::int32 ? token_ids : mx::astype(token_ids, mx::int32);
  return ids.ndim() == 1 ? ids : mx::flatten(ids);
}

}  // namespace

StopTokenMatcher::StopTokenMatcher(std::vector<int64_t> stop_token_ids) : stop_token_ids_(std::move(stop_token_ids)) {
  if (stop_token_ids_.empty()) return;
  std::vector<int32_t> narrowed;
  narrowed.reserve(stop_token_ids_.size());
  for (int64_t id : stop_token_ids_) {
    if (!FitsInt32(id)) throw std::runtime_error("Stop token id exceeds int32 range");
    narrowed.push_back(static_cast<int32_t>(id));
  }
  stop_token_array_ = mx::array(narrowed.begin(), {static_cast<int32_t>(narrowed.size())}, mx::int32);
}

mx::array StopTokenMatcher::BuildShouldStopArray(const mx::array& token_ids) const {
  if (!stop_token_array_) return mx::full({1, 1}, false, mx::bool_);
  const mx::array ids = FlatInt32(token_ids);
  if (ids.size() == 0) return mx::full({1, 1}, false, mx::bool_);
  const int n = static_cast<int>(ids.size());
  const int m = stop_token_array_->shape(0);
  const mx::array hits = mx::equal(mx::reshape(ids, {n, 1}), mx::reshape(*stop_token_array_, {1, m}));
  return mx::reshape(mx::all(mx::any(hits, 1)), {1, 1});
}

bool StopTokenMatcher::ShouldStop(const mx::array& token_ids) const {
  if (stop_token_ids_.empty()) return false;
  const mx::array ids = FlatInt32(token_ids);
  if (ids.size() == 0) return false;
  for (int32_t value : ids.to_vector<int32_t>()) {
    const int64_t wide = value;  // sign-extended, so -1 matches a stop id of -1
    bool found = false;
    for (int64_t stop : stop_token_ids_) {
      if (stop == wide) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool ShouldStopOnCurrentTokenIds(const mx::array& token_ids, const std::vector<int64_t>& stop_token_ids) {
  return StopTokenMatcher(stop_token_ids).ShouldStop(token_ids);
}

mx::array SliceLastTokenLogits(const mx::array& logits) {
  if (logits.ndim() != 2 && logits.ndim() != 3) {
    throw std::runtime_error(
        "Greedy sampling logits must be rank-2 [batch, vocab] or rank-3 [batch, seq, vocab]");
  }
  if (logits.ndim() == 3 && logits.shape(1) < 1) {
    throw std::runtime_error("Greedy sampling logits sequence dimension must be non-empty");
  }
  if (logits.shape(-1) < 1) throw std::runtime_error("Greedy sampling logits vocabulary dimension must be non-empty");
  if (logits.ndim() == 2) return logits;
  const int batch = logits.shape(0), seq = logits.shape(1), vocab = logits.shape(2);
  return mx::slice(logits, {0, seq - 1, 0}, {batch, seq, vocab});
}

mx::array SliceLastTokenLogitsPrefix(const mx::array& logits, uint64_t n) {
  mx::array last = SliceLastTokenLogits(logits);
  if (last.ndim() == 2) last = mx::expand_dims(last, 1);
  const uint64_t vocab = static_cast<uint64_t>(last.shape(2));
  const int width = static_cast<int>(std::min(vocab, n));
  return mx::slice(last, {0, 0, 0}, {last.shape(0), 1, width});
}

mx::array SelectGreedyTokenIds(const mx::array& logits) {
  const mx::array last = SliceLastTokenLogits(logits);
  mx::array ids = mx::astype(mx::argmax(last, -1), mx::int32);
  if (ids.ndim() == 1) ids = mx::reshape(ids, {ids.shape(0), 1});
  return ids;
}

GreedyStepTrace BuildGreedyStepTrace(const mx::array& logits, uint64_t cache_offset, uint64_t prefix_count) {
  GreedyStepTrace trace{SelectGreedyTokenIds(logits), std::nullopt, std::nullopt, cache_offset, std::nullopt};
  if (prefix_count != 0) trace.logits_prefix = SliceLastTokenLogitsPrefix(logits, prefix_count);
  return trace;
}

mx::array BuildSelectedTokenNonFiniteMask(const mx::array& logits, const mx::array& selected_token_ids) {
  mx::array last = SliceLastTokenLogits(logits);
  if (last.ndim() == 3) last = mx::squeeze(last, 1);
  mx::array ids = selected_token_ids;
  if (ids.ndim() == 1) ids = mx::reshape(ids, {ids.shape(0), 1});
  if (ids.ndim() != 2 || ids.shape(1) != 1 || ids.shape(0) != last.shape(0)) {
    throw std::runtime_error("Selected token ids must have shape [batch, 1]");
  }
  return mx::logical_not(mx::isfinite(mx::take_along_axis(last, ids, -1)));
}

mx::array ForceTokenIdsOnMask(mx::array token_ids, const mx::array& mask, int64_t token_id) {
  if (!FitsInt32(token_id)) throw std::runtime_error("Non-finite-logits stop token id exceeds int32 range");
  const mx::array forced = mx::full(token_ids.shape(), static_cast<int32_t>(token_id), mx::int32);
  return mx::where(mask, forced, token_ids);
}

mx::array BuildEmptyGeneratedTokenIds(uint64_t batch) {
  return mx::zeros({static_cast<int32_t>(batch), 0}, mx::int32);
}

mx::array ConcatenateGeneratedTokenIds(const std::vector<mx::array>& pieces, uint64_t batch) {
  if (pieces.empty()) return BuildEmptyGeneratedTokenIds(batch);
  if (pieces.size() == 1) return pieces.front();
  return mx::concatenate(pieces, 1);
}

}  // namespace vez::generation
