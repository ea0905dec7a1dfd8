// common_main: the start-up every model service hands its process to, after registering its
// callbacks: command line, configuration, overrides, data folder, logging, the service's init,
// heartbeat, control endpoint, and finally the service loop with its readiness line.
#pragma once

#include <string>

struct CommonRuntimeArgs {
  std::string config_path = "../../app/service/config_service.yaml";
  std::string data_dir;
  std::string zmq_endpoint;
  std::string control_endpoint;
  std::string log_file;
  std::string router_frontend;
  std::string router_config;
  std::string router_control_endpoint;
  std::string opencc_dict_dir;
};

// Never fails; unknown arguments are skipped one at a time.
CommonRuntimeArgs parse_common_runtime_args(int argc, const char* const* argv);

// Returns the process exit status: 87 when the control endpoint's address is in use, 1 for any
// other start-up failure; once serving it does not return.
int common_main(int argc, char** argv);
