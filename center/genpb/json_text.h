// JSON text in the exact form the center's peers write it: compact, <, >, & (and U+2028,
// U+2029) escaped, invalid UTF-8 replaced by U+FFFD. Two flavours: decoded documents re-encoded
// with members in ascending name order and every number as a double-precision value (what a
// merged output looks like), and records written member by member in their declared order with
// integers kept whole (the stored forms of the shared records).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvik::center {

// One number as ECMAScript writes it (exponent form below 1e-6 and from 1e21); a value that is
// not finite, which JSON cannot hold, is written as null.
void AppendJsonNumber(std::string* out, double f);
// One string, quoted and escaped as above.
void AppendJsonString(std::string* out, std::string_view s);

// Members in ascending name order; every number printed as a double.
std::string EncodeJson(const nlohmann::json& value);
// Members in insertion order; integers as integers, other numbers as doubles.
std::string EncodeJson(const nlohmann::ordered_json& value);

}  // namespace norvik::center
