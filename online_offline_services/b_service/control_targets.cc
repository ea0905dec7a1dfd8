#include "online_offline_services/b_service/control_targets.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>

#include "common/common_log.h"
#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/task_registry.h"

namespace fs = std::filesystem;

namespace b_service {

namespace {

const char* const kLog = "[BServiceControl] ";

struct BuiltinEndpoint {
  const char* target;
  const char* file;
  int router_id;
};
constexpr BuiltinEndpoint kBuiltinEndpoints[] = {
    {"vorn_l2", "backend_llama_service.control.sock", 2},
    {"vorn_c8", "backend_c_service.control.sock", 8},
    {"vorn_r5", "backend_reranker_service.control.sock", 5},
    {"vorn_di12", "backend_video_face_ocr_zk_service.control.sock", 12},
    {"vorn_mc1", "backend_video_classification.control.sock", 1},
    {"vorn_a10", "backend_a10_service.control.sock", 10},
    {"vorn_s14", "backend_s14_service.control.sock", 14},
    {"vorn_zi11", "backend_ner_label_service.control.sock", 11},
    {"vorn_vc13", "backend_video_clips_service.control.sock", 13},
};

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The tokens of the first present key; false when none is present.
bool first_tokens(const AppConfig& config, std::initializer_list<const char*> keys, std::vector<std::string>& out) {
  for (const char* key : keys) {
    const auto it = config.extra.find(key);
    if (it == config.extra.end()) continue;
    append_extra_control_tokens(it->second, out);
    return true;
  }
  return false;
}

// Non-empty rendered text of the first of `keys` that has one.
std::string first_text(const AppConfig& config, std::initializer_list<std::string> keys) {
  for (const std::string& key : keys) {
    std::string out;
    if (extra_map_get_string(config.extra, key, out, true)) return out;
  }
  return {};
}

std::string router_config_path(const AppConfig& config) {
  const std::string configured = first_text(config, {"router_config", "router_config_path", "control_router_config"});
  if (!configured.empty()) return resolve_path(config, configured);
  std::error_code ec;
  fs::path dir = config.config_dir.empty() ? fs::current_path(ec) : fs::path(config.config_dir);
  dir = fs::absolute(dir, ec);
  while (!dir.empty()) {
    const fs::path candidate = dir / "config_router.yaml";
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    const fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return {};
}

// A router file's control backend, made absolute against the file's folder.
std::string router_file_endpoint(const fs::path& base, const std::string& raw) {
  const std::string prefix = "PREFIX/";
  if (raw.rfind(prefix, 0) == 0) return (base / raw.substr(prefix.size())).string();
  if (raw.rfind("ipc://" + prefix, 0) == 0) return "ipc://" + (base / raw.substr(6 + prefix.size())).string();
  if (raw.find("://") != std::string::npos) return raw;
  return (base / raw).string();
}

// Endpoints of the router configuration file; false (after a warning) when it cannot be used.
bool load_router_file(const std::string& path, std::map<std::string, std::string>& out) {
  try {
    const YAML::Node root = YAML::LoadFile(path);
    const YAML::Node services = root["services"];
    if (!services || !services.IsSequence()) {
      CommonLog::warn(std::string(kLog) + "router config has no services list: " + path);
      return false;
    }
    const fs::path base = fs::path(path).parent_path();
    std::map<int, std::string> by_id;
    for (const YAML::Node& element : services) {
      if (!element["serviceID"]) continue;
      const int id = element["serviceID"].as<int>();
      YAML::Node backend = element["controlBackend"] ? element["controlBackend"] : element["control_backend"];
      if (!backend) continue;
      by_id[id] = router_file_endpoint(base, backend.as<std::string>());
    }
    std::map<std::string, std::string> local;
    for (const BuiltinEndpoint& row : kBuiltinEndpoints) {
      if (auto it = by_id.find(row.router_id); it != by_id.end()) local[row.target] = it->second;
    }
    out = std::move(local);
    CommonLog::info(std::string(kLog) + "loaded control endpoints from router config: " + path);
    return true;
  } catch (const std::exception& e) {
    CommonLog::warn(std::string(kLog) + "failed to load router config for control endpoints: " + path +
                    ", error=" + e.what());
    return false;
  }
}

}  // namespace

ControlTargetState& targets() {
  static ControlTargetState* state = [] {
    auto* s = new ControlTargetState;
    s->control_targets = default_control_target_names();
    s->model_control_targets = default_model_control_target_names();
    return s;
  }();
  return *state;
}

void set_control_hybrid_mode(bool hybrid) { targets().hybrid = hybrid; }

void set_control_endpoint_overrides(std::map<std::string, std::string> overrides) {
  targets().cli_control_endpoint_overrides = std::move(overrides);
}

const std::vector<std::string>& default_control_target_names() {
  static const std::vector<std::string> names = {"vorn_b4",  "vorn_l2",  "vorn_c8",  "vorn_r5",   "vorn_di12",
                                                 "vorn_mc1", "vorn_a10", "vorn_s14", "vorn_zi11", "vorn_vc13"};
  return names;
}

const std::vector<std::string>& default_model_control_target_names() {
  static const std::vector<std::string> names = {"vorn_l2",   "vorn_r5",  "vorn_di12", "vorn_mc1",
                                                 "vorn_vc13", "vorn_a10", "vorn_s14",  "vorn_zi11"};
  return names;
}

std::map<std::string, std::string> default_control_endpoints(const std::string& zmq_endpoint) {
  std::map<std::string, std::string> out;
  if (zmq_endpoint.rfind("ipc://", 0) != 0) return out;
  const fs::path dir = fs::path(zmq_endpoint.substr(6)).parent_path();
  if (dir.empty()) return out;
  for (const BuiltinEndpoint& row : kBuiltinEndpoints) out[row.target] = "ipc://" + (dir / row.file).string();
  return out;
}

void add_control_target_name(const std::string& name) {
  if (!name.empty() && !contains(targets().control_targets, name)) targets().control_targets.push_back(name);
}

void apply_control_targets_setting(const AppConfig& config) {
  std::vector<std::string> tokens;
  if (!first_tokens(config, {"control_targets", "runtime_control_targets"}, tokens)) return;
  ControlTargetState& s = targets();
  std::vector<std::string> kept;
  for (const std::string& token : tokens) {
    if (contains(s.control_targets, token)) {
      add_unique(kept, token);
    } else {
      CommonLog::warn(std::string(kLog) + "ignoring unknown control_targets entry: " + token);
    }
  }
  if (kept.empty()) {
    CommonLog::warn(std::string(kLog) + "control_targets resolved empty; keeping discovered targets.");
    return;
  }
  s.control_targets = std::move(kept);
  CommonLog::info(std::string(kLog) + "control_targets=" + join(s.control_targets));
}

std::string normalize_control_endpoint(const AppConfig& config, const std::string& value) {
  if (value.find("://") != std::string::npos) return value;
  return "ipc://" + resolve_path(config, value);
}

void configure_control_endpoints(const AppConfig& config) {
  ControlTargetState& s = targets();
  std::map<std::string, std::string> local;
  const std::string path = router_config_path(config);
  if (path.empty()) {
    CommonLog::warn(std::string(kLog) + "config_router.yaml not found from b4 config dir; using endpoint defaults.");
    local = default_control_endpoints(config.zmq_endpoint);
  } else if (!load_router_file(path, local)) {
    local = default_control_endpoints(config.zmq_endpoint);
  }
  // The router file may give bare paths; they travel as ipc endpoints like configured ones.
  for (auto& [name, endpoint] : local) endpoint = normalize_control_endpoint(config, endpoint);

  if (const auto it = config.extra.find("control_endpoints"); it != config.extra.end()) {
    if (const auto* map = std::get_if<AppConfig::ExtraValue::Map>(&it->second.value)) {
      for (const auto& [name, value] : *map) {
        if (name == "vorn_b4" || !contains(s.control_targets, name)) continue;
        const std::string text = trim_copy(extra_as_string(value, ""));
        if (!text.empty()) local[name] = normalize_control_endpoint(config, text);
      }
    } else {
      CommonLog::warn(std::string(kLog) + "control_endpoints must be a map; ignoring override.");
    }
  }
  for (const std::string& name : s.control_targets) {
    if (name == "vorn_b4") continue;
    const std::string value = first_text(config, {name + "_control_endpoint", name + "_endpoint"});
    if (!value.empty()) local[name] = normalize_control_endpoint(config, value);
  }
  for (const auto& [name, endpoint] : s.cli_control_endpoint_overrides) {
    if (name == "vorn_b4" || !contains(s.control_targets, name)) {
      CommonLog::warn(std::string(kLog) + "ignoring unknown CLI control endpoint target: " + name);
    } else if (endpoint.empty()) {
      CommonLog::warn(std::string(kLog) + "ignoring empty CLI control endpoint for target: " + name);
    } else {
      local[name] = normalize_control_endpoint(config, endpoint);
      CommonLog::info(std::string(kLog) + "CLI control endpoint override target=" + name + " endpoint=" + local[name]);
    }
  }
  for (auto it = local.begin(); it != local.end();) {
    it = contains(s.control_targets, it->first) ? std::next(it) : local.erase(it);
  }
  s.control_endpoint_map = std::move(local);
  for (const auto& [name, endpoint] : s.control_endpoint_map) {
    CommonLog::info(std::string(kLog) + "target " + name + " endpoint=" + endpoint);
  }
}

void apply_model_control_targets_setting(const AppConfig& config) {
  ControlTargetState& s = targets();
  std::vector<std::string> tokens;
  std::vector<std::string> result;
  const bool present = first_tokens(
      config, {"model_control_targets", "model_unload_targets", "unload_model_targets", "lazy_model_control_targets"},
      tokens);
  if (present) {
    for (const std::string& token : tokens) {
      if (!contains(s.control_targets, token)) {
        CommonLog::warn(std::string(kLog) + "ignoring unknown model_control_targets entry: " + token);
      } else if (token == "vorn_b4") {
        CommonLog::warn(std::string(kLog) + "ignoring vorn_b4 in model_control_targets; b4 has no model weights.");
      } else {
        add_unique(result, token);
      }
    }
    if (result.empty())
      CommonLog::warn(std::string(kLog) + "model_control_targets resolved empty; fallback to defaults.");
  }
  if (result.empty()) {
    result = default_model_control_target_names();
    for (const ModelGroupRegistryEntry& e : registry().model_group_registry) {
      if (e.target != "vorn_b4") add_unique(result, e.target);
    }
  }
  s.model_control_targets = std::move(result);
  CommonLog::info(std::string(kLog) + "model_control_targets=" + join(s.model_control_targets));
}

bool control_model_disabled(const std::string& target, const std::string& model) {
  if (!targets().hybrid) return false;
  if (target == "vorn_l2" || target == "vorn_c8") return true;
  if (target != "vorn_a10") return false;
  static const char* const kSpeech[] = {"gate", "asr", "vad", "lid", "lid_gate", "punctuation", "whisper"};
  return std::find(std::begin(kSpeech), std::end(kSpeech), model) != std::end(kSpeech);
}

}  // namespace b_service
