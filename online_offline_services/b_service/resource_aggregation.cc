#include "online_offline_services/b_service/resource_aggregation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/dispatch_plan.h"
#include "online_offline_services/b_service/task_registry.h"

namespace b_service {

using json = nlohmann::json;

namespace {

// Memory figures remembered across status calls; guarded by `mtx`.
struct Remembered {
  std::mutex mtx;
  std::map<std::string, double> last_lora_estimate_mib;
  std::map<std::string, double> last_lora_memory_mib;
  std::map<std::string, double> last_estimate_mib;
  std::map<std::string, double> last_memory_mib;
  std::map<std::string, double> last_task_delta_mib;
  double last_base_estimate_mib = 0;
  double last_base_memory_mib = 0;
};
Remembered& remembered() {
  static Remembered r;
  return r;
}

struct ResourceAggregate {
  double current = 0, lora = 0, estimated = 0, estimated_lora = 0;
  int32_t active = 0;
  bool loaded = false;
  bool host_memory_only = false;
};

// The first present key decides; a value that is not a number counts as 0.
double chain(const json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = row.find(key);
    if (it == row.end()) continue;
    return it->is_number() ? it->get<double>() : 0;
  }
  return 0;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

class Aggregation {
 public:
  explicit Aggregation(const json& results) {
    if (results.is_object()) gather(results);
    const TaskRegistryState& r = registry();
    for (const TaskRegistryEntry& e : r.task_registry) {
      for (const std::string& l : e.lora_resources) add_unique(lora_names_, l);
    }
    for (const GroupTaskRegistryEntry& e : r.group_task_registry) {
      for (const std::string& l : e.lora_resources) add_unique(lora_names_, l);
    }
  }

  json build() {
    Remembered& mem = remembered();
    const TaskRegistryState& r = registry();
    {
      std::lock_guard<std::mutex> lock(mem.mtx);
      for (const auto& [name, value] : r.resource_estimates) {
        if (!(value > 0)) continue;
        mem.last_estimate_mib[name] = std::max(mem.last_estimate_mib[name], value);
        if (name == "base") mem.last_base_estimate_mib = std::max(mem.last_base_estimate_mib, value);
        if (is_lora(name)) mem.last_lora_estimate_mib[name] = std::max(mem.last_lora_estimate_mib[name], value);
      }
    }
    const ResourceAggregate* base = find("base");
    base_memory_ = base && base->current > 0 ? base->current : 0;
    const double base_estimate = base && base->estimated > 0 ? base->estimated : 0;
    if (base_memory_ == 0) {
      for (const std::string& l : lora_names_) {
        const ResourceAggregate* a = find(l);
        if (!a || !(a->current > 0)) continue;
        base_memory_ = std::max(base_memory_, std::max(0.0, a->current - std::max(0.0, a->lora)));
      }
    }
    {
      std::lock_guard<std::mutex> lock(mem.mtx);
      if (base_estimate > 0) mem.last_base_estimate_mib = mem.last_estimate_mib["base"] = base_estimate;
      if (base_memory_ > 0) mem.last_base_memory_mib = mem.last_memory_mib["base"] = base_memory_;
      for (const auto& [name, a] : aggregates_) {
        double lora_estimate = a.estimated_lora > 0 ? a.estimated_lora : (is_lora(name) ? a.estimated : 0);
        if (lora_estimate > 0) mem.last_lora_estimate_mib[name] = lora_estimate;
        if (a.lora > 0) mem.last_lora_memory_mib[name] = a.lora;
        if (name != "base" && !is_lora(name)) {
          if (a.estimated > 0) mem.last_estimate_mib[name] = a.estimated;
          if (a.current > 0) mem.last_memory_mib[name] = a.current;
        }
      }
      if (base_memory_ == 0 && l2_model_loaded_) {
        base_memory_ = mem.last_base_memory_mib > 0 ? mem.last_base_memory_mib : mem.last_base_estimate_mib;
      }
    }

    json rows = json::array();
    const std::set<std::string>& collapsed = status_collapsed_subtasks();
    for (const TaskRegistryEntry& e : r.task_registry) {
      if (collapsed.count(e.task)) continue;
      rows.push_back(task_row(e));
    }
    for (const GroupTaskRegistryEntry& g : r.group_task_registry) rows.push_back(group_row(g));
    return {{"memoryType", "unified"}, {"totalCurrentMemoryMiB", to_tenth(total_)}, {"taskResources", rows}};
  }

 private:
  void gather(const json& results) {
    for (const auto& [target, reply] : results.items()) {
      if (target == "vorn_l2" && reply.is_object()) {
        const auto s = reply.find("service");
        if (s != reply.end() && s->is_object()) {
          const auto m = s->find("modelLoaded");
          if (m != s->end() && m->is_boolean()) l2_model_loaded_ = m->get<bool>();
        }
      }
      if (!reply.is_object()) continue;
      const auto res = reply.find("resource");
      if (res == reply.end() || !res->is_object()) continue;
      if (auto t = res->find("totalCurrentMemoryMiB"); t != res->end() && t->is_number()) total_ += t->get<double>();
      const auto rows = res->find("taskResources");
      if (rows == res->end() || !rows->is_array()) continue;
      bool host_only = false;
      if (auto h = res->find("hostMemoryOnly"); h != res->end()) host_only = h->get<bool>();
      for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        const auto task = row.find("task");
        if (task == row.end() || !task->is_string() || task->get<std::string>().empty()) continue;
        ResourceAggregate& a = aggregates_[task->get<std::string>()];
        if (!a.host_memory_only) a.host_memory_only = host_only;
        a.current += chain(row, {"currentMemoryMiB", "currentMemory", "totalMemoryMiB", "totalMemory"});
        a.lora += chain(row, {"loraMemoryMiB", "loraMemory"});
        a.estimated += chain(row, {"estimatedMemoryMiB", "estimatedMemory", "estimatedDeltaMiB", "estimatedDelta",
                                   "estimatedTotalMemoryMiB", "estimatedTotalMemory"});
        a.estimated_lora += chain(
            row, {"estimatedLoraMemoryMiB", "estimatedLoraMemory", "estimatedLoraDeltaMiB", "estimatedLoraDelta"});
        if (auto at = row.find("activeTasks"); at != row.end() && at->is_number_integer()) {
          a.active += std::max<int64_t>(0, at->get<int64_t>());
        }
        if (auto l = row.find("loaded"); l != row.end() && l->is_boolean() && l->get<bool>()) a.loaded = true;
      }
    }
  }

  const ResourceAggregate* find(const std::string& name) const {
    const auto it = aggregates_.find(name);
    return it == aggregates_.end() ? nullptr : &it->second;
  }
  bool is_lora(const std::string& name) const { return contains(lora_names_, name); }
  bool live(const std::string& name) const {
    const ResourceAggregate* a = find(name);
    return a && (a->loaded || a->active > 0 || a->current > 0 || a->lora > 0);
  }
  bool base_live() const { return l2_model_loaded_ || base_memory_ > 0 || live("base"); }
  bool judged_live(const std::string& name) const { return name == "base" ? base_live() : live(name); }

  double resource_estimate(const std::string& r) {
    double value;
    bool active;
    if (r == "base") {
      value = base_memory_;
      active = base_live();
    } else {
      const ResourceAggregate* a = find(r);
      value = a ? std::max(0.0, a->current) : 0;
      active = live(r);
    }
    Remembered& mem = remembered();
    std::lock_guard<std::mutex> lock(mem.mtx);
    if (r == "base") {
      if (!(value > 0) && !active) value = mem.last_base_estimate_mib;
      if (!(value > 0)) value = mem.last_base_memory_mib;
      if (!(value > 0)) value = mem.last_base_estimate_mib;
    } else {
      auto lookup = [](const std::map<std::string, double>& m, const std::string& k, double& v) {
        if (auto it = m.find(k); it != m.end()) v = it->second;
      };
      if (!(value > 0) && !active) lookup(mem.last_estimate_mib, r, value);
      if (!(value > 0)) lookup(mem.last_memory_mib, r, value);
      if (!(value > 0)) lookup(mem.last_estimate_mib, r, value);
    }
    const ResourceAggregate* a = find(r);
    if (a && a->host_memory_only) value = std::max(value, mem.last_estimate_mib[r]);
    return to_tenth(value);
  }

  // One LoRA resource's value; `mem.mtx` held.
  double lora_value(Remembered& mem, const std::string& l) {
    const ResourceAggregate* a = find(l);
    double value = a ? std::max(0.0, a->lora) : 0;
    auto lookup = [&](const std::map<std::string, double>& m) {
      if (auto it = m.find(l); it != m.end()) value = it->second;
    };
    if (!(value > 0) && !live(l)) lookup(mem.last_lora_estimate_mib);
    if (!(value > 0)) lookup(mem.last_lora_memory_mib);
    if (!(value > 0)) lookup(mem.last_lora_estimate_mib);
    if (a && a->host_memory_only) value = std::max(value, mem.last_lora_estimate_mib[l]);
    return value;
  }

  double lora_estimate_sum(const std::vector<std::string>& list) {
    Remembered& mem = remembered();
    std::lock_guard<std::mutex> lock(mem.mtx);
    double sum = 0;
    for (const std::string& l : list) sum += lora_value(mem, l);
    return to_tenth(sum);
  }

  int32_t max_active(const std::vector<std::string>& names) const {
    int32_t best = 0;
    for (const std::string& n : names) {
      if (const ResourceAggregate* a = find(n)) best = std::max(best, std::max(0, a->active));
    }
    return best;
  }

  double final_delta(const std::string& name, double raw) {
    double d = to_tenth(raw);
    Remembered& mem = remembered();
    std::lock_guard<std::mutex> lock(mem.mtx);
    if (d > 0) {
      mem.last_task_delta_mib[name] = d;
    } else if (auto it = mem.last_task_delta_mib.find(name); it != mem.last_task_delta_mib.end()) {
      d = to_tenth(it->second);
    } else {
      d = 0;
    }
    return d;
  }

  json task_row(const TaskRegistryEntry& e) {
    const std::vector<std::string>& m = e.memory_resources;
    const std::vector<std::string>& l = e.lora_resources;
    const int32_t active = max_active(m);
    const std::string base_task = contains(m, "base") || !l.empty() ? "base" : (m.empty() ? "" : m.front());
    bool is_live;
    if (!l.empty()) {
      is_live = std::all_of(l.begin(), l.end(), [&](const std::string& x) { return live(x); });
    } else {
      std::vector<std::string> others;
      for (const std::string& x : m) {
        if (x != base_task && x != "base") others.push_back(x);
      }
      if (!others.empty()) {
        is_live = std::all_of(others.begin(), others.end(), [&](const std::string& x) { return live(x); });
      } else {
        is_live = base_task == "base" ? base_live() : (!base_task.empty() && live(base_task));
      }
    }
    double raw = lora_estimate_sum(l);
    for (const std::string& x : m) {
      if (x != base_task && x != "base" && !contains(l, x)) raw += resource_estimate(x);
    }
    return {{"task", e.task},
            {"taskType", "subTask"},
            {"baseTask", base_task},
            {"estimatedDeltaMiB", final_delta(e.task, raw)},
            {"loaded", active > 0 || is_live},
            {"activateInstances", active}};
  }

  json group_row(const GroupTaskRegistryEntry& g) {
    const std::vector<std::string>& m = g.memory_resources;
    const std::vector<std::string>& l = g.lora_resources;
    int32_t active = max_active(m);
    if (g.use_l2_total_memory) active = std::max(active, max_active(lora_names_));
    const std::string base_task = g.base_task.empty() ? g.task : g.base_task;
    bool is_live;
    if (m.empty()) {
      is_live = !l.empty() && std::all_of(l.begin(), l.end(), [&](const std::string& x) { return live(x); });
    } else {
      is_live = std::all_of(l.begin(), l.end(), [&](const std::string& x) { return live(x); }) &&
                std::all_of(m.begin(), m.end(), [&](const std::string& x) { return contains(l, x) || judged_live(x); });
    }
    double raw = 0;
    if (g.base_task.empty() || g.base_task == g.task) {
      raw = lora_estimate_sum(l);
      for (const std::string& x : m) {
        if (!contains(l, x)) raw += resource_estimate(x);
      }
    } else {
      std::vector<std::string> bm, bl;
      if (const TaskRegistryEntry* t = find_task_registry_entry(g.base_task)) {
        bm = t->memory_resources;
        bl = t->lora_resources;
      } else if (const GroupTaskRegistryEntry* b = find_group_task(g.base_task)) {
        bm = b->memory_resources;
        bl = b->lora_resources;
      }
      {
        Remembered& mem = remembered();
        std::lock_guard<std::mutex> lock(mem.mtx);
        for (const std::string& x : l) {
          if (!contains(bl, x)) raw += lora_value(mem, x);
        }
      }
      for (const std::string& x : m) {
        if (!contains(bm, x) && !contains(l, x)) raw += resource_estimate(x);
      }
    }
    return {{"task", g.task},
            {"taskType", "groupTask"},
            {"baseTask", base_task},
            {"estimatedDeltaMiB", final_delta(g.task, raw)},
            {"loaded", active > 0 || is_live},
            {"activateInstances", active}};
  }

  std::map<std::string, ResourceAggregate> aggregates_;
  std::vector<std::string> lora_names_;
  double total_ = 0;
  double base_memory_ = 0;
  bool l2_model_loaded_ = false;
};

}  // namespace

double to_tenth(double value) {
  if (!(value > 0)) return 0;
  return std::round(value * 10.0) / 10.0;
}

json aggregate_public_resource_from_results(const json& results) { return Aggregation(results).build(); }

}  // namespace b_service
