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
  std::int64_t start_ms = 0;          // from the start of the media; never negative
  std::int64_t end_ms = 0;            // never before start_ms
  std::int64_t speaker = -1;          // the saved speaker number; -1 when none is named
};

}  // namespace zelkor::mcp::content
