#include "online_offline_services/b_service/nlp/token_usage.h"

namespace nlp {

namespace {

int32_t count(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (!it->is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &*it);
  return it->get<int32_t>();
}

}  // namespace

TokenUsage extract_token_usage_from_payload(const nlohmann::json& payload) {
  if (!payload.is_object()) return {};
  return {count(payload, "inputToken"), count(payload, "outputToken")};
}

TokenUsage extract_token_usage_from_response(const std::string& reply, std::string* error) {
  if (error) error->clear();
  const nlohmann::json outer = nlohmann::json::parse(reply, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) {
    if (error) *error = "reply is not a JSON object";
    return {};
  }
  const auto it = outer.find("payload");
  if (it == outer.end()) {
    if (error) *error = "reply has no payload";
    return {};
  }
  if (!it->is_string()) return extract_token_usage_from_payload(*it);
  const nlohmann::json payload = nlohmann::json::parse(it->get<std::string>(), nullptr, false);
  if (payload.is_discarded()) {
    if (error) *error = "payload is not JSON";
    return {};
  }
  return extract_token_usage_from_payload(payload);
}

void attach_token_usage(nlohmann::json& value, const TokenUsage& usage) {
  if (value.is_null()) value = nlohmann::json::object();
  value["inputToken"] = usage.input_tokens;
  value["outputToken"] = usage.output_tokens;
}

}  // namespace nlp
