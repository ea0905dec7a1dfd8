#include "common/common_main.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <utility>

#include "common/app_config.h"
#include "common/common_log.h"
#include "common/common_loop.h"
#include "common/global_objects.h"
#include "common/runtime_control_endpoint.h"
#include "common/runtime_control_state.h"
#include "common/startup.h"

namespace fs = std::filesystem;

CommonRuntimeArgs parse_common_runtime_args(int argc, const char* const* argv) {
  CommonRuntimeArgs args;
  if (argc > 1) args.config_path = argv[1];
  const std::pair<const char*, std::string CommonRuntimeArgs::*> options[] = {
      {"--data-dir", &CommonRuntimeArgs::data_dir},
      {"--zmq-endpoint", &CommonRuntimeArgs::zmq_endpoint},
      {"--control-endpoint", &CommonRuntimeArgs::control_endpoint},
      {"--log_file", &CommonRuntimeArgs::log_file},
      {"--log-file", &CommonRuntimeArgs::log_file},
      {"--router-frontend", &CommonRuntimeArgs::router_frontend},
      {"--router-config", &CommonRuntimeArgs::router_config},
      {"--router-config-path", &CommonRuntimeArgs::router_config},
      {"--router-control-endpoint", &CommonRuntimeArgs::router_control_endpoint},
      {"--opencc-dir", &CommonRuntimeArgs::opencc_dict_dir},
      {"--opencc-dict-dir", &CommonRuntimeArgs::opencc_dict_dir},
  };
  for (int i = 2; i < argc;) {
    bool matched = false;
    for (const auto& [name, field] : options) {
      if (std::string(argv[i]) == name && i + 1 < argc) {
        args.*field = argv[i + 1];
        matched = true;
        break;
      }
    }
    i += matched ? 2 : 1;
  }
  return args;
}

namespace {

void set_extra_string(AppConfig& config, const std::string& key, const std::string& value) {
  config.extra[key].value = value;
}

int start(int argc, char** argv) {
  const CommonRuntimeArgs args = parse_common_runtime_args(argc, argv);
  CommonLog::info("[CommonMain] Loading config from: " + args.config_path);
  AppConfig config = load_config(args.config_path);

  if (!args.zmq_endpoint.empty()) {
    config.zmq_endpoint = resolve_path(config, args.zmq_endpoint);
    CommonLog::info("[CommonMain] zmq_endpoint overridden by CLI: " + config.zmq_endpoint);
  }
  if (!args.control_endpoint.empty()) {
    const std::string v = resolve_path(config, args.control_endpoint);
    set_extra_string(config, "control_endpoint", v);
    CommonLog::info("[CommonMain] control_endpoint overridden by CLI: " + v);
  }
  if (!args.log_file.empty()) {
    config.log_file = args.log_file;
    CommonLog::info("[CommonMain] log_file overridden by CLI: " + config.log_file);
  }
  if (!args.router_frontend.empty()) {
    const std::string v = resolve_path(config, args.router_frontend);
    for (const char* key : {"router_frontend", "router_endpoint", "router_url"}) set_extra_string(config, key, v);
    CommonLog::info("[CommonMain] router_frontend overridden by CLI: " + v);
  }
  const std::pair<const std::string*, const char*> more[] = {
      {&args.router_config, "router_config"},
      {&args.router_control_endpoint, "router_control_endpoint"},
      {&args.opencc_dict_dir, "opencc_dict_dir"},
  };
  for (const auto& [value, key] : more) {
    if (value->empty()) continue;
    const std::string v = resolve_path(config, *value);
    set_extra_string(config, key, v);
    CommonLog::info(std::string("[CommonMain] ") + key + " overridden by CLI: " + v);
  }

  const fs::path file_dir(config.data_dir);
  fs::path data_dir;
  if (!args.data_dir.empty()) {
    data_dir = (!config.data_dir.empty() && file_dir.is_relative()) ? fs::path(args.data_dir) / file_dir
                                                                   : fs::path(args.data_dir);
  } else {
    data_dir = file_dir.is_absolute() ? file_dir : fs::path(config.config_dir) / file_dir;
  }
  config.data_dir = fs::absolute(data_dir).string();
  CommonLog::info("[CommonMain] data_dir=" + config.data_dir);

  try {
    fs::create_directories(config.data_dir);
    if (!config.log_file.empty()) {
      fs::path log(config.log_file);
      if (log.is_relative()) config.log_file = (fs::path(config.data_dir) / log).string();
      const fs::path parent = fs::path(config.log_file).parent_path();
      if (!parent.empty()) fs::create_directories(parent);
      CommonLog::info("[CommonMain] log_file=" + config.log_file);
    }
  } catch (const std::exception& e) {
    CommonLog::error(std::string("[CommonMain] Failed to create data_dir: ") + e.what());
    return 1;
  }

  CommonLog::init(config);

  const InitCallback init = get_registered_init();
  if (!init) {
    CommonLog::warn("[CommonMain] No init callback registered, continue without custom init.");
  } else {
    try {
      if (!init(config)) {
        CommonLog::error("[CommonMain] Init callback returned false.");
        return 1;
      }
    } catch (const std::exception& e) {
      CommonLog::error(std::string("[CommonMain] Init callback threw exception: ") + e.what());
      return 1;
    } catch (...) {
      CommonLog::error("[CommonMain] Init callback threw unknown exception.");
      return 1;
    }
  }

  GlobalObjects& g = global_objects();
  if (config.is_heart_beat_thread_alive) {
    g.heartbeat_thread = std::make_unique<HeartbeatThread>();
    g.heartbeat_thread->start();
    CommonLog::info("[CommonMain] Heartbeat thread started.");
  } else {
    g.heartbeat_thread.reset();
    CommonLog::info("[CommonMain] Heartbeat thread disabled by config.");
  }

  try {
    start_runtime_control_endpoint(config);
  } catch (const vorn_startup::EndpointBindError& e) {
    return e.exit_code();
  } catch (const std::exception& e) {
    CommonLog::error(std::string("[CommonMain] Control endpoint startup failed: ") + e.what());
    return 1;
  }
  return run_common_loop(config) ? 0 : 1;
}

}  // namespace

int common_main(int argc, char** argv) {
  // Errors no step handles (an unreadable configuration, a failed task socket, a failure
  // inside the loop) end the start with status 1 and their text on standard error.
  int status = 1;
  try {
    status = start(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    status = 1;
  }
  // The detached control-endpoint thread may still run: leave without destroying the statics
  // it uses, so that the status is the one reported here and not a crash at exit.
  if (runtime_control_state().endpoint_running.load()) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
