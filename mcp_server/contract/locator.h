// Where a content reference points inside one file's saved analysis: a span in milliseconds,
// possibly tied to a person and to the way it was matched. The state store keeps it as
// canonical JSON text, so two moments that differ in any member (match_basis included) get
// different reference tokens.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelkor::mcp::contract {

struct ContentLocator {
  std::optional<std::int64_t> file_id;
  std::int64_t start_ms = 0;
  // Open to the end of the file unless given.
  std::int64_t end_ms = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> person_id;
  // "image_embedding" for a moment matched through the visual embedding.
  std::optional<std::string> match_basis;

  // file_id, start_ms and end_ms, then person_id and match_basis only when given.
  nlohmann::json ToJson() const;
  // Reads a stored locator leniently: unknown keys are ignored and absent keys take their
  // defaults; a member of the wrong type, a null start_ms or end_ms, or a value that is not an
  // object gives nothing (the caller then treats the reference as out of date).
  static std::optional<ContentLocator> FromJson(const nlohmann::json& value);
};

}  // namespace zelkor::mcp::contract
