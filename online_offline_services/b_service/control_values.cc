#include "online_offline_services/b_service/control_values.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/text_util.h"

namespace b_service {

const char* const kEstimateKeys[4] = {"estimated_mib", "estimate_mib", "memory_mib", "estimatedMemoryMiB"};

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string lowered_trimmed_action(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  const auto it = request.find("action");
  if (it == request.end() || !it->is_string()) return {};
  return ascii_lower(trim_copy(it->get<std::string>()));
}

}  // namespace

std::string trim_copy(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

std::string extra_as_string(const AppConfig::ExtraValue& value, const std::string& fallback) {
  switch (value.value.index()) {
    case 0:
      return std::get<std::string>(value.value);
    case 1:
      return std::to_string(std::get<int32_t>(value.value));
    case 2:
      return std::to_string(static_cast<double>(std::get<float>(value.value)));
    case 3:
      return std::get<bool>(value.value) ? "true" : "false";
    default:
      return fallback;
  }
}

bool is_status_action(const nlohmann::json& request) {
  if (!request.is_object()) return false;
  const auto it = request.find("action");
  return it != request.end() && it->is_string() && it->get<std::string>() == "status";
}

bool is_cancel_tasks_action(const nlohmann::json& request) {
  const std::string a = lowered_trimmed_action(request);
  return a == "canceltask" || a == "canceltasks" || a == "cancletask" || a == "cancletasks";
}

bool is_model_unload_action(const nlohmann::json& request) {
  const std::string a = lowered_trimmed_action(request);
  return a == "unloadmodel" || a == "unloadmodels" || a == "unloadweight" || a == "unloadweights" ||
         a == "releasemodels" || a == "releaseweights";
}

int control_result_status_code(const nlohmann::json& reply) {
  if (!reply.is_object()) return 3;
  const auto it = reply.find("status");
  if (it == reply.end()) return 2;
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v == 1 || v == 2 || v == 3 ? static_cast<int>(v) : 3;
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s == "busy") return 1;
    if (s == "ok") return 2;
  }
  return 3;
}

std::string trim_control_token(const std::string& text) { return trim_copy(text); }

void append_string_array_tokens(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return;
  for (const auto& element : value) {
    if (!element.is_string()) continue;
    std::string token = trim_control_token(element.get<std::string>());
    if (!token.empty()) out.push_back(std::move(token));
  }
}

std::vector<std::string> control_task_tokens_from_payload(const nlohmann::json& request) {
  std::vector<std::string> tokens;
  if (request.is_object()) {
    if (auto it = request.find("tasks"); it != request.end()) append_string_array_tokens(*it, tokens);
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

bool extra_map_get_string(const ExtraMap& map, const std::string& key, std::string& out, bool require_non_empty) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  out = trim_copy(extra_as_string(it->second, ""));
  return !out.empty() || !require_non_empty;
}

bool extra_map_get_bool(const ExtraMap& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  if (const bool* b = std::get_if<bool>(&it->second.value)) return *b;
  const std::string text = trim_copy(extra_as_string(it->second, ""));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

double extra_as_double(const AppConfig::ExtraValue& value) {
  if (const int32_t* i = std::get_if<int32_t>(&value.value)) return *i;
  if (const float* f = std::get_if<float>(&value.value)) return *f;
  const std::string text = trim_copy(extra_as_string(value, ""));
  if (text.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() || !std::isfinite(v) ? 0 : v;
}

bool extra_map_get_double_any(const ExtraMap& map, const char* const* keys, size_t count, double& out) {
  for (size_t i = 0; i < count; ++i) {
    const auto it = map.find(keys[i]);
    if (it == map.end()) continue;
    out = extra_as_double(it->second);
    return out > 0;
  }
  return false;
}

bool parse_resource_estimate_config_entry(const AppConfig::ExtraValue& value,
                                          std::map<std::string, double>& estimates) {
  const ExtraMap* map = std::get_if<AppConfig::ExtraValue::Map>(&value.value);
  if (map == nullptr) return false;
  std::string name;
  if (auto it = map->find("resource"); it != map->end()) {
    name = trim_copy(extra_as_string(it->second, ""));
  } else if (auto n = map->find("name"); n != map->end()) {
    name = trim_copy(extra_as_string(n->second, ""));
  }
  double mib = 0;
  if (!extra_map_get_double_any(*map, kEstimateKeys, 4, mib) || name.empty()) return false;
  auto [it, inserted] = estimates.emplace(name, mib);
  if (!inserted) it->second = std::max(it->second, mib);
  return true;
}

void append_extra_control_tokens(const AppConfig::ExtraValue& value, std::vector<std::string>& out) {
  if (const auto* list = std::get_if<AppConfig::ExtraValue::List>(&value.value)) {
    for (const auto& element : *list) append_extra_control_tokens(element, out);
    return;
  }
  const std::string text = extra_as_string(value, "");
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string piece =
        trim_copy(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

std::vector<std::string> extra_string_list(const AppConfig::ExtraValue& value) {
  std::vector<std::string> out;
  auto take = [&out](const AppConfig::ExtraValue& v) {
    const std::string item = trim_copy(extra_as_string(v, ""));
    if (!item.empty()) add_unique(out, item);
  };
  if (const auto* list = std::get_if<AppConfig::ExtraValue::List>(&value.value)) {
    for (const auto& element : *list) take(element);
  } else {
    take(value);
  }
  return out;
}

}  // namespace b_service
