// The end of every decoding step: the last position's logits come back to the host, are filtered
// by the decoding rules (special tokens, blank start, non-speech symbols, the timestamp grammar,
// hotword bias, the caller's logits processor), turned into log-probabilities, and one or more
// tokens are chosen from them, each with the statistics of its step (TokenChoice).
//
// Everything here is pure computation on host lists of floats except the logits helpers, which
// evaluate an MLX array. Nothing keeps state between calls apart from the random engine passed
// in, so every function may run for several beams at once on worker threads. All failures are
// std::runtime_error; a logits processor's exception passes through.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "asr/src/core/asr/whisper/context_graph.h"
#include "asr/src/core/asr/whisper/transcribe_types.h"
#include "asr/src/core/asr/whisper/whisper_tokenizer.h"
#include "mlx/array.h"

namespace asr::whisper {

// One chosen token and the statistics of the step it was chosen in.
struct TokenChoice {
  int64_t id = 0;
  float logprob = 0.0f;  // unbiased when hotword bias was applied
  float probability = 0.0f;
  int64_t top_id = -1;
  float top_logprob = -100.0f;
  int64_t second_id = -1;
  float second_logprob = -100.0f;
  int32_t rank = 0;  // 1 + finite log-probabilities strictly above; 0 when not counted
  float margin = 0.0f;
  int64_t timestamp_id = 0;
  float timestamp_probability = 0.0f;
  float timestamp_mass = 0.0f;
  float bonus_delta = 0.0f;
  float pending_bonus = 0.0f;
  float selection_logprob = 0.0f;  // under the distribution the token was chosen from
};

// Per-step statistics of a log-probability list, computed once for all choices of the step.
struct SharedChoiceStats {
  int64_t top_id = -1;
  int64_t second_id = -1;
  float top_logprob = -std::numeric_limits<float>::infinity();
  float second_logprob = -std::numeric_limits<float>::infinity();
  int64_t timestamp_id = 0;
  float timestamp_probability = 0.0f;
  float timestamp_mass = 0.0f;
};

struct FilteredLogits {
  std::vector<float> logits;             // all suppressions, bias and processor applied
  std::vector<float> logprobs;           // of logits, temperature-scaled
  std::vector<float> unbiased_logprobs;  // of the logits just before the bias; empty without bias
  std::vector<float> bonus_deltas;       // per token, net score change; empty without bias
  std::vector<float> pending_bonuses;    // per token, partial-match bonus after it; empty without bias
};

struct LogitsMaterializeProfile {
  double prepare_ms = 0.0;
  double eval_ms = 0.0;
  double copy_ms = 0.0;
  uint64_t calls = 0;
  uint64_t values = 0;
};

// --- Logits helpers over MLX arrays ---
// int32 [1, n].
mlx::core::array MakeTokens(const std::vector<int64_t>& ids);
// int32 [n, 1], one id per row (the last token of each beam).
mlx::core::array MakeSingleStepTokenBatch(const std::vector<int64_t>& ids);
// logits [1, T, V]: the V floats of the last position.
std::vector<float> LastLogitsVector(const mlx::core::array& logits);
// logits [A, T, V]: row r holds the last position of row r. profile may be null.
std::vector<std::vector<float>> LastLogitsRows(const mlx::core::array& logits, LogitsMaterializeProfile* profile);

// --- Distributions and statistics ---
// Finite entries times 1/t when t > 0 and |t − 1| ≥ 1e-6; otherwise an unchanged copy.
std::vector<float> TemperatureScaledLogits(const std::vector<float>& logits, float t);
// Log-softmax that leaves suppressed (−inf) and NaN entries at −inf; all −inf when no entry is
// finite.
std::vector<float> LogProbsFromLogits(const std::vector<float>& logits);
// The record of `id` from raw logits (no top or timestamp statistics).
TokenChoice TokenStatsFromLogits(const std::vector<float>& logits, int64_t id);
// The listed id with the largest logit (first listed wins ties; ids outside the list skipped).
TokenChoice ArgmaxChoiceRestricted(const std::vector<float>& logits, const std::vector<int64_t>& ids);
SharedChoiceStats ComputeSharedChoiceStats(const std::vector<float>& logprobs, const WhisperTokenizer* tokenizer);
// tokenizer may be null: the timestamp members then stay 0.
TokenChoice ChoiceForTokenWithSharedStats(const std::vector<float>& logprobs, int64_t id,
                                          const WhisperTokenizer* tokenizer, const SharedChoiceStats& stats);
TokenChoice ChoiceForToken(const std::vector<float>& logprobs, int64_t id, const WhisperTokenizer* tokenizer);
// One record per listed id, in list order, duplicates included.
std::vector<TokenChoice> ChoicesForTokens(const std::vector<float>& logprobs, const std::vector<int64_t>& ids,
                                          const WhisperTokenizer* tokenizer);
// The lowest index of the largest logit, described on logprobs.
TokenChoice ArgmaxChoiceFromLogitsAndLogprobs(const std::vector<float>& logits, const std::vector<float>& logprobs,
                                              const WhisperTokenizer* tokenizer);

// --- Filtering and choosing ---
// ids: the tokens generated so far in this window (prompt excluded). lowest_timestamp: the
// smallest timestamp id still allowed. state: the beam's hotword state, or null for a fresh one.
FilteredLogits FilterLogits(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                            const TranscribeOptions& options, const std::vector<int64_t>& ids,
                            int64_t lowest_timestamp, float t, const BeamContextState* state);
// Greedy choice.
TokenChoice ProcessLogits(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                          const TranscribeOptions& options, const std::vector<int64_t>& ids, int64_t lowest_timestamp,
                          const BeamContextState* state);
// One token sampled at temperature t (greedy when every token is suppressed).
TokenChoice ProcessLogitsSample(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                                const TranscribeOptions& options, const std::vector<int64_t>& ids,
                                int64_t lowest_timestamp, float t, std::mt19937& engine,
                                const BeamContextState* state);
// max(k, 1) tokens sampled with replacement, in draw order. fast: rank not counted (0).
std::vector<TokenChoice> ProcessLogitsSampleK(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                                              const TranscribeOptions& options, const std::vector<int64_t>& ids,
                                              int64_t lowest_timestamp, int k, std::mt19937& engine, bool fast,
                                              const BeamContextState* state);
// The min(max(k, 1), V) best tokens, best first, equal values by ascending id. fast: rank is the
// position in the list.
std::vector<TokenChoice> ProcessLogitsTopK(std::vector<float> logits, const WhisperTokenizer& tokenizer,
                                           const TranscribeOptions& options, const std::vector<int64_t>& ids,
                                           int64_t lowest_timestamp, int k, bool fast, const BeamContextState* state);

// One draw from the discrete distribution over weights, reproducible across implementations:
// two engine outputs a, b give u = (a + b·2^32)·2^−64; the index is the number of running sums
// (of the normalised weights 0..j, j < n − 1) that are at most u.
size_t DrawDiscrete(const std::vector<double>& weights, std::mt19937& engine);

}  // namespace asr::whisper
