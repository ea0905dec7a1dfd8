// The control targets: every model service addressed by its program word, the two target lists
// (all targets; those that hold model weights), and the control endpoint of each target, resolved
// once at start from the router configuration file, the service configuration and the command
// line (highest first: command line, per-target keys, "control_endpoints", router file; the
// built-in endpoints only when no router file was read).
//
// The built-in endpoints are fixed file names. They live in the folder of this process's own ipc
// data socket (the engine's private per-run folder), never in the shared /tmp where another user
// could bind them; without an ipc data socket there is no built-in endpoint. A configured
// endpoint without a scheme becomes "ipc://" plus the resolved path.
//
// Everything here is written on the main thread during start-up and only read afterwards.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/app_config.h"

namespace b_service {

struct ControlTargetState {
  bool hybrid = false;  // the --is-hybrid flag
  std::map<std::string, std::string> cli_control_endpoint_overrides;
  std::vector<std::string> control_targets;
  std::vector<std::string> model_control_targets;
  std::map<std::string, std::string> control_endpoint_map;
  std::set<std::string> hybrid_disabled_tasks;
};
ControlTargetState& targets();

void set_control_hybrid_mode(bool hybrid);
void set_control_endpoint_overrides(std::map<std::string, std::string> overrides);

const std::vector<std::string>& default_control_target_names();
const std::vector<std::string>& default_model_control_target_names();
// The nine built-in endpoints, in the folder of `zmq_endpoint` when that is an ipc endpoint;
// empty otherwise.
std::map<std::string, std::string> default_control_endpoints(const std::string& zmq_endpoint);

void add_control_target_name(const std::string& name);
// Applies "control_targets" (or "runtime_control_targets").
void apply_control_targets_setting(const AppConfig& config);
// Resolves control_endpoint_map.
void configure_control_endpoints(const AppConfig& config);
// Applies "model_control_targets" (or its aliases), else the defaults plus registry targets.
void apply_model_control_targets_setting(const AppConfig& config);
// True in hybrid mode for every model of vorn_l2 and vorn_c8 and the vorn_a10 speech models.
bool control_model_disabled(const std::string& target, const std::string& model);
// A configured endpoint: kept when it has a scheme, else "ipc://" plus the resolved path.
std::string normalize_control_endpoint(const AppConfig& config, const std::string& value);

}  // namespace b_service
