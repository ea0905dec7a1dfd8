// Configuration of the moment aligner, the per-request "options" over it, the exception every
// alignment stage reports through, and the field readers that give every request message the
// same shape: the dotted path of the field, then a fixed text.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "reranker/semantic_asr_splitter/splitter_config.h"

namespace moment_alignment {

struct MomentGenerationConfig {
  semantic_asr_splitter::SemanticAsrSplitterConfig splitter;
  int64_t alignment_window_ms = 2000;
  int64_t max_inherit_ms = 30000;
  double visual_split_cos_threshold = 0.5;
  int64_t min_visual_split_segment_ms = 8000;
  int64_t min_visual_split_child_ms = 1000;
  int64_t visual_split_boundary_tolerance_ms = 800;
  int64_t min_visual_split_audio_gap_ms = 500;
  int64_t silence_gap_ms = 5000;
  int64_t visual_merge_gap_ms = 1000;
  double visual_merge_cos_threshold = 0.8;
  bool enable_visual_split = true;
  bool demote_non_speech = true;
  bool include_audit = false;
};

// A failure of the alignment: an upper-case code ("INVALID_PAYLOAD", "RUNTIME_CANCELLED",
// "ASR_SPLIT_FAILED") and a message; what() is "CODE: message", or the code alone.
class AlignmentError : public std::runtime_error {
 public:
  AlignmentError(std::string code, const std::string& message);
  std::string code;
};

using Cancelled = std::function<bool()>;

[[noreturn]] void invalid(const std::string& message);
// Throws AlignmentError("RUNTIME_CANCELLED", "audio/video alignment was cancelled") when asked to.
void check_cancelled(const Cancelled& cancelled);

// `config` with the request's "options" applied, then validated.
MomentGenerationConfig parse_options(const nlohmann::json& request, const MomentGenerationConfig& config);
// Throws "INVALID_PAYLOAD" for the first bound the record breaks.
void validate_config(const MomentGenerationConfig& config);

// Field readers; `name` is the dotted path used in messages. See the request reader for uses.
int64_t required_ms(const nlohmann::json& object, std::initializer_list<const char*> keys, const std::string& name);
std::string required_text(const nlohmann::json& object, std::initializer_list<const char*> keys, const std::string& name);
std::string scalar_id(const nlohmann::json& object, std::initializer_list<const char*> keys, const std::string& name);
std::string optional_text(const nlohmann::json& object, const char* key, const std::string& fallback);
bool optional_bool(const nlohmann::json& object, const char* key, bool fallback);

// Without ASCII white space at either end.
std::string trim_copy(std::string_view text);

}  // namespace moment_alignment
