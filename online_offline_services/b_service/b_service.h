// vorn_b4's frame: its own command-line options, its registration with the model-service
// runtime, the worker that routes data requests to the three sub-services by sub-service id
// (and service-99 requests to the control plane), the hooks that make every accepted request a
// producer task, and the start-up of the control plane.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/app_config.h"
#include "common/runtime_control.h"
#include "common/task_types.h"

namespace b_service {

struct ControlStartupOptions {
  bool hybrid = false;
  std::map<std::string, std::string> control_endpoint_overrides;  // later assignments win
};

// "--vorn-control-endpoint <name>=<endpoint>" (or "=..." inline) and the presence-only
// "--is-hybrid"; every other argument is left to the runtime. False with the message in `error`.
bool parse_control_startup_options(int argc, const char* const* argv, ControlStartupOptions& options,
                                   std::string& error);
bool parse_control_endpoint_assignment(const std::string& text, ControlStartupOptions& options, std::string& error);

void register_service();
CommonResult worker(const ParsedRequest& request);
// Queues one progress reply (status 1) for the request.
void send_progress(const ParsedRequest& request, int progress, const std::string& stage, const std::string& message);
bool init(const AppConfig& config);

// The runtime hooks, exposed for tests.
void admit_producer_task(ParsedRequest& request);
std::optional<nlohmann::json> validate_producer_generation(const RuntimeControlRequest& request);
nlohmann::json self_runtime_control(const RuntimeControlRequest& request);
// The control loop's endpoint from the configuration, else derived from zmq_endpoint; empty
// when there is none.
std::string router_control_loop_endpoint(const AppConfig& config);

}  // namespace b_service
