// Temperature and the repetition, frequency and presence penalties of the sampler operations.
#include <stdexcept>

#include "vez/generation/generation_internal.h"

namespace vez::generation::sampler_ops {

mx::array ApplyTemperature(const mx::array& logits, const mx::array& temperatures) {
  ValidateBatchParameters(logits, temperatures, "temperatures");
  const mx::array t = mx::reshape(mx::astype(temperatures, logits.dtype()), {temperatures.shape(0), 1});
  const mx::array zero(0.0f, logits.dtype()), one(1.0f, logits.dtype());
  const mx::array unchanged = mx::logical_or(mx::equal(t, zero), mx::equal(t, one));
  return mx::where(unchanged, logits, mx::divide(logits, mx::where(unchanged, one, t)));
}

mx::array ApplyDensePenalties(const mx::array& logits, const mx::array& seen_token_mask,
                              const mx::array& output_token_counts, const mx::array& repetition_penalties,
                              const mx::array& frequency_penalties, const mx::array& presence_penalties) {
  RequireRank2(logits, "logits");
  RequireRank2(seen_token_mask, "seen_token_mask");
  RequireRank2(output_token_counts, "output_token_counts");
  RequireSameBatchSize(logits, seen_token_mask, "seen_token_mask");
  RequireSameBatchSize(logits, output_token_counts, "output_token_counts");
  ValidateBatchParameters(logits, repetition_penalties, "repetition_penalties");
  ValidateBatchParameters(logits, frequency_penalties, "frequency_penalties");
  ValidateBatchParameters(logits, presence_penalties, "presence_penalties");
  if (seen_token_mask.shape(1) != logits.shape(1) || output_token_counts.shape(1) != seen_token_mask.shape(1)) {
    throw std::runtime_error("ApplyDensePenalties width mismatch");
  }
  const mx::Dtype t = logits.dtype();
  const int batch = logits.shape(0);
  const mx::array seen = mx::astype(seen_token_mask, mx::bool_);
  const mx::array counts = mx::astype(output_token_counts, t);
  const mx::array r = mx::reshape(mx::astype(repetition_penalties, t), {batch, 1});
  const mx::array f = mx::reshape(mx::astype(frequency_penalties, t), {batch, 1});
  const mx::array p = mx::reshape(mx::astype(presence_penalties, t), {batch, 1});
  const mx::array zero(0.0f, t), one(1.0f, t);
  const mx::array factor = mx::where(mx::logical_and(seen, mx::not_equal(r, zero)), r, one);
  mx::array x = mx::where(mx::greater(logits, zero), mx::divide(logits, factor), mx::multiply(logits, factor));
  x = mx::subtract(x, mx::multiply(f, counts));
  return mx::where(mx::greater(counts, zero), mx::subtract(x, p), x);
}

mx::array ApplyHistoryPenalties(const mx::array& logits, const mx::array& recent_token_ids,
                                const mx::array& history_lengths, const mx::array& repetition_penalties,
                                const mx::array& frequency_penalties, const mx::array& presence_penalties) {
  RequireRank2(logits, "logits");
  RequireRank2(recent_token_ids, "recent_token_ids");
  RequireRank1(history_lengths, "history_lengths");
  RequireSameBatchSize(logits, recent_token_ids, "recent_token_ids");
  if (history_lengths.shape(0) != logits.shape(0)) throw std::runtime_error("history_lengths batch dimension mismatch");
  ValidateBatchParameters(logits, repetition_penalties, "repetition_penalties");
  ValidateBatchParameters(logits, frequency_penalties, "frequency_penalties");
  ValidateBatchParameters(logits, presence_penalties, "presence_penalties");
  const int batch = logits.shape(0), vocab = logits.shape(1), width = recent_token_ids.shape(1);
  if (width == 0) return logits;

  const mx::Dtype ids_type = recent_token_ids.dtype();
  if (KernelDeviceAvailable() && IsKernelFloat(logits.dtype()) && (ids_type == mx::int32 || ids_type == mx::int64)) {
    static const auto kernel = MakeSamplerKernel(
        "sampler_history_penalties",
        {"logits", "recent_token_ids", "history_lengths", "repetition_penalties", "frequency_penalties",
         "presence_penalties", "V"},
        {"penalized_logits_out"});
    const auto out = kernel({logits, mx::astype(recent_token_ids, mx::int32), mx::astype(history_lengths, mx::int32),
                             mx::astype(repetition_penalties, mx::float32), mx::astype(frequency_penalties, mx::float32),
                             mx::astype(presence_penalties, mx::float32), ScalarInput(vocab)},
                            {logits.shape()}, {logits.dtype()}, {256, batch, 1}, {256, 1, 1},
                            TemplateArgs{{"ThreadgroupSize", 256}, {"InT", logits.dtype()}, {"HistoryWidth", width}},
                            std::nullopt, false, {});
    if (out.size() != 1) throw std::runtime_error("ApplyHistoryPenalties metal kernel returned unexpected output count");
    return out[0];
  }

  // Dense counts [B, V] from the live part of the window: a hit is an equal id at a position
  // at or after the row's start W - length.
  const mx::array vocab_ids = mx::reshape(mx::arange(vocab, mx::int32), {1, 1, vocab});
  const mx::array ids = mx::reshape(mx::astype(recent_token_ids, mx::int32), {batch, width, 1});
  const mx::array positions = mx::broadcast_to(mx::reshape(mx::arange(width, mx::int32), {1, width}), {batch, width});
  const mx::array start = mx::subtract(mx::array(width, mx::int32),
                                       mx::reshape(mx::astype(history_lengths, mx::int32), {batch, 1}));
  const mx::array live = mx::reshape(mx::greater_equal(positions, start), {batch, width, 1});
  const mx::array hits = mx::logical_and(mx::equal(ids, vocab_ids), live);
  const mx::array counts = mx::sum(mx::astype(hits, mx::int32), 1);
  const mx::array seen = mx::greater(counts, mx::array(0, mx::int32));
  return ApplyDensePenalties(logits, seen, counts, repetition_penalties, frequency_penalties, presence_penalties);
}

}  // namespace vez::generation::sampler_ops
