// The one way the runtime reads and writes JSON text. Written text is compact, keys in ascending
// byte order, UTF-8 kept as it is (not escaped). Bytes that are not valid UTF-8 are replaced with
// U+FFFD rather than making the write fail, so a reply or log line never breaks on a bad string.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

inline std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Deeper nesting than any request of the runtime has. Parsing is iterative, but writing and
// copying a value recurse, so a crafted document nested far deeper would exhaust the stack.
inline constexpr int kMaxJsonTextDepth = 512;

// Strict parse of one request text (no comments). Throws the library's parse error, or
// std::runtime_error "JSON nesting is too deep" past kMaxJsonTextDepth levels.
inline nlohmann::json parse_json_text(std::string_view text) {
  const nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonTextDepth) throw std::runtime_error("JSON nesting is too deep");
    return true;
  };
  return nlohmann::json::parse(text, limit_depth, true, false);
}
