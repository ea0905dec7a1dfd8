// Visual-only segments from keyframes in stretches without speech and from demoted non-speech
// segments.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>

#include "reranker/moment_alignment/visual_refinement.h"
#include "reranker/semantic_asr_splitter/text_units.h"

namespace moment_alignment {
namespace {

bool inside(int64_t t, int64_t start, int64_t end) { return start <= t && t <= end; }

bool is_non_speech(std::string kind) {
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kind == "music" || kind == "silence" || kind == "non_speech" || kind == "non-speech" || kind == "sound_effect";
}

const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {"a",  "an", "and", "are",  "as",   "at",   "be",   "by", "for", "from", "in",
                                              "is", "it", "of",  "on",   "or",   "that", "the",  "this", "to", "with"};
  return words;
}

}  // namespace

std::set<std::string> semantic_tokens(const std::string& text) {
  std::set<std::string> tokens;
  std::string current;
  const auto end_token = [&] {
    if (!current.empty() && !stop_words().count(current)) tokens.insert(current);
    current.clear();
  };
  const size_t n = text.size();
  for (size_t p = 0; p < n;) {
    const auto b = static_cast<unsigned char>(text[p]);
    if (b < 0x80) {
      if (std::isalnum(b)) current.push_back(static_cast<char>(std::tolower(b)));
      else end_token();
      ++p;
      continue;
    }
    end_token();
    if (b >= 0xC0 && b <= 0xDF && p + 1 < n) {
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF && p + 2 < n) {
      const char32_t c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[p + 1]) & 0x3F) << 6) |
                         (static_cast<unsigned char>(text[p + 2]) & 0x3F);
      if (c >= 0x4E00 && c <= 0x9FFF) tokens.insert(text.substr(p, 3));
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF7 && p + 3 < n) {
      p += 4;
    } else {
      p += 1;
    }
  }
  end_token();
  return tokens;
}

std::vector<SilenceInterval> make_silence_intervals(const std::vector<WorkingSegment>& segments,
                                                    const std::vector<VisualInput>& visuals,
                                                    const std::vector<size_t>& orphans, int64_t silence_gap_ms) {
  std::vector<SilenceInterval> intervals;
  if (visuals.empty()) return intervals;
  int64_t visual_start = visuals[0].clip_start_ms, visual_end = visuals[0].clip_end_ms;
  for (const VisualInput& v : visuals) {
    visual_start = std::min(visual_start, v.clip_start_ms);
    visual_end = std::max(visual_end, v.clip_end_ms);
  }
  if (segments.empty()) {
    intervals.push_back({"silence_visual_only_000", "visual_only", visual_start, visual_end});
  } else {
    if (segments.front().start_ms - visual_start > silence_gap_ms)
      intervals.push_back({"silence_leading_000", "leading", visual_start, segments.front().start_ms});
    uint64_t between = 0;
    for (size_t i = 1; i < segments.size(); ++i)
      if (segments[i].start_ms - segments[i - 1].end_ms > silence_gap_ms)
        intervals.push_back({"silence_between_" + semantic_asr_splitter::zero_padded(between++, 3), "between_asr", segments[i - 1].end_ms, segments[i].start_ms});
    if (visual_end - segments.back().end_ms > silence_gap_ms)
      intervals.push_back({"silence_trailing_000", "trailing", segments.back().end_ms, visual_end});
    uint64_t orphan_gaps = 0;
    for (size_t index : orphans) {
      const int64_t t = visuals[index].timestamp_ms;
      const bool covered =
          std::any_of(segments.begin(), segments.end(), [&](const WorkingSegment& s) { return inside(t, s.start_ms, s.end_ms); }) ||
          std::any_of(intervals.begin(), intervals.end(), [&](const SilenceInterval& s) { return inside(t, s.start_ms, s.end_ms); });
      if (covered) continue;
      int64_t gap_start = visual_start, gap_end = visual_end;
      for (const WorkingSegment& s : segments)
        if (s.end_ms <= t) gap_start = s.end_ms;
      for (const WorkingSegment& s : segments)
        if (s.start_ms >= t) {
          gap_end = s.start_ms;
          break;
        }
      if (!inside(t, gap_start, gap_end)) continue;
      if (std::any_of(intervals.begin(), intervals.end(),
                      [&](const SilenceInterval& s) { return s.start_ms == gap_start && s.end_ms == gap_end; }))
        continue;
      intervals.push_back({"silence_orphan_gap_" + semantic_asr_splitter::zero_padded(orphan_gaps++, 3), "orphan_gap", gap_start, gap_end});
    }
  }
  std::sort(intervals.begin(), intervals.end(), [](const SilenceInterval& a, const SilenceInterval& b) {
    return std::tie(a.start_ms, a.end_ms, a.interval_id) < std::tie(b.start_ms, b.end_ms, b.interval_id);
  });
  return intervals;
}

std::vector<std::vector<size_t>> group_visuals(std::vector<size_t> indices, const std::vector<VisualInput>& visuals,
                                               const MomentGenerationConfig& config, uint64_t& pairs_without_embeddings) {
  std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
    return std::tie(visuals[a].clip_start_ms, visuals[a].timestamp_ms, visuals[a].input_index) <
           std::tie(visuals[b].clip_start_ms, visuals[b].timestamp_ms, visuals[b].input_index);
  });
  std::vector<std::vector<size_t>> groups;
  int64_t group_end = 0;
  for (size_t index : indices) {
    const VisualInput& k = visuals[index];
    if (!groups.empty()) {
      const VisualInput& last = visuals[groups.back().back()];
      double similarity = embedding_cosine(last.description_embedding, k.description_embedding);
      if (!std::isfinite(similarity)) {
        ++pairs_without_embeddings;
        const std::set<std::string> a = semantic_tokens(last.description), b = semantic_tokens(k.description);
        size_t common = 0;
        for (const std::string& t : a) common += b.count(t);
        similarity = a.empty() || b.empty() ? 0.0 : static_cast<double>(common) / std::sqrt(double(a.size()) * double(b.size()));
      }
      if (k.clip_start_ms - group_end <= config.visual_merge_gap_ms && similarity >= config.visual_merge_cos_threshold) {
        groups.back().push_back(index);
        group_end = std::max(group_end, k.clip_end_ms);
        continue;
      }
    }
    groups.push_back({index});
    group_end = k.clip_end_ms;
  }
  return groups;
}

WorkingSegment make_visual_segment(const SilenceInterval& interval, const std::vector<size_t>& group,
                                   const std::vector<VisualInput>& visuals, size_t ordinal) {
  WorkingSegment seg;
  seg.segment_id = "visual_dom_" + semantic_asr_splitter::zero_padded(ordinal, 6);
  int64_t clip_start = visuals[group.front()].clip_start_ms, clip_end = visuals[group.front()].clip_end_ms;
  for (size_t index : group) {
    clip_start = std::min(clip_start, visuals[index].clip_start_ms);
    clip_end = std::max(clip_end, visuals[index].clip_end_ms);
    seg.visual_refs.push_back({index, "visual_only", false});
  }
  seg.start_ms = std::max(interval.start_ms, clip_start);
  seg.end_ms = std::min(interval.end_ms, clip_end);
  seg.audio_kind = "visual_only";
  seg.ordinal = ordinal;
  return seg;
}

nlohmann::json recover_visual_islands(std::vector<WorkingSegment>& segments, const std::vector<VisualInput>& visuals,
                                      const std::vector<size_t>& orphans, const MomentGenerationConfig& config,
                                      std::vector<WorkingSegment>& visual_only, const Cancelled& cancelled) {
  uint64_t pairs_without_embeddings = 0, recovered = 0, demoted = 0;
  const std::vector<SilenceInterval> intervals = make_silence_intervals(segments, visuals, orphans, config.silence_gap_ms);
  std::vector<std::vector<size_t>> buckets(intervals.size());
  nlohmann::json unrecovered_ids = nlohmann::json::array();
  for (size_t index : orphans) {
    const int64_t t = visuals[index].timestamp_ms;
    auto it = std::find_if(intervals.begin(), intervals.end(), [&](const SilenceInterval& s) { return inside(t, s.start_ms, s.end_ms); });
    if (it == intervals.end()) {
      unrecovered_ids.push_back(visuals[index].keyframe_id);
    } else {
      buckets[it - intervals.begin()].push_back(index);
    }
  }
  const auto emit_groups = [&](const SilenceInterval& interval, std::vector<size_t> members, bool count_recovered) {
    for (const std::vector<size_t>& group : group_visuals(std::move(members), visuals, config, pairs_without_embeddings)) {
      if (group.empty()) continue;
      WorkingSegment seg = make_visual_segment(interval, group, visuals, visual_only.size());
      if (seg.start_ms >= seg.end_ms) continue;
      visual_only.push_back(std::move(seg));
      if (count_recovered) recovered += group.size();
    }
  };
  for (size_t i = 0; i < intervals.size(); ++i) {
    check_cancelled(cancelled);
    emit_groups(intervals[i], buckets[i], true);
  }
  if (config.demote_non_speech) {
    std::vector<WorkingSegment> kept;
    for (WorkingSegment& seg : segments) {
      if (is_non_speech(seg.audio_kind) && !seg.visual_refs.empty()) {
        std::vector<size_t> members;
        for (const VisualRef& r : seg.visual_refs) members.push_back(r.visual_index);
        emit_groups({"non_speech_" + seg.segment_id, "non_speech_asr", seg.start_ms, seg.end_ms}, std::move(members), false);
        ++demoted;
        continue;
      }
      kept.push_back(std::move(seg));
    }
    segments = std::move(kept);
  }
  std::stable_sort(visual_only.begin(), visual_only.end(), [](const WorkingSegment& a, const WorkingSegment& b) {
    return std::tie(a.start_ms, a.end_ms, a.segment_id) < std::tie(b.start_ms, b.end_ms, b.segment_id);
  });
  for (size_t i = 0; i < visual_only.size(); ++i) visual_only[i].segment_id = "visual_dom_" + semantic_asr_splitter::zero_padded(i, 6);
  return {{"silence_intervals", intervals.size()},
          {"orphan_visual_events_input", orphans.size()},
          {"recovered_orphan_visual_events", recovered},
          {"unrecovered_orphan_visual_events", unrecovered_ids.size()},
          {"unrecovered_keyframe_ids", std::move(unrecovered_ids)},
          {"visual_only_segments", visual_only.size()},
          {"demoted_non_speech_segments", demoted},
          {"semantic_pairs_without_embeddings", pairs_without_embeddings}};
}

}  // namespace moment_alignment
