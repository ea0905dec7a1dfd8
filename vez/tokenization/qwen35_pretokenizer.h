// The pre-tokenisation rules of the Qwen3.5 tokenizer: how text is cut into pieces before
// byte-pair merging. At each position the first rule that applies makes one piece:
//   1. an apostrophe with s, t, m, d, re, ve or ll (ASCII, any case);
//   2. a run of letters, optionally with one leading character that is neither a line break,
//      a letter nor a digit;
//   3. a single digit;
//   4. a run of other characters (optionally after one space), with the line breaks after it;
//   5. a run of whitespace, ending after the first run of line breaks it meets.
// Letters are ASCII letters and every code point from U+0080 outside five punctuation ranges.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vez/tokenization/byte_level.h"

namespace vez::tokenization {

// Pieces as [begin, end) indexes into `codepoints`.
std::vector<std::pair<size_t, size_t>> SplitQwen35Pieces(const std::vector<CodepointSpan>& codepoints);

// The pieces of a UTF-8 text as strings.
std::vector<std::string> Qwen35Pieces(std::string_view text);

}  // namespace vez::tokenization
