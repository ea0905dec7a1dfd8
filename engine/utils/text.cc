#include "engine/utils/text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <set>

namespace engine::utils {

namespace {

template <typename F>
void ForEachRune(std::string_view text, F f) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(c < 0 ? 0xFFFD : c, start, i);
  }
}

}  // namespace

DecodedText DecodeUtf8(std::string_view text) {
  DecodedText d;
  ForEachRune(text, [&](UChar32 c, int32_t start, int32_t) {
    d.runes.push_back(c);
    d.offsets.push_back(static_cast<size_t>(start));
  });
  d.offsets.push_back(text.size());
  return d;
}

namespace {

bool IsCJKOrThai(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
                               script == USCRIPT_HANGUL || script == USCRIPT_THAI);
}

bool IsUnicodeSpace(UChar32 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0 ||
         u_isUWhiteSpace(c);
}

}  // namespace

bool HasCJKOrThai(const go::Context&, std::string_view text) {
  bool found = false;
  ForEachRune(text, [&](UChar32 c, int32_t, int32_t) { found = found || IsCJKOrThai(c); });
  return found;
}

size_t WordCount(std::string_view text) {
  std::string cleaned;
  bool in_run = false;
  ForEachRune(text, [&](UChar32 c, int32_t start, int32_t end) {
    int8_t type = u_charType(c);
    bool letter_or_number = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                            type == U_MODIFIER_LETTER || type == U_OTHER_LETTER || type == U_DECIMAL_DIGIT_NUMBER ||
                            type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    bool kept = letter_or_number || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '\'' || c == '-';
    if (kept) {
      cleaned.append(text.substr(start, end - start));
      in_run = false;
    } else if (!in_run) {
      cleaned += ' ';
      in_run = true;
    }
  });
  size_t words = 0;
  bool in_word = false;
  ForEachRune(cleaned, [&](UChar32 c, int32_t, int32_t) {
    if (IsUnicodeSpace(c)) {
      in_word = false;
    } else if (!in_word) {
      ++words;
      in_word = true;
    }
  });
  return words;
}

bool FilterByWordCount(const go::Context& ctx, std::string_view text, size_t min_bytes, size_t max_words) {
  if (HasCJKOrThai(ctx, text) && text.size() >= min_bytes) return false;
  return WordCount(text) <= max_words;
}

bool FilterSingleWord(const go::Context& ctx, std::string_view text) { return FilterByWordCount(ctx, text, 12, 1); }

std::string TrimSpace(std::string_view text) {
  int32_t begin = -1, end = 0;
  ForEachRune(text, [&](UChar32 c, int32_t start, int32_t stop) {
    if (IsUnicodeSpace(c)) return;
    if (begin < 0) begin = start;
    end = stop;
  });
  if (begin < 0) return "";
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> NormalizeStrings(std::string_view first, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](std::string_view s) {
    std::string t = TrimSpace(s);
    if (t.empty() || !seen.insert(t).second) return;
    out.push_back(std::move(t));
  };
  take(first);
  for (const std::string& s : list) take(s);
  return out;
}

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace engine::utils
