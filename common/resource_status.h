// The ledger of the tasks a model service serves: whether each task's model is loaded, the
// memory it holds or is expected to hold, and how many of its requests run. Published as the
// "resource" member of control status replies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace resource_status {

struct TaskResourceRecord {
  std::string task;
  std::string base_task;
  bool loaded = false;
  int32_t active_tasks = 0;
  double memory_mib = 0;
  double lora_memory_mib = 0;
  double estimated_memory_mib = 0;
  double estimated_lora_memory_mib = 0;
  int64_t updated_ms = 0;
};

class ResourceStash {
 public:
  void task_started(const std::string& task, const std::string& base_task);
  void task_finished(const std::string& task);
  void add_task_memory_delta(const std::string& task, double delta_mib, const std::string& base_task);
  void mark_loaded(const std::string& task, const std::string& base_task);
  void set_task_memory(const std::string& task, double mib, bool loaded, const std::string& base_task);
  void set_task_estimated_memory(const std::string& task, double mib, const std::string& base_task);
  void clear_task(const std::string& task);
  void clear_task_resources_preserve_activity(const std::string& task);
  bool any_task_has_live_resource(const std::vector<std::string>& tasks, std::string* which = nullptr) const;
  nlohmann::json to_public_json(bool host_memory_only) const;

 private:
  // Finds or creates the record (mutex held); stamps updated_ms.
  TaskResourceRecord& upsert(const std::string& task, const std::string& base_task);
  mutable std::mutex mutex_;
  std::map<std::string, TaskResourceRecord> records_;
};

ResourceStash& stash();

// Counts one running request of a task for its lifetime.
class ActiveTaskGuard {
 public:
  ActiveTaskGuard(std::string task, const std::string& base_task);
  ~ActiveTaskGuard();
  ActiveTaskGuard(const ActiveTaskGuard&) = delete;
  ActiveTaskGuard& operator=(const ActiveTaskGuard&) = delete;

 private:
  std::string task_;
};

}  // namespace resource_status
