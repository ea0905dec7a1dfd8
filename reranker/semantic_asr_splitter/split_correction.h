// The semantic transcript splitter: turns the corrected word-level transcript of one asset into
// speech segments of sentence to paragraph length, each with its word-level audio units. Stages:
// token parsing, sentence units, oversized splitting, one embedding per unit, optional boundary
// scores (reporting only), short-sentence merging, then one segment per merged span with a
// summary and an optional audit of every decision.
#pragma once

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "reranker/semantic_asr_splitter/sentence_units.h"
#include "reranker/semantic_asr_splitter/splitter_config.h"

namespace semantic_asr_splitter {

struct SemanticAsrSplitResult {
  nlohmann::json segments = nlohmann::json::array();
  nlohmann::json summary;  // the 7 counts and the version
  nlohmann::json audit;    // null unless asked for
};

// (current percent, end percent of the running stage)
using SplitProgress = std::function<void(double current, double stage_end)>;

// Synchronous; calls `embed`, `cancelled` and `progress` on the calling thread. Throws
// std::invalid_argument for a malformed snapshot ("invalid Correct transcription: ..."),
// std::runtime_error for cancellation ("ASR semantic splitting was cancelled") and embedding
// failures, std::logic_error for a broken internal invariant; never returns a partial result.
SemanticAsrSplitResult split_correct_transcription(const nlohmann::json& correct_transcription,
                                                   int64_t asset_duration_ms,
                                                   const SemanticAsrSplitterConfig& config,
                                                   const EmbeddingProvider& embed, bool include_audit,
                                                   CancelledPredicate cancelled, SplitProgress progress,
                                                   bool score_boundaries);

}  // namespace semantic_asr_splitter
