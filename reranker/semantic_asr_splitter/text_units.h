// Text measures of the transcript splitter: code points of possibly invalid UTF-8, sentence-
// ending punctuation, semantic units (words and CJK characters) and joining token texts with
// the spacing rules of Latin text, CJK text, punctuation and brackets. Every helper accepts any
// byte sequence: invalid or truncated UTF-8 is read byte by byte and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace semantic_asr_splitter {

// Byte offsets at which the code points of `text` start, then text.size(). The walk advances by
// the length a lead byte announces without looking at the bytes that follow.
std::vector<size_t> utf8_offsets(std::string_view text);
// The code point at byte offset `p` (a byte value for anything that is not a complete sequence;
// 0 at or past the end).
char32_t code_point_at(std::string_view text, size_t p);

// Whether code point `c` at code-point position `i` ends a sentence (with the dot and colon
// rules for decimals, versions, runs of dots and clock times).
bool terminal_at(std::string_view text, const std::vector<size_t>& offsets, size_t i, char32_t c);
bool contains_terminal_punctuation(std::string_view text);
// Sentence end at the end of the cleaned text, after skipping closing quotes and brackets.
bool ends_with_terminal_punctuation(std::string_view text);
// Words (ASCII letters, digits, underscore; inner hyphens and apostrophes) plus CJK characters;
// when there are none, the visible code points.
int32_t semantic_unit_count(std::string_view text);

bool is_cjk(char32_t c);

// `n` in decimal, left-padded with zeros to at least `width` digits (ids such as asr_split_000007).
std::string zero_padded(uint64_t n, size_t width);
bool is_closer(char32_t c);

// Joins cleaned pieces with one space between Latin words and none around CJK text, before
// closing punctuation or after opening brackets.
std::string join_text(const std::vector<std::string_view>& pieces);

// The first / last `n` code points of `text` (all of it when shorter; empty for n < 1).
std::string utf8_head(std::string_view text, int32_t n);
std::string utf8_tail(std::string_view text, int32_t n);

}  // namespace semantic_asr_splitter
