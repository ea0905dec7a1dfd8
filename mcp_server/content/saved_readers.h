// Readers of analysis that other programs saved as JSON: the captions of a visual analysis and
// the word timings of a transcript. Nothing is repaired or guessed: one bad caption or word
// fails the whole layer.
//
// Positions are read by one rule: the "_ms" key first ("start_ms" then "start", "end_ms" then
// "end"); the first whose value is a JSON number wins. Integers are taken as they are, numbers
// with a fraction are rounded half away from zero, and values beyond the signed 64-bit range
// saturate. Values under the plain keys are not rescaled.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/content/sentence.h"

namespace zelkor::mcp::content {

// The position under `ms_key`, else `plain_key`, by the rule above; nothing when neither is a
// number.
std::optional<std::int64_t> ReadPosition(const nlohmann::json& object, std::string_view ms_key,
                                         std::string_view plain_key);

// Walks a saved visual-analysis document (containers "data", "paragraph", "captions",
// "segments", arrays, caption objects) and appends every caption to `out`, in document order.
// Call with depth 0. Throws Error::Unsupported for nesting deeper than 12 levels, unknown
// shapes and captions without valid positions; sentences appended before a failure are left
// for the caller to discard.
void normalize_visual(const nlohmann::json& value, std::vector<Sentence>& out, int depth);

// One saved word entry as {"end_ms", "start_ms", "text"}. Throws Error::Temporary "Saved word
// timing is invalid; repair analysis in Zelkor." for an entry without valid positions or text.
nlohmann::json normalize_words(const nlohmann::json& entry);

}  // namespace zelkor::mcp::content
