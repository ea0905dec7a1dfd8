// Core ML errors described as one bounded JSON text, with their whole chain of underlying
// errors, for the messages of the components that compile, load and run Core ML models. Each
// error becomes {"domain", "code", "description", "failureReason", "recoverySuggestion",
// "userInfo"} plus "underlyingError" / "underlyingErrors" one level deeper. The walk stops at
// depth 8 and after 32 distinct errors, and an error met twice (a cycle) is described once, so
// the text stays bounded whatever the chain looks like.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/coreml/error.h"

namespace coreml_runtime {

// The UTF-8 JSON text describing `error` (null gives {"description":"unknown error"}); "unknown
// Core ML error" when no JSON can be produced. Never throws for content reasons.
std::string describe_error(const zelkor::coreml::ErrorRef& error);

namespace error_detail {

// The description object of `error` at `depth`, recording it in `visited`.
nlohmann::ordered_json describe(const zelkor::coreml::ErrorRef& error, std::set<const zelkor::coreml::Error*>& visited,
                                int depth);

// The text cut to its first 8192 UTF-16 code units plus " [truncated]" when longer; a cut never
// splits a character (a character that would straddle the limit is left out whole).
std::string bounded(const std::optional<std::string>& text);

}  // namespace error_detail
}  // namespace coreml_runtime
