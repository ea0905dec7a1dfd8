#include "common/text_util.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

static bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

uint64_t parse_size_bytes_or_default(std::string_view text, uint64_t fallback) {
  std::string s;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) s.push_back(c);
  }
  s = ascii_lower(s);
  uint64_t multiplier = 1;
  if (ends_with(s, "kb")) {
    multiplier = 1024ULL;
    s.resize(s.size() - 2);
  } else if (ends_with(s, "mb")) {
    multiplier = 1048576ULL;
    s.resize(s.size() - 2);
  } else if (ends_with(s, "gb")) {
    multiplier = 1073741824ULL;
    s.resize(s.size() - 2);
  } else if (ends_with(s, "b")) {
    s.resize(s.size() - 1);
  }
  if (s.empty()) return fallback;
  // Only plain digits count as a number here: a sign would let strtoull wrap a negative value.
  if (!std::isdigit(static_cast<unsigned char>(s[0]))) return fallback;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE) return fallback;
  return static_cast<uint64_t>(value) * multiplier;
}
