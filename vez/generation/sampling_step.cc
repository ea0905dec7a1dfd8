// The sampling step: penalties, then the fast road (arg-partition shortlists, categorical
// draws) or the exact road (full-vocabulary log-probabilities, exact filters, fused
// sample-and-stop kernels where the configuration and state allow), then the window.
#include "vez/generation/sampling_step.h"

#include <algorithm>
#include <stdexcept>

#include "vez/generation/candidate_filters.h"
#include "vez/generation/fused_sample_and_stop.h"
#include "vez/generation/generation_internal.h"

namespace vez::generation {

namespace {

bool AnyFilter(const SamplingConfig& config) { return TopPInEffect(config.top_p) || MinPInEffect(config.min_p); }

mx::array SliceLastTokenLogitsLocal(const mx::array& logits, std::optional<mx::Stream> stream) {
  if (logits.ndim() == 2) return logits;
  if (logits.ndim() != 3) {
    throw std::runtime_error("Sampling logits must be rank-2 [batch, vocab] or rank-3 [batch, seq, vocab]");
  }
  const int batch = logits.shape(0), seq = logits.shape(1), vocab = logits.shape(2);
  if (seq <= 0 || vocab <= 0) {
    throw std::runtime_error("Sampling logits sequence and vocabulary dimensions must be non-empty");
  }
  return mx::slice(logits, {0, seq - 1, 0}, {batch, seq, vocab}, On(stream));
}

void RequireRecentTokens(const mx::array& recent, int batch) {
  if (recent.ndim() != 2) throw std::runtime_error("Sampling recent_tokens must be rank-2 [batch, seq]");
  if (recent.shape(0) != batch) throw std::runtime_error("Sampling recent_tokens batch dimension mismatch");
}

struct PenaltyScalars {
  mx::array repetition, frequency, presence;
};

PenaltyScalars BuildHistoryPenaltyScalars(const SamplingConfig& config, int batch, std::optional<mx::Stream> stream) {
  auto fill = [&](double v) { return mx::full({batch}, static_cast<float>(v), mx::float32, On(stream)); };
  return {fill(config.repetition_penalty), fill(config.frequency_penalty), fill(config.presence_penalty)};
}

bool RepetitionInEffect(double r) { return r != 0 && r != 1; }
bool FrequencyOrPresenceInEffect(const SamplingConfig& c) { return c.frequency_penalty != 0 || c.presence_penalty != 0; }

// int32 [B, 1] positions drawn from `scores` (tempered by 1 / T unless T is 1).
mx::array DrawCategoricalTokenIds(const mx::array& scores, SamplingState& state, double temperature,
                                  std::optional<mx::Stream> stream) {
  const mx::array tempered =
      temperature == 1 ? scores : mx::multiply(scores, mx::array(1.0 / temperature, scores.dtype()), On(stream));
  const std::optional<mx::array> key = SplitSampleKey(state, stream);
  return EnsureTokenIds2d(mx::random::categorical(tempered, -1, key, On(stream)), stream);
}

mx::array ArgMaxIds(const mx::array& scores, std::optional<mx::Stream> stream) {
  return EnsureTokenIds2d(mx::argmax(scores, -1, false, On(stream)), stream);
}

// The token ids at the drawn shortlist positions.
mx::array GatherDrawn(const mx::array& indices, const mx::array& positions) {
  return mx::take_along_axis(indices, mx::astype(positions, indices.dtype()), -1);
}

// The full-vocabulary filters of the exact road; a row they empty keeps its best candidate.
mx::array ApplyExactFilters(mx::array logprobs, const mx::array& fallback, const SamplingConfig& config,
                            std::optional<mx::Stream> stream) {
  if (config.top_k > 0) {
    logprobs = AnyFilter(config) ? ApplyTopKConstrainedFilters(logprobs, config) : ApplyTopK(logprobs, config.top_k);
    return EnsureFullVocabHasFiniteCandidate(logprobs, fallback, stream);
  }
  if (!AnyFilter(config)) return logprobs;
  if (TopPInEffect(config.top_p)) logprobs = ApplyTopP(logprobs, config.top_p);
  if (MinPInEffect(config.min_p)) logprobs = ApplyConfiguredMinP(logprobs, config, config.min_tokens_to_keep);
  return EnsureFullVocabHasFiniteCandidate(logprobs, fallback, stream);
}

bool HasStopBatch(const SamplingState& state) { return state.stop_token_ids && state.stop_token_counts; }

experimental::StopTokenBatch StateStopBatch(const SamplingState& state) {
  return {*state.stop_token_ids, *state.stop_token_counts};
}

struct Draw {
  mx::array token_ids;
  std::optional<mx::array> should_stop;
};

Draw FusedStop(const experimental::FusedStopSelection& s, int batch) {
  return {s.token_ids, mx::reshape(mx::astype(s.should_stop, mx::bool_), {batch, 1})};
}

// Gumbel noise for the fused shortlist roads: the noise a draw over the whole vocabulary gives
// at the shortlist ids, so a token's noise does not depend on which shortlist it lands in. Only
// the gathered entries are generated (they equal those of the whole draw).
mx::array ShortlistNoise(const mx::array& logprobs, const mx::array& shortlist_ids, SamplingState& state,
                         bool from_uniform, std::optional<mx::Stream> stream) {
  const std::optional<mx::array> key = SplitSampleKey(state, stream);
  const int batch = logprobs.shape(0), vocab = logprobs.shape(1);
  // Flat positions in [batch, vocab]; a padding id (-1) reads the row's last entry, as a gather
  // with a negative index does.
  mx::array ids = mx::astype(shortlist_ids, mx::int64, On(stream));
  ids = mx::where(mx::less(ids, mx::array(int64_t{0})), mx::add(ids, mx::array(int64_t{vocab})), ids);
  const mx::array rows = mx::multiply(mx::reshape(mx::arange(batch, mx::int64), {batch, 1}), mx::array(int64_t{vocab}));
  const mx::array flat = mx::add(ids, rows);
  if (!from_uniform) return mx::random::gumbel_at(logprobs.shape(), flat, logprobs.dtype(), key, On(stream));
  const mx::array gathered = mx::random::uniform_at(0.0f, 1.0f, logprobs.shape(), flat, logprobs.dtype(), key, On(stream));
  const mx::array u = mx::clip(mx::astype(gathered, mx::float32, On(stream)), mx::array(1e-6f), mx::array(0.999999f),
                               On(stream));
  return mx::astype(mx::negative(mx::log(mx::negative(mx::log(u)))), gathered.dtype(), On(stream));
}

// The fused shortlist roads (variants 1 to 4), drawing from [B, top_k] shortlists.
Draw FusedShortlistDraw(const mx::array& logprobs, SamplingState& state, const SamplingConfig& config,
                        std::optional<mx::Stream> stream) {
  const int batch = logprobs.shape(0);
  const mx::array temperatures = mx::full({batch}, static_cast<float>(config.temperature), mx::float32, On(stream));
  const experimental::StopTokenBatch stop = StateStopBatch(state);
  if (config.metal_sampler == MetalSamplerVariant::kFusedSortedFilter) {
    const sampler_ops::TopKShortlist shortlist = TakeSortedTopKShortlistFusedExact(logprobs, config);
    const mx::array noise = ShortlistNoise(logprobs, shortlist.token_ids, state, false, stream);
    const mx::array ids = mx::astype(shortlist.token_ids, mx::int32, On(stream));
    auto fill_f = [&](double v) { return mx::full({batch}, static_cast<float>(v), mx::float32); };
    auto fill_i = [&](uint64_t v) { return mx::full({batch}, static_cast<int32_t>(v), mx::int32); };
    return FusedStop(experimental::SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise(
                         shortlist.logits, ids, temperatures, noise, fill_f(config.top_p), fill_f(config.min_p),
                         fill_i(config.top_k), fill_i(config.min_tokens_to_keep), stop, stream),
                     batch);
  }
  const sampler_ops::TopKShortlist shortlist = TakeFilteredTopKShortlistFusedExact(logprobs, config);
  const bool uniform = config.metal_sampler == MetalSamplerVariant::kFusedUniformGumbel;
  const mx::array noise = ShortlistNoise(logprobs, shortlist.token_ids, state, uniform, stream);
  const mx::array ids = mx::astype(shortlist.token_ids, mx::int32, On(stream));
  return FusedStop(experimental::SelectFusedShortlistSampledTokenIdsWithStopFromNoise(shortlist.logits, ids,
                                                                                      temperatures, noise, stop, stream),
                   batch);
}

SamplingStepTrace BuildSamplingStepTrace(const mx::array& raw_logits, const mx::array& processed,
                                         const mx::array& token_ids, const std::optional<mx::array>& should_stop,
                                         uint64_t cache_offset, uint64_t prefix_count,
                                         std::optional<mx::Stream> stream) {
  SamplingStepTrace trace{token_ids, should_stop, std::nullopt, std::nullopt, cache_offset, std::nullopt};
  if (prefix_count == 0) return trace;
  mx::array last = SliceLastTokenLogitsLocal(raw_logits, stream);
  if (last.ndim() == 2) last = mx::expand_dims(last, 1, On(stream));
  const int vocab = last.shape(2);
  const int width = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(vocab), prefix_count));
  trace.logits_prefix = mx::slice(last, {0, 0, 0}, {last.shape(0), 1, width}, On(stream));
  trace.logprobs_prefix =
      mx::expand_dims(mx::slice(processed, {0, 0}, {processed.shape(0), width}, On(stream)), 1, On(stream));
  return trace;
}

}  // namespace

mx::array LastTokenLogits2d(const mx::array& logits, std::optional<mx::Stream> stream) {
  const mx::array last = SliceLastTokenLogitsLocal(logits, stream);
  return last.ndim() == 3 ? mx::squeeze(last, 1, On(stream)) : last;
}

mx::array ApplyConfiguredHistoryPenalties(const mx::array& logits, const SamplingState& state,
                                          const SamplingConfig& config, std::optional<mx::Stream> stream) {
  if (!state.recent_tokens || state.recent_tokens->size() == 0) return logits;
  RequireRecentTokens(*state.recent_tokens, logits.shape(0));
  const bool repetition = RepetitionInEffect(config.repetition_penalty);
  const bool frequency_presence = FrequencyOrPresenceInEffect(config);
  if (!repetition && !frequency_presence) return logits;
  if (FusedSamplerEnabled(config) || frequency_presence || state.recent_token_lengths) {
    const PenaltyScalars p = BuildHistoryPenaltyScalars(config, logits.shape(0), stream);
    const mx::array lengths = ResolveRecentTokenLengths(*state.recent_tokens, state.recent_token_lengths, stream);
    return sampler_ops::ApplyHistoryPenalties(logits, *state.recent_tokens, lengths, p.repetition, p.frequency,
                                              p.presence);
  }
  return ApplyRepetitionPenalty(logits, *state.recent_tokens, config.repetition_penalty, stream);
}

mx::array ApplyRepetitionPenalty(const mx::array& logits, const mx::array& recent_token_ids, double penalty,
                                 std::optional<mx::Stream> stream) {
  RequireRank2(logits, "logits");
  if (penalty == 0 || penalty == 1 || recent_token_ids.size() == 0) return logits;
  if (penalty < 0) throw std::runtime_error("Sampling repetition_penalty must be non-negative");
  RequireRecentTokens(recent_token_ids, logits.shape(0));
  // Ids outside [0, vocab) read and write a spare last column, which is dropped.
  const int batch = logits.shape(0), vocab = logits.shape(1);
  const mx::array ids = mx::astype(recent_token_ids, mx::int32, On(stream));
  const mx::array outside = mx::logical_or(mx::less(ids, mx::array(0, mx::int32)),
                                           mx::greater_equal(ids, mx::array(vocab, mx::int32)));
  const mx::array slots = mx::where(outside, mx::array(vocab, mx::int32), ids, On(stream));
  const mx::array padded = mx::pad(logits, {{0, 0}, {0, 1}}, mx::array(0.0f, logits.dtype()), "constant", On(stream));
  const mx::array x = mx::take_along_axis(padded, slots, -1, On(stream));
  const mx::array p(penalty, logits.dtype());
  const mx::array y = mx::where(mx::less(x, mx::array(0.0f, x.dtype())), mx::multiply(x, p), mx::divide(x, p));
  return mx::slice(mx::put_along_axis(padded, slots, y, -1, On(stream)), {0, 0}, {batch, vocab}, On(stream));
}

static mx::array LogProbabilitiesChecked(const mx::array& penalised, const SamplingConfig& config,
                                  std::optional<mx::Stream> stream) {
  const mx::array logprobs = LogProbabilities(penalised, stream);
  RequireRank2(logprobs, "processed_logprobs");
  ValidateTopKAgainstLogits(logprobs, config.top_k);
  return logprobs;
}

SamplingStepTrace SampleFromLogits(const mx::array& logits, SamplingState& state, const SamplingConfig& config,
                                   uint64_t cache_offset, std::optional<mx::Stream> stream) {
  ValidateSamplingConfig(config);
  const mx::array last = LastTokenLogits2d(logits, stream);
  ValidateTopKAgainstLogits(last, config.top_k);
  const mx::array penalised = ApplyConfiguredHistoryPenalties(last, state, config, stream);
  const int batch = last.shape(0);
  const bool filter = AnyFilter(config);

  std::optional<Draw> draw;
  mx::array processed = penalised;
  std::optional<mx::Stream> finish_stream = stream;
  if (config.precision == SamplingPrecision::kFast && config.trace_logits_prefix == 0 &&
      (config.temperature == 0 || !filter || config.top_k > 0)) {
    finish_stream = std::nullopt;  // the fast road's own draws run on the default stream
    if (config.temperature == 0) {
      draw = Draw{ArgMaxIds(penalised, std::nullopt), std::nullopt};
    } else if (!filter && config.top_k == 0) {
      draw = Draw{DrawCategoricalTokenIds(penalised, state, config.temperature, std::nullopt), std::nullopt};
    } else if (!filter) {
      const TopKCandidates candidates = TakeTopKCandidates(penalised, config.top_k);
      const mx::array positions = DrawCategoricalTokenIds(candidates.values, state, config.temperature, std::nullopt);
      draw = Draw{GatherDrawn(candidates.indices, positions), std::nullopt};
    } else {
      const mx::array logprobs = LogProbabilitiesChecked(penalised, config, std::nullopt);
      TopKCandidates candidates = TakeTopKCandidates(logprobs, config.top_k);
      if (TopPInEffect(config.top_p)) {
        const mx::array probabilities = mx::exp(candidates.values);
        const mx::array outside =
            mx::subtract(mx::array(1.0f), mx::sum(mx::astype(probabilities, mx::float32), -1, true));
        candidates.values = ApplyTopPWithinTopK(candidates.values, probabilities, outside, config.top_p);
      }
      if (MinPInEffect(config.min_p)) {
        candidates.values =
            ApplyConfiguredMinP(candidates.values, config, std::min(config.min_tokens_to_keep, config.top_k));
      }
      const auto [ids, values] = EnsureShortlistHasFiniteCandidate(candidates.indices, candidates.values, logprobs);
      const mx::array positions = DrawCategoricalTokenIds(values, state, config.temperature, std::nullopt);
      draw = Draw{GatherDrawn(ids, positions), std::nullopt};
    }
  }

  if (!draw) {
    const mx::array logprobs = LogProbabilities(penalised, stream);
    const bool fused = FusedSamplerEnabled(config) && HasStopBatch(state);
    if (fused && config.trace_logits_prefix == 0 && config.top_k > 0 && filter) {
      RequireRank2(logprobs, "processed_logprobs");
      draw = FusedShortlistDraw(logprobs, state, config, stream);
      processed = logprobs;
    } else {
      processed = ApplyExactFilters(logprobs, logprobs, config, stream);
      if (fused) {
        const mx::array temperatures =
            mx::full({batch}, static_cast<float>(config.temperature), mx::float32, On(stream));
        const experimental::FusedStopSample sample =
            experimental::SampleFusedTokenIdsWithStop(processed, temperatures, StateStopBatch(state), state.key, stream);
        state.key = sample.next_key;
        draw = FusedStop({sample.token_ids, sample.should_stop}, batch);
      } else if (config.temperature == 0) {
        draw = Draw{ArgMaxIds(processed, stream), std::nullopt};
      } else {
        draw = Draw{DrawCategoricalTokenIds(processed, state, config.temperature, stream), std::nullopt};
      }
    }
  }

  const mx::array token_ids = EnsureTokenIds2d(draw->token_ids, finish_stream);
  AppendRecentTokens(state, token_ids, config.recent_token_window, stream);
  return BuildSamplingStepTrace(logits, processed, token_ids, draw->should_stop, cache_offset,
                                config.trace_logits_prefix, stream);
}

mx::array BuildProcessedLogprobsForSampling(const mx::array& logits, const SamplingState& state,
                                            const SamplingConfig& config, std::optional<mx::Stream> stream) {
  ValidateSamplingConfig(config);
  const mx::array last = LastTokenLogits2d(logits, stream);
  ValidateTopKAgainstLogits(last, config.top_k);
  mx::array penalised = ApplyConfiguredHistoryPenalties(last, state, config, stream);
  if (config.temperature > 0 && config.temperature != 1) {
    penalised = mx::multiply(penalised, mx::array(1.0 / config.temperature, penalised.dtype()), On(stream));
  }
  const mx::array logprobs = LogProbabilities(penalised, stream);
  return ApplyExactFilters(logprobs, logprobs, config, stream);
}

mx::array DrawTokenIdsFromProcessedLogprobs(const mx::array& processed_logprobs, SamplingState& state,
                                            std::optional<mx::Stream> stream) {
  RequireRank2(processed_logprobs, "processed_logprobs");
  const std::optional<mx::array> key = SplitSampleKey(state, stream);
  return EnsureTokenIds2d(mx::random::categorical(processed_logprobs, -1, key, On(stream)), stream);
}

}  // namespace vez::generation
