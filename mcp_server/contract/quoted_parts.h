// Splits a search_moments query into quoted phrases (literal constraints) and free text.
// Straight double quotes pair with each other; a curly opening quote (U+201C) is closed only by
// U+201D. Inside a phrase every other character, other quote marks included, belongs to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelkor::mcp::contract {

struct QuotedParts {
  std::vector<std::string> phrases;  // untrimmed, in query order
  std::string free_text;
  // Phrases exist and nothing but white space lies outside them.
  bool quoted_only = false;
};

// Throws Error::InvalidArgument "Quoted phrases must not be empty" for a phrase that is empty
// after trimming white space, "Close every quoted phrase" for an unclosed one.
QuotedParts SplitQuotedParts(std::string_view query);

}  // namespace zelkor::mcp::contract
