// Per-row logit masks: top-k, top-p, and allow-lists with biases and minimum-length stop
// suppression, each row with its own setting.
#include <limits>
#include <stdexcept>

#include "vez/generation/candidate_filters.h"
#include "vez/generation/generation_internal.h"

namespace vez::generation::sampler_ops {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The valid ids of one row of a padded list: its length clamped to the width, every id checked
// against int32 and ids outside [0, vocab) skipped. `positions` receives each kept id's column.
std::vector<int64_t> RowIds(const std::vector<int64_t>& ids, int64_t width, int row, int64_t length, int64_t vocab,
                            std::vector<int64_t>* positions = nullptr) {
  const int64_t n = ClampLength(length, width);
  std::vector<int64_t> listed(ids.begin() + row * width, ids.begin() + row * width + n);
  MakeRowTokenIds(listed);  // the int32 range check
  std::vector<int64_t> kept;
  for (int64_t i = 0; i < n; ++i) {
    if (listed[i] < 0 || listed[i] >= vocab) continue;
    kept.push_back(listed[i]);
    if (positions) positions->push_back(i);
  }
  return kept;
}

}  // namespace

mx::array ApplyTopKExact(const mx::array& logits, const mx::array& top_ks) {
  ValidateBatchParameters(logits, top_ks, "top_ks");
  const auto ks = MaterializeInt64(top_ks);
  const int batch = logits.shape(0), vocab = logits.shape(1);
  if (batch == 0) return logits;
  bool all_working = true;
  for (int64_t k : ks) all_working = all_working && k > 0 && k < vocab;
  if (all_working) {
    return ScatterShortlist(TakeTopKShortlistExact(logits, top_ks), vocab);
  }
  std::vector<mx::array> rows;
  for (int r = 0; r < batch; ++r) {
    const mx::array row = SliceRow(logits, r);
    rows.push_back(ks[r] > 0 && ks[r] < vocab ? ApplyTopK(row, static_cast<uint64_t>(ks[r])) : row);
  }
  return ConcatenateRows(rows, batch);
}

mx::array ApplyTopPExact(const mx::array& logits, const mx::array& top_ps) {
  ValidateBatchParameters(logits, top_ps, "top_ps");
  const auto ps = MaterializeFloat(top_ps);
  const int batch = logits.shape(0);
  std::vector<mx::array> rows;
  for (int r = 0; r < batch; ++r) {
    mx::array row = SliceRow(logits, r);
    if (ps[r] > 0 && ps[r] < 1) {
      const mx::array filtered = ApplyTopP(LogProbabilities(row), ps[r]);
      row = mx::where(mx::isfinite(filtered), row, mx::array(kNegInf, row.dtype()));
    }
    rows.push_back(row);
  }
  return batch == 0 ? logits : ConcatenateRows(rows, batch);
}

mx::array ApplyPaddedLogitBias(const mx::array& logits, const PaddedTokenList& allowed_token_ids,
                               const PaddedTokenBiasList& logit_bias, const PaddedTokenList& stop_token_ids,
                               const mx::array& current_lengths, const mx::array& min_lengths) {
  RequireRank2(logits, "logits");
  const int batch = logits.shape(0);
  const int64_t vocab = logits.shape(1);
  ValidatePaddedTokenList(allowed_token_ids, batch, "allowed_token_ids");
  RequireRank2(logit_bias.token_ids, "logit_bias");
  RequireRank2(logit_bias.biases, "logit_bias");
  RequireRank1(logit_bias.lengths, "logit_bias");
  if (logit_bias.token_ids.shape(0) != batch || logit_bias.biases.shape(0) != batch ||
      logit_bias.lengths.shape(0) != batch) {
    throw std::runtime_error("logit_bias batch dimension mismatch");
  }
  if (logit_bias.token_ids.shape(1) != logit_bias.biases.shape(1)) {
    throw std::runtime_error("logit_bias token/bias width mismatch");
  }
  ValidatePaddedTokenList(stop_token_ids, batch, "stop_token_ids");
  ValidateBatchParameters(logits, current_lengths, "current_lengths");
  ValidateBatchParameters(logits, min_lengths, "min_lengths");

  const int64_t allow_width = allowed_token_ids.token_ids.shape(1);
  const int64_t bias_width = logit_bias.token_ids.shape(1);
  const int64_t stop_width = stop_token_ids.token_ids.shape(1);
  const auto allow_ids = MaterializeInt64(allowed_token_ids.token_ids);
  const auto allow_lengths = MaterializeInt64(allowed_token_ids.lengths);
  const auto bias_ids = MaterializeInt64(logit_bias.token_ids);
  const auto biases = MaterializeFloat(logit_bias.biases);
  const auto bias_lengths = MaterializeInt64(logit_bias.lengths);
  const auto stop_ids = MaterializeInt64(stop_token_ids.token_ids);
  const auto stop_lengths = MaterializeInt64(stop_token_ids.lengths);
  const auto current = MaterializeInt64(current_lengths);
  const auto minimum = MaterializeInt64(min_lengths);

  const mx::Dtype t = logits.dtype();
  std::vector<mx::array> rows;
  for (int r = 0; r < batch; ++r) {
    mx::array row = SliceRow(logits, r);
    if (allow_lengths[r] > 0) {
      const auto ids = RowIds(allow_ids, allow_width, r, allow_lengths[r], vocab);
      const mx::array idx = MakeRowTokenIds(ids);
      row = mx::put_along_axis(mx::full(row.shape(), kNegInf, t), idx, mx::take_along_axis(row, idx, -1), -1);
    }
    if (bias_lengths[r] > 0) {
      std::vector<int64_t> positions;
      const auto ids = RowIds(bias_ids, bias_width, r, bias_lengths[r], vocab, &positions);
      std::vector<float> values;
      for (int64_t pos : positions) values.push_back(biases[r * bias_width + pos]);
      const mx::array idx = MakeRowTokenIds(ids);
      const mx::array bias = mx::astype(MakeRowFloatValues(values), t);
      row = mx::put_along_axis(row, idx, mx::add(mx::take_along_axis(row, idx, -1), bias), -1);
    }
    if (stop_lengths[r] > 0 && current[r] < minimum[r]) {
      const mx::array idx = MakeRowTokenIds(RowIds(stop_ids, stop_width, r, stop_lengths[r], vocab));
      row = mx::put_along_axis(row, idx, mx::array(kNegInf, t), -1);
    }
    rows.push_back(row);
  }
  return batch == 0 ? logits : ConcatenateRows(rows, batch);
}

}  // namespace vez::generation::sampler_ops
