#include "reranker/moment_alignment/moment_alignment.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>

#include "reranker/moment_alignment/alignment_request.h"
#include "reranker/moment_alignment/visual_refinement.h"
#include "reranker/semantic_asr_splitter/split_correction.h"

namespace moment_alignment {
namespace {

using nlohmann::json;

uint64_t distance(int64_t a, int64_t b) { return a >= b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a); }

struct Adsorption {
  std::vector<size_t> orphans;
  uint64_t assigned = 0, zero = 0, single = 0, multi = 0, inside_raw = 0;
};

// Attaches each keyframe to the speech segment that contains it or lies nearest within the
// window, walking both sorted lists once.
Adsorption adsorb_keyframes(std::vector<WorkingSegment>& segments, const std::vector<VisualInput>& visuals, int64_t window,
                            const Cancelled& cancelled) {
  Adsorption a;
  size_t cursor = 0;
  for (size_t k = 0; k < visuals.size(); ++k) {
    if (k % 64 == 0) check_cancelled(cancelled);
    const VisualInput& v = visuals[k];
    const int64_t t = v.timestamp_ms;
    while (cursor < segments.size() && segments[cursor].end_ms + window < t) ++cursor;
    std::vector<size_t> candidates;
    for (size_t s = cursor; s < segments.size() && segments[s].start_ms - window <= t; ++s)
      if (segments[s].end_ms + window >= t) candidates.push_back(s);
    if (candidates.empty()) {
      a.orphans.push_back(k);
      ++a.zero;
      continue;
    }
    ++(candidates.size() == 1 ? a.single : a.multi);
    const auto key = [&](size_t s) {
      const WorkingSegment& seg = segments[s];
      const bool contains = seg.start_ms <= t && t <= seg.end_ms;
      const uint64_t edge = contains ? 0 : std::min(distance(t, seg.start_ms), distance(t, seg.end_ms));
      const int64_t overlap = std::max<int64_t>(0, std::min(seg.end_ms, v.clip_end_ms) - std::max(seg.start_ms, v.clip_start_ms));
      return std::make_tuple(!contains, edge, distance(t, (seg.start_ms + seg.end_ms) / 2), -overlap, seg.ordinal);
    };
    size_t chosen = candidates.front();
    for (size_t s : candidates)
      if (key(s) < key(chosen)) chosen = s;
    if (segments[chosen].start_ms <= t && t <= segments[chosen].end_ms) ++a.inside_raw;
    segments[chosen].visual_refs.push_back({k, "observed", false});
    ++a.assigned;
  }
  return a;
}

json keyframes_json(const WorkingSegment& seg, const std::vector<VisualInput>& visuals, std::set<std::string>& used) {
  std::vector<const VisualRef*> refs;
  for (const VisualRef& r : seg.visual_refs) refs.push_back(&r);
  std::stable_sort(refs.begin(), refs.end(), [&](const VisualRef* a, const VisualRef* b) {
    const VisualInput& va = visuals[a->visual_index];
    const VisualInput& vb = visuals[b->visual_index];
    return std::tie(va.timestamp_ms, va.input_index, a->relation) < std::tie(vb.timestamp_ms, vb.input_index, b->relation);
  });
  json out = json::array();
  std::set<size_t> seen;
  for (const VisualRef* r : refs) {
    if (!seen.insert(r->visual_index).second) continue;
    const VisualInput& v = visuals[r->visual_index];
    out.push_back({{"keyframe_id", v.keyframe_id},
                   {"timestamp_ms", v.timestamp_ms},
                   {"description", v.description},
                   {"relation", r->relation}});
    used.insert(v.keyframe_id);
  }
  return out;
}

json build_result(const ParsedInput& parsed, const std::vector<WorkingSegment>& speech,
                  const std::vector<WorkingSegment>& visual_only, const semantic_asr_splitter::SemanticAsrSplitResult& split,
                  const std::string& version, const MomentGenerationConfig& config, json adsorption, json propagation,
                  json islands) {
  std::vector<const WorkingSegment*> all;
  for (const WorkingSegment& s : speech) all.push_back(&s);
  for (const WorkingSegment& s : visual_only) all.push_back(&s);
  std::stable_sort(all.begin(), all.end(), [](const WorkingSegment* a, const WorkingSegment* b) {
    return std::tie(a->start_ms, a->end_ms, a->segment_id) < std::tie(b->start_ms, b->end_ms, b->segment_id);
  });
  std::set<std::string> used;
  json segments = json::array();
  for (const WorkingSegment* seg : all) {
    if (seg->end_ms <= seg->start_ms) continue;
    json keyframes = keyframes_json(*seg, parsed.visual_events, used);
    const bool visual = seg->audio_kind == "visual_only";
    json out = {{"segment_id", seg->segment_id},
                {"start_ms", seg->start_ms},
                {"end_ms", seg->end_ms},
                {"duration_ms", seg->end_ms - seg->start_ms},
                {"segment_type", visual ? "visual_only" : "speech"}};
    if (visual) {
      std::string content;
      std::set<std::string> taken;
      for (const json& k : keyframes) {
        std::string d = trim_copy(k["description"].get_ref<const std::string&>());
        if (d.empty() || !taken.insert(d).second) continue;
        if (!content.empty()) content.push_back('\n');
        content += d;
      }
      out["content"] = content;
      out["tag"] = "visual";
    } else {
      out["transcript"] = seg->transcript;
      out["content"] = seg->transcript;
    }
    out["keyframes"] = std::move(keyframes);
    segments.push_back(std::move(out));
  }
  json result = {{"schema_version", "1.0"},
                 {"pipeline_version", version},
                 {"asr_segmentation", split.summary},
                 {"asset", {{"asset_id", parsed.asset_id}, {"file_name", parsed.file_name}, {"duration_ms", parsed.duration_ms}}}};
  const size_t segment_count = segments.size();
  result["segments"] = std::move(segments);
  if (!config.include_audit) return result;

  json unused = json::array();
  for (const VisualInput& v : parsed.visual_events)
    if (!used.count(v.keyframe_id)) unused.push_back(v.keyframe_id);
  int32_t correct_tokens = 0;
  if (split.summary.is_object() && split.summary.contains("input_correct_tokens"))
    correct_tokens = static_cast<int32_t>(split.summary["input_correct_tokens"].get<int64_t>());
  json audit = {
      {"parameters",
       {{"alignment_window_ms", config.alignment_window_ms},
        {"max_inherit_ms", config.max_inherit_ms},
        {"visual_split_cos_threshold", config.visual_split_cos_threshold},
        {"min_visual_split_segment_ms", config.min_visual_split_segment_ms},
        {"min_visual_split_child_ms", config.min_visual_split_child_ms},
        {"visual_split_boundary_tolerance_ms", config.visual_split_boundary_tolerance_ms},
        {"min_visual_split_audio_gap_ms", config.min_visual_split_audio_gap_ms},
        {"silence_gap_ms", config.silence_gap_ms},
        {"visual_merge_gap_ms", config.visual_merge_gap_ms},
        {"visual_merge_cos_threshold", config.visual_merge_cos_threshold},
        {"enable_visual_split", config.enable_visual_split},
        {"demote_non_speech", config.demote_non_speech}}},
      {semantic_asr_splitter::split_version(config.splitter), split.audit},
      {"input",
       {{"correct_tokens", correct_tokens},
        {"generated_asr_segments", parsed.asr_segments.size()},
        {"visual_events", parsed.visual_events.size()}}},
      {"v1_1_multidimensional_adsorption", std::move(adsorption)},
      {"v1_2_visual_state_and_split", std::move(propagation)},
      {"v1_3_silence_island_recovery", std::move(islands)},
      {"output",
       {{"segments", segment_count},
        {"speech_segments", speech.size()},
        {"visual_only_segments", visual_only.size()},
        {"unique_keyframes_used", used.size()},
        {"unused_keyframe_ids", std::move(unused)}}},
      {"warnings", parsed.warnings}};
  result["audit"] = std::move(audit);
  return result;
}

}  // namespace

json align_moment_generation(const json& request, const MomentGenerationConfig& config, const Cancelled& cancelled,
                             const semantic_asr_splitter::EmbeddingProvider& embed, const AlignmentProgress& progress) {
  check_cancelled(cancelled);
  if (!request.is_object()) invalid("payload must be a JSON object");
  if (optional_text(request, "schema_version", "") != "1.0") invalid("schema_version must be \"1.0\"");
  const std::string task = optional_text(request, "task", "");
  if (!task.empty() && task != "moment_generation") invalid("task must be moment_generation");
  if (request.contains("asr_segments"))
    invalid("asr_segments is not a public input. vorn_r5 moment_generation requires semantic_service Correct word "
            "timestamps in correct_transcription, then runs ASR split final v3 before audio/video alignment");
  const auto asset = request.find("asset");
  if (asset == request.end() || !asset->is_object()) invalid("asset must be an object");
  const int64_t duration = required_ms(*asset, {"duration_ms"}, "asset.duration_ms");
  if (duration < 1) invalid("asset.duration_ms must be positive");
  if (!request.contains("correct_transcription"))
    invalid("correct_transcription is required; pass semantic_service Correct word-level output, or [] for a video "
            "without speech");
  const auto events = request.find("visual_events");
  if (events == request.end() || !events->is_array())
    invalid("visual_events must be an array; use [] for a video without keyframes");
  const MomentGenerationConfig effective = parse_options(request, config);
  const std::string version = effective.splitter.enable_unpunctuated_fallback_v2
                                  ? "correct_asr_split_final_v3_unpunctuated_fallback_v2_moment_generation_v1.0.0"
                                  : "correct_asr_split_final_v3_moment_generation_v1.0.0";

  semantic_asr_splitter::SplitProgress split_progress;
  if (progress) split_progress = [&](double a, double b) { progress(a * 0.8, b * 0.8); };
  semantic_asr_splitter::SemanticAsrSplitResult split;
  try {
    split = semantic_asr_splitter::split_correct_transcription(request["correct_transcription"], duration,
                                                               effective.splitter, embed, effective.include_audit,
                                                               cancelled, split_progress, false);
  } catch (const std::invalid_argument& e) {
    throw AlignmentError("INVALID_PAYLOAD", e.what());
  } catch (const std::runtime_error& e) {
    if (cancelled && cancelled()) throw AlignmentError("RUNTIME_CANCELLED", "ASR semantic splitting was cancelled");
    throw AlignmentError("ASR_SPLIT_FAILED", e.what());
  }

  json with_segments = request;
  with_segments["asr_segments"] = split.segments;
  const ParsedInput parsed = parse_request(with_segments, config);

  std::vector<WorkingSegment> segments;
  segments.reserve(parsed.asr_segments.size());
  for (size_t i = 0; i < parsed.asr_segments.size(); ++i) {
    const AsrInput& asr = parsed.asr_segments[i];
    segments.push_back({asr.segment_id, asr.segment_id, asr.start_ms, asr.end_ms, asr.transcript, asr.audio_kind,
                        asr.audio_units, {}, i});
  }
  if (progress) progress(80, 80);
  const Adsorption a = adsorb_keyframes(segments, parsed.visual_events, effective.alignment_window_ms, cancelled);
  json adsorption = {{"input_asr_segments", segments.size()},
                     {"input_visual_events", parsed.visual_events.size()},
                     {"assigned_visual_events", a.assigned},
                     {"orphan_visual_events", a.orphans.size()},
                     {"candidate_zero", a.zero},
                     {"candidate_single", a.single},
                     {"candidate_multi", a.multi},
                     {"assigned_inside_raw_asr", a.inside_raw}};
  if (progress) progress(85, 85);
  json propagation = propagate_and_split(segments, parsed.visual_events, a.orphans, effective, cancelled);
  if (progress) progress(90, 90);
  std::vector<WorkingSegment> visual_only;
  json islands = recover_visual_islands(segments, parsed.visual_events, a.orphans, effective, visual_only, cancelled);
  if (progress) progress(95, 95);
  return build_result(parsed, segments, visual_only, split, version, effective, std::move(adsorption),
                      std::move(propagation), std::move(islands));
}

}  // namespace moment_alignment
