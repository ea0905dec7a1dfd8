// Sentence units: the smallest pieces of a transcript that the splitter cuts, merges and scores,
// built from the time-ordered tokens by sentence-ending punctuation, by pseudo-sentence limits
// when the transcript has no punctuation at all, or per paragraph with a re-join of sentences a
// paragraph boundary cut. Also the per-call embedding cache that sends each text once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reranker/semantic_asr_splitter/correct_tokens.h"
#include "reranker/semantic_asr_splitter/splitter_config.h"

namespace semantic_asr_splitter {

struct SentenceUnit {
  int32_t index = 0;
  int64_t start_ms = 0;               // smallest token start
  int64_t end_ms = 0;                 // largest token end
  std::string text;                   // join_token_text of its tokens
  std::vector<size_t> token_indices;  // positions in the token list, ascending, never empty
  std::optional<std::string> speaker; // shared by every token that has one
};

// The token texts at `positions`, in list order, joined by join_text.
std::string join_token_text(const std::vector<CorrectToken>& tokens, const std::vector<size_t>& positions);

// One unit over `positions` (non-empty, else std::logic_error "cannot create an empty sentence").
SentenceUnit make_sentence(const std::vector<CorrectToken>& tokens, std::vector<size_t> positions, int32_t index);

std::vector<SentenceUnit> build_sentences(const std::vector<CorrectToken>& tokens,
                                          const SemanticAsrSplitterConfig& config);

// `v` scaled to unit length (double accumulation). Throws std::runtime_error for a non-finite
// element ("embedding contains a non-finite value") or a norm <= 1e-12 ("embedding has zero norm").
std::vector<float> normalized(std::vector<float> v);

using EmbeddingProvider = std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)>;
using CancelledPredicate = std::function<bool()>;

// Embeds texts through `provider`, at most once per distinct text for the cache's lifetime (one
// split call). Used by one thread only.
class EmbeddingCache {
 public:
  EmbeddingCache(EmbeddingProvider provider, CancelledPredicate cancelled);

  // One unit-length vector per text, in order. The provider gets one batch of the texts not yet
  // cached, in order of first occurrence. Throws std::runtime_error on a missing provider,
  // cancellation, a wrong vector count, differing dimensions or a vector `normalized` refuses.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts);

 private:
  EmbeddingProvider provider_;
  CancelledPredicate cancelled_;
  std::unordered_map<std::string, std::vector<float>> cache_;
};

// 1 - cosine of two unit vectors, with the cosine summed in double and clamped to [-1, 1]; the
// cosine is 0 when either is empty. Different lengths: std::runtime_error
// "embedding dimensions do not match".
double cosine(const std::vector<float>& a, const std::vector<float>& b);
inline double semantic_jump(const std::vector<float>& a, const std::vector<float>& b) { return 1.0 - cosine(a, b); }

// The error every stage raises when the caller's cancellation predicate fires.
[[noreturn]] void throw_cancelled();
inline void check_cancelled(const CancelledPredicate& cancelled) {
  if (cancelled && cancelled()) throw_cancelled();
}

}  // namespace semantic_asr_splitter
