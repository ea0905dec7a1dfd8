// The two refinements of the aligned segments after keyframes were attached to speech:
//
// Propagation and splitting: a speech segment without a keyframe inherits the one whose clip
// overlaps it most, or the nearest that ended shortly before it; a long segment whose keyframes
// show a change of picture is cut at a pause between audio units near that change.
//
// Visual island recovery: keyframes left over in stretches without speech, and the keyframes of
// non-speech segments, become visual-only segments, grouped into visually coherent runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reranker/moment_alignment/working_segment.h"

namespace moment_alignment {

// Rewrites `segments`; returns the "v1_2_visual_state_and_split" report.
nlohmann::json propagate_and_split(std::vector<WorkingSegment>& segments, const std::vector<VisualInput>& visuals,
                                   const std::vector<size_t>& orphans, const MomentGenerationConfig& config,
                                   const Cancelled& cancelled);

struct SilenceInterval {
  std::string interval_id;
  std::string kind;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

// Fills `visual_only` and, with demotion, rewrites `segments`; returns the
// "v1_3_silence_island_recovery" report.
nlohmann::json recover_visual_islands(std::vector<WorkingSegment>& segments, const std::vector<VisualInput>& visuals,
                                      const std::vector<size_t>& orphans, const MomentGenerationConfig& config,
                                      std::vector<WorkingSegment>& visual_only, const Cancelled& cancelled);

std::vector<SilenceInterval> make_silence_intervals(const std::vector<WorkingSegment>& segments,
                                                    const std::vector<VisualInput>& visuals,
                                                    const std::vector<size_t>& orphans, int64_t silence_gap_ms);
// Runs of keyframes close in time and alike in description; adds to `pairs_without_embeddings`
// the pairs compared by description tokens for want of embeddings.
std::vector<std::vector<size_t>> group_visuals(std::vector<size_t> indices, const std::vector<VisualInput>& visuals,
                                               const MomentGenerationConfig& config, uint64_t& pairs_without_embeddings);
WorkingSegment make_visual_segment(const SilenceInterval& interval, const std::vector<size_t>& group,
                                   const std::vector<VisualInput>& visuals, size_t ordinal);
// Lower-cased ASCII words and single common CJK ideographs, without stop words.
std::set<std::string> semantic_tokens(const std::string& description);

// Dot product of two description embeddings; NaN when either is empty or their lengths differ.
double embedding_cosine(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace moment_alignment
