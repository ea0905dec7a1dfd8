// One timed sentence of a content layer (a transcript sentence or a caption).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkor::mcp::content {

struct Sentence {
  std::string text;
  std::vector<nlohmann::json> words;  // word records; empty for captions
  std::int64_t start = 0;             // milliseconds
  std::int64_t end = 0;
  std::optional<std::string> speaker;  // none for captions
};

}  // namespace zelkor::mcp::content
