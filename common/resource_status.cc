#include "common/resource_status.h"

#include <cmath>

#include "common/workers.h"

namespace resource_status {

namespace {
double round1(double x) { return std::round(x * 10.0) / 10.0; }
}  // namespace

ResourceStash& stash() {
  static ResourceStash s;
  return s;
}

TaskResourceRecord& ResourceStash::upsert(const std::string& task, const std::string& base_task) {
  TaskResourceRecord& r = records_[task];
  r.task = task;
  if (!base_task.empty()) r.base_task = base_task;
  if (r.base_task.empty()) r.base_task = task;
  r.updated_ms = now_epoch_ms();
  return r;
}

void ResourceStash::task_started(const std::string& task, const std::string& base_task) {
  if (task.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++upsert(task, base_task).active_tasks;
}

void ResourceStash::task_finished(const std::string& task) {
  if (task.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  TaskResourceRecord& r = upsert(task, "");
  if (r.active_tasks > 0) --r.active_tasks;
}

void ResourceStash::add_task_memory_delta(const std::string& task, double delta_mib, const std::string& base_task) {
  if (task.empty() || std::fabs(delta_mib) < 0.01) return;
  std::lock_guard<std::mutex> lock(mutex_);
  TaskResourceRecord& r = upsert(task, base_task);
  const double next = r.memory_mib + delta_mib;
  if (next <= 0) {
    r.memory_mib = 0;
    r.loaded = false;
  } else {
    r.memory_mib = round1(next);
    r.loaded = r.memory_mib > 0;
  }
}

void ResourceStash::mark_loaded(const std::string& task, const std::string& base_task) {
  if (task.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  upsert(task, base_task).loaded = true;
}

void ResourceStash::set_task_memory(const std::string& task, double mib, bool loaded, const std::string& base_task) {
  if (task.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  TaskResourceRecord& r = upsert(task, base_task);
  r.memory_mib = mib <= 0 ? 0 : round1(mib);
  r.loaded = loaded;
}

void ResourceStash::set_task_estimated_memory(const std::string& task, double mib, const std::string& base_task) {
  if (task.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  upsert(task, base_task).estimated_memory_mib = mib <= 0 ? 0 : round1(mib);
}

void ResourceStash::clear_task(const std::string& task) {
  if (task.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  TaskResourceRecord& r = upsert(task, "");
  r.loaded = false;
  r.active_tasks = 0;
  r.memory_mib = 0;
  r.lora_memory_mib = 0;
}

void ResourceStash::clear_task_resources_preserve_activity(const std::string& task) {
  if (task.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  TaskResourceRecord& r = upsert(task, "");
  r.loaded = false;
  r.memory_mib = 0;
  r.lora_memory_mib = 0;
}

bool ResourceStash::any_task_has_live_resource(const std::vector<std::string>& tasks, std::string* which) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& name : tasks) {
    if (name.empty()) continue;
    const auto it = records_.find(name);
    if (it == records_.end()) continue;
    const TaskResourceRecord& r = it->second;
    if (r.loaded || r.memory_mib > 0 || r.lora_memory_mib > 0 || r.active_tasks > 0) {
      if (which != nullptr) *which = name;
      return true;
    }
  }
  return false;
}

nlohmann::json ResourceStash::to_public_json(bool host_memory_only) const {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  std::map<std::string, double> groups;
  for (const auto& [name, r] : records_) {
    if (!(r.loaded || r.active_tasks > 0 || r.memory_mib > 0 || r.lora_memory_mib > 0 || r.estimated_memory_mib > 0 ||
          r.estimated_lora_memory_mib > 0)) {
      continue;
    }
    const std::string group = r.base_task.empty() ? name : r.base_task;
    double u = r.memory_mib;
    if (r.loaded) {
      u = host_memory_only ? std::max(r.memory_mib, r.estimated_memory_mib)
                           : (r.memory_mib > 0 ? r.memory_mib : r.estimated_memory_mib);
      if (u > 0) groups[group] = std::max(groups[group], u);
    }
    const bool estimated = u > r.memory_mib;
    nlohmann::json entry = {{"task", name},
                            {"totalMemoryMiB", u > 0 ? round1(u) : 0.0},
                            {"activeTasks", r.active_tasks},
                            {"loaded", r.loaded}};
    if (estimated) entry["currentMemoryEstimated"] = true;
    if (r.loaded && u <= 0) entry["currentMemoryUnknown"] = true;
    if (r.lora_memory_mib > 0) entry["loraMemoryMiB"] = round1(r.lora_memory_mib);
    if (r.estimated_memory_mib > 0) entry["estimatedMemoryMiB"] = round1(r.estimated_memory_mib);
    if (r.estimated_lora_memory_mib > 0) entry["estimatedLoraMemoryMiB"] = round1(r.estimated_lora_memory_mib);
    list.push_back(std::move(entry));
  }
  double total = 0;
  for (const auto& [group, value] : groups) total += value;
  total = round1(total);
  nlohmann::json out = {{"memoryType", "unified"}, {"totalCurrentMemoryMiB", total > 0 ? total : 0.0}, {"taskResources", list}};
  if (host_memory_only) out["hostMemoryOnly"] = true;
  return out;
}

ActiveTaskGuard::ActiveTaskGuard(std::string task, const std::string& base_task) : task_(std::move(task)) {
  stash().task_started(task_, base_task);
}

ActiveTaskGuard::~ActiveTaskGuard() { stash().task_finished(task_); }

}  // namespace resource_status
