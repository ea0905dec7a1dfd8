// The vocabulary that turns a public task name of a control request into work on the model
// services: the task registry (which target, model group and service-side task run a public
// task, and which resources make up its memory), the model group registry (which service-side
// tasks share each model group of a target, with two derived indexes), and the group task
// registry (public names that stand for whole model groups). The built-in tables apply unless a
// resource registry configuration replaces them at start (registry_config.h); after start-up the
// registry is only read, without locks.
//
// Every name is compared exactly: case-sensitive, untrimmed.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace b_service {

struct TaskModelBinding {
  std::string target;  // control target of the service that does the work
  std::string model;   // model group of that target
  std::string task;    // the name under which the service knows the work
  bool operator==(const TaskModelBinding&) const = default;
};

struct TaskRegistryEntry {
  std::string task;
  std::vector<TaskModelBinding> bindings;
  std::vector<std::string> memory_resources;
  std::vector<std::string> lora_resources;
  bool single_task_unload = false;
};

struct ModelGroupRegistryEntry {
  std::string target;
  std::string model;
  std::set<std::string> tasks;
  bool reset_only = false;  // reset rather than unloaded by a task-scoped unload
};

using ModelGroupRef = std::pair<std::string, std::string>;  // (target, model)

struct GroupTaskRegistryEntry {
  std::string task;
  std::string base_task;
  std::vector<ModelGroupRef> model_groups;
  std::vector<std::string> memory_resources;
  std::vector<std::string> lora_resources;
  bool use_l2_total_memory = false;
};

// The process's active registry.
struct TaskRegistryState {
  std::vector<ModelGroupRegistryEntry> model_group_registry;
  std::map<std::string, std::set<std::string>> model_group_task_index;  // derived
  std::set<std::string> reset_only_model_groups;                        // derived
  std::vector<TaskRegistryEntry> task_registry;
  std::vector<GroupTaskRegistryEntry> group_task_registry;
  std::map<std::string, double> resource_estimates;  // resource name -> MiB
};
TaskRegistryState& registry();

// Fresh copies of the built-in tables.
std::vector<ModelGroupRegistryEntry> default_model_group_registry();
std::vector<TaskRegistryEntry> default_task_registry();
std::vector<GroupTaskRegistryEntry> default_group_task_registry();

// Recomputes the two indexes from model_group_registry (a later entry's tasks win for a key).
void rebuild_model_group_indexes();
std::string model_group_key(const std::string& target, const std::string& model);
// Appends unless a field is empty or an equal binding is there.
void add_task_model_binding(std::vector<TaskModelBinding>& list, const std::string& target, const std::string& model,
                            const std::string& task);
void add_unique_model_group_ref(std::vector<ModelGroupRef>& list, const std::string& target, const std::string& model);
const GroupTaskRegistryEntry* find_group_task(const std::string& name);
const TaskRegistryEntry* find_task_registry_entry(const std::string& name);
// Appends the bindings a public name stands for: a group task by its model groups' indexed
// tasks, else every task entry of that name.
void add_registry_task_bindings(const std::string& name, std::vector<TaskModelBinding>& list);

}  // namespace b_service
