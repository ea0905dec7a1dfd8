// Phases 3 and 4: short segments merged, oversized ones cut (see graph_split.h).
#include <algorithm>

#include "common/common_log.h"
#include "reranker/graph_splitter_service/graph_split.h"
#include "reranker/graph_splitter_service/sentence_chunks.h"

void merge_segments_smart(std::vector<Segment>& segments, int min_len) {
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  for (size_t i = 0; i < segments.size();) {
    if (segments[i].length() >= min_len) {
      ++i;
      continue;
    }
    const bool has_prev = i > 0, has_next = i + 1 < segments.size();
    if (!has_prev && !has_next) {
      ++i;
      continue;
    }
    if (has_prev && (!has_next || segments[i - 1].length() <= segments[i + 1].length())) {
      segments[i - 1].end = segments[i].end;
    } else {
      segments[i + 1].start = segments[i].start;
    }
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::vector<Segment> split_oversized(const Segment& segment, std::string_view text, int max, int min_len) {
  const int L = segment.length();
  // In 64 bits: a maximum near the int limit must not overflow the tolerance or the piece count.
  if (static_cast<long long>(L) <= static_cast<long long>(static_cast<double>(max) * 1.05)) return {segment};
  const long long pieces = (static_cast<long long>(L) + max - 1) / max;
  const int target = static_cast<int>(L / pieces);
  CommonLog::info("[GraphSplit] split_oversized: len=" + std::to_string(L) + " -> " + std::to_string(pieces) +
                  " pieces, target_each=" + std::to_string(target));
  const size_t b0 = char_to_byte(text, segment.start), b1 = char_to_byte(text, segment.end);
  const std::string_view s = text.substr(b0, b1 - b0);
  std::vector<Segment> out;
  int cursor = 0;
  long long k = 0;
  for (;;) {
    const long long want = static_cast<long long>(cursor) + target;
    if (L - want < min_len) {
      CommonLog::info("[GraphSplit] split_oversized: tail would be " + std::to_string(L - want) + " < min " +
                      std::to_string(min_len) + ", stop");
      break;
    }
    const int cut = refine_split_point_char(s, static_cast<int>(want));
    if (cut - cursor < min_len) {
      CommonLog::info("[GraphSplit] split_oversized: no safe word boundary for piece; keeping remainder intact");
      break;
    }
    if (L - cut < min_len) {
      CommonLog::info("[GraphSplit] split_oversized: remaining after cut " + std::to_string(L - cut) + " < min, stop");
      break;
    }
    out.push_back({segment.start + cursor, segment.start + cut});
    CommonLog::info("[GraphSplit] split_oversized: piece[" + std::to_string(k) + "] len=" + std::to_string(cut - cursor));
    ++k;
    cursor = cut;
    if (k == pieces - 1) break;
  }
  if (cursor < L) {
    out.push_back({segment.start + cursor, segment.end});
    CommonLog::info("[GraphSplit] split_oversized: piece[" + std::to_string(out.size() - 1) + "] len=" +
                    std::to_string(L - cursor));
  }
  return out;
}
