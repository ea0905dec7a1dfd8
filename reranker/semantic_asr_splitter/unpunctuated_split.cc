// The global cut of an unpunctuated piece (see sentence_splitting.h).
#include <algorithm>
#include <cmath>
#include <limits>

#include "reranker/semantic_asr_splitter/sentence_splitting.h"
#include "reranker/semantic_asr_splitter/text_units.h"

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;

// Largest end time over a range of piece positions in constant time (sparse table).
class RangeMaxEnd {
 public:
  RangeMaxEnd(const std::vector<CorrectToken>& tokens, const Piece& piece) {
    const size_t n = piece.size();
    log2_.assign(n + 1, 0);
    for (size_t i = 2; i <= n; ++i) log2_[i] = log2_[i / 2] + 1;
    levels_.emplace_back(n);
    for (size_t i = 0; i < n; ++i) levels_[0][i] = tokens[piece[i]].end_ms;
    for (size_t k = 1; (size_t{1} << k) <= n; ++k) {
      const std::vector<int64_t>& below = levels_[k - 1];
      std::vector<int64_t> level(n - (size_t{1} << k) + 1);
      for (size_t i = 0; i < level.size(); ++i) level[i] = std::max(below[i], below[i + (size_t{1} << (k - 1))]);
      levels_.push_back(std::move(level));
    }
  }
  int64_t max(size_t l, size_t r) const {
    const size_t k = log2_[r - l + 1];
    return std::max(levels_[k][l], levels_[k][r + 1 - (size_t{1} << k)]);
  }

 private:
  std::vector<size_t> log2_;
  std::vector<std::vector<int64_t>> levels_;
};

struct RawCandidate {
  size_t position = 0;
  int64_t boundary_ms = 0;
  int64_t gap_ms = 0;
  bool speaker_change = false;
  bool fallback_boundary = false;
};

struct SafeCandidate {
  size_t position = 0;
  int64_t boundary_ms = 0;
  int64_t gap_ms = 0;
  double semantic_jump = 0, semantic_rank = 0, immediate_semantic_jump = 0, immediate_semantic_rank = 0;
  double gap_rank = 0, local_prominence = 0, quality = 0;
  bool speaker_change = false, fallback_boundary = false, large_gap = false;
  int64_t right_anchor_duration_ms = 0;
  double short_right_penalty = 0;
  std::string candidate_source;
};

int64_t boundary_ms(const CorrectToken& left, const CorrectToken& right) {
  return left.end_ms + (right.start_ms - left.end_ms) / 2;
}

double mid_rank(const std::vector<double>& sorted, double x) {
  const size_t m = sorted.size();
  if (m < 2) return 0.5;
  const double lower = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
  const double upper = static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
  return std::clamp(((lower + upper - 1) * 0.5) / static_cast<double>(m - 1), 0.0, 1.0);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double pos = static_cast<double>(values.size() - 1) * 0.5;
  const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
  return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

std::vector<double> sorted_copy(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

json cut_fields(const SafeCandidate& c, int32_t id, const std::vector<CorrectToken>& tokens, const Piece& piece) {
  return {{"source_sentence_id", id},
          {"cut_after_token_id", tokens[piece[c.position]].id},
          {"candidate_source", c.candidate_source},
          {"semantic_jump", c.semantic_jump},
          {"semantic_rank", c.semantic_rank},
          {"immediate_semantic_jump", c.immediate_semantic_jump},
          {"immediate_semantic_rank", c.immediate_semantic_rank},
          {"gap_rank", c.gap_rank},
          {"local_prominence", c.local_prominence},
          {"quality", c.quality},
          {"cut_gap_ms", c.gap_ms}};
}

}  // namespace

std::string unpunctuated_boundary_context(const std::vector<CorrectToken>& tokens, const Piece& piece, size_t p,
                                          bool before, const SemanticAsrSplitterConfig& config) {
  const int64_t boundary = boundary_ms(tokens[piece[p]], tokens[piece[p + 1]]);
  std::vector<size_t> positions;
  if (before) {
    size_t first = p;
    while (first > 0 && boundary - tokens[piece[first - 1]].end_ms <= config.unpunctuated_context_window_ms) --first;
    positions.assign(piece.begin() + first, piece.begin() + p + 1);
    return utf8_tail(join_token_text(tokens, positions), config.unpunctuated_context_max_chars);
  }
  size_t last = p + 1;
  while (last + 1 < piece.size() && tokens[piece[last + 1]].start_ms - boundary <= config.unpunctuated_context_window_ms)
    ++last;
  positions.assign(piece.begin() + p + 1, piece.begin() + last + 1);
  return utf8_head(join_token_text(tokens, positions), config.unpunctuated_context_max_chars);
}

std::vector<Piece> split_unpunctuated_items(const Piece& piece, int32_t id, const std::vector<CorrectToken>& tokens,
                                            const SemanticAsrSplitterConfig& config, EmbeddingCache& cache,
                                            json& split_log, const CancelledPredicate& cancelled) {
  const size_t n = piece.size();
  if (n < 2) return {piece};
  const RangeMaxEnd range(tokens, piece);
  const auto range_duration = [&](size_t l, size_t r) {
    return std::max<int64_t>(0, range.max(l, r) - tokens[piece[l]].start_ms);
  };
  const auto token = [&](size_t i) -> const CorrectToken& { return tokens[piece[i]]; };

  // Raw candidates with their contexts.
  std::vector<RawCandidate> raw;
  std::vector<std::string> contexts;
  size_t overlap_rejected = 0;
  for (size_t p = 0; p + 1 < n; ++p) {
    check_cancelled(cancelled);
    if (range_duration(0, p) < config.soft_split_min_duration_ms ||
        range_duration(p + 1, n - 1) < config.soft_split_min_duration_ms)
      continue;
    if (token(p + 1).start_ms < range.max(0, p)) {
      ++overlap_rejected;
      continue;
    }
    const CorrectToken& left = token(p);
    const CorrectToken& right = token(p + 1);
    raw.push_back({p, boundary_ms(left, right), std::max<int64_t>(0, right.start_ms - left.end_ms),
                   left.speaker && right.speaker && *left.speaker != *right.speaker, left.fallback_boundary});
    contexts.push_back(unpunctuated_boundary_context(tokens, piece, p, true, config));
    contexts.push_back(unpunctuated_boundary_context(tokens, piece, p, false, config));
  }
  if (raw.empty()) return {piece};

  const std::vector<std::vector<float>> context_vectors = cache.encode(contexts);
  std::vector<double> jumps(raw.size()), gaps(raw.size());
  for (size_t k = 0; k < raw.size(); ++k) {
    jumps[k] = semantic_jump(context_vectors[2 * k], context_vectors[2 * k + 1]);
    gaps[k] = static_cast<double>(raw[k].gap_ms);
  }
  const std::vector<double> sorted_jumps = sorted_copy(jumps), sorted_gaps = sorted_copy(gaps);

  // Immediate jumps: whole segments of the snapshot on either side of a segment end.
  std::vector<size_t> anchors;
  for (size_t p = 0; p + 1 < n; ++p)
    if (token(p).fallback_boundary) anchors.push_back(p);
  std::vector<std::string> segment_texts;
  std::vector<size_t> with_immediate;  // raw candidate indexes, in order
  for (size_t k = 0; k < raw.size(); ++k) {
    if (!raw[k].fallback_boundary) continue;
    const size_t p = raw[k].position;
    auto next = std::upper_bound(anchors.begin(), anchors.end(), p);
    auto here = std::lower_bound(anchors.begin(), anchors.end(), p);
    const size_t left_first = here == anchors.begin() ? 0 : *(here - 1) + 1;
    const size_t right_last = next == anchors.end() ? n - 1 : *next;
    segment_texts.push_back(join_token_text(tokens, Piece(piece.begin() + left_first, piece.begin() + p + 1)));
    segment_texts.push_back(join_token_text(tokens, Piece(piece.begin() + p + 1, piece.begin() + right_last + 1)));
    with_immediate.push_back(k);
  }
  std::vector<double> immediate(raw.size(), 0.0);
  std::vector<double> sorted_immediate;
  if (!with_immediate.empty()) {
    const std::vector<std::vector<float>> segment_vectors = cache.encode(segment_texts);
    for (size_t i = 0; i < with_immediate.size(); ++i) {
      immediate[with_immediate[i]] = semantic_jump(segment_vectors[2 * i], segment_vectors[2 * i + 1]);
      sorted_immediate.push_back(immediate[with_immediate[i]]);
    }
    std::sort(sorted_immediate.begin(), sorted_immediate.end());
  }

  // Scoring. Boundary times never decrease along the candidates (no candidate overlaps), so the
  // neighbours of a candidate are one contiguous window.
  std::vector<SafeCandidate> safe;
  size_t window_first = 0, window_end = 0;
  for (size_t h = 0; h < raw.size(); ++h) {
    const RawCandidate& c = raw[h];
    while (c.boundary_ms - raw[window_first].boundary_ms > config.unpunctuated_local_window_ms) ++window_first;
    if (window_end < h + 1) window_end = h + 1;
    while (window_end < raw.size() && raw[window_end].boundary_ms - c.boundary_ms <= config.unpunctuated_local_window_ms)
      ++window_end;
    std::vector<double> neighbour_jumps;
    bool local_max = true;
    for (size_t d = window_first; d < window_end; ++d) {
      if (d == h) continue;
      neighbour_jumps.push_back(jumps[d]);
      if (jumps[d] > jumps[h] + 1e-9) local_max = false;
    }
    SafeCandidate s;
    s.position = c.position;
    s.boundary_ms = c.boundary_ms;
    s.gap_ms = c.gap_ms;
    s.speaker_change = c.speaker_change;
    s.fallback_boundary = c.fallback_boundary;
    s.semantic_jump = jumps[h];
    const double baseline = neighbour_jumps.empty() ? jumps[h] : median(std::move(neighbour_jumps));
    s.semantic_rank = mid_rank(sorted_jumps, jumps[h]);
    s.gap_rank = mid_rank(sorted_gaps, gaps[h]);
    s.local_prominence = jumps[h] - baseline;
    const bool prominent = s.local_prominence > 1e-4 && local_max && s.semantic_rank >= config.unpunctuated_boundary_quantile;
    s.large_gap = c.gap_ms > config.sentence_gap_ms;
    if (s.large_gap) s.candidate_source = "large_gap";
    else if (c.speaker_change) s.candidate_source = "speaker_change";
    else if (c.fallback_boundary) s.candidate_source = "source_asr_boundary";
    else continue;
    if (c.fallback_boundary) {
      s.immediate_semantic_jump = immediate[h];
      s.immediate_semantic_rank = mid_rank(sorted_immediate, immediate[h]);
      s.quality = 0.75 * s.immediate_semantic_rank + 0.15 * s.semantic_rank + 0.1 * s.gap_rank;
    } else {
      s.immediate_semantic_jump = 0;
      s.immediate_semantic_rank = s.semantic_rank;
      s.quality = 0.75 * s.semantic_rank + 0.15 * s.gap_rank + (prominent ? 0.1 : 0.0);
    }
    if (s.large_gap) s.quality = 1.0;
    else if (c.speaker_change && s.quality < 0.9) s.quality = 0.9;
    s.quality = std::clamp(s.quality, 0.0, 1.0);
    safe.push_back(std::move(s));
  }

  // A segment end followed closely by the next one makes a very short right piece.
  for (size_t i = 0; i + 1 < safe.size(); ++i) {
    if (!safe[i].fallback_boundary || !safe[i + 1].fallback_boundary) continue;
    safe[i].right_anchor_duration_ms = std::max<int64_t>(0, safe[i + 1].boundary_ms - safe[i].boundary_ms);
    if (safe[i].right_anchor_duration_ms < config.ultra_short_duration_ms) {
      safe[i].short_right_penalty = (1.0 - static_cast<double>(safe[i].right_anchor_duration_ms) /
                                               static_cast<double>(config.ultra_short_duration_ms)) *
                                    config.unpunctuated_short_right_anchor_penalty;
      safe[i].quality = std::clamp(safe[i].quality - safe[i].short_right_penalty, 0.0, 1.0);
    }
  }

  split_log.push_back({{"event", "unpunctuated_global_candidates"},
                       {"source_sentence_id", id},
                       {"raw_candidate_count", raw.size()},
                       {"overlap_rejected_count", overlap_rejected},
                       {"safe_candidate_count", safe.size()},
                       {"semantic_quantile", config.unpunctuated_boundary_quantile},
                       {"selection_mode", "safe_source_anchors_ranked_by_semantics_plus_duration_dp"}});
  for (const SafeCandidate& s : safe) {
    json event = cut_fields(s, id, tokens, piece);
    event["event"] = "unpunctuated_safe_candidate";
    event["right_anchor_duration_ms"] = s.right_anchor_duration_ms;
    event["short_right_penalty"] = s.short_right_penalty;
    split_log.push_back(std::move(event));
  }
  if (safe.empty()) return {piece};

  // Shortest path over start, the safe candidates in order, and end.
  const size_t nodes = safe.size() + 2;
  const auto last_position = [&](size_t node) -> int64_t {
    if (node == 0) return -1;
    if (node == nodes - 1) return static_cast<int64_t>(n) - 1;
    return static_cast<int64_t>(safe[node - 1].position);
  };
  std::vector<double> cost(nodes, std::numeric_limits<double>::infinity());
  std::vector<int32_t> count(nodes, std::numeric_limits<int32_t>::max());
  std::vector<int64_t> predecessor(nodes, -1);
  cost[0] = 0;
  count[0] = 0;
  for (size_t x = 1; x < nodes; ++x) {
    for (size_t y = 0; y < x; ++y) {
      if (!std::isfinite(cost[y])) continue;
      const size_t first = static_cast<size_t>(last_position(y) + 1);
      const size_t last = static_cast<size_t>(last_position(x));
      const int64_t d = range_duration(first, last);
      if (d < config.soft_split_min_duration_ms) continue;
      int64_t dev = 0;
      if (d < config.preferred_min_duration_ms) dev = config.preferred_min_duration_ms - d;
      else if (d > config.unpunctuated_preferred_max_duration_ms) dev = d - config.unpunctuated_preferred_max_duration_ms;
      const int64_t over = std::max<int64_t>(0, d - config.target_max_duration_ms);
      const double b = x == nodes - 1 ? 0.0 : 1.0 - safe[x - 1].quality;
      const double c = cost[y] + config.unpunctuated_duration_penalty_per_second * static_cast<double>(dev) / 1000.0 +
                       config.unpunctuated_over_target_penalty_per_second * static_cast<double>(over) / 1000.0 + b;
      if (c + 1e-9 < cost[x] || (std::fabs(c - cost[x]) <= 1e-9 && count[y] + 1 < count[x])) {
        cost[x] = c;
        count[x] = count[y] + 1;
        predecessor[x] = static_cast<int64_t>(y);
      }
    }
  }
  if (predecessor[nodes - 1] < 0) return {piece};

  std::vector<size_t> cuts;  // safe candidate indexes
  for (int64_t node = predecessor[nodes - 1]; node > 0; node = predecessor[node]) cuts.push_back(static_cast<size_t>(node - 1));
  std::reverse(cuts.begin(), cuts.end());
  std::vector<Piece> pieces;
  size_t next = 0;
  for (size_t cut : cuts) {
    const SafeCandidate& s = safe[cut];
    pieces.emplace_back(piece.begin() + next, piece.begin() + s.position + 1);
    next = s.position + 1;
    json event = cut_fields(s, id, tokens, piece);
    event["event"] = "unpunctuated_global_cut";
    split_log.push_back(std::move(event));
  }
  pieces.emplace_back(piece.begin() + next, piece.end());
  return pieces;
}

}  // namespace semantic_asr_splitter
