#include "online_offline_services/b_service/registry_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/common_log.h"
#include "online_offline_services/b_service/control_targets.h"
#include "online_offline_services/b_service/control_values.h"

namespace fs = std::filesystem;

namespace b_service {

namespace {

const std::string kLog = "[BServiceControl] ";

// ---- YAML readers of the file format ----

std::string yaml_string_scalar(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return {};
  try {
    return trim_copy(node.as<std::string>());
  } catch (...) {
    return {};
  }
}

bool yaml_get_string(const YAML::Node& node, const char* key, std::string& out, bool required) {
  const YAML::Node value = node[key];
  if (!value) return false;
  out = yaml_string_scalar(value);
  return !out.empty() || !required;
}

std::vector<std::string> yaml_string_list(const YAML::Node& node) {
  std::vector<std::string> out;
  if (node && node.IsSequence()) {
    for (const YAML::Node& item : node) {
      const std::string s = yaml_string_scalar(item);
      if (!s.empty()) add_unique(out, s);
    }
  } else if (node && node.IsScalar()) {
    const std::string s = yaml_string_scalar(node);
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

bool yaml_get_string_list(const YAML::Node& node, const char* key, std::vector<std::string>& out, bool required) {
  const YAML::Node value = node[key];
  if (!value) return !required;
  out = yaml_string_list(value);
  return !out.empty() || !required;
}

bool yaml_get_bool(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || !value.IsScalar()) return false;
  bool b = false;
  if (YAML::convert<bool>::decode(value, b)) return b;
  const std::string s = yaml_string_scalar(value);
  return s == "true" || s == "1" || s == "yes" || s == "on";
}

double yaml_double_scalar(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return 0;
  double d = 0;
  if (YAML::convert<double>::decode(node, d) && std::isfinite(d)) return d;
  const std::string s = yaml_string_scalar(node);
  if (s.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() || !std::isfinite(v) ? 0 : v;
}

bool yaml_get_double_any(const YAML::Node& node, double& out) {
  for (const char* key : kEstimateKeys) {
    const YAML::Node value = node[key];
    if (!value) continue;
    out = yaml_double_scalar(value);
    return out > 0;
  }
  return false;
}

// The first present of two keys decides, even when its value is empty.
std::string first_key_string(const YAML::Node& node, const char* a, const char* b) {
  std::string out;
  if (node[a]) return yaml_string_scalar(node[a]);
  if (node[b]) return yaml_string_scalar(node[b]);
  return out;
}

void keep_larger(std::map<std::string, double>& estimates, const std::string& name, double mib) {
  if (name.empty() || !(mib > 0)) return;
  auto [it, inserted] = estimates.emplace(name, mib);
  if (!inserted) it->second = std::max(it->second, mib);
}

bool parse_task(const YAML::Node& node, const std::string& file_target, TaskRegistryEntry& out) {
  if (!node.IsMap()) return false;
  if (!node["task"] && !node["name"]) return false;
  out.task = first_key_string(node, "task", "name");
  if (out.task.empty()) return false;
  if (const YAML::Node bindings = node["bindings"]) {
    if (!bindings.IsSequence()) return false;
    for (const YAML::Node& b : bindings) {
      std::string target = file_target, model, task = out.task;
      if (b.IsMap()) {
        model = yaml_string_scalar(b["model"]);
        if (b["target"]) target = yaml_string_scalar(b["target"]);
        if (b["task"]) task = yaml_string_scalar(b["task"]);
      } else if (b.IsScalar()) {
        model = yaml_string_scalar(b);
      }
      if (target.empty() || model.empty() || task.empty()) return false;
      add_task_model_binding(out.bindings, target, model, task);
    }
  } else if (node["models"]) {
    for (const std::string& model : yaml_string_list(node["models"])) {
      add_task_model_binding(out.bindings, file_target, model, out.task);
    }
  }
  if (out.bindings.empty()) return false;
  if (!yaml_get_string_list(node, "memory_resources", out.memory_resources, true)) return false;
  yaml_get_string_list(node, "lora_resources", out.lora_resources, false);
  out.single_task_unload = yaml_get_bool(node, "single_task_unload");
  return true;
}

bool parse_model_group(const YAML::Node& node, const std::string& file_target, ModelGroupRegistryEntry& out) {
  if (!node.IsMap()) return false;
  out.target = node["target"] ? yaml_string_scalar(node["target"]) : file_target;
  out.model = yaml_string_scalar(node["model"]);
  if (out.target.empty() || out.model.empty()) return false;
  std::vector<std::string> tasks;
  if (!yaml_get_string_list(node, "tasks", tasks, true)) return false;
  out.tasks.insert(tasks.begin(), tasks.end());
  out.reset_only = yaml_get_bool(node, "reset_only");
  return true;
}

bool parse_group_task(const YAML::Node& node, const std::string& file_target, GroupTaskRegistryEntry& out) {
  if (!node.IsMap()) return false;
  if (!node["task"] && !node["name"]) return false;
  out.task = first_key_string(node, "task", "name");
  if (out.task.empty()) return false;
  const YAML::Node groups = node["model_groups"];
  if (!groups || !groups.IsSequence()) return false;
  for (const YAML::Node& g : groups) {
    std::string target = file_target, model;
    if (g.IsMap()) {
      model = yaml_string_scalar(g["model"]);
      if (g["target"]) target = yaml_string_scalar(g["target"]);
    } else if (g.IsScalar()) {
      model = yaml_string_scalar(g);
    }
    if (target.empty() || model.empty()) return false;
    add_unique_model_group_ref(out.model_groups, target, model);
  }
  if (out.model_groups.empty()) return false;
  if (!yaml_get_string_list(node, "memory_resources", out.memory_resources, true)) return false;
  yaml_get_string_list(node, "lora_resources", out.lora_resources, false);
  out.base_task = first_key_string(node, "base_task", "baseTask");
  out.use_l2_total_memory = yaml_get_bool(node, "use_l2_total_memory");
  return true;
}

// ---- readers of the configuration value ----

using Value = AppConfig::ExtraValue;

const ExtraMap* as_map(const Value& v) { return std::get_if<Value::Map>(&v.value); }
const Value::List* as_list(const Value& v) { return std::get_if<Value::List>(&v.value); }

std::string required_text(const ExtraMap& m, const char* key) {
  std::string out;
  extra_map_get_string(m, key, out, true);
  return out;
}

std::vector<std::string> text_list(const ExtraMap& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? std::vector<std::string>{} : extra_string_list(it->second);
}

bool config_task(const Value& v, TaskRegistryEntry& out) {
  const ExtraMap* m = as_map(v);
  if (m == nullptr) return false;
  out.task = required_text(*m, "task");
  if (out.task.empty()) return false;
  const auto b = m->find("bindings");
  if (b == m->end() || as_list(b->second) == nullptr) return false;
  for (const Value& element : *as_list(b->second)) {
    const ExtraMap* bm = as_map(element);
    if (bm == nullptr) return false;
    const std::string target = required_text(*bm, "target"), model = required_text(*bm, "model"),
                      task = required_text(*bm, "task");
    if (target.empty() || model.empty() || task.empty()) return false;
    add_task_model_binding(out.bindings, target, model, task);
  }
  if (out.bindings.empty()) return false;
  out.memory_resources = text_list(*m, "memory_resources");
  if (out.memory_resources.empty()) return false;
  out.lora_resources = text_list(*m, "lora_resources");
  out.single_task_unload = extra_map_get_bool(*m, "single_task_unload");
  return true;
}

bool config_model_group(const Value& v, ModelGroupRegistryEntry& out) {
  const ExtraMap* m = as_map(v);
  if (m == nullptr) return false;
  out.target = required_text(*m, "target");
  out.model = required_text(*m, "model");
  if (out.target.empty() || out.model.empty()) return false;
  const std::vector<std::string> tasks = text_list(*m, "tasks");
  if (tasks.empty()) return false;
  out.tasks.insert(tasks.begin(), tasks.end());
  out.reset_only = extra_map_get_bool(*m, "reset_only");
  return true;
}

bool config_group_task(const Value& v, GroupTaskRegistryEntry& out) {
  const ExtraMap* m = as_map(v);
  if (m == nullptr) return false;
  out.task = required_text(*m, "task");
  if (out.task.empty()) return false;
  const auto g = m->find("model_groups");
  if (g == m->end() || as_list(g->second) == nullptr) return false;
  for (const Value& element : *as_list(g->second)) {
    const ExtraMap* gm = as_map(element);
    if (gm == nullptr) return false;
    const std::string target = required_text(*gm, "target"), model = required_text(*gm, "model");
    if (target.empty() || model.empty()) return false;
    add_unique_model_group_ref(out.model_groups, target, model);
  }
  if (out.model_groups.empty()) return false;
  out.memory_resources = text_list(*m, "memory_resources");
  if (out.memory_resources.empty()) return false;
  out.lora_resources = text_list(*m, "lora_resources");
  required_text(*m, "base_task").swap(out.base_task);
  out.use_l2_total_memory = extra_map_get_bool(*m, "use_l2_total_memory");
  return true;
}

void config_estimates(const Value& v, std::map<std::string, double>& estimates) {
  if (const ExtraMap* m = as_map(v)) {
    for (const auto& [key, value] : *m) {
      if (parse_resource_estimate_config_entry(value, estimates)) continue;
      if (const ExtraMap* inner = as_map(value)) {
        double mib = 0;
        if (extra_map_get_double_any(*inner, kEstimateKeys, 4, mib)) keep_larger(estimates, trim_copy(key), mib);
      } else {
        keep_larger(estimates, trim_copy(key), extra_as_double(value));
      }
    }
  } else if (const Value::List* l = as_list(v)) {
    for (const Value& element : *l) parse_resource_estimate_config_entry(element, estimates);
  }
}

// Reads the whole configuration value; false when any part is invalid.
bool read_config_registry(const ExtraMap& m, RegistryConfigData& data) {
  bool valid = true;
  auto section = [&](const char* key, auto&& read_one) {
    const auto it = m.find(key);
    if (it == m.end() || as_list(it->second) == nullptr) {
      valid = false;
      return;
    }
    for (const Value& element : *as_list(it->second)) {
      if (!read_one(element)) valid = false;
    }
  };
  section("tasks", [&](const Value& v) {
    TaskRegistryEntry e;
    if (!config_task(v, e)) return false;
    merge_task_registry_entry(data.tasks, e);
    return true;
  });
  section("model_groups", [&](const Value& v) {
    ModelGroupRegistryEntry e;
    if (!config_model_group(v, e)) return false;
    merge_model_group_registry_entry(data.model_groups, e);
    return true;
  });
  section("group_tasks", [&](const Value& v) {
    GroupTaskRegistryEntry e;
    if (!config_group_task(v, e)) return false;
    merge_group_task_registry_entry(data.group_tasks, e);
    return true;
  });
  if (const auto it = m.find("resource_estimates"); it != m.end())
    config_estimates(it->second, data.resource_estimates);
  return valid;
}

std::vector<std::string> discover_registry_files(const AppConfig& config) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path base = config.config_dir.empty() ? fs::current_path(ec) : fs::path(config.config_dir);
  if (ec) return out;
  base = fs::absolute(base, ec);
  if (ec) return out;
  const fs::path parent = base.lexically_normal().parent_path();
  if (parent.empty() || !fs::is_directory(parent, ec)) return out;
  fs::directory_iterator it(parent, ec), end;
  // A folder that cannot be read any further ends discovery with what was found.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("vorn_", 0) != 0 || name == "vorn_b4") continue;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    const fs::path file = it->path() / "resource_registry.yaml";
    if (fs::is_regular_file(file, e2)) out.push_back(file.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void install_builtin_registry() {
  TaskRegistryState& r = registry();
  r.task_registry = default_task_registry();
  r.model_group_registry = default_model_group_registry();
  r.group_task_registry = default_group_task_registry();
  r.resource_estimates.clear();
  normalize_intention_registry();
  rebuild_model_group_indexes();
  rebuild_control_targets_from_registry();
}

}  // namespace

void merge_task_registry_entry(std::vector<TaskRegistryEntry>& list, const TaskRegistryEntry& entry) {
  for (TaskRegistryEntry& e : list) {
    if (e.task != entry.task) continue;
    for (const TaskModelBinding& b : entry.bindings) add_task_model_binding(e.bindings, b.target, b.model, b.task);
    for (const std::string& r : entry.memory_resources) add_unique(e.memory_resources, r);
    for (const std::string& r : entry.lora_resources) add_unique(e.lora_resources, r);
    e.single_task_unload = e.single_task_unload || entry.single_task_unload;
    return;
  }
  list.push_back(entry);
}

void merge_model_group_registry_entry(std::vector<ModelGroupRegistryEntry>& list,
                                      const ModelGroupRegistryEntry& entry) {
  for (ModelGroupRegistryEntry& e : list) {
    if (e.target != entry.target || e.model != entry.model) continue;
    e.tasks.insert(entry.tasks.begin(), entry.tasks.end());
    e.reset_only = e.reset_only || entry.reset_only;
    return;
  }
  list.push_back(entry);
}

void merge_group_task_registry_entry(std::vector<GroupTaskRegistryEntry>& list, const GroupTaskRegistryEntry& entry) {
  for (GroupTaskRegistryEntry& e : list) {
    if (e.task != entry.task) continue;
    for (const auto& [target, model] : entry.model_groups) add_unique_model_group_ref(e.model_groups, target, model);
    for (const std::string& r : entry.memory_resources) add_unique(e.memory_resources, r);
    for (const std::string& r : entry.lora_resources) add_unique(e.lora_resources, r);
    e.use_l2_total_memory = e.use_l2_total_memory || entry.use_l2_total_memory;
    if (!entry.base_task.empty()) e.base_task = entry.base_task;
    return;
  }
  list.push_back(entry);
}

void parse_yaml_resource_estimates(const YAML::Node& node, std::map<std::string, double>& estimates) {
  if (!node) return;
  if (node.IsMap()) {
    for (const auto& item : node) {
      const std::string name = yaml_string_scalar(item.first);
      double mib = 0;
      if (item.second.IsMap()) {
        if (!yaml_get_double_any(item.second, mib)) continue;
      } else {
        mib = yaml_double_scalar(item.second);
      }
      keep_larger(estimates, name, mib);
    }
  } else if (node.IsSequence()) {
    for (const YAML::Node& element : node) {
      if (!element.IsMap()) continue;
      const std::string name = first_key_string(element, "resource", "name");
      double mib = 0;
      if (yaml_get_double_any(element, mib)) keep_larger(estimates, name, mib);
    }
  }
}

bool parse_resource_registry_yaml(const YAML::Node& document, const std::string& path, RegistryConfigData& data) {
  if (!document || !document.IsMap()) {
    CommonLog::warn(kLog + "resource registry must be a map: " + path);
    return false;
  }
  const YAML::Node body = document["model_task_registry"] ? document["model_task_registry"] : document;
  std::string file_target;
  if (document["target"]) {
    file_target = yaml_string_scalar(document["target"]);
  } else if (body.IsMap() && body["target"]) {
    file_target = yaml_string_scalar(body["target"]);
  }
  parse_yaml_resource_estimates(document["resource_estimates"], data.resource_estimates);
  if (body.IsMap() && document["model_task_registry"]) {
    parse_yaml_resource_estimates(body["resource_estimates"], data.resource_estimates);
  }
  if (!body.IsMap() || !body["tasks"] || !body["tasks"].IsSequence() || !body["model_groups"] ||
      !body["model_groups"].IsSequence()) {
    CommonLog::warn(kLog + "resource registry requires tasks/model_groups lists: " + path);
    return false;
  }
  for (const YAML::Node& element : body["tasks"]) {
    TaskRegistryEntry e;
    if (!parse_task(element, file_target, e)) {
      CommonLog::warn(kLog + "invalid task entry in resource registry: " + path);
      return false;
    }
    merge_task_registry_entry(data.tasks, e);
  }
  for (const YAML::Node& element : body["model_groups"]) {
    ModelGroupRegistryEntry e;
    if (!parse_model_group(element, file_target, e)) {
      CommonLog::warn(kLog + "invalid model_group entry in resource registry: " + path);
      return false;
    }
    merge_model_group_registry_entry(data.model_groups, e);
  }
  const YAML::Node groups = body["group_tasks"];
  if (!groups) return true;
  if (!groups.IsSequence()) {
    CommonLog::warn(kLog + "resource registry group_tasks must be a list: " + path);
    return false;
  }
  for (const YAML::Node& element : groups) {
    GroupTaskRegistryEntry e;
    if (!parse_group_task(element, file_target, e)) {
      CommonLog::warn(kLog + "invalid group_task entry in resource registry: " + path);
      return false;
    }
    merge_group_task_registry_entry(data.group_tasks, e);
  }
  return true;
}

void normalize_intention_registry() {
  TaskRegistryState& r = registry();
  TaskRegistryEntry intention{"intention", {{"vorn_zi11", "ner", "intention"}}, {"ner"}, {}, false};
  auto it = std::find_if(r.task_registry.begin(), r.task_registry.end(),
                         [](const TaskRegistryEntry& e) { return e.task == "intention"; });
  if (it != r.task_registry.end()) {
    *it = std::move(intention);
  } else {
    r.task_registry.push_back(std::move(intention));
  }
  for (ModelGroupRegistryEntry& e : r.model_group_registry) {
    if (e.target == "vorn_l2") e.tasks.erase("intention");
  }
  std::erase_if(r.group_task_registry, [](const GroupTaskRegistryEntry& e) { return e.task == "intention"; });
  merge_model_group_registry_entry(r.model_group_registry, {"vorn_zi11", "ner", {"intention", "ner"}, false});
}

void rebuild_control_targets_from_registry() {
  ControlTargetState& s = targets();
  s.control_targets = default_control_target_names();
  const TaskRegistryState& r = registry();
  for (const TaskRegistryEntry& e : r.task_registry) {
    for (const TaskModelBinding& b : e.bindings) add_control_target_name(b.target);
  }
  for (const ModelGroupRegistryEntry& e : r.model_group_registry) add_control_target_name(e.target);
  for (const GroupTaskRegistryEntry& e : r.group_task_registry) {
    for (const auto& ref : e.model_groups) add_control_target_name(ref.first);
  }
}

void apply_model_task_registry(RegistryConfigData data, const std::string& source) {
  TaskRegistryState& r = registry();
  r.task_registry = std::move(data.tasks);
  r.model_group_registry = std::move(data.model_groups);
  r.group_task_registry = std::move(data.group_tasks);
  r.resource_estimates = std::move(data.resource_estimates);
  normalize_intention_registry();
  rebuild_model_group_indexes();
  rebuild_control_targets_from_registry();
  CommonLog::info(kLog + "loaded model task registry from " + source +
                  ": tasks=" + std::to_string(r.task_registry.size()) +
                  " model_groups=" + std::to_string(r.model_group_registry.size()) +
                  " group_tasks=" + std::to_string(r.group_task_registry.size()) +
                  " resource_estimates=" + std::to_string(r.resource_estimates.size()));
}

void configure_model_task_registry(const AppConfig& config) {
  std::vector<std::string> paths;
  std::string label = "configured paths";
  for (const char* key : {"resource_registry_paths", "model_resource_registry_paths", "resource_registries"}) {
    const auto it = config.extra.find(key);
    if (it == config.extra.end()) continue;
    paths = extra_string_list(it->second);
    break;
  }
  if (paths.empty()) {
    paths = discover_registry_files(config);
    label = "auto discovery";
  }
  if (!paths.empty()) {
    RegistryConfigData data;
    int count = 0;
    bool stopped = false;
    for (const std::string& item : paths) {
      const std::string path = fs::path(item).has_root_directory() ? item : resolve_path(config, item);
      const std::string folder = fs::path(path).parent_path().filename().string();
      if (targets().hybrid && (folder == "vorn_l2" || folder == "vorn_c8")) {
        CommonLog::info(kLog + "hybrid skips undeployed registry: " + path);
        continue;
      }
      try {
        const YAML::Node document = YAML::LoadFile(path);
        if (document.IsMap() && document["target"]) {
          const std::string target = document["target"].as<std::string>();
          if (targets().hybrid && (target == "vorn_l2" || target == "vorn_c8")) continue;
        }
        if (!parse_resource_registry_yaml(document, path, data)) {
          stopped = true;
          break;
        }
        ++count;
      } catch (const std::exception& e) {
        CommonLog::warn(kLog + "failed to load resource registry: " + path + ", error=" + e.what());
        stopped = true;
        break;
      }
    }
    if (!stopped) {
      if (!data.tasks.empty() && !data.model_groups.empty()) {
        CommonLog::info(kLog + "resource registries loaded by " + label + ": count=" + std::to_string(count));
        apply_model_task_registry(std::move(data), "resource_registry_paths");
        return;
      }
      CommonLog::warn(kLog + "resource registries resolved empty; using fallback registry.");
    }
  }
  const auto it = config.extra.find("model_task_registry");
  if (it == config.extra.end()) {
    CommonLog::info(kLog + "no resource registry configured; using built-in registry.");
  } else if (const ExtraMap* m = as_map(it->second); m == nullptr) {
    CommonLog::warn(kLog + "model_task_registry must be a map.");
    CommonLog::warn(kLog + "invalid model_task_registry; using built-in registry.");
  } else {
    RegistryConfigData data;
    if (read_config_registry(*m, data) && !data.tasks.empty() && !data.model_groups.empty()) {
      apply_model_task_registry(std::move(data), "model_task_registry");
      return;
    }
    CommonLog::warn(kLog + "invalid model_task_registry; using built-in registry.");
  }
  install_builtin_registry();
}

}  // namespace b_service
