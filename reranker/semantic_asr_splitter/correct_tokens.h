// Reading the corrected word-level transcript snapshot into one flat, time-ordered list of
// tokens. The snapshot comes from the semantic correction service in several shapes (a flat
// token array, or paragraphs of sentences of transcription items of words); times, texts,
// identifiers and speakers are read under alternative keys. Malformed input is refused with an
// invalid-argument error that names the element by its JSON path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace semantic_asr_splitter {

struct CorrectToken {
  std::string id;        // unique within one snapshot
  int64_t start_ms = 0;  // never below 0
  int64_t end_ms = 0;    // never above the asset duration
  std::string text;      // cleaned, never empty
  std::optional<std::string> speaker;       // the word's own, else its sentence's
  std::optional<std::string> paragraph_id;  // paragraph shape only
  bool fallback_boundary = false;  // the token ends a segment of the snapshot's own segment list
  size_t order = 0;                // acceptance position over the whole snapshot
};

// Reads `snapshot` into `out` (emptied first), sorted by (start_ms, end_ms, order). Tokens that
// start at or after `duration_ms`, end before they start or end before 0 are dropped and counted
// in `dropped`; the rest are clamped to [0, duration_ms]. Throws std::invalid_argument
// ("invalid Correct transcription: ..."); a non-boolean "fallback_boundary" raises the JSON
// library's own type error. Nothing of `out` is meaningful after a throw.
void parse_correct_tokens(const nlohmann::json& snapshot, int64_t duration_ms, std::vector<CorrectToken>& out,
                          size_t& dropped);

// Shape tests, shared with the request normalisation of moment generation.
bool looks_like_flat_token_array(const nlohmann::json& value);
// The paragraph array of a snapshot, or nullptr when it has none.
const nlohmann::json* find_paragraphs(const nlohmann::json& value);
// An empty array, or an object whose paragraph list is an empty array: "no speech", not an error.
bool explicitly_empty_correct(const nlohmann::json& value);

// The first usable scalar among `keys`: a string non-empty after trimming ASCII white space
// (trimmed), or an integer as decimal text.
std::optional<std::string> optional_scalar(const nlohmann::json& object, std::initializer_list<const char*> keys);

// Removes leading and trailing ASCII white space, folds runs of it into one space and drops the
// space before ASCII , . : ; ! ? (not before non-ASCII punctuation).
std::string clean_text(std::string_view text);

// Throws std::invalid_argument("invalid Correct transcription: " + message).
[[noreturn]] void invalid_correct(const std::string& message);

}  // namespace semantic_asr_splitter
