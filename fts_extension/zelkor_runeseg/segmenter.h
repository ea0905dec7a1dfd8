// Word segmentation: ICU's word break iterator (with its dictionaries for Chinese, Japanese,
// Thai, Lao, Khmer and Burmese) cuts the text; word tokens are split where the script changes,
// normalised, German compounds are split into their parts, and Arabic-script words that touch
// are merged back into one token. Separators, punctuation and symbols are dropped.
#pragma once

#include <unicode/uscript.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::runeseg {

struct WordToken {
  std::string text;  // normalised
  int32_t start = 0;  // byte offsets into the segmented text
  int32_t end = 0;
  UScriptCode script = USCRIPT_COMMON;
};

// Receives each finished token; a non-zero result stops segmentation and is returned.
using WordSink = std::function<int32_t(const WordToken&)>;

// Merges consecutive Arabic-script tokens that touch (one ends where the next starts) before
// passing tokens on. Fed in stream order; Finish() flushes the token it holds back.
class ArabicMerger {
 public:
  explicit ArabicMerger(const WordSink& sink) : sink_(sink) {}
  int32_t Add(WordToken token);
  int32_t Finish();

 private:
  const WordSink& sink_;
  WordToken held_;
  bool holding_ = false;
};

// Segments well-formed UTF-8 into tokens. Returns 0, 1 when ICU fails, or the first non-zero
// sink result.
int32_t SegmentWords(std::string_view text, const WordSink& sink);

}  // namespace zelkor::runeseg
