// The router's effective configuration: its YAML file (plain or encrypted) overridden by the
// command line the supervising engine passes, with every endpoint and path resolved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/log_level.h"

inline constexpr const char* kDefaultRouterConfigPath = "../../app/config/mac/high/config_router.yaml";

// The poll set has one entry for the frontend and one per distinct backend endpoint.
inline constexpr size_t kMaxPollEntries = 64;
inline constexpr size_t kMaxBackendEndpoints = kMaxPollEntries - 1;

struct RouterRuntimeArgs {
  std::string config_path;
  std::string router_frontend;
  std::string log_file_dir;
  std::map<uint32_t, std::string> backend_endpoints;
};

struct ServiceConfig {
  uint32_t serviceID = 0;
  std::string backend;
};

struct RouterConfig {
  std::string config_dir;
  std::string frontend;
  int32_t frontend_sndhwm = 10000;
  bool frontend_stall_timeout_present = false;
  std::vector<ServiceConfig> services;
  int32_t backend_handoff_timeout_ms = 50;
  std::string log_file;
  LogLevel log_level = LogLevel::INFO;
  uint64_t log_max_size = 10485760;
  uint64_t log_max_files = 3;
};

// Throws std::runtime_error with the command-line error texts.
RouterRuntimeArgs parse_router_runtime_args(int argc, const char* const* argv, const std::string& default_config_path);
// Parses "<serviceID>=<endpoint>" (only the first "=" separates) into `out`, or throws.
void parse_backend_endpoint(const std::string& spec, std::map<uint32_t, std::string>& out);
// Reads and checks the configuration file; endpoints are not resolved yet.
RouterConfig load_router_config(const std::string& path);

// "PREFIX/<rest>" becomes base joined with rest; anything else is returned as it is.
std::string resolve_prefixed_path(const std::string& base, const std::string& text);
// Empty stays empty; a relative result is joined to base.
std::string resolve_log_file_path(const std::string& base, const std::string& text);
// "PREFIX/x" becomes "ipc://<config_dir>/x"; ipc:// and other endpoints stay as they are.
std::string resolve_endpoint(const std::string& config_dir, const std::string& endpoint);

// Everything above in order, then the log folder, CommonLog::init and the summary lines.
// Throws on any failure; the caller logs "[Router] Config error: <what>".
RouterConfig build_effective_router_config(int argc, const char* const* argv);
