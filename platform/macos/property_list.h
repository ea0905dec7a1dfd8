// Reading an application's property list (Info.plist, XML or binary) as JSON, the way the
// desktop platform's property-list tool converts one: dictionaries become objects, arrays
// arrays, strings, booleans, integers and reals themselves. Dates and data have no JSON form
// and make the conversion fail, as they do there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelkor::macos {

// The largest property list read; a larger file is refused without being read.
inline constexpr std::size_t kPropertyListMaxBytes = 4 * 1024 * 1024;

// The property list at `path` as JSON; nothing when it is not a regular file (a FIFO or a
// folder is refused without blocking), is larger than kPropertyListMaxBytes, does not parse
// as a property list, or holds a value without a JSON form. `error` (when given) tells why.
std::optional<nlohmann::json> ReadPropertyListAsJson(const std::string& path, std::string* error = nullptr);

}  // namespace zelkor::macos
