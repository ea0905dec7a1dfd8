// Which files' people a tool call's catalog must hold, decided from the tool name and its
// arguments before the library is read: reading people and their clips is the costly part of a
// load, and most calls need few or none of them. A continued page decides again from the stored
// arguments, so it rebuilds the same catalog as the first page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/catalog/catalog.h"

namespace zelkor::mcp::state {
class StateStore;
}

namespace zelkor::mcp::catalog {

// For "read_content" references are resolved through `store` (at most 100; an unknown one is
// skipped). Throws Error::InvalidArgument "read_content accepts at most 100 refs" and the
// store's errors; nothing else fails.
PeopleScope people_scope(state::StateStore& store, const std::string& library_id, std::string_view tool,
                         const nlohmann::json& arguments);

// The string elements of an array, in order; nothing for any other value.
std::optional<std::vector<std::string>> json_text_list(const nlohmann::json& value);
// Whether one element is the string "people".
bool mentions_people(const std::vector<nlohmann::json>& values);

}  // namespace zelkor::mcp::catalog
