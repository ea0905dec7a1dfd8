#include "reranker/moment_alignment/alignment_config.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace moment_alignment {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void option_int(const json& options, const char* key, int64_t& value) {
  const json* v = member(options, key);
  if (v == nullptr) return;
  if (!v->is_number_integer()) invalid(std::string("options.") + key + " must be an integer");
  // An unsigned value beyond the signed range wraps negative and then fails validation.
  value = v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
}

void option_double(const json& options, const char* key, double& value) {
  const json* v = member(options, key);
  if (v == nullptr) return;
  if (!v->is_number()) invalid(std::string("options.") + key + " must be numeric");
  const double d = v->get<double>();
  if (!std::isfinite(d)) invalid(std::string("options.") + key + " must be finite");
  value = d;
}

const char* const kOptionNames[] = {"alignment_window_ms",
                                    "max_inherit_ms",
                                    "visual_split_cos_threshold",
                                    "min_visual_split_segment_ms",
                                    "min_visual_split_child_ms",
                                    "visual_split_boundary_tolerance_ms",
                                    "min_visual_split_audio_gap_ms",
                                    "silence_gap_ms",
                                    "visual_merge_gap_ms",
                                    "visual_merge_cos_threshold",
                                    "enable_visual_split",
                                    "enable_unpunctuated_fallback_v2",
                                    "demote_non_speech",
                                    "include_audit"};

bool is_option_name(const std::string& key) {
  for (const char* name : kOptionNames)
    if (key == name) return true;
  return false;
}

}  // namespace

AlignmentError::AlignmentError(std::string c, const std::string& message)
    : std::runtime_error(message.empty() ? c : c + ": " + message), code(std::move(c)) {}

void invalid(const std::string& message) { throw AlignmentError("INVALID_PAYLOAD", message); }

void check_cancelled(const Cancelled& cancelled) {
  if (cancelled && cancelled()) throw AlignmentError("RUNTIME_CANCELLED", "audio/video alignment was cancelled");
}

std::string trim_copy(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

int64_t required_ms(const json& object, std::initializer_list<const char*> keys, const std::string& name) {
  for (const char* key : keys) {
    const json* v = member(object, key);
    if (v == nullptr) continue;
    if (!v->is_number_integer()) invalid(name + " must be an integer number of milliseconds");
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) invalid(name + " is outside int64 range");
      return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  invalid(name + " is required");
}

std::string required_text(const json& object, std::initializer_list<const char*> keys, const std::string& name) {
  for (const char* key : keys) {
    const json* v = member(object, key);
    if (v == nullptr) continue;
    if (!v->is_string()) invalid(name + " must be a string");
    std::string text = trim_copy(v->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  invalid(name + " is required and cannot be blank");
}

std::string scalar_id(const json& object, std::initializer_list<const char*> keys, const std::string& name) {
  for (const char* key : keys) {
    const json* v = member(object, key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_string()) {
      std::string text = trim_copy(v->get_ref<const std::string&>());
      if (!text.empty()) return text;
      continue;
    }
    if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
    if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
    invalid(name + " must be a non-empty string or integer");
  }
  invalid(name + " is required");
}

std::string optional_text(const json& object, const char* key, const std::string& fallback) {
  const json* v = member(object, key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_string()) invalid(std::string(key) + " must be a string");
  std::string text = trim_copy(v->get_ref<const std::string&>());
  return text.empty() ? fallback : text;
}

bool optional_bool(const json& object, const char* key, bool fallback) {
  const json* v = member(object, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) invalid(std::string(key) + " must be boolean");
  return v->get<bool>();
}

MomentGenerationConfig parse_options(const json& request, const MomentGenerationConfig& config) {
  MomentGenerationConfig c = config;
  if (const json* options = request.is_object() ? member(request, "options") : nullptr) {
    if (!options->is_object()) invalid("options must be an object");
    for (const auto& [key, value] : options->items())  // ascending byte order
      if (!is_option_name(key)) invalid("unknown options field: " + key);
    option_int(*options, "alignment_window_ms", c.alignment_window_ms);
    option_int(*options, "max_inherit_ms", c.max_inherit_ms);
    option_double(*options, "visual_split_cos_threshold", c.visual_split_cos_threshold);
    option_int(*options, "min_visual_split_segment_ms", c.min_visual_split_segment_ms);
    option_int(*options, "min_visual_split_child_ms", c.min_visual_split_child_ms);
    option_int(*options, "visual_split_boundary_tolerance_ms", c.visual_split_boundary_tolerance_ms);
    option_int(*options, "min_visual_split_audio_gap_ms", c.min_visual_split_audio_gap_ms);
    option_int(*options, "silence_gap_ms", c.silence_gap_ms);
    option_int(*options, "visual_merge_gap_ms", c.visual_merge_gap_ms);
    option_double(*options, "visual_merge_cos_threshold", c.visual_merge_cos_threshold);
    c.enable_visual_split = optional_bool(*options, "enable_visual_split", c.enable_visual_split);
    c.splitter.enable_unpunctuated_fallback_v2 =
        optional_bool(*options, "enable_unpunctuated_fallback_v2", c.splitter.enable_unpunctuated_fallback_v2);
    c.demote_non_speech = optional_bool(*options, "demote_non_speech", c.demote_non_speech);
    c.include_audit = optional_bool(*options, "include_audit", c.include_audit);
  }
  validate_config(c);
  return c;
}

void validate_config(const MomentGenerationConfig& c) {
  for (int64_t ms : {c.alignment_window_ms, c.max_inherit_ms, c.min_visual_split_segment_ms, c.min_visual_split_child_ms,
                     c.visual_split_boundary_tolerance_ms, c.min_visual_split_audio_gap_ms, c.silence_gap_ms,
                     c.visual_merge_gap_ms})
    if (ms < 0) invalid("all millisecond options must be non-negative");
  const auto& s = c.splitter;
  if (s.unpunctuated_context_window_ms < 0 || s.unpunctuated_local_window_ms < 0 || s.unpunctuated_context_max_chars < 1 ||
      s.unpunctuated_preferred_max_duration_ms < 1)
    invalid("unpunctuated fallback context options must be positive");
  if (s.unpunctuated_boundary_quantile < 0 || s.unpunctuated_boundary_quantile > 1)
    invalid("unpunctuated fallback quantile must be within [0, 1]");
  if (s.unpunctuated_duration_penalty_per_second < 0 || s.unpunctuated_over_target_penalty_per_second < 0 ||
      s.unpunctuated_short_right_anchor_penalty < 0)
    invalid("unpunctuated fallback duration penalties must be non-negative");
  if (std::fabs(c.visual_split_cos_threshold) > 1 || std::fabs(c.visual_merge_cos_threshold) > 1)
    invalid("cosine thresholds must be within [-1, 1]");
}

}  // namespace moment_alignment
