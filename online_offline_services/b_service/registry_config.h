// Where the active task registry comes from, decided once at start, in this order: the resource
// registry files the model services ship ("resource_registry.yaml", named in the configuration
// or found beside this service's own folder), the inline "model_task_registry" configuration
// value, the built-in tables. Loading is all or nothing: one bad file discards every file. The
// installed registry is then normalised ("intention" always runs on the entity service) and the
// control target list is rebuilt from it.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "online_offline_services/b_service/task_registry.h"

namespace b_service {

struct RegistryConfigData {
  std::vector<TaskRegistryEntry> tasks;
  std::vector<ModelGroupRegistryEntry> model_groups;
  std::vector<GroupTaskRegistryEntry> group_tasks;
  std::map<std::string, double> resource_estimates;
};

void configure_model_task_registry(const AppConfig& config);
// Reads one registry document into `data`, merging; false after a warning on the first invalid
// part. YAML errors are not caught here.
bool parse_resource_registry_yaml(const YAML::Node& document, const std::string& path, RegistryConfigData& data);
void parse_yaml_resource_estimates(const YAML::Node& node, std::map<std::string, double>& estimates);
void apply_model_task_registry(RegistryConfigData data, const std::string& source);
void normalize_intention_registry();
void rebuild_control_targets_from_registry();
void merge_task_registry_entry(std::vector<TaskRegistryEntry>& list, const TaskRegistryEntry& entry);
void merge_model_group_registry_entry(std::vector<ModelGroupRegistryEntry>& list, const ModelGroupRegistryEntry& entry);
void merge_group_task_registry_entry(std::vector<GroupTaskRegistryEntry>& list, const GroupTaskRegistryEntry& entry);

}  // namespace b_service
