#include "router/router_config.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "common/app_config.h"
#include "common/common_log.h"
#include "common/config_text.h"
#include "common/text_util.h"
#include "router/router_log.h"

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

const std::string kBackendEndpointUsage = "--backend-endpoint requires <serviceID>=<endpoint>";

void set_log_dir(const std::string& option_as_written, const std::string& value, std::string& out) {
  if (value.empty() || starts_with(value, "--")) {
    throw std::runtime_error(option_as_written + " requires a non-empty directory");
  }
  out = value;
}

}  // namespace

void parse_backend_endpoint(const std::string& spec, std::map<uint32_t, std::string>& out) {
  const size_t eq = spec.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) throw std::runtime_error(kBackendEndpointUsage);
  const std::string id_text = spec.substr(0, eq);
  errno = 0;
  char* end = nullptr;
  const unsigned long long id = std::strtoull(id_text.c_str(), &end, 10);
  if (end == id_text.c_str() || errno == ERANGE) {
    throw std::runtime_error("--backend-endpoint requires a numeric serviceID: " + spec);
  }
  if (*end != '\0' || id >= 4294967296ULL) {
    throw std::runtime_error("--backend-endpoint requires a valid serviceID: " + spec);
  }
  out[static_cast<uint32_t>(id)] = spec.substr(eq + 1);
}

RouterRuntimeArgs parse_router_runtime_args(int argc, const char* const* argv, const std::string& default_config_path) {
  RouterRuntimeArgs args;
  args.config_path = default_config_path;
  int i = 1;
  if (argc > 1 && !starts_with(argv[1], "--")) {
    args.config_path = argv[1];
    i = 2;
  }
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--backend-endpoint") {
      if (i + 1 >= argc) throw std::runtime_error(kBackendEndpointUsage);
      parse_backend_endpoint(argv[++i], args.backend_endpoints);
    } else if (arg == "--router-frontend") {
      if (i + 1 >= argc) throw std::runtime_error("--router-frontend requires an endpoint");
      args.router_frontend = argv[++i];
    } else if (starts_with(arg, "--backend-endpoint=")) {
      parse_backend_endpoint(arg.substr(19), args.backend_endpoints);
    } else if (arg == "--log-file-dir" || arg == "--log_file_dir") {
      if (i + 1 >= argc) throw std::runtime_error(arg + " requires a non-empty directory");
      set_log_dir(arg, argv[++i], args.log_file_dir);
    } else if (starts_with(arg, "--log-file-dir=") || starts_with(arg, "--log_file_dir=")) {
      set_log_dir(arg, arg.substr(arg.find('=') + 1), args.log_file_dir);
    } else {
      throw std::runtime_error("unknown Router argument: " + arg);
    }
  }
  return args;
}

RouterConfig load_router_config(const std::string& path) {
  const ConfigText loaded = load_config_text_with_xxtea_fallback(path);
  if (loaded.was_encrypted) CommonLog::info(router_msg("Loaded XXTEA-encrypted config: " + path));
  const YAML::Node root = YAML::Load(loaded.text);

  RouterConfig config;
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = fs::current_path();
  config.config_dir = fs::canonical(dir).string();

  if (!root["frontend"]) throw std::runtime_error("config.yaml missing 'frontend' field");
  config.frontend = root["frontend"].as<std::string>();

  if (const YAML::Node hwm = root["frontend_sndhwm"]) {
    int32_t value = 0;
    try {
      value = hwm.as<int32_t>();
    } catch (const YAML::Exception&) {
      value = 0;
    }
    if (value < 1) throw std::runtime_error("config.yaml 'frontend_sndhwm' must be a positive integer");
    config.frontend_sndhwm = value;
  }
  config.frontend_stall_timeout_present = static_cast<bool>(root["frontend_stall_timeout_ms"]);

  const YAML::Node services = root["services"];
  if (!services || !services.IsSequence()) throw std::runtime_error("config.yaml missing 'services' sequence");
  for (const YAML::Node& entry : services) {
    if (!entry.IsMap() || !entry["serviceID"] || !entry["backend"]) {
      throw std::runtime_error("each service must have 'serviceID' and 'backend'");
    }
    ServiceConfig service;
    service.serviceID = entry["serviceID"].as<uint32_t>();
    service.backend = entry["backend"].as<std::string>();
    config.services.push_back(std::move(service));
  }
  if (config.services.empty()) throw std::runtime_error("no services defined in config.yaml");

  const char* timeout_key = root["backend_handoff_timeout_ms"] ? "backend_handoff_timeout_ms" : "send_timeout_ms";
  if (const YAML::Node timeout = root[timeout_key]) {
    config.backend_handoff_timeout_ms = std::max<int32_t>(0, timeout.as<int32_t>());
  }

  if (const YAML::Node n = root["log_file"]) config.log_file = n.as<std::string>();
  if (const YAML::Node n = root["log_level"]) config.log_level = parse_log_level_or_default(n.as<std::string>(), LogLevel::INFO);
  if (const YAML::Node n = root["log_max_size"]; n && n.IsScalar()) {
    config.log_max_size = parse_size_bytes_or_default(n.as<std::string>(), 10485760);
  }
  if (const YAML::Node n = root["log_max_files"]) config.log_max_files = n.as<uint64_t>();
  return config;
}

std::string resolve_prefixed_path(const std::string& base, const std::string& text) {
  constexpr std::string_view kPrefix = "PREFIX/";
  if (!starts_with(text, kPrefix)) return text;
  return (fs::path(base) / text.substr(kPrefix.size())).string();
}

std::string resolve_log_file_path(const std::string& base, const std::string& text) {
  if (text.empty()) return text;
  const fs::path resolved = resolve_prefixed_path(base, text);
  if (resolved.is_absolute()) return resolved.string();
  return (fs::path(base) / resolved).string();
}

std::string resolve_endpoint(const std::string& config_dir, const std::string& endpoint) {
  const std::string resolved = resolve_prefixed_path(config_dir, endpoint);
  if (starts_with(resolved, "ipc://")) return resolved;
  if (starts_with(endpoint, "PREFIX/")) return "ipc://" + resolved;
  return endpoint;
}

RouterConfig build_effective_router_config(int argc, const char* const* argv) {
  const RouterRuntimeArgs args = parse_router_runtime_args(argc, argv, kDefaultRouterConfigPath);
  RouterConfig config = load_router_config(args.config_path);

  config.frontend = resolve_endpoint(config.config_dir, config.frontend);
  for (ServiceConfig& service : config.services) service.backend = resolve_endpoint(config.config_dir, service.backend);
  if (!args.router_frontend.empty()) config.frontend = resolve_endpoint(config.config_dir, args.router_frontend);
  for (const auto& [id, endpoint] : args.backend_endpoints) {
    auto it = std::find_if(config.services.begin(), config.services.end(),
                           [id = id](const ServiceConfig& s) { return s.serviceID == id; });
    if (it == config.services.end()) {
      throw std::runtime_error("--backend-endpoint references unknown serviceID " + std::to_string(id));
    }
    it->backend = resolve_endpoint(config.config_dir, endpoint);
  }

  // Each distinct backend endpoint takes one poll entry; more than the fixed poll set holds
  // cannot be served, so refuse the configuration rather than overrun it.
  std::set<std::string> distinct;
  for (const ServiceConfig& service : config.services) distinct.insert(service.backend);
  if (distinct.size() > kMaxBackendEndpoints) {
    throw std::runtime_error("too many distinct backend endpoints: " + std::to_string(distinct.size()) +
                             " (at most " + std::to_string(kMaxBackendEndpoints) + ")");
  }

  config.log_file = resolve_log_file_path(config.config_dir, config.log_file);
  if (!args.log_file_dir.empty()) {
    std::string name = fs::path(config.log_file).filename().string();
    if (name.empty() || name == "." || name == "..") name = "router.log";
    config.log_file = (fs::absolute(args.log_file_dir) / name).lexically_normal().string();
  }
  if (!config.log_file.empty()) {
    const fs::path parent = fs::path(config.log_file).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
  }

  AppConfig log_config;
  log_config.log_file = config.log_file;
  log_config.log_level = config.log_level;
  log_config.log_max_size = config.log_max_size;
  log_config.log_max_files = config.log_max_files;
  CommonLog::init(log_config);

  CommonLog::info(router_msg("config_dir: " + config.config_dir));
  CommonLog::info(router_msg("log_file=" + (config.log_file.empty() ? std::string("<stdout-only>") : config.log_file)));
  CommonLog::info(router_msg("log_level=" + log_level_to_string(config.log_level)));
  CommonLog::info(router_msg("log_max_size=" + std::to_string(config.log_max_size)));
  CommonLog::info(router_msg("log_max_files=" + std::to_string(config.log_max_files)));
  CommonLog::info(router_msg("backend_handoff_timeout_ms=" + std::to_string(config.backend_handoff_timeout_ms)));
  CommonLog::info(router_msg("Frontend: " + config.frontend));
  for (const ServiceConfig& service : config.services) {
    CommonLog::info(router_msg("ServiceID=" + std::to_string(service.serviceID) + " backend=" + service.backend));
  }
  return config;
}
