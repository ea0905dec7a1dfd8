// The BPE merge loop shared by the library's tokenizers: repeatedly merge the adjacent pair of
// symbols with the lowest merge rank (the leftmost among equal ranks) until no pair has a rank.
// Ranked pairs wait in a priority queue over a linked list of symbols, so a piece of n symbols
// costs n log n look-ups instead of the n² of rescanning every pair after each merge; the
// result is the same as rescanning.
#pragma once

#include <cstdint>
#include <queue>
#include <string_view>
#include <vector>

namespace vez::tokenization {

// One symbol: a span of the text being merged.
struct MergeSpan {
  uint32_t start = 0;
  uint32_t length = 0;
};

// `spans` cover consecutive parts of `text` in order. `rank_of(left, right)` gives the merge
// rank of two adjacent symbol texts, or a negative value when they do not merge. Returns the
// merged spans in order.
template <typename RankOf>
std::vector<MergeSpan> MergeByRank(std::string_view text, const std::vector<MergeSpan>& spans, RankOf&& rank_of) {
  struct Symbol {
    MergeSpan span;
    int32_t prev;
    int32_t next;
  };
  // A pair as it was when found; stale once either symbol changed (the left one's start is
  // fixed while it lives, so adjacency and the combined length tell).
  struct Candidate {
    int32_t rank;
    int32_t left;
    int32_t right;
    uint32_t length;
  };
  struct Later {
    bool operator()(const Candidate& a, const Candidate& b) const {
      return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
  };
  std::vector<Symbol> symbols;
  symbols.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    symbols.push_back({spans[i], static_cast<int32_t>(i) - 1, static_cast<int32_t>(i) + 1});
  }
  if (symbols.empty()) return {};
  symbols.back().next = -1;

  std::priority_queue<Candidate, std::vector<Candidate>, Later> queue;
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    const int32_t right = symbols[left].next;
    if (right < 0) return;
    const MergeSpan& a = symbols[left].span;
    const MergeSpan& b = symbols[right].span;
    const int32_t rank = rank_of(text.substr(a.start, a.length), text.substr(b.start, b.length));
    if (rank >= 0) queue.push({rank, left, right, a.length + b.length});
  };
  for (int32_t k = 0; k + 1 < static_cast<int32_t>(symbols.size()); ++k) consider(k);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& a = symbols[c.left];
    if (a.span.length == 0 || a.next != c.right || a.span.length + symbols[c.right].span.length != c.length) continue;
    Symbol& b = symbols[c.right];
    a.span.length = c.length;
    a.next = b.next;
    if (b.next >= 0) symbols[b.next].prev = c.left;
    b.span.length = 0;
    consider(a.prev);
    consider(c.left);
  }
  std::vector<MergeSpan> merged;
  for (int32_t k = 0; k >= 0; k = symbols[k].next) merged.push_back(symbols[k].span);
  return merged;
}

}  // namespace vez::tokenization
