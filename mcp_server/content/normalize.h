// Saved transcripts, document text, summaries and captions, whatever their producer's shape,
// turned into one layer of timed sentences. Timing is never guessed: a document whose text lacks
// usable positions, or whose shape is unknown, fails rather than yield a partial layer.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/content/layer.h"

namespace zelkor::mcp::content {

// A "ready" layer of `layer_name` from one saved document: the summary document as `raw`,
// captions for "visual", sentences (and a transcript's language) otherwise, sorted stably by
// start. Throws Error::Temporary for nesting past 12 levels and invalid time boundaries,
// Error::Unsupported for text without timing and documents of no known shape, and the caption
// and word readers' errors.
Layer normalize(nlohmann::json document, std::string_view layer_name);

// Appends the sentences of a non-visual document to `out` (depth 0 at the top). Throws as above.
void collect_sentences(const nlohmann::json& value, std::vector<Sentence>& out, unsigned depth);

// Sorts sentences by start, keeping the saved order of equal starts.
void sort_sentences(std::vector<Sentence>& sentences);

}  // namespace zelkor::mcp::content
