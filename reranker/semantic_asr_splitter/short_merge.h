// Merging short sentence units: a greedy, scored pass that repeatedly joins the best adjacent
// pair of spans in which one side is shorter than `target_min_duration_ms`, while the merge
// keeps semantic continuity (mean embeddings above an adaptive similarity threshold, unless a
// side is very short), duration limits, silences and sentence ends.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "reranker/semantic_asr_splitter/sentence_units.h"

namespace semantic_asr_splitter {

// Inclusive range of unit positions.
struct Span {
  int32_t first = 0;
  int32_t last = 0;
};

// Returns spans covering 0..units.size()-1 in order. `unit_embeddings` holds one unit-length
// vector per unit. Appends the threshold event and one event per merge to `merge_log`.
std::vector<Span> merge_short_sentences(const std::vector<SentenceUnit>& units,
                                        const std::vector<std::vector<float>>& unit_embeddings,
                                        const SemanticAsrSplitterConfig& config, nlohmann::json& merge_log);

}  // namespace semantic_asr_splitter
