// Cutting sentence units that run too long. An oversized unit is cut between two tokens at the
// candidate with the largest semantic jump (1 - cosine of the embeddings of the text just before
// and just after the cut), candidates coming from punctuation near a target position or, lacking
// it, from large silences, speaker changes and segment ends, pauses, or any position; the cut
// recurses into both halves. A piece with no sentence-ending punctuation at all can instead be
// cut in one global decision over its safe positions (silences, speaker changes, segment ends),
// ranked by semantics and balanced by a dynamic programme over piece durations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reranker/semantic_asr_splitter/sentence_units.h"

namespace semantic_asr_splitter {

// A contiguous run of token positions of one unit.
using Piece = std::vector<size_t>;
using UnitProgress = std::function<void(uint64_t done, uint64_t total)>;

// Returns the units with every unit longer than `sentence_max_duration_ms` cut, numbered from 0.
// Appends one event per cut to `split_log`. Throws the cancellation error, embedding errors and
// "embedding dimensions do not match"; events already appended stay.
std::vector<SentenceUnit> split_oversized_sentences(const std::vector<SentenceUnit>& units,
                                                    const std::vector<CorrectToken>& tokens,
                                                    const SemanticAsrSplitterConfig& config, EmbeddingCache& cache,
                                                    nlohmann::json& split_log, const CancelledPredicate& cancelled,
                                                    const UnitProgress& progress);

// Cuts an unpunctuated piece at the cut set the duration programme prefers; the concatenation of
// the returned pieces is `piece`. `source_sentence_id` names the unit in the log events.
std::vector<Piece> split_unpunctuated_items(const Piece& piece, int32_t source_sentence_id,
                                            const std::vector<CorrectToken>& tokens,
                                            const SemanticAsrSplitterConfig& config, EmbeddingCache& cache,
                                            nlohmann::json& split_log, const CancelledPredicate& cancelled);

// The context before (`before` true) or after the cut after piece position `p`: the tokens within
// `unpunctuated_context_window_ms` of the boundary, cut to `unpunctuated_context_max_chars`.
std::string unpunctuated_boundary_context(const std::vector<CorrectToken>& tokens, const Piece& piece, size_t p,
                                          bool before, const SemanticAsrSplitterConfig& config);

// A token text that may end a piece: , ; ! ? (also full-width) and the ideographic full stop, or
// a sentence-ending . : after skipping closing quotes and brackets.
bool ends_with_allowed_punctuation(const std::string& text);

}  // namespace semantic_asr_splitter
