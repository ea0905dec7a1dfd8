#include "center/genpb/workload_class.h"

#include <nlohmann/json.hpp>

namespace norvik::center {
namespace {

struct RuleResult {
  bool matched = false;
  bool unknown = false;
};

// The first of `keys` that holds a JSON number, or nullptr.
const nlohmann::json* FirstNumber(const nlohmann::json& values,
                                  std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = values.find(key);
    if (it != values.end() && it->is_number()) return &*it;
  }
  return nullptr;
}

// A condition whose key is present with the right type and fails ends the rule as a mismatch,
// but the undecided mark of an earlier condition stays: the policy's unknown_is_heavy must then
// still be able to class the workflow.
RuleResult RuleMatches(const WorkloadMatchRule& rule, const nlohmann::json& values) {
  RuleResult r;
  auto check_bool = [&](const char* key, bool want) {
    auto it = values.find(key);
    if (it == values.end() || !it->is_boolean()) {
      r.unknown = true;
      return true;
    }
    return it->get<bool>() == want;
  };
  auto check_min = [&](std::initializer_list<const char*> keys, int64_t min) {
    const nlohmann::json* value = FirstNumber(values, keys);
    if (value == nullptr) {
      r.unknown = true;
      return true;
    }
    // Numbers are compared as JSON numbers are read: as double-precision values.
    return value->get<double>() >= static_cast<double>(min);
  };
  if (rule.has_has_audio() && !check_bool("has_audio", rule.has_audio())) return r;
  if (rule.has_has_video() && !check_bool("has_video", rule.has_video())) return r;
  if (rule.min_size_bytes() > 0 &&
      !check_min({"file_size_bytes", "size"}, rule.min_size_bytes())) {
    return r;
  }
  if (rule.min_duration_ms() > 0 && !check_min({"duration"}, rule.min_duration_ms())) return r;
  r.matched = !r.unknown;
  return r;
}

WorkloadClass Undecided(const HeavyLanePolicy& policy) {
  return policy.unknown_is_heavy() ? WORKLOAD_CLASS_HEAVY : WORKLOAD_CLASS_NORMAL;
}

WorkloadClass Classify(const HeavyLanePolicy& policy, const nlohmann::json* values) {
  if (values == nullptr) return Undecided(policy);
  bool unknown = false;
  for (const auto& rule : policy.match_any()) {
    const RuleResult r = RuleMatches(rule, *values);
    if (r.matched) return WORKLOAD_CLASS_HEAVY;
    unknown = unknown || r.unknown;
  }
  return unknown ? Undecided(policy) : WORKLOAD_CLASS_NORMAL;
}

// The context's JSON object, or a discarded value when it cannot decide.
nlohmann::json ParseContext(const JsonPayload* context) {
  if (context == nullptr || context->json().empty()) return nlohmann::json::value_t::discarded;
  nlohmann::json values =
      nlohmann::json::parse(context->json(), nullptr, /*allow_exceptions=*/false);
  if (!values.is_object()) return nlohmann::json::value_t::discarded;
  return values;
}

}  // namespace

WorkloadClass ClassifyWorkload(const HeavyLanePolicy* policy, const JsonPayload* context) {
  if (policy == nullptr) return WORKLOAD_CLASS_UNSPECIFIED;
  const nlohmann::json values = ParseContext(context);
  return Classify(*policy, values.is_object() ? &values : nullptr);
}

TemplateWorkloadClass WorkflowWorkloadClass(const WorkflowTemplate* workflow_template,
                                            const JsonPayload* context) {
  TemplateWorkloadClass result;
  if (workflow_template == nullptr) return result;
  // The context is parsed once for all the template's policies.
  const nlohmann::json values = ParseContext(context);
  const nlohmann::json* parsed = values.is_object() ? &values : nullptr;
  for (const auto& node : workflow_template->nodes()) {
    if (!node.has_heavy_lane()) continue;
    if (Classify(node.heavy_lane(), parsed) == WORKLOAD_CLASS_HEAVY) {
      return {WORKLOAD_CLASS_HEAVY, &node.heavy_lane()};
    }
    if (result.policy == nullptr) result = {WORKLOAD_CLASS_NORMAL, &node.heavy_lane()};
  }
  return result;
}

}  // namespace norvik::center
