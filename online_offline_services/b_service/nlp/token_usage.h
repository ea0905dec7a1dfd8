// Token counts of language-service calls: read from a reply's payload ("inputToken",
// "outputToken") and written into results under the same keys.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace nlp {

struct TokenUsage {
  int32_t input_tokens = 0;
  int32_t output_tokens = 0;
};

// An object's "inputToken" and "outputToken" (0 where absent); zeros for anything else. A
// present value that is not a number raises the JSON library's type error.
TokenUsage extract_token_usage_from_payload(const nlohmann::json& payload);
// The same, read from a final reply: its "payload" member, parsed when it is JSON text, the
// member itself otherwise. Zeros (and the reason in `error`) when the payload cannot be read.
TokenUsage extract_token_usage_from_response(const std::string& reply, std::string* error = nullptr);
// Sets "inputToken" and "outputToken" to the two counts; a null value becomes an object.
void attach_token_usage(nlohmann::json& value, const TokenUsage& usage);

}  // namespace nlp
