// The moment aligner: cuts a video's corrected word-level transcript into speech segments with
// the transcript split correction, attaches every keyframe to the speech segment it belongs to,
// refines the segments by the picture (inheritance, splits at changes of picture, visual-only
// segments for stretches without speech) and returns the moments as one JSON result.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "reranker/moment_alignment/alignment_config.h"
#include "reranker/semantic_asr_splitter/sentence_units.h"

namespace moment_alignment {

using AlignmentProgress = std::function<void(double current, double stage_end)>;

// Throws AlignmentError with "INVALID_PAYLOAD", "RUNTIME_CANCELLED" or "ASR_SPLIT_FAILED"; other
// exceptions of a stage pass through. Progress runs from 0 to 95 (the split correction fills 0
// to 80); the caller reports 100.
nlohmann::json align_moment_generation(const nlohmann::json& request, const MomentGenerationConfig& config,
                                       const Cancelled& cancelled,
                                       const semantic_asr_splitter::EmbeddingProvider& embed,
                                       const AlignmentProgress& progress);

}  // namespace moment_alignment
