// Small readers the whole control plane shares: text trimming, the action classes of a control
// request, the status code of a target's reply, task tokens of a request, and the readers of
// configuration values (AppConfig extra values) that the target and registry settings use.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/app_config.h"

namespace b_service {

using ExtraMap = std::unordered_map<std::string, AppConfig::ExtraValue>;

// Without leading and trailing space, tab, line feed, vertical tab, form feed, carriage return.
std::string trim_copy(const std::string& text);
// Appends unless a byte-identical item is already there.
void add_unique(std::vector<std::string>& list, const std::string& text);
// Text as is, integers in decimal, floats with six decimals, booleans as "true"/"false"; a list
// or a map gives the fallback.
std::string extra_as_string(const AppConfig::ExtraValue& value, const std::string& fallback);

// "action" is exactly "status".
bool is_status_action(const nlohmann::json& request);
// "action", trimmed and lower-cased, is canceltask(s) or its misspelling cancletask(s).
bool is_cancel_tasks_action(const nlohmann::json& request);
// "action", trimmed and lower-cased, is one of the model-unload words.
bool is_model_unload_action(const nlohmann::json& request);
// 3 for a non-object; 2 without "status"; 1, 2, 3 as integers; "busy" 1, "ok" 2; else 3.
int control_result_status_code(const nlohmann::json& reply);

std::string trim_control_token(const std::string& text);
// The trimmed non-empty strings of a JSON array, appended in order; nothing for non-arrays.
void append_string_array_tokens(const nlohmann::json& value, std::vector<std::string>& out);
// The request's "tasks" tokens, sorted, without duplicates.
std::vector<std::string> control_task_tokens_from_payload(const nlohmann::json& request);

// Configuration readers over a map of extra values.
bool extra_map_get_string(const ExtraMap& map, const std::string& key, std::string& out, bool require_non_empty);
bool extra_map_get_bool(const ExtraMap& map, const std::string& key);
double extra_as_double(const AppConfig::ExtraValue& value);
bool extra_map_get_double_any(const ExtraMap& map, const char* const* keys, size_t count, double& out);
// One resource-estimate entry (a map naming "resource" or "name" with an estimate in MiB); the
// larger estimate of a name stays.
bool parse_resource_estimate_config_entry(const AppConfig::ExtraValue& value, std::map<std::string, double>& estimates);
// The name tokens of a list value (flattened) or of a text split at commas; trimmed, non-empty.
void append_extra_control_tokens(const AppConfig::ExtraValue& value, std::vector<std::string>& out);
// A list's items (rendered as text) or the single value, trimmed, non-empty, each once.
std::vector<std::string> extra_string_list(const AppConfig::ExtraValue& value);

// The four keys under which an estimate in MiB may be written, in the order they are tried.
extern const char* const kEstimateKeys[4];

}  // namespace b_service
