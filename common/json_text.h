// The one way the runtime writes JSON text: compact, keys in ascending byte order, UTF-8 kept as
// it is (not escaped). Bytes that are not valid UTF-8 are replaced with U+FFFD rather than
// making the write fail, so a reply or log line never breaks on a bad string.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

inline std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
