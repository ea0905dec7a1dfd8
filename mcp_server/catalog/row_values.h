// The values of one library row (a JSON object made by SQLite's json_object), read leniently as
// the catalog reads every row: a missing key or a value of another type is the empty text, 0 or
// nothing, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp_server/common/strict_json.h"

namespace zelkor::mcp::catalog::row {

// The member, or nullptr when the row is no object or lacks the key.
inline const nlohmann::json* Member(const nlohmann::json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

inline std::string Text(const nlohmann::json& row, const char* key) {
  const nlohmann::json* v = Member(row, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An integer in the signed 64-bit range, else nothing.
inline std::optional<std::int64_t> OptionalInteger(const nlohmann::json& row, const char* key) {
  const nlohmann::json* v = Member(row, key);
  return v ? JsonInt64(*v) : std::nullopt;
}

inline std::int64_t Integer(const nlohmann::json& row, const char* key) { return OptionalInteger(row, key).value_or(0); }

// Null or absent.
inline bool IsNullOrMissing(const nlohmann::json& row, const char* key) {
  const nlohmann::json* v = Member(row, key);
  return v == nullptr || v->is_null();
}

}  // namespace zelkor::mcp::catalog::row
