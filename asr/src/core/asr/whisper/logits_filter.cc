#include "asr/src/core/asr/whisper/logits_filter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "asr/src/core/asr/whisper/deep_decoder_profile.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace asr::whisper {
namespace {

namespace mx = mlx::core;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Sets logits[id] to −inf; ids outside the list are skipped, as every rule allows.
void Suppress(std::vector<float>& logits, int64_t id) {
  if (id >= 0 && static_cast<uint64_t>(id) < logits.size()) logits[static_cast<size_t>(id)] = kNegInf;
}

// Suppresses [begin, end), clamped to the list.
void SuppressRange(std::vector<float>& logits, int64_t begin, int64_t end) {
  const auto size = static_cast<int64_t>(logits.size());
  begin = std::max<int64_t>(begin, 0);
  end = std::min(end, size);
  for (int64_t i = begin; i < end; ++i) logits[static_cast<size_t>(i)] = kNegInf;
}

bool IsFinite(float x) { return std::isfinite(x); }

std::vector<double> SamplingWeights(const std::vector<float>& logprobs) {
  std::vector<double> w(logprobs.size(), 0.0);
  for (size_t i = 0; i < logprobs.size(); ++i) {
    if (IsFinite(logprobs[i])) w[i] = std::exp(static_cast<double>(logprobs[i]));
  }
  return w;
}

bool AnyPositive(const std::vector<double>& w) {
  return std::any_of(w.begin(), w.end(), [](double x) { return x > 0.0; });
}

// Gives a choice the outputs of the hotword bias: the selection log-probability is the biased
// one, the reported log-probability the unbiased one.
void AttachContextOutputs(TokenChoice& c, const FilteredLogits& f) {
  if (c.id < 0) return;
  const auto i = static_cast<uint64_t>(c.id);
  c.selection_logprob = c.logprob;
  if (i < f.unbiased_logprobs.size()) {
    c.logprob = f.unbiased_logprobs[i];
    c.probability = std::exp(c.logprob);
  }
  if (i < f.bonus_deltas.size()) c.bonus_delta = f.bonus_deltas[i];
  if (i < f.pending_bonuses.size()) c.pending_bonus = f.pending_bonuses[i];
}

void CheckLogprobsId(const std::vector<float>& logprobs, int64_t id) {
  if (id < 0 || static_cast<uint64_t>(id) >= logprobs.size()) {
    throw std::runtime_error("Token id is out of logprobs range");
  }
}

// The record of `id` from the shared statistics; rank is set by the caller.
TokenChoice ChoiceFromStats(const std::vector<float>& logprobs, int64_t id, const WhisperTokenizer* tokenizer,
                            const SharedChoiceStats& stats) {
  CheckLogprobsId(logprobs, id);
  TokenChoice c;
  c.id = id;
  c.logprob = logprobs[static_cast<size_t>(id)];
  c.probability = std::exp(c.logprob);
  c.top_id = stats.top_id;
  c.top_logprob = IsFinite(stats.top_logprob) ? stats.top_logprob : -100.0f;
  c.second_id = stats.second_id;
  c.second_logprob = IsFinite(stats.second_logprob) ? stats.second_logprob : -100.0f;
  if (id == stats.top_id) {
    c.margin = IsFinite(stats.second_logprob) ? stats.top_logprob - stats.second_logprob
                                              : std::numeric_limits<float>::infinity();
  } else {
    c.margin = c.logprob - stats.top_logprob;
  }
  if (tokenizer != nullptr) {
    if (tokenizer->IsTimestampToken(id)) {
      c.timestamp_id = id;
      c.timestamp_probability = c.probability;
    } else {
      c.timestamp_id = stats.timestamp_id;
      c.timestamp_probability = stats.timestamp_probability;
    }
    c.timestamp_mass = stats.timestamp_mass;
  }
  return c;
}

int32_t RankOf(const std::vector<float>& logprobs, float value) {
  int32_t above = 0;
  for (float x : logprobs) {
    if (IsFinite(x) && x > value) ++above;
  }
  return above + 1;
}

std::vector<float> ScaledLogProbs(const std::vector<float>& logits, float t) {
  return LogProbsFromLogits(TemperatureScaledLogits(logits, t));
}

}  // namespace

mx::array MakeTokens(const std::vector<int64_t>& ids) {
  std::vector<int32_t> narrow(ids.begin(), ids.end());
  return mx::array(narrow.begin(), {1, static_cast<int>(narrow.size())}, mx::int32);
}

mx::array MakeSingleStepTokenBatch(const std::vector<int64_t>& ids) {
  std::vector<int32_t> narrow(ids.begin(), ids.end());
  return mx::array(narrow.begin(), {static_cast<int>(narrow.size()), 1}, mx::int32);
}

std::vector<std::vector<float>> LastLogitsRows(const mx::array& logits, LogitsMaterializeProfile* profile) {
  if (logits.ndim() != 3) throw std::runtime_error("Expected logits [A,T,V]");
  const auto start = Clock::now();
  const int a = logits.shape(0);
  const int t = logits.shape(1);
  const int v = logits.shape(2);
  mx::array last = mx::astype(logits, mx::float32);
  last = mx::reshape(mx::slice(last, {0, t - 1, 0}, {a, t, v}), {a, v});
  const auto eval_start = Clock::now();
  mx::eval(last);
  const auto copy_start = Clock::now();
  std::vector<std::vector<float>> rows(static_cast<size_t>(a));
  const float* data = last.data<float>();
  for (int r = 0; r < a; ++r) {
    rows[static_cast<size_t>(r)].assign(data + static_cast<size_t>(r) * v, data + static_cast<size_t>(r + 1) * v);
  }
  const auto end = Clock::now();
  if (profile != nullptr) {
    profile->prepare_ms += MsBetween(start, eval_start);
    profile->eval_ms += MsBetween(eval_start, copy_start);
    profile->copy_ms += MsBetween(copy_start, end);
    profile->calls += 1;
    profile->values += static_cast<uint64_t>(a) * static_cast<uint64_t>(v);
  }
  if (g_deep_decoder_profile.enabled) {
    const std::pair<DeepProfileStage, double> spans[] = {
        {DeepProfileStage::kGraphBuild, MsBetween(start, eval_start)},
        {DeepProfileStage::kLogitsMaterializeEval, MsBetween(eval_start, copy_start)},
        {DeepProfileStage::kLogitsHostCopy, MsBetween(copy_start, end)}};
    for (const auto& [stage, ms] : spans) {
      g_deep_decoder_profile.at(stage).ms += ms;
      g_deep_decoder_profile.at(stage).calls += 1;
    }
  }
  return rows;
}

std::vector<float> LastLogitsVector(const mx::array& logits) {
  if (logits.ndim() != 3 || logits.shape(0) != 1) throw std::runtime_error("Expected logits [1,T,V]");
  return std::move(LastLogitsRows(logits, nullptr)[0]);
}

std::vector<float> TemperatureScaledLogits(const std::vector<float>& logits, float t) {
  std::vector<float> out = logits;
  if (t > 0.0f && std::fabs(t - 1.0f) >= 1e-6f) {
    const float inv = 1.0f / t;
    for (float& x : out) {
      if (IsFinite(x)) x *= inv;
    }
  }
  return out;
}

std::vector<float> LogProbsFromLogits(const std::vector<float>& logits) {
  std::vector<float> out(logits.size(), kNegInf);
  float m = kNegInf;
  for (float x : logits) {
    if (!std::isnan(x) && x > m) m = x;
  }
  if (!IsFinite(m)) return out;
  float s = 0.0f;
  for (float x : logits) {
    if (!std::isnan(x) && x != kNegInf) s += std::exp(x - m);
  }
  const float l = m + std::log(s);
  if (!IsFinite(l)) return out;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (IsFinite(logits[i])) out[i] = logits[i] - l;
  }
  return out;
}

TokenChoice TokenStatsFromLogits(const std::vector<float>& logits, int64_t id) {
  if (id < 0 || static_cast<uint64_t>(id) >= logits.size()) throw std::runtime_error("Token id is out of logits range");
  float m = kNegInf;
  for (float x : logits) {
    if (!std::isnan(x) && x > m) m = x;
  }
  float lse = m;
  if (IsFinite(m)) {
    float s = 0.0f;
    for (float x : logits) {
      if (!std::isnan(x) && x != kNegInf) s += std::exp(x - m);
    }
    lse = m + std::log(s);
  }
  TokenChoice c;
  c.id = id;
  c.logprob = logits[static_cast<size_t>(id)] - lse;
  c.probability = std::exp(c.logprob);
  c.top_id = -1;
  c.top_logprob = -100.0f;
  c.second_id = -1;
  c.second_logprob = -100.0f;
  return c;
}

TokenChoice ArgmaxChoiceRestricted(const std::vector<float>& logits, const std::vector<int64_t>& ids) {
  if (ids.empty()) throw std::runtime_error("Cannot detect language without language tokens");
  int64_t best = -1;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= logits.size()) continue;
    if (best < 0 || logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(best)]) best = id;
  }
  // Every listed id outside the list: the first one fails as an id out of range.
  return TokenStatsFromLogits(logits, best < 0 ? ids.front() : best);
}

SharedChoiceStats ComputeSharedChoiceStats(const std::vector<float>& logprobs, const WhisperTokenizer* tokenizer) {
  SharedChoiceStats s;
  for (size_t i = 0; i < logprobs.size(); ++i) {
    const float x = logprobs[i];
    if (!IsFinite(x)) continue;
    if (s.top_id < 0 || x > s.top_logprob) {
      s.second_id = s.top_id;
      s.second_logprob = s.top_logprob;
      s.top_id = static_cast<int64_t>(i);
      s.top_logprob = x;
    } else if (s.second_id < 0 || x > s.second_logprob) {
      s.second_id = static_cast<int64_t>(i);
      s.second_logprob = x;
    }
  }
  if (tokenizer != nullptr && tokenizer->timestamp_begin_id >= 0 &&
      static_cast<uint64_t>(tokenizer->timestamp_begin_id) < logprobs.size()) {
    const auto begin = static_cast<size_t>(tokenizer->timestamp_begin_id);
    double sum = 0.0;
    double best = -1.0;
    s.timestamp_id = tokenizer->timestamp_begin_id;
    for (size_t i = begin; i < logprobs.size(); ++i) {
      if (!IsFinite(logprobs[i])) continue;
      const double p = std::exp(static_cast<double>(logprobs[i]));
      sum += p;
      if (p > best) {
        best = p;
        s.timestamp_id = static_cast<int64_t>(i);
      }
    }
    s.timestamp_probability = best > 0.0 ? static_cast<float>(best / (sum + 1e-10)) : 0.0f;
    s.timestamp_mass = static_cast<float>(sum);
  }
  return s;
}

TokenChoice ChoiceForTokenWithSharedStats(const std::vector<float>& logprobs, int64_t id,
                                          const WhisperTokenizer* tokenizer, const SharedChoiceStats& stats) {
  TokenChoice c = ChoiceFromStats(logprobs, id, tokenizer, stats);
  c.rank = RankOf(logprobs, c.logprob);
  return c;
}

TokenChoice ChoiceForToken(const std::vector<float>& logprobs, int64_t id, const WhisperTokenizer* tokenizer) {
  CheckLogprobsId(logprobs, id);
  return ChoiceForTokenWithSharedStats(logprobs, id, tokenizer, ComputeSharedChoiceStats(logprobs, tokenizer));
}

std::vector<TokenChoice> ChoicesForTokens(const std::vector<float>& logprobs, const std::vector<int64_t>& ids,
                                          const WhisperTokenizer* tokenizer) {
  std::vector<TokenChoice> out;
  out.reserve(ids.size());
  if (ids.empty()) return out;
  const SharedChoiceStats stats = ComputeSharedChoiceStats(logprobs, tokenizer);
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto seen = std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids[k]);
    if (seen != ids.begin() + static_cast<std::ptrdiff_t>(k)) {
      out.push_back(out[static_cast<size_t>(seen - ids.begin())]);
    } else {
      out.push_back(ChoiceForTokenWithSharedStats(logprobs, ids[k], tokenizer, stats));
    }
  }
  return out;
}

TokenChoice ArgmaxChoiceFromLogitsAndLogprobs(const std::vector<float>& logits, const std::vector<float>& logprobs,
                                              const WhisperTokenizer* tokenizer) {
  if (logits.empty()) throw std::runtime_error("Cannot argmax empty logits");
  size_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i) {
    // NaN never wins: a NaN at the start is replaced by the first comparable entry.
    if (logits[i] > logits[best] || (std::isnan(logits[best]) && !std::isnan(logits[i]))) best = i;
  }
  return ChoiceForToken(logprobs, static_cast<int64_t>(best), tokenizer);
}

FilteredLogits FilterLogits(std::vector<float> logits, const WhisperTokenizer& tok, const TranscribeOptions& options,
                            const std::vector<int64_t>& ids, int64_t lowest_timestamp, float t,
                            const BeamContextState* state) {
  const auto v = static_cast<int64_t>(logits.size());
  const int64_t ts_begin = tok.timestamp_begin_id;
  if (options.suppress_blank && ids.empty()) {
    Suppress(logits, tok.end_of_text_id);
    Suppress(logits, tok.blank_id);
  }
  for (int64_t id : {tok.no_timestamps_id, tok.start_of_transcript_id, tok.no_speech_id, tok.start_of_lm_id,
                     tok.translate_id, tok.transcribe_id, tok.start_of_prev_id}) {
    Suppress(logits, id);
  }
  for (int64_t id : tok.language_ids()) Suppress(logits, id);
  if (options.suppress_non_speech) {
    for (int64_t id : tok.non_speech_ids()) Suppress(logits, id);
  }

  bool text_closed = false;  // the timestamp mass beat every text token
  if (!options.timestamps) {
    SuppressRange(logits, ts_begin, v);
  } else {
    if (!ids.empty()) {
      const bool last = tok.IsTimestampToken(ids.back());
      const bool penultimate = ids.size() == 1 || tok.IsTimestampToken(ids[ids.size() - 2]);
      if (last && penultimate) {
        SuppressRange(logits, ts_begin, v);
      } else if (last && tok.end_of_text_id > 0) {
        SuppressRange(logits, 0, std::min(v, tok.end_of_text_id));
      }
    }
    if (ids.empty() && options.max_initial_timestamp_ms > 0) {
      const auto m = static_cast<int64_t>(std::llround(static_cast<double>(options.max_initial_timestamp_ms) / 20.0));
      SuppressRange(logits, ts_begin + m + 1, v);
    }
    if (ts_begin >= 0 && ts_begin < lowest_timestamp) SuppressRange(logits, ts_begin, std::min(lowest_timestamp, v));

    const std::vector<float> q = ScaledLogProbs(logits, t);
    float g = kNegInf;
    if (ts_begin >= 0 && ts_begin < v) {
      float m = kNegInf;
      for (int64_t i = ts_begin; i < v; ++i) {
        if (IsFinite(q[static_cast<size_t>(i)])) m = std::max(m, q[static_cast<size_t>(i)]);
      }
      if (IsFinite(m)) {
        float s = 0.0f;
        for (int64_t i = ts_begin; i < v; ++i) {
          if (IsFinite(q[static_cast<size_t>(i)])) s += std::exp(q[static_cast<size_t>(i)] - m);
        }
        if (s != 0.0f) g = m + std::log(s);
      }
    }
    float h = kNegInf;
    for (int64_t i = 0; i < std::min(v, ts_begin); ++i) h = std::max(h, q[static_cast<size_t>(i)]);
    if (ts_begin > 0 && g > h) {
      SuppressRange(logits, 0, std::min(v, ts_begin));
      text_closed = true;
    }
  }

  FilteredLogits out;
  std::vector<float> unbiased;
  const bool biased = options.context_graph != nullptr && !options.context_graph->empty();
  if (biased) {
    unbiased = logits;
    const BeamContextState fresh{};
    options.context_graph->ApplyBias(logits, state != nullptr ? *state : fresh, ts_begin, options.context_scorer,
                                     &out.bonus_deltas, &out.pending_bonuses);
  }
  if (options.logits_processor) {
    options.logits_processor(logits, ids);
    if (biased) options.logits_processor(unbiased, ids);
  }
  out.logprobs = ScaledLogProbs(logits, t);
  if (biased) out.unbiased_logprobs = ScaledLogProbs(unbiased, t);
  if (text_closed) {
    const int64_t end = std::min(v, ts_begin);
    SuppressRange(logits, 0, end);
    SuppressRange(out.logprobs, 0, end);
    if (!out.unbiased_logprobs.empty()) SuppressRange(out.unbiased_logprobs, 0, end);
  }
  out.logits = std::move(logits);
  return out;
}

TokenChoice ProcessLogits(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                          const TranscribeOptions& options, const std::vector<int64_t>& ids, int64_t lowest_timestamp,
                          const BeamContextState* state) {
  const FilteredLogits f = FilterLogits(std::move(logits), tokenizer, options, ids, lowest_timestamp, 0.0f, state);
  TokenChoice c = ArgmaxChoiceFromLogitsAndLogprobs(f.logits, f.logprobs, &tokenizer);
  AttachContextOutputs(c, f);
  return c;
}

size_t DrawDiscrete(const std::vector<double>& weights, std::mt19937& engine) {
  double sum = 0.0;
  for (double w : weights) sum += w;
  const double a = static_cast<double>(engine());
  const double b = static_cast<double>(engine());
  const double u = (a + b * 4294967296.0) * 0x1p-64;
  size_t index = 0;
  double running = 0.0;
  for (size_t j = 0; j + 1 < weights.size(); ++j) {
    running += weights[j] / sum;
    if (running <= u) ++index;
  }
  return index;
}

TokenChoice ProcessLogitsSample(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                                const TranscribeOptions& options, const std::vector<int64_t>& ids,
                                int64_t lowest_timestamp, float t, std::mt19937& engine,
                                const BeamContextState* state) {
  const FilteredLogits f = FilterLogits(std::move(logits), tokenizer, options, ids, lowest_timestamp, t, state);
  const std::vector<double> w = SamplingWeights(f.logprobs);
  TokenChoice c = AnyPositive(w)
                      ? ChoiceForToken(f.logprobs, static_cast<int64_t>(DrawDiscrete(w, engine)), &tokenizer)
                      : ArgmaxChoiceFromLogitsAndLogprobs(f.logits, f.logprobs, &tokenizer);
  AttachContextOutputs(c, f);
  return c;
}

std::vector<TokenChoice> ProcessLogitsSampleK(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                                              const TranscribeOptions& options, const std::vector<int64_t>& ids,
                                              int64_t lowest_timestamp, int k, std::mt19937& engine, bool fast,
                                              const BeamContextState* state) {
  const FilteredLogits f = FilterLogits(std::move(logits), tokenizer, options, ids, lowest_timestamp, 0.0f, state);
  std::vector<TokenChoice> out;
  if (f.logprobs.empty()) return out;
  // Every token suppressed (only a logits processor can do that): the greedy fallback's token,
  // drawn max(k, 1) times.
  const std::vector<double> w = SamplingWeights(f.logprobs);
  const bool any = AnyPositive(w);
  const int64_t fallback =
      any ? 0 : ArgmaxChoiceFromLogitsAndLogprobs(f.logits, f.logprobs, nullptr).id;
  std::vector<int64_t> drawn;
  for (int n = 0; n < std::max(k, 1); ++n) {
    drawn.push_back(any ? static_cast<int64_t>(DrawDiscrete(w, engine)) : fallback);
  }
  if (!fast) {
    out = ChoicesForTokens(f.logprobs, drawn, &tokenizer);
  } else {
    const SharedChoiceStats stats = ComputeSharedChoiceStats(f.logprobs, &tokenizer);
    for (int64_t id : drawn) out.push_back(ChoiceFromStats(f.logprobs, id, &tokenizer, stats));
  }
  for (TokenChoice& c : out) AttachContextOutputs(c, f);
  return out;
}

std::vector<TokenChoice> ProcessLogitsTopK(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                                           const TranscribeOptions& options, const std::vector<int64_t>& ids,
                                           int64_t lowest_timestamp, int k, bool fast, const BeamContextState* state) {
  const FilteredLogits f = FilterLogits(std::move(logits), tokenizer, options, ids, lowest_timestamp, 0.0f, state);
  std::vector<TokenChoice> out;
  if (f.logprobs.empty()) return out;
  const size_t n = std::min(static_cast<size_t>(std::max(k, 1)), f.logprobs.size());
  std::vector<std::pair<float, int64_t>> pairs(f.logprobs.size());
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {f.logprobs[i], static_cast<int64_t>(i)};
  const auto better = [](const std::pair<float, int64_t>& a, const std::pair<float, int64_t>& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(n), pairs.end(), better);
  std::vector<int64_t> best;
  for (size_t i = 0; i < n; ++i) best.push_back(pairs[i].second);
  if (!fast) {
    out = ChoicesForTokens(f.logprobs, best, &tokenizer);
  } else {
    const SharedChoiceStats stats = ComputeSharedChoiceStats(f.logprobs, &tokenizer);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(ChoiceFromStats(f.logprobs, best[i], &tokenizer, stats));
      out.back().rank = static_cast<int32_t>(i + 1);
    }
  }
  for (TokenChoice& c : out) AttachContextOutputs(c, f);
  return out;
}

}  // namespace asr::whisper
