// Quick text checks used before embedding and searching.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "go/context.h"

namespace engine::utils {

// Whether the text holds a character of the scripts Han, Hiragana, Katakana, Hangul or Thai.
bool HasCJKOrThai(const go::Context& ctx, std::string_view text);

// The words of `text` after every run of characters other than letters, numbers, tab, line
// feed, form feed, carriage return, space, "'" and "-" is turned into one space.
size_t WordCount(std::string_view text);

// true when the text is too short to keep: false for East Asian or Thai text of at least
// `min_bytes` bytes; otherwise whether its word count is at most `max_words`.
bool FilterByWordCount(const go::Context& ctx, std::string_view text, size_t min_bytes, size_t max_words);
// FilterByWordCount with 12 bytes and 1 word.
bool FilterSingleWord(const go::Context& ctx, std::string_view text);

// `first` trimmed (when not empty), then every entry trimmed, without empty entries and
// without repeats, in order.
std::vector<std::string> NormalizeStrings(std::string_view first, const std::vector<std::string>& list);

// A UTF-8 text as code points (U+FFFD for each invalid sequence) with the byte offset of each,
// and the text's length as the last offset.
struct DecodedText {
  std::vector<int32_t> runes;
  std::vector<size_t> offsets;
};
DecodedText DecodeUtf8(std::string_view text);

// Whether `name` matches ^[A-Za-z_][A-Za-z0-9_]*$: the names (tables, SQL functions) that may be
// placed in SQL between double quotes without escaping.
bool IsIdentifier(std::string_view name);

// Text without white space at either end (Go's strings.TrimSpace for ASCII and Unicode spaces).
std::string TrimSpace(std::string_view text);

}  // namespace engine::utils
