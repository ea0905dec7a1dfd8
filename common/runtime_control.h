// The runtime-control protocol of every model service: the actions a control request may ask
// (load, unload, release weights, reset, cancel tasks, status, and the three engine actions),
// how admission closes and reopens around an unload, and how the service's own control callback
// is called and its answer folded into the reply.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

enum class RuntimeControlAction {
  load = 0,
  unload = 1,
  unloadweights = 2,
  resetruntime = 3,
  canceltasks = 4,
  status = 5,
  enginecancel = 6,
  enginestatus = 7,
  engineresume = 8,
};

struct RuntimeControlRequest {
  RuntimeControlAction action = RuntimeControlAction::status;
  nlohmann::json payload;  // the whole request object
};

using RuntimeControlCallback = std::function<nlohmann::json(const RuntimeControlRequest&)>;
using RuntimeStatusProvider = std::function<nlohmann::json()>;
using RuntimeControlValidator = std::function<std::optional<nlohmann::json>(const RuntimeControlRequest&)>;

void register_runtime_control(const RuntimeControlCallback& callback, const RuntimeStatusProvider& status_provider);
void register_runtime_control_validator(const RuntimeControlValidator& validator);
RuntimeControlCallback get_registered_runtime_control();

// Action text (any letter case, with its accepted synonyms) to the action; false otherwise.
bool parse_action(const std::string& text, RuntimeControlAction& action);

nlohmann::json handle_runtime_control_json(const nlohmann::json& request);
// For a request executed from inside a running task: that task is not waited for.
nlohmann::json handle_runtime_control_json_from_task(const nlohmann::json& request);
// `own_tasks` running tasks belong to the caller and are not waited for. Throws what the
// validator or the callback throws.
nlohmann::json handle_runtime_control_json_impl(const nlohmann::json& request, int own_tasks);

// Folds the callback's result into the reply; returns the service status (1, 2 or 3).
int merge_service_control_status(nlohmann::json& reply, const nlohmann::json& result, bool task_scoped);

nlohmann::json live_resource_status();
