#include "zelkor_runeseg/compound.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <optional>

#include "zelkor_runeseg/fst_map.h"

// The compressed word list, placed in the library by wordlist.cc.
extern "C" const unsigned char zelkor_runeseg_wordlist_start[];
extern "C" const unsigned char zelkor_runeseg_wordlist_end[];

namespace zelkor::runeseg {
namespace {

constexpr size_t kMinPart = 4;
constexpr size_t kMinWord = 10;
// Longer tokens are not words but identifiers, hashes and the like.
constexpr size_t kMaxWord = 64;

// The words as an FST set: a compound is split by walking it once from each reachable
// position, which finds every word that starts there in one pass.
struct WordList {
  std::string fst;
  std::optional<FstMap> map;
};

const WordList& GetWordList() {
  static const WordList* list = [] {
    auto* l = new WordList;
    const size_t size = static_cast<size_t>(zelkor_runeseg_wordlist_end - zelkor_runeseg_wordlist_start);
    unsigned long long raw = ZSTD_getFrameContentSize(zelkor_runeseg_wordlist_start, size);
    if (raw == ZSTD_CONTENTSIZE_ERROR || raw == ZSTD_CONTENTSIZE_UNKNOWN) return l;
    l->fst.resize(raw);
    size_t got = ZSTD_decompress(l->fst.data(), l->fst.size(), zelkor_runeseg_wordlist_start, size);
    if (ZSTD_isError(got) || got != raw) return l;
    l->map = FstMap::Open(l->fst);
    return l;
  }();
  return *list;
}

bool IsLinker(std::string_view s) { return s == "s" || s == "es" || s == "n" || s == "en"; }

}  // namespace

size_t CompoundWordCount() {
  const WordList& list = GetWordList();
  return list.map ? static_cast<size_t>(list.map->size()) : 0;
}

bool SplitCompound(std::string_view word, std::vector<CompoundPart>* parts) {
  parts->clear();
  if (word.size() < kMinWord || word.size() > kMaxWord) return false;
  const WordList& list = GetWordList();
  if (!list.map) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
  const size_t n = word.size();

  // best[i]: fewest parts covering word[0, i); from[i]: where the last part starts;
  // part_end[i]: where it ends (before any linking letters). Sized for the longest word.
  constexpr int kNone = std::numeric_limits<int>::max();
  int best[kMaxWord + 1];
  size_t from[kMaxWord + 1], part_end[kMaxWord + 1];
  std::fill(best, best + n + 1, kNone);
  best[0] = 0;
  thread_local std::vector<size_t> lengths;
  for (size_t i = 0; i < n; ++i) {
    if (best[i] == kNone) continue;
    list.map->Prefixes(bytes + i, n - i, &lengths);
    // A word the list knows whole is no compound.
    if (i == 0 && !lengths.empty() && lengths.back() == n) return false;
    for (size_t len : lengths) {
      if (len < kMinPart) continue;
      const size_t j = i + len;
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
