// The dispatch plan of one control-plane request: which control targets to contact, in which
// order, with which runtime-control request each, how the request was resolved ("resolved",
// reported back to the caller), and a rejection text or, in hybrid mode, the verdict that
// everything it named is switched off. Planning is a pure computation over the request and the
// tables filled at start; it sends and logs nothing.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace b_service {

struct ControlDispatchPlan {
  std::vector<std::string> targets;
  std::map<std::string, nlohmann::json> target_requests;
  nlohmann::json resolved = nlohmann::json::object();
  std::string error;
  bool hybrid_skipped = false;
};

// The entry point every caller uses: in hybrid mode it strips what hybrid mode switches off
// before and after planning.
ControlDispatchPlan build_control_dispatch_plan(nlohmann::json request);
ControlDispatchPlan build_control_dispatch_plan_unchecked(nlohmann::json request);
std::vector<std::string> resolve_control_targets(const nlohmann::json& request);
bool control_scope_is_all(const nlohmann::json& request);
bool control_tasks_include_all(const std::vector<std::string>& tokens);
// Public task names a cancelTasks may name without an owner target.
const std::set<std::string>& cancellable_control_tasks();
// Tasks the status roll-up lists no row of their own for.
const std::set<std::string>& status_collapsed_subtasks();

}  // namespace b_service
