#include "reranker/moment_alignment/alignment_request.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_set>

namespace moment_alignment {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

AudioUnit parse_unit(const json& value, const std::string& u, const std::string& segment_id, size_t j, int64_t duration) {
  if (!value.is_object()) invalid(u + " must be an object");
  AudioUnit unit;
  if (value.contains("unit_id") || value.contains("id") || value.contains("idx")) {
    unit.unit_id = scalar_id(value, {"unit_id", "id", "idx"}, u + ".unit_id");
  } else {
    unit.unit_id = segment_id + "_u" + std::to_string(j);
  }
  unit.start_ms = required_ms(value, {"start_ms", "start"}, u + ".start_ms");
  unit.end_ms = required_ms(value, {"end_ms", "end"}, u + ".end_ms");
  unit.text = required_text(value, {"text", "transcript"}, u + ".text");
  unit.sentence_terminal = optional_bool(value, "sentence_terminal", has_terminal_punctuation(unit.text));
  unit.safe_boundary_after = optional_bool(value, "safe_boundary_after", false);
  unit.input_index = j;
  if (!(0 <= unit.start_ms && unit.start_ms <= unit.end_ms && unit.end_ms <= duration)) invalid(u + " has an invalid time range");
  return unit;
}

AsrInput parse_segment(const json& value, size_t i, int64_t duration, std::unordered_set<std::string>& ids,
                       std::vector<std::string>& warnings) {
  const std::string s = "asr_segments[" + std::to_string(i) + "]";
  if (!value.is_object()) invalid(s + " must be an object");
  AsrInput segment;
  segment.segment_id = scalar_id(value, {"segment_id", "id"}, s + ".segment_id");
  if (!ids.insert(segment.segment_id).second) invalid("duplicate ASR segment_id: " + segment.segment_id);
  segment.start_ms = required_ms(value, {"start_ms", "start"}, s + ".start_ms");
  segment.end_ms = required_ms(value, {"end_ms", "end"}, s + ".end_ms");
  segment.transcript = required_text(value, {"transcript", "text"}, s + ".transcript");
  segment.audio_kind = optional_text(value, "audio_kind", "speech");
  if (!(0 <= segment.start_ms && segment.start_ms < segment.end_ms && segment.end_ms <= duration))
    invalid(s + " must satisfy 0 <= start_ms < end_ms <= asset.duration_ms");
  const json* units = member(value, "audio_units");
  if (units == nullptr) units = member(value, "timestamps");
  if (units != nullptr && !units->is_array()) invalid(s + ".audio_units must be an array");
  if (units != nullptr) {
    for (size_t j = 0; j < units->size(); ++j) {
      const std::string u = s + ".audio_units[" + std::to_string(j) + "]";
      AudioUnit unit = parse_unit((*units)[j], u, segment.segment_id, j, duration);
      if (unit.start_ms < segment.start_ms || unit.end_ms > segment.end_ms)
        warnings.push_back(u + " extends outside its parent ASR segment");
      segment.audio_units.push_back(std::move(unit));
    }
  }
  std::sort(segment.audio_units.begin(), segment.audio_units.end(), [](const AudioUnit& a, const AudioUnit& b) {
    return std::tie(a.start_ms, a.end_ms, a.input_index) < std::tie(b.start_ms, b.end_ms, b.input_index);
  });
  if (segment.audio_units.empty()) {
    AudioUnit unit;
    unit.unit_id = segment.segment_id + "_u0";
    unit.start_ms = segment.start_ms;
    unit.end_ms = segment.end_ms;
    unit.text = segment.transcript;
    unit.sentence_terminal = has_terminal_punctuation(segment.transcript);
    segment.audio_units.push_back(std::move(unit));
  }
  segment.input_index = i;
  return segment;
}

VisualInput parse_event(const json& value, size_t i, int64_t duration, std::unordered_set<std::string>& ids) {
  const std::string v = "visual_events[" + std::to_string(i) + "]";
  if (!value.is_object()) invalid(v + " must be an object");
  VisualInput event;
  event.keyframe_id = scalar_id(value, {"keyframe_id", "id", "idx"}, v + ".keyframe_id");
  if (!ids.insert(event.keyframe_id).second) invalid("duplicate visual keyframe_id: " + event.keyframe_id);
  event.timestamp_ms = required_ms(value, {"timestamp_ms", "frame_ts_ms"}, v + ".timestamp_ms");
  event.clip_start_ms = required_ms(value, {"clip_start_ms"}, v + ".clip_start_ms");
  event.clip_end_ms = required_ms(value, {"clip_end_ms"}, v + ".clip_end_ms");
  event.description = required_text(value, {"description"}, v + ".description");
  if (const json* embedding = member(value, "description_embedding"); embedding != nullptr && !embedding->is_null()) {
    if (!embedding->is_array() || embedding->empty()) invalid(v + ".description_embedding must be a non-empty numeric array");
    double sum = 0;
    for (const json& x : *embedding) {
      if (!x.is_number()) invalid(v + ".description_embedding contains a non-number");
      const double d = x.get<double>();
      if (!std::isfinite(d)) invalid(v + ".description_embedding contains a non-finite value");
      sum = std::fma(d, d, sum);
      event.description_embedding.push_back(d);
    }
    const double norm = std::sqrt(sum);
    if (norm <= 2.220446049250313e-16) invalid(v + ".description_embedding has zero norm");
    for (double& d : event.description_embedding) d /= norm;
  }
  if (!(0 <= event.timestamp_ms && event.timestamp_ms <= duration && 0 <= event.clip_start_ms &&
        event.clip_start_ms <= event.clip_end_ms && event.clip_end_ms <= duration))
    invalid(v + " has an invalid timestamp or represented clip interval");
  if (!(event.clip_start_ms <= event.timestamp_ms && event.timestamp_ms <= event.clip_end_ms))
    invalid(v + ".timestamp_ms must fall inside its represented clip interval");
  event.input_index = i;
  return event;
}

}  // namespace

bool has_terminal_punctuation(std::string_view raw) {
  static const char* const kClosers[] = {"\"", "'", "\u201D", "\u2019", "\uFF09", ")", "\u300B", "\u3011", "]"};
  std::string text = trim_copy(raw);
  while (!text.empty()) {
    const char* found = nullptr;
    for (const char* closer : kClosers)
      if (ends_with(text, closer)) {
        found = closer;
        break;
      }
    if (found == nullptr) break;
    text = trim_copy(std::string_view(text).substr(0, text.size() - std::string_view(found).size()));
  }
  if (text.empty()) return false;
  const char last = text.back();
  if (last == '.' || last == '!' || last == '?') return true;
  return text.size() >= 3 && (ends_with(text, "\u3002") || ends_with(text, "\uFF1F") || ends_with(text, "\uFF01"));
}

ParsedInput parse_request(const json& request, const MomentGenerationConfig& config) {
  if (!request.is_object()) invalid("payload must be a JSON object");
  if (optional_text(request, "schema_version", "") != "1.0") invalid("schema_version must be \"1.0\"");
  const std::string task = optional_text(request, "task", "");
  if (!task.empty() && task != "moment_generation") invalid("task must be moment_generation");
  const json* asset = member(request, "asset");
  if (asset == nullptr || !asset->is_object()) invalid("asset must be an object");
  ParsedInput parsed;
  parsed.config = parse_options(request, config);
  parsed.asset_id = scalar_id(*asset, {"asset_id", "record_id"}, "asset.asset_id");
  parsed.file_name = required_text(*asset, {"file_name", "filename"}, "asset.file_name");
  parsed.duration_ms = required_ms(*asset, {"duration_ms"}, "asset.duration_ms");
  if (parsed.duration_ms < 1) invalid("asset.duration_ms must be positive");

  const json* segments = member(request, "asr_segments");
  if (segments == nullptr || !segments->is_array()) invalid("asr_segments must be an array; use [] for a video without speech");
  std::unordered_set<std::string> segment_ids;
  for (size_t i = 0; i < segments->size(); ++i)
    parsed.asr_segments.push_back(parse_segment((*segments)[i], i, parsed.duration_ms, segment_ids, parsed.warnings));
  std::sort(parsed.asr_segments.begin(), parsed.asr_segments.end(), [](const AsrInput& a, const AsrInput& b) {
    return std::tie(a.start_ms, a.end_ms, a.input_index) < std::tie(b.start_ms, b.end_ms, b.input_index);
  });
  for (size_t i = 1; i < parsed.asr_segments.size(); ++i)
    if (parsed.asr_segments[i].start_ms < parsed.asr_segments[i - 1].end_ms)
      parsed.warnings.push_back("ASR segments overlap: " + parsed.asr_segments[i - 1].segment_id + " and " +
                                parsed.asr_segments[i].segment_id);

  const json* events = member(request, "visual_events");
  if (events == nullptr || !events->is_array()) invalid("visual_events must be an array; use [] when no keyframes are available");
  std::unordered_set<std::string> keyframe_ids;
  size_t dimension = 0;
  for (size_t i = 0; i < events->size(); ++i) {
    VisualInput event = parse_event((*events)[i], i, parsed.duration_ms, keyframe_ids);
    if (!event.description_embedding.empty()) {
      if (dimension != 0 && event.description_embedding.size() != dimension)
        invalid("all description_embedding vectors must have the same dimension");
      dimension = event.description_embedding.size();
    }
    parsed.visual_events.push_back(std::move(event));
  }
  std::sort(parsed.visual_events.begin(), parsed.visual_events.end(), [](const VisualInput& a, const VisualInput& b) {
    return std::tie(a.timestamp_ms, a.input_index) < std::tie(b.timestamp_ms, b.input_index);
  });
  if (!parsed.visual_events.empty() && dimension == 0) {
    parsed.warnings.push_back("no VLM description embeddings were provided; visual semantic split and merge are conservative");
  } else if (dimension != 0) {
    if (const json* visual = member(request, "visual_embedding")) {
      if (!visual->is_object()) invalid("visual_embedding must be an object");
      if (const json* d = member(*visual, "dimension")) {
        if (!d->is_number_integer()) invalid("visual_embedding.dimension must be an integer");
        const uint64_t value = d->is_number_unsigned() ? d->get<uint64_t>() : static_cast<uint64_t>(d->get<int64_t>());
        if (value != dimension) invalid("visual_embedding.dimension does not match description_embedding vectors");
      }
    }
  }
  return parsed;
}

}  // namespace moment_alignment
