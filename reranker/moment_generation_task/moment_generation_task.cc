#include "reranker/moment_generation_task/moment_generation_task.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/common_log.h"
#include "reranker/moment_alignment/moment_alignment.h"

namespace {

using moment_alignment::AlignmentError;
using nlohmann::json;
using Extra = AppConfig::ExtraValue;

const Extra* find_key(const Extra::Map* section, const std::string& key) {
  if (section == nullptr) return nullptr;
  auto it = section->find(key);
  return it == section->end() ? nullptr : &it->second;
}

bool config_bool(const Extra::Map* section, const std::string& key, bool fallback) {
  const Extra* v = find_key(section, key);
  if (v == nullptr) return fallback;
  if (auto b = std::get_if<bool>(&v->value)) return *b;
  if (auto i = std::get_if<int32_t>(&v->value)) return *i != 0;
  if (auto f = std::get_if<float>(&v->value)) return *f != 0;
  if (auto s = std::get_if<std::string>(&v->value)) {
    std::string lower;
    for (char c : *s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
  }
  return fallback;
}

int64_t config_int(const Extra::Map* section, const std::string& key, int64_t fallback) {
  const Extra* v = find_key(section, key);
  if (v == nullptr) return fallback;
  if (auto i = std::get_if<int32_t>(&v->value)) return *i;
  if (auto f = std::get_if<float>(&v->value)) return static_cast<int64_t>(std::trunc(*f));
  if (auto s = std::get_if<std::string>(&v->value)) {
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(s->c_str(), &end, 10);
    if (end == s->c_str() || *end != '\0' || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return fallback;
    return parsed;
  }
  return fallback;
}

double config_double(const Extra::Map* section, const std::string& key, double fallback) {
  const Extra* v = find_key(section, key);
  if (v == nullptr) return fallback;
  if (auto f = std::get_if<float>(&v->value)) return *f;
  if (auto i = std::get_if<int32_t>(&v->value)) return *i;
  if (auto s = std::get_if<std::string>(&v->value)) {
    char* end = nullptr;
    const double parsed = std::strtod(s->c_str(), &end);
    if (end == s->c_str() || *end != '\0' || !std::isfinite(parsed)) return fallback;
    return parsed;
  }
  return fallback;
}

int pacing_config_int(const Extra::Map* section, const std::string& key, int fallback, int minimum, int maximum) {
  const Extra* v = find_key(section, key);
  if (v == nullptr) return fallback;
  const int32_t* i = std::get_if<int32_t>(&v->value);
  if (i == nullptr || *i < minimum || *i > maximum)
    throw std::invalid_argument("moment_generation." + key + " must be an integer in [" + std::to_string(minimum) + ", " +
                                std::to_string(maximum) + "]");
  return *i;
}

std::string normalized_task_name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t b = 0, e = name.size();
  while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  name = name.substr(b, e - b);
  for (char& c : name)
    if (c == '_' || c == ' ') c = '-';
  return name;
}

uint64_t unsigned_member(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>()
         : it != object.end() && it->is_number_integer() ? static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()))
                                                         : 0;
}

// The event of the request with the greatest clip end; ties by the smaller clip start, then
// the smaller timestamp, then the earlier position.
const json* final_visual_event(const json& events) {
  const json* best = nullptr;
  const auto key = [](const json& e) {
    return std::make_tuple(e.value("clip_end_ms", int64_t{0}), -e.value("clip_start_ms", int64_t{0}),
                           -e.value("timestamp_ms", int64_t{0}));
  };
  for (const json& e : events)
    if (best == nullptr || key(e) > key(*best)) best = &e;
  return best;
}

void log_diagnostics(const json& payload, const json& request, const json& result, const std::string& log_prefix) {
  const json& summary = result.contains("asr_segmentation") ? result["asr_segmentation"] : json::object();
  const uint64_t skipped_tokens = unsigned_member(summary, "skipped_correct_tokens");
  const uint64_t skipped_segments = unsigned_member(summary, "skipped_nonpositive_asr_segments");
  if (skipped_tokens != 0 || skipped_segments != 0)
    CommonLog::warn(log_prefix + "moment_generation.asr_timestamps_filtered " +
                    json{{"skipped_correct_tokens", skipped_tokens}, {"skipped_nonpositive_asr_segments", skipped_segments}}.dump());
  uint64_t zero_clips = 0;
  if (request.contains("visual_events") && request["visual_events"].is_array())
    for (const json& e : request["visual_events"])
      if (e.is_object() && e.contains("clip_start_ms") && e.value("clip_start_ms", json()) == e.value("clip_end_ms", json()))
        ++zero_clips;
  if (zero_clips != 0)
    CommonLog::warn(log_prefix + "moment_generation.zero_duration_clips_accepted " + json{{"clip_count", zero_clips}}.dump());
  const json* declared = payload.contains("asset") && payload["asset"].is_object() && payload["asset"].contains("duration_ms")
                             ? &payload["asset"]["duration_ms"]
                             : nullptr;
  if (declared == nullptr || !declared->is_number_integer()) return;
  const int64_t original = declared->get<int64_t>();
  const int64_t effective = result["asset"]["duration_ms"].get<int64_t>();
  if (original <= 0 || original >= effective) return;
  const json* last = final_visual_event(request["visual_events"]);
  if (last == nullptr) return;
  CommonLog::warn(log_prefix + "moment_generation.duration_reconciled " +
                  json{{"reason", "final_clip_end"},
                       {"original_duration_ms", original},
                       {"effective_duration_ms", effective},
                       {"overrun_ms", effective - original},
                       {"keyframe_id", (*last)["keyframe_id"]},
                       {"timestamp_ms", (*last)["timestamp_ms"]},
                       {"clip_start_ms", (*last)["clip_start_ms"]}}
                      .dump());
}

// Description embeddings of the keyframes, computed when no event carries its own.
void embed_descriptions(json& request, const semantic_asr_splitter::EmbeddingProvider& embed) {
  auto events = request.find("visual_events");
  if (events == request.end() || !events->is_array()) throw AlignmentError("INVALID_PAYLOAD", "visual_events must be an array");
  if (events->empty()) return;
  std::vector<std::string> descriptions;
  size_t with_embedding = 0;
  for (size_t i = 0; i < events->size(); ++i) {
    const std::string label = "visual_events[" + std::to_string(i) + "]";
    const json& e = (*events)[i];
    if (!e.is_object()) throw AlignmentError("INVALID_PAYLOAD", label + " must be an object");
    auto d = e.find("description");
    if (d == e.end() || !d->is_string() || d->get_ref<const std::string&>().empty())
      throw AlignmentError("INVALID_PAYLOAD", label + ".description must be a non-empty string");
    auto emb = e.find("description_embedding");
    with_embedding += emb != e.end() && !emb->is_null();
    descriptions.push_back(d->get<std::string>());
  }
  if (with_embedding == events->size()) return;
  if (with_embedding != 0)
    throw AlignmentError("INVALID_PAYLOAD", "visual_events must either all provide description_embedding or all omit it");
  const std::vector<std::vector<float>> vectors = embed(descriptions);
  if (vectors.size() != descriptions.size())
    throw std::runtime_error("R5 embedding backend returned an unexpected number of VLM description vectors");
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty()) throw std::runtime_error("R5 embedding backend returned an empty VLM description vector");
    (*events)[i]["description_embedding"] = vectors[i];
  }
}

}  // namespace

void MomentProgress::advance_to(double x) {
  int target = static_cast<int>(std::floor((x + 1e-9) / 5.0)) * 5;
  target = std::clamp(target, 0, 95);
  while (last_percent_ < target) {
    last_percent_ += 5;
    if (emit_) emit_(last_percent_);
  }
}

void MomentProgress::set_stage(double start, double end) {
  stage_start_ = start;
  stage_end_ = end;
  advance_to(start);
}

R5MomentGenerationConfig load_r5_moment_generation_config(const AppConfig& app) {
  R5MomentGenerationConfig c;
  const Extra::Map* section = nullptr;
  if (auto it = app.extra.find("moment_generation"); it != app.extra.end())
    section = std::get_if<Extra::Map>(&it->second.value);
  c.enabled = config_bool(section, "enabled", c.enabled);
  const int rate = pacing_config_int(section, "stream_segments_per_second", 200, 0, 100000);
  const int burst = pacing_config_int(section, "stream_burst_segments", 8, 1, 10000);
  if (rate != 0) c.stream_pacer = std::make_shared<MomentStreamPacer>(rate, burst);
  c.embedding_batch_size = static_cast<size_t>(std::max<int64_t>(1, config_int(section, "embedding_batch_size", 64)));
  auto& a = c.alignment;
  a.splitter.enable_unpunctuated_fallback_v2 =
      config_bool(section, "enable_unpunctuated_fallback_v2", a.splitter.enable_unpunctuated_fallback_v2);
  a.alignment_window_ms = config_int(section, "alignment_window_ms", a.alignment_window_ms);
  a.max_inherit_ms = config_int(section, "max_inherit_ms", a.max_inherit_ms);
  a.visual_split_cos_threshold = config_double(section, "visual_split_cos_threshold", a.visual_split_cos_threshold);
  a.min_visual_split_segment_ms = config_int(section, "min_visual_split_segment_ms", a.min_visual_split_segment_ms);
  a.min_visual_split_child_ms = config_int(section, "min_visual_split_child_ms", a.min_visual_split_child_ms);
  a.visual_split_boundary_tolerance_ms =
      config_int(section, "visual_split_boundary_tolerance_ms", a.visual_split_boundary_tolerance_ms);
  a.min_visual_split_audio_gap_ms = config_int(section, "min_visual_split_audio_gap_ms", a.min_visual_split_audio_gap_ms);
  a.silence_gap_ms = config_int(section, "silence_gap_ms", a.silence_gap_ms);
  a.visual_merge_gap_ms = config_int(section, "visual_merge_gap_ms", a.visual_merge_gap_ms);
  a.visual_merge_cos_threshold = config_double(section, "visual_merge_cos_threshold", a.visual_merge_cos_threshold);
  a.enable_visual_split = config_bool(section, "enable_visual_split", a.enable_visual_split);
  a.demote_non_speech = config_bool(section, "demote_non_speech", a.demote_non_speech);
  a.include_audit = config_bool(section, "include_audit", a.include_audit);
  const int64_t max_mib = config_int(section, "max_input_file_mib", 64);
  if (max_mib > 0) c.max_input_file_bytes = static_cast<uint64_t>(max_mib) << 20;
  return c;
}

bool is_moment_generation_task(const json& payload) {
  if (!payload.is_object()) return false;
  for (const char* key : {"resource_task", "resourceTask", "task", "task_name", "taskName"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string() && normalized_task_name(it->get<std::string>()) == "moment-generation")
      return true;
  }
  return false;
}

CommonResult moment_generation_cancelled_result() {
  CommonResult r;
  r.status = 3;
  CommonErrorDetails details;
  details.error_code = "CANCELLED";
  r.error_details = details;
  return r;
}

CommonResult run_moment_generation_task(const json& payload, const R5MomentGenerationConfig& config,
                                        RerankerBackend& backend, const std::string& log_prefix, const MomentFail& fail,
                                        const std::function<bool()>& is_cancelled,
                                        const std::function<void(MomentGenerationStreamUpdate)>& on_update) {
  if (!config.enabled) return fail("moment_generation is disabled in vorn_r5 config");
  MomentGenerationTokenUsage usage;
  const auto send = [&](int percent, json result, double wait_ms) {
    if (!on_update) return;
    if (is_cancelled && is_cancelled()) throw std::runtime_error("moment generation was cancelled");
    MomentGenerationStreamUpdate update;
    update.progress = percent;
    update.result = std::move(result);
    update.input_tokens = usage.input_tokens;
    update.output_tokens = usage.output_tokens;
    update.pacing_wait_ms = wait_ms;
    usage = {};
    on_update(std::move(update));
  };
  MomentProgress progress([&](int percent) { send(percent, json::object(), 0); });
  try {
    json request = normalize_moment_generation_request(payload, config.max_input_file_bytes);
    request["task"] = "moment_generation";
    progress.set_stage(5, 15);
    const auto embed = make_embedding_provider(backend, config.embedding_batch_size, log_prefix, fail, is_cancelled, usage,
                                               progress);
    embed_descriptions(request, embed);
    progress.set_stage(15, 15);
    json result = moment_alignment::align_moment_generation(
        request, config.alignment, is_cancelled, embed,
        [&](double current, double end) { progress.set_stage(15 + 0.7 * current, 15 + 0.7 * end); });
    log_diagnostics(payload, request, result, log_prefix);
    progress.set_stage(85, 85);
    if (!on_update) return CommonResult::ok(result.dump());
    auto segments = result.find("segments");
    if (segments == result.end() || !segments->is_array())
      throw std::runtime_error("moment generation result is missing segments array");
    const size_t n = segments->size();
    for (size_t i = 0; i < n; ++i) {
      if (is_cancelled && is_cancelled()) throw std::runtime_error("moment generation was cancelled");
      double wait_ms = 0;
      if (config.stream_pacer && !config.stream_pacer->acquire(is_cancelled, wait_ms))
        throw std::runtime_error("moment generation was cancelled");
      if (is_cancelled && is_cancelled()) throw std::runtime_error("moment generation was cancelled");
      progress.advance_to(85 + 14.0 * static_cast<double>(i + 1) / static_cast<double>(n));
      send(progress.last_percent(), (*segments)[i], wait_ms);
    }
    progress.advance_to(95);
    return CommonResult::ok(json{{"inputToken", usage.input_tokens},
                                 {"outputToken", usage.output_tokens},
                                 {"progress", 100},
                                 {"result", json::object()}}
                                .dump());
  } catch (const AlignmentError& e) {
    CommonResult r = fail(e.what());
    if (e.code == "INVALID_PAYLOAD") {
      CommonErrorDetails details;
      details.error_code = "INVALID_PAYLOAD";
      details.retryable = false;
      r.error_details = details;
    }
    return r;
  } catch (const json::exception& e) {
    return fail(std::string("INVALID_PAYLOAD: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("MOMENT_GENERATION_FAILED: ") + e.what());
  }
}
