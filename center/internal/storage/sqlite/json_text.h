// JSON text in the exact form the center's peers write it: compact, object members in
// ascending name order, every number as a double-precision value, and <, >, & (and U+2028,
// U+2029) escaped, so that merged outputs are byte for byte what they expect.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace norvik::storage {

std::string EncodeJson(const nlohmann::json& value);

}  // namespace norvik::storage
