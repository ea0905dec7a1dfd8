#include "vez/tokenization/qwen35_pretokenizer.h"

namespace vez::tokenization {
namespace {

bool IsWhitespace(uint32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
bool IsDigit(uint32_t c) { return (c >= 0x30 && c <= 0x39) || (c >= 0xFF10 && c <= 0xFF19); }
bool InPunctuationRange(uint32_t c) {
  return (c >= 0x2000 && c <= 0x206F) || (c >= 0x2E00 && c <= 0x2E7F) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFE10 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF65);
}
bool IsLetter(uint32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c >= 0x80 && !InPunctuationRange(c);
}
bool IsOther(uint32_t c) { return !IsWhitespace(c) && !IsLetter(c) && !IsDigit(c); }
bool IsNewline(uint32_t c) { return c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::pair<size_t, size_t>> SplitQwen35Pieces(const std::vector<CodepointSpan>& cps) {
  std::vector<std::pair<size_t, size_t>> pieces;
  const size_t n = cps.size();
  auto at = [&](size_t i) -> uint32_t { return cps[i].codepoint; };
  auto letter_run = [&](size_t i) {
    while (i < n && IsLetter(at(i))) ++i;
    return i;
  };
  size_t i = 0;
  while (i < n) {
    const uint32_t c = at(i);
    size_t end = 0;
    if (c == '\'') {
      auto lower = [&](size_t k) -> int64_t {
        if (k >= n || at(k) >= 0x80) return -1;
        uint32_t v = at(k);
        return (v >= 'A' && v <= 'Z') ? v + 32 : v;
      };
      int64_t c1 = lower(i + 1), c2 = lower(i + 2);
      if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') {
        end = i + 2;
      } else if (((c1 == 'r' || c1 == 'v') && c2 == 'e') || (c1 == 'l' && c2 == 'l')) {
        end = i + 3;
      }
    }
    if (end == 0) {
      if (IsLetter(c)) {
        end = letter_run(i);
      } else if (!IsNewline(c) && !IsDigit(c) && i + 1 < n && IsLetter(at(i + 1))) {
        end = letter_run(i + 1);
      } else if (IsDigit(c)) {
        end = i + 1;
      } else if ((c == ' ' && i + 1 < n && IsOther(at(i + 1))) || IsOther(c)) {
        size_t k = IsOther(c) ? i : i + 1;
        while (k < n && IsOther(at(k))) ++k;
        while (k < n && IsNewline(at(k))) ++k;
        end = k;
      } else {
        size_t k = i;
        while (k < n && IsWhitespace(at(k))) {
          if (IsNewline(at(k))) {
            while (k < n && IsNewline(at(k))) ++k;
            break;
          }
          ++k;
        }
        end = k;
      }
    }
    pieces.emplace_back(i, end);
    i = end;
  }
  return pieces;
}


std::vector<std::string> Qwen35Pieces(std::string_view text) {
  std::vector<CodepointSpan> cps;
  for (size_t offset = 0; offset < text.size(); offset += cps.back().length) cps.push_back(DecodeUtf8(text, offset));
  std::vector<std::string> pieces;
  for (auto [begin, end] : SplitQwen35Pieces(cps)) {
    size_t from = cps[begin].offset;
    size_t to = end < cps.size() ? cps[end].offset : text.size();
    pieces.emplace_back(text.substr(from, to - from));
  }
  return pieces;
}

}  // namespace vez::tokenization
