// The one textual form in which the server stores and compares JSON: compact, object members in
// ascending byte order of their keys, strings escaped only where JSON requires it (control
// characters as \b \f \n \r \t or \u00xx with lowercase digits), integers in decimal, other
// numbers in the shortest form that reads back to the same double, non-finite numbers as null.
// Equal values always give equal texts, which is what lets the state store find an existing
// reference by its locator text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelkor::mcp {

std::string CanonicalJson(const nlohmann::json& value);

// Strict equality of JSON values: types must agree, so an integer never equals a number written
// with a fraction or an exponent (10 and 10.0 differ); integers compare by value whether they
// were read as signed or unsigned; objects member by member, arrays element by element.
bool StrictJsonEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace zelkor::mcp
