#include "asr/src/core/asr/whisper/timestamp_postprocess.h"

#include <algorithm>
#include <limits>

namespace asr_timestamp_postprocess {
namespace {

int64_t Clamp(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

struct Candidate {
  int64_t start = 0;
  int64_t end = 0;
  float probability = 0.0f;
  int16_t speaker = -1;
  std::string text;
  bool valid = false;
};

}  // namespace

Result normalize(const AsrSegment* segments, size_t count, int64_t window_start, int64_t window_end,
                 int64_t text_start, int64_t text_end) {
  Result result;
  if (segments == nullptr || count == 0 || window_end < window_start) return result;

  std::vector<Candidate> candidates;
  candidates.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const AsrSegment& in = segments[i];
    Candidate c;
    c.start = Clamp(in.start, window_start, window_end);
    c.end = Clamp(in.end, window_start, window_end);
    if (c.start != in.start || c.end != in.end) result.adjusted = true;
    c.probability = in.probability;
    c.speaker = in.speaker;
    if (in.text != nullptr) c.text = in.text;
    c.valid = c.start < c.end;
    if (!c.valid) {
      result.dropped_count += 1;
      result.adjusted = true;
    }
    candidates.push_back(std::move(c));
  }

  const int64_t s = Clamp(text_start, window_start, window_end);
  const int64_t e = Clamp(text_end, window_start, window_end);
  const int64_t one_ms_start = s < window_end ? s : window_end - 1;
  const bool uneven = s != e || window_end <= window_start;

  size_t j = 0;
  while (j < candidates.size()) {
    if (candidates[j].valid) {
      const Candidate& c = candidates[j++];
      result.segments.push_back(Segment{c.start, c.end, c.probability, c.speaker, c.text});
      continue;
    }
    // A run of empty segments: their text goes to a neighbour, never lost.
    const size_t first = j;
    std::string pending;
    int64_t lo = std::numeric_limits<int64_t>::max();
    int64_t hi = std::numeric_limits<int64_t>::min();
    while (j < candidates.size() && !candidates[j].valid) {
      const Candidate& c = candidates[j++];
      pending += c.text;
      lo = std::min({lo, c.start, c.end});
      hi = std::max({hi, c.start, c.end});
    }
    const bool at_end = j == candidates.size();
    if (!result.segments.empty()) {
      Segment& last = result.segments.back();
      last.text += pending;
      const int64_t next = at_end ? window_end : candidates[j].start;
      last.end = std::max(last.end, std::min(next, hi));
    } else if (!at_end) {
      Candidate& next = candidates[j];
      next.text = pending + next.text;
      if (std::min(next.start, lo) < next.end) next.start = std::min(next.start, lo);
    } else {
      int64_t from = 0;
      int64_t to = 0;
      if (e > s) {
        from = s, to = e;
      } else if (hi > lo) {
        from = lo, to = hi;
      } else if (uneven) {
        if (s == e) continue;  // an empty window: nothing to place the text in
        from = e, to = s;
      } else {
        from = one_ms_start, to = one_ms_start + 1;
      }
      const Candidate& c = candidates[first];
      result.segments.push_back(Segment{from, to, c.probability, c.speaker, pending});
      result.synthesized = true;
      result.adjusted = true;
    }
  }
  return result;
}

}  // namespace asr_timestamp_postprocess

std::unordered_map<int32_t, int32_t> asr_find_offline_repeat_continuations(const std::vector<int32_t>& tokens,
                                                                           int32_t token_limit,
                                                                           size_t longest_period) {
  std::vector<int32_t> kept;
  kept.reserve(tokens.size());
  for (int32_t t : tokens) {
    if (t >= 0 && t < token_limit) kept.push_back(t);
  }
  std::unordered_map<int32_t, int32_t> repeats;
  const size_t n = kept.size();
  const size_t periods = std::min(n / 2, longest_period);
  for (size_t p = 1; p <= periods; ++p) {
    const auto block = kept.begin() + static_cast<std::ptrdiff_t>(n - p);
    int32_t r = 1;
    // Blocks ending just before the ones already matched: n − 2p, n − 3p, ...
    for (size_t start = n - p; start >= p; start -= p) {
      if (!std::equal(block, kept.end(), kept.begin() + static_cast<std::ptrdiff_t>(start - p))) break;
      ++r;
    }
    if (r > 1) {
      int32_t& slot = repeats[*block];
      slot = std::max(slot, r);
    }
  }
  return repeats;
}
