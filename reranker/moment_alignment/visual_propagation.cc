// Propagation of keyframes to bare speech segments, and splits at changes of picture.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "reranker/moment_alignment/visual_refinement.h"
#include "reranker/semantic_asr_splitter/text_units.h"

namespace moment_alignment {
namespace {

int64_t midpoint(int64_t a, int64_t b) { return (a + b) / 2; }
uint64_t distance(int64_t a, int64_t b) { return a >= b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a); }

// Decodes UTF-8; a byte that does not start a complete sequence is one non-CJK character.
bool contains_cjk(const std::string& text) {
  for (size_t p = 0; p < text.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[p + k]); };
    const unsigned char b0 = b(0);
    size_t len = 1;
    char32_t c = b0;
    if ((b0 & 0xE0) == 0xC0) len = 2;
    else if ((b0 & 0xF0) == 0xE0) len = 3;
    else if ((b0 & 0xF8) == 0xF0) len = 4;
    bool complete = p + len <= text.size();
    for (size_t k = 1; complete && k < len; ++k) complete = (b(k) & 0xC0) == 0x80;
    if (len == 1 || !complete) {
      p += 1;
      continue;
    }
    if (len == 2) c = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
    if (len == 3) c = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (len == 4) c = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (semantic_asr_splitter::is_cjk(c)) return true;
    p += len;
  }
  return false;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string child_transcript(const std::vector<AudioUnit>& units) {
  std::string text;
  bool cjk = false;
  for (const AudioUnit& unit : units) {
    const std::string piece = trim_copy(unit.text);
    if (piece.empty()) continue;
    const bool piece_cjk = contains_cjk(piece);
    if (!text.empty()) {
      const char first = piece.front();
      const bool tight = first == '!' || first == ',' || first == '.' || first == ':' || first == '?' || first == ';';
      if (!tight && !cjk && !piece_cjk && !is_ascii_space(text.back())) text.push_back(' ');
    }
    text += piece;
    cjk = cjk || piece_cjk;
  }
  return text;
}

std::string child_id(const std::string& parent, size_t c) {
  return parent + "_s" + (c < 10 ? "0" : "") + std::to_string(c);
}

}  // namespace

double embedding_cosine(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return std::numeric_limits<double>::quiet_NaN();
  double dot = 0;
  for (size_t k = 0; k < a.size(); ++k) dot += a[k] * b[k];
  return dot;
}

nlohmann::json propagate_and_split(std::vector<WorkingSegment>& segments, const std::vector<VisualInput>& visuals,
                                   const std::vector<size_t>& orphans, const MomentGenerationConfig& config,
                                   const Cancelled& cancelled) {
  uint64_t without_before = 0, inherited = 0, by_overlap = 0, from_left = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    if (s % 64 == 0) check_cancelled(cancelled);
    WorkingSegment& seg = segments[s];
    if (!seg.visual_refs.empty()) continue;
    ++without_before;
    if (visuals.empty()) continue;
    const int64_t m = midpoint(seg.start_ms, seg.end_ms);
    std::optional<std::tuple<int64_t, uint64_t, size_t>> best_overlap, best_left;
    for (size_t j = 0; j < visuals.size(); ++j) {
      const VisualInput& v = visuals[j];
      const int64_t overlap = std::min(v.clip_end_ms, seg.end_ms) - std::max(v.clip_start_ms, seg.start_ms);
      if (overlap > 0) {
        const auto key = std::make_tuple(-overlap, distance(m, v.timestamp_ms), j);
        if (!best_overlap || key < *best_overlap) best_overlap = key;
        continue;
      }
      const int64_t gap = seg.start_ms - v.clip_end_ms;
      if (gap >= 0 && gap <= config.max_inherit_ms) {
        const auto key = std::make_tuple(gap, distance(m, v.timestamp_ms), j);
        if (!best_left || key < *best_left) best_left = key;
      }
    }
    std::optional<size_t> chosen;
    if (best_overlap) {
      chosen = std::get<2>(*best_overlap);
      ++by_overlap;
    } else if (best_left) {
      chosen = std::get<2>(*best_left);
      ++from_left;
    }
    if (chosen) {
      seg.visual_refs.push_back({*chosen, "inherited_static", true});
      ++inherited;
    }
  }

  uint64_t candidates = 0, split_parents = 0, split_points = 0, missing_embedding = 0, no_boundary = 0, short_child = 0;
  std::vector<WorkingSegment> out;
  out.reserve(segments.size());
  for (size_t s = 0; s < segments.size(); ++s) {
    if (s % 64 == 0) check_cancelled(cancelled);
    WorkingSegment& parent = segments[s];
    std::vector<size_t> direct;
    for (const VisualRef& r : parent.visual_refs)
      if (!r.inherited) direct.push_back(r.visual_index);
    std::sort(direct.begin(), direct.end(), [&](size_t a, size_t b) {
      return std::tie(visuals[a].timestamp_ms, visuals[a].input_index) < std::tie(visuals[b].timestamp_ms, visuals[b].input_index);
    });
    if (!config.enable_visual_split || direct.size() < 2 ||
        parent.end_ms - parent.start_ms < config.min_visual_split_segment_ms) {
      out.push_back(std::move(parent));
      continue;
    }
    ++candidates;
    const std::vector<AudioUnit>& units = parent.audio_units;
    const bool flagged =
        std::any_of(units.begin(), units.end(), [](const AudioUnit& u) { return u.sentence_terminal || u.safe_boundary_after; });
    std::vector<int64_t> cuts;
    int64_t last_cut = parent.start_ms;
    for (size_t k = 0; k + 1 < direct.size(); ++k) {
      const VisualInput& a = visuals[direct[k]];
      const VisualInput& b = visuals[direct[k + 1]];
      const double cosine = embedding_cosine(a.description_embedding, b.description_embedding);
      if (!std::isfinite(cosine)) {
        ++missing_embedding;
        continue;
      }
      if (cosine >= config.visual_split_cos_threshold) continue;
      if (units.size() < 2) {
        ++no_boundary;
        continue;
      }
      std::optional<int64_t> boundary;
      for (size_t i = 0; i + 1 < units.size(); ++i) {
        const int64_t at = (units[i].end_ms + units[i + 1].start_ms) / 2;
        const int64_t gap = std::max<int64_t>(0, units[i + 1].start_ms - units[i].end_ms);
        if (distance(b.timestamp_ms, at) <= static_cast<uint64_t>(config.visual_split_boundary_tolerance_ms) &&
            gap >= config.min_visual_split_audio_gap_ms &&
            (!flagged || units[i].sentence_terminal || units[i].safe_boundary_after)) {
          boundary = at;
          break;
        }
      }
      if (!boundary) {
        ++no_boundary;
        continue;
      }
      if (*boundary - last_cut < config.min_visual_split_child_ms || parent.end_ms - *boundary < config.min_visual_split_child_ms) {
        ++short_child;
        continue;
      }
      cuts.push_back(*boundary);
      last_cut = *boundary;
    }
    if (cuts.empty()) {
      out.push_back(std::move(parent));
      continue;
    }
    std::vector<int64_t> bounds = {parent.start_ms};
    bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    bounds.push_back(parent.end_ms);
    std::vector<WorkingSegment> children;
    bool abandoned = false;
    for (size_t c = 0; c + 1 < bounds.size() && !abandoned; ++c) {
      const int64_t lo = bounds[c], hi = bounds[c + 1];
      const bool last = c + 2 == bounds.size();
      const auto in_child = [&](int64_t t) { return t >= lo && (t < hi || (last && t == hi)); };
      WorkingSegment child = parent;
      child.segment_id = child_id(parent.segment_id, c);
      child.start_ms = lo;
      child.end_ms = hi;
      child.audio_units.clear();
      for (const AudioUnit& u : units)
        if (in_child(midpoint(u.start_ms, u.end_ms))) child.audio_units.push_back(u);
      if (child.audio_units.empty())
        for (const AudioUnit& u : units)
          if (std::max(u.start_ms, lo) < std::min(u.end_ms, hi)) child.audio_units.push_back(u);
      child.transcript = child_transcript(child.audio_units);
      child.visual_refs.clear();
      for (const VisualRef& r : parent.visual_refs) {
        const int64_t t = visuals[r.visual_index].timestamp_ms;
        if (in_child(t) || (c == 0 && t < parent.start_ms) || (last && t > parent.end_ms)) child.visual_refs.push_back(r);
      }
      if (child.audio_units.empty() || child.transcript.empty()) abandoned = true;
      children.push_back(std::move(child));
    }
    if (abandoned) {
      out.push_back(std::move(parent));
      continue;
    }
    ++split_parents;
    split_points += cuts.size();
    for (WorkingSegment& child : children) out.push_back(std::move(child));
  }
  segments = std::move(out);
  uint64_t without_after = 0;
  for (const WorkingSegment& seg : segments) without_after += seg.visual_refs.empty();
  return {{"segments_without_visual_before", without_before},
          {"inherited_segments", inherited},
          {"inherited_by_clip_overlap", by_overlap},
          {"inherited_from_left_state", from_left},
          {"segments_without_visual_after", without_after},
          {"candidate_visual_split_parents", candidates},
          {"visual_split_parents", split_parents},
          {"visual_split_points", split_points},
          {"visual_split_rejected_missing_embedding", missing_embedding},
          {"visual_split_rejected_no_audio_boundary", no_boundary},
          {"visual_split_rejected_short_child", short_child},
          {"orphan_visual_events_available_for_inheritance", orphans.size()}};
}

}  // namespace moment_alignment
