// Bad-word masks, greedy selection with stop tokens, Gumbel selection, log-probabilities and
// ranks.
#include <limits>
#include <stdexcept>

#include "vez/generation/generation_internal.h"

namespace vez::generation::sampler_ops {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Scores with NaN replaced by -inf, so that an arg-max never picks NaN and a row without a
// finite-or-+inf score yields index 0, as the selection kernels do.
mx::array WithoutNaN(const mx::array& scores) {
  return mx::where(mx::isnan(scores), mx::array(kNegInf, scores.dtype()), scores);
}

}  // namespace

mx::array ApplyBadWordsMask(const mx::array& logits, const mx::array& bad_word_token_ids,
                            const mx::array& bad_word_offsets, const mx::array& num_bad_words,
                            const mx::array& history_token_ids, const mx::array& history_lengths) {
  RequireRank2(logits, "logits");
  RequireRank2(bad_word_token_ids, "bad_word_token_ids");
  RequireRank2(bad_word_offsets, "bad_word_offsets");
  RequireRank1(num_bad_words, "num_bad_words");
  RequireRank2(history_token_ids, "history_token_ids");
  RequireRank1(history_lengths, "history_lengths");
  const int batch = logits.shape(0);
  for (const mx::array* a : {&bad_word_token_ids, &bad_word_offsets, &num_bad_words, &history_token_ids,
                             &history_lengths}) {
    if (a->shape(0) != batch) throw std::runtime_error("ApplyBadWordsMask batch dimension mismatch");
  }
  const int64_t vocab = logits.shape(1);
  const int64_t T = bad_word_token_ids.shape(1), O = bad_word_offsets.shape(1), H = history_token_ids.shape(1);
  const auto words = MaterializeInt64(bad_word_token_ids);
  const auto offsets = MaterializeInt64(bad_word_offsets);
  const auto counts = MaterializeInt64(num_bad_words);
  const auto history = MaterializeInt64(history_token_ids);
  const auto lengths = MaterializeInt64(history_lengths);

  // Every row's lists are checked before any row is masked, so bad input changes nothing.
  for (int r = 0; r < batch; ++r) {
    const int64_t n = counts[r];
    if (n < 1) continue;
    if (n + 1 > O) throw std::runtime_error("ApplyBadWordsMask num_bad_words exceeds the offsets' width");
    for (int64_t j = 0; j <= n; ++j) {
      const int64_t offset = offsets[r * O + j];
      if (offset < 0 || offset > T) throw std::runtime_error("ApplyBadWordsMask offset out of range");
    }
    for (int64_t j = 0; j < n; ++j) {
      const int64_t s = offsets[r * O + j], e = offsets[r * O + j + 1];
      if (s >= e) continue;
      const int64_t id = words[r * T + e - 1];  // the token a match forbids
      if (id < 0 || id >= vocab) throw std::runtime_error("ApplyBadWordsMask token id out of range");
    }
  }

  std::vector<mx::array> rows;
  rows.reserve(batch);
  for (int r = 0; r < batch; ++r) {
    mx::array row = SliceRow(logits, r);
    const int64_t n = counts[r];
    if (n >= 1) {
      const int64_t h = ClampLength(lengths[r], H);
      const int64_t* past = history.data() + r * H;
      std::vector<int64_t> forbidden;
      for (int64_t j = 0; j < n; ++j) {
        const int64_t s = offsets[r * O + j], e = offsets[r * O + j + 1];
        if (s >= e) continue;
        const int64_t prefix = e - s - 1;
        if (prefix > h) continue;
        bool match = true;
        for (int64_t i = 0; i < prefix && match; ++i) match = words[r * T + s + i] == past[h - prefix + i];
        if (match) forbidden.push_back(words[r * T + e - 1]);
      }
      if (!forbidden.empty()) {
        const mx::array ids = MakeRowTokenIds(forbidden);
        row = mx::put_along_axis(row, ids, mx::array(kNegInf, row.dtype()), -1);
      }
    }
    rows.push_back(row);
  }
  return ConcatenateRows(rows, batch);
}

GreedyStopSelection SelectGreedyTokenIdsWithStop(const mx::array& logits, const PaddedTokenList& stop_token_ids) {
  RequireRank2(logits, "logits");
  const int batch = logits.shape(0);
  ValidatePaddedTokenList(stop_token_ids, batch, "stop_token_ids");
  const mx::array ids = EnsureTokenIds2d(mx::argmax(logits, -1));
  const mx::array stops = mx::astype(stop_token_ids.token_ids, mx::int32);
  RequireRank1(stop_token_ids.lengths, "counts");
  const int width = stops.shape(1);
  const mx::array valid = mx::less(mx::broadcast_to(mx::reshape(mx::arange(width, mx::int32), {1, width}), {batch, width}),
                                   mx::reshape(mx::astype(stop_token_ids.lengths, mx::int32), {batch, 1}));
  const mx::array hit = mx::any(mx::logical_and(mx::equal(ids, stops), valid), -1);
  return {ids, mx::reshape(mx::astype(hit, mx::bool_), {batch, 1})};
}

mx::array SelectGumbelTokenIdsFromNoise(const mx::array& logits, const mx::array& temperatures,
                                        const mx::array& gumbel_noise) {
  ValidateBatchParameters(logits, temperatures, "temperatures");
  RequireRank2(gumbel_noise, "gumbel_noise");
  if (gumbel_noise.shape() != logits.shape()) throw std::runtime_error("SelectGumbelTokenIdsFromNoise shape mismatch");
  const int batch = logits.shape(0), vocab = logits.shape(1);
  if (KernelDeviceAvailable() && IsKernelFloat(logits.dtype()) && gumbel_noise.dtype() == logits.dtype()) {
    static const auto kernel =
        MakeSamplerKernel("sampler_gumbel_select", {"logits", "temperatures", "gumbel_noise", "V"}, {"token_ids_out"});
    const auto out = kernel({logits, mx::astype(temperatures, mx::float32), gumbel_noise, ScalarInput(vocab)},
                            {{batch}}, {mx::int32}, {256, batch, 1}, {256, 1, 1},
                            TemplateArgs{{"ThreadgroupSize", 256}, {"InT", logits.dtype()}}, std::nullopt, false, {});
    if (out.size() != 1) {
      throw std::runtime_error("SelectGumbelTokenIdsFromNoise metal kernel returned unexpected output count");
    }
    return EnsureTokenIds2d(out[0]);
  }
  const mx::array scaled = ApplyTemperature(logits, temperatures);
  const mx::array t = mx::reshape(mx::astype(temperatures, scaled.dtype()), {batch, 1});
  const mx::array score =
      mx::where(mx::not_equal(t, mx::array(0.0f, scaled.dtype())), mx::add(scaled, gumbel_noise), scaled);
  return EnsureTokenIds2d(mx::argmax(WithoutNaN(score), -1));
}

GumbelSample SampleGumbelTokenIds(const mx::array& logits, const mx::array& temperatures,
                                  const std::optional<mx::array>& key) {
  const DrawKeys keys = SplitDrawKey(key);
  RequireRank2(logits, "logits");
  const mx::array noise = mx::random::gumbel(logits.shape(), logits.dtype(), keys.draw);
  return {SelectGumbelTokenIdsFromNoise(logits, temperatures, noise), keys.next};
}

mx::array ComputeSelectedTokenLogprobs(const mx::array& logits, const mx::array& token_ids) {
  RequireRank2(logits, "logits");
  const mx::array ids = EnsureTokenIds2d(token_ids);
  if (ids.shape(0) != logits.shape(0)) {
    throw std::runtime_error("ComputeSelectedTokenLogprobs batch dimension mismatch");
  }
  return mx::take_along_axis(LogProbabilities(logits), ids, -1);
}

mx::array ComputeTokenRanks(const mx::array& logits, const mx::array& token_ids) {
  RequireRank2(logits, "logits");
  const mx::array ids = EnsureTokenIds2d(token_ids);
  if (ids.shape(0) != logits.shape(0) || ids.shape(1) != 1) {
    throw std::runtime_error("ComputeTokenRanks token_ids must have shape [batch, 1]");
  }
  const mx::array selected = mx::take_along_axis(logits, ids, -1);
  const mx::array ranks = mx::sum(mx::astype(mx::greater_equal(logits, selected), mx::int32), -1);
  return mx::astype(ranks, mx::int64);
}

}  // namespace vez::generation::sampler_ops
