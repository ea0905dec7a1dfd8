// A segment while the alignment runs, and its references to keyframes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reranker/moment_alignment/alignment_request.h"

namespace moment_alignment {

struct VisualRef {
  size_t visual_index = 0;  // into the sorted visual events
  std::string relation;     // "observed", "inherited_static" or "visual_only"
  bool inherited = false;   // added by propagation
};

struct WorkingSegment {
  std::string segment_id;
  std::string source_segment_id;  // empty for visual-only segments
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string transcript;
  std::string audio_kind;  // "speech" by default; "visual_only" for visual-only segments
  std::vector<AudioUnit> audio_units;
  std::vector<VisualRef> visual_refs;  // in attachment order
  size_t ordinal = 0;
};

}  // namespace moment_alignment
