#include "reranker/semantic_asr_splitter/text_units.h"

#include "reranker/semantic_asr_splitter/correct_tokens.h"

namespace semantic_asr_splitter {
namespace {

size_t lead_length(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_ascii_space(char32_t c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_';
}

bool always_terminal(char32_t c) {
  switch (c) {
    case 0x21: case 0x3B: case 0x3F: case 0x3002: case 0xFF01: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

bool no_space_before(char32_t c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case '?':
    case 0xFF0C: case 0x3002: case 0xFF1B: case 0xFF1A: case 0xFF01: case 0xFF1F: case 0x3001:
    case ')': case ']': case '}': case 0x300B: case 0x3011: case 0x201D: case 0x2019:
      return true;
    default:
      return false;
  }
}

bool no_space_after(char32_t c) {
  switch (c) {
    case '(': case '[': case '{': case 0x300A: case 0x3010: case 0x201C: case 0x2018:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string zero_padded(uint64_t n, size_t width) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::vector<size_t> utf8_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (size_t p = 0; p < text.size(); p += lead_length(static_cast<unsigned char>(text[p]))) offsets.push_back(p);
  offsets.push_back(text.size());
  return offsets;
}

char32_t code_point_at(std::string_view text, size_t p) {
  const size_t n = text.size();
  if (p >= n) return 0;
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[p + k])); };
  const char32_t b0 = b(0);
  if (b0 < 0x80) return b0;
  if ((b0 & 0xE0) == 0xC0 && p + 1 < n) return ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
  if ((b0 & 0xF0) == 0xE0 && p + 2 < n) return ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if ((b0 & 0xF8) == 0xF0 && p + 3 < n)
    return ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return b0;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool is_closer(char32_t c) {
  switch (c) {
    case 0x22: case 0x27: case 0x29: case 0x5D: case 0x2019: case 0x201D: case 0x3009: case 0x300D:
    case 0x300F: case 0x3011: case 0xFF09:
      return true;
    default:
      return false;
  }
}

bool terminal_at(std::string_view text, const std::vector<size_t>& offsets, size_t i, char32_t c) {
  if (always_terminal(c)) return true;
  const size_t count = offsets.empty() ? 0 : offsets.size() - 1;
  const auto at = [&](size_t k) { return code_point_at(text, offsets[k]); };
  if (c == '.') {
    const char32_t prev = i == 0 ? 0 : at(i - 1);
    const char32_t next = i + 1 < count ? at(i + 1) : 0;
    if (prev == '.' || next == '.' || is_ascii_digit(prev) || is_ascii_digit(next)) return false;
    for (size_t k = i + 1; k < count; ++k) {
      const char32_t after = at(k);
      if (!is_closer(after)) return is_ascii_space(after);
    }
    return true;
  }
  if (c == ':' || c == 0xFF1A) {
    if (i > 0 && is_ascii_digit(at(i - 1))) return false;
    if (i + 1 < count && is_ascii_digit(at(i + 1))) return false;
    return true;
  }
  return false;
}

bool contains_terminal_punctuation(std::string_view text) {
  const std::string cleaned = clean_text(text);
  const std::vector<size_t> offsets = utf8_offsets(cleaned);
  for (size_t i = 0; i + 1 < offsets.size(); ++i)
    if (terminal_at(cleaned, offsets, i, code_point_at(cleaned, offsets[i]))) return true;
  return false;
}

bool ends_with_terminal_punctuation(std::string_view text) {
  const std::string cleaned = clean_text(text);
  if (cleaned.empty()) return false;
  const std::vector<size_t> offsets = utf8_offsets(cleaned);
  for (size_t i = offsets.size() - 1; i-- > 0;) {
    const char32_t c = code_point_at(cleaned, offsets[i]);
    if (!is_closer(c)) return terminal_at(cleaned, offsets, i, c);
  }
  return false;
}

int32_t semantic_unit_count(std::string_view text) {
  int32_t units = 0;
  int32_t visible = 0;
  bool in_word = false;
  for (size_t p = 0; p < text.size(); p += lead_length(static_cast<unsigned char>(text[p]))) {
    const char32_t c = code_point_at(text, p);
    if (!is_ascii_space(c)) ++visible;
    if (is_word_char(c) || (in_word && (c == '-' || c == '\''))) {
      if (!in_word) ++units;
      in_word = true;
      continue;
    }
    in_word = false;
    if (is_cjk(c)) ++units;
  }
  return units > 0 ? units : visible;
}

std::string join_text(const std::vector<std::string_view>& pieces) {
  std::string result;
  // The code-point walk of `result`, carried along as it grows so that finding its last code
  // point stays linear: appending bytes never changes where earlier code points start.
  size_t walk = 0;
  size_t last_start = 0;
  for (const std::string_view raw : pieces) {
    const std::string piece = clean_text(raw);
    if (piece.empty()) continue;
    if (!result.empty()) {
      const char32_t last = code_point_at(result, last_start);
      const char32_t first = code_point_at(piece, 0);
      if (!(is_cjk(last) || is_cjk(first) || no_space_before(first) || no_space_after(last))) result.push_back(' ');
    }
    result += piece;
    for (; walk < result.size(); walk += lead_length(static_cast<unsigned char>(result[walk]))) last_start = walk;
  }
  return clean_text(result);
}

std::string utf8_head(std::string_view text, int32_t n) {
  if (n < 1) return {};
  const std::vector<size_t> offsets = utf8_offsets(text);
  const size_t count = offsets.size() - 1;
  if (count <= static_cast<size_t>(n)) return std::string(text);
  return std::string(text.substr(0, offsets[n]));
}

std::string utf8_tail(std::string_view text, int32_t n) {
  if (n < 1) return {};
  const std::vector<size_t> offsets = utf8_offsets(text);
  const size_t count = offsets.size() - 1;
  if (count <= static_cast<size_t>(n)) return std::string(text);
  return std::string(text.substr(offsets[count - n]));
}

}  // namespace semantic_asr_splitter
