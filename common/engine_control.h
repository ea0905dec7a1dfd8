// Engine control of the inference library's engine runtime from outside: the shared
// implementation of the control actions enginestatus, enginecancel and engineresume, which
// each service's runtime-control callback calls unchanged for those actions.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/runtime_control.h"
#include "vez/runtime/engine_runtime.h"

nlohmann::json vez_engine_status_json(const vez::runtime::EngineStatus& status);
// The member as an unsigned integer; throws std::invalid_argument "<name> must be an unsigned
// integer" when it is missing, negative or not an integer.
uint64_t vez_control_uint(const nlohmann::json& object, const std::string& name);

// Throws std::invalid_argument for bad members or an action that is not an engine action.
nlohmann::json handle_vez_engine_control(const RuntimeControlRequest& request);
