#include "zelkor_runeseg/compound.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

// The compressed word list, placed in the library by wordlist.cc.
extern "C" const unsigned char zelkor_runeseg_wordlist_start[];
extern "C" const unsigned char zelkor_runeseg_wordlist_end[];

namespace zelkor::runeseg {
namespace {

constexpr size_t kMinPart = 3;
constexpr size_t kMinWord = 7;
// Longer tokens are not words but identifiers, hashes and the like.
constexpr size_t kMaxWord = 64;

struct WordList {
  std::string text;  // words separated by '\n'
  std::unordered_set<std::string_view> words;
};

const WordList& GetWordList() {
  static const WordList* list = [] {
    auto* l = new WordList;
    const size_t size = static_cast<size_t>(zelkor_runeseg_wordlist_end - zelkor_runeseg_wordlist_start);
    unsigned long long raw = ZSTD_getFrameContentSize(zelkor_runeseg_wordlist_start, size);
    if (raw == ZSTD_CONTENTSIZE_ERROR || raw == ZSTD_CONTENTSIZE_UNKNOWN) return l;
    l->text.resize(raw);
    size_t got = ZSTD_decompress(l->text.data(), l->text.size(), zelkor_runeseg_wordlist_start, size);
    if (ZSTD_isError(got) || got != raw) {
      l->text.clear();
      return l;
    }
    l->words.reserve(l->text.size() / 10);
    std::string_view all(l->text);
    while (!all.empty()) {
      size_t nl = all.find('\n');
      std::string_view w = all.substr(0, nl);
      if (!w.empty()) l->words.insert(w);
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
    return l;
  }();
  return *list;
}

bool IsLinker(std::string_view s) { return s == "s" || s == "es" || s == "n" || s == "en"; }

}  // namespace

size_t CompoundWordCount() { return GetWordList().words.size(); }

bool SplitCompound(std::string_view word, std::vector<CompoundPart>* parts) {
  parts->clear();
  if (word.size() < kMinWord || word.size() > kMaxWord) return false;
  const auto& words = GetWordList().words;
  if (words.empty() || words.count(word)) return false;

  // best[i]: fewest parts covering word[0, i); from[i]: where the last part starts;
  // part_end[i]: where it ends (before any linking letters).
  constexpr int kNone = std::numeric_limits<int>::max();
  const size_t n = word.size();
  std::vector<int> best(n + 1, kNone);
  std::vector<size_t> from(n + 1, 0), part_end(n + 1, 0);
  best[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    if (best[i] == kNone) continue;
    for (size_t j = i + kMinPart; j <= n; ++j) {
      if (!words.count(word.substr(i, j - i))) continue;
      auto relax = [&](size_t to) {
        if (best[i] + 1 < best[to]) {
          best[to] = best[i] + 1;
          from[to] = i;
          part_end[to] = j;
        }
      };
      relax(j);
      for (size_t l = 1; l <= 2 && j + l < n; ++l) {
        if (IsLinker(word.substr(j, l))) relax(j + l);
      }
    }
  }
  if (best[n] == kNone || best[n] < 2) return false;
  for (size_t at = n; at > 0; at = from[at]) parts->emplace_back(from[at], part_end[at]);
  std::reverse(parts->begin(), parts->end());
  return true;
}

}  // namespace zelkor::runeseg
