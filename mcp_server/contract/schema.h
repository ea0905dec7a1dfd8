// The JSON Schema (2020-12) documents the standard tools publish as their input schemas, one per
// argument record. They describe types, defaults and shared definitions only: allowed values
// and counts are enforced by the argument checks, so no property carries "enum", "minItems" or
// "required" (except the definition of TimeRange), and only list_collections publishes both
// bounds of its limit.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkor::mcp::contract {

// The input schema of a standard tool ("list_collections", "find_files", "find_entities",
// "read_content", "search_moments"); a null value for any other name.
nlohmann::json ToolInputSchema(std::string_view tool);

}  // namespace zelkor::mcp::contract
