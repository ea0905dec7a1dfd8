// The alignment request read into records: the asset, the generated speech segments with their
// timed audio units, and the keyframes with their descriptions and unit-length description
// embeddings. Every fault is an "INVALID_PAYLOAD" AlignmentError naming the field by its path;
// oddities that do not fail the request become warnings for the audit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reranker/moment_alignment/alignment_config.h"

namespace moment_alignment {

struct AudioUnit {
  std::string unit_id;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
  bool sentence_terminal = false;
  bool safe_boundary_after = false;
  size_t input_index = 0;
};

struct AsrInput {
  std::string segment_id;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string transcript;
  std::string audio_kind;
  std::vector<AudioUnit> audio_units;  // sorted by (start, end, input_index)
  size_t input_index = 0;
};

struct VisualInput {
  std::string keyframe_id;
  int64_t timestamp_ms = 0;
  int64_t clip_start_ms = 0;
  int64_t clip_end_ms = 0;
  std::string description;
  std::vector<double> description_embedding;  // empty, or of unit length
  size_t input_index = 0;
};

struct ParsedInput {
  std::string asset_id;
  std::string file_name;
  int64_t duration_ms = 0;
  std::vector<AsrInput> asr_segments;    // sorted by (start, end, input_index)
  std::vector<VisualInput> visual_events;  // sorted by (timestamp, input_index)
  MomentGenerationConfig config;           // after the request's options
  std::vector<std::string> warnings;
};

// Reads a request whose "asr_segments" holds the generated speech segments.
ParsedInput parse_request(const nlohmann::json& request, const MomentGenerationConfig& config);

// The text, after closing quotes and brackets, ends in . ! ? or the ideographic full stop or a
// full-width ? !. Ellipses, semicolons and colons do not end a sentence here.
bool has_terminal_punctuation(std::string_view text);

}  // namespace moment_alignment
