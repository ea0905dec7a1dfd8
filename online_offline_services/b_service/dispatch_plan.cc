#include "online_offline_services/b_service/dispatch_plan.h"

#include <algorithm>

#include "common/json_text.h"
#include "common/text_util.h"
#include "online_offline_services/b_service/control_targets.h"
#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/task_registry.h"

namespace b_service {

namespace {

using json = nlohmann::json;

const char* const kSupportedTaskText =
    "[asr_offline, speaker, vad_offline, audio_embedding, face, extract_subtitle, embedding, image-embedding, "
    "graph_splitter, graph_splitter_streaming, video_shot_label, ner, ner_summary, correct, intention, chat, "
    "translation, summary, summary_title, summary_global, script_segmenter, summarize_segment, summarize_whole, "
    "summarize_kv, query_generation, query_generation2, keyword_extraction, query, classification, intent_classify, "
    "classification_multi, vlm, video_classification, multimodal_classification, video_clips, video_clips_service, "
    "moment_generation]";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

json string_array(const std::vector<std::string>& list) { return json(list); }
template <typename C>
json set_array(const C& set) {
  return json(std::vector<std::string>(set.begin(), set.end()));
}

// A copy of the request aimed at one target.
json target_copy(const json& request, const std::string& name) {
  json copy = request;
  copy["targets"] = json::array({name});
  return copy;
}

bool is_model_unload(const json& request) { return is_model_unload_action(request); }

ControlDispatchPlan plan_cancel(const json& request, bool has_targets, const std::vector<std::string>& tokens,
                                bool all_scoped) {
  ControlDispatchPlan plan;
  const auto tx = request.find("transaction_id");
  if (tx == request.end() || !tx->is_string() || trim_copy(tx->get<std::string>()).empty()) {
    plan.error = "cancelTasks requires a non-empty outer transaction_id";
    return plan;
  }
  const auto tasks = request.find("tasks");
  if (tasks == request.end() || !tasks->is_array() || tokens.empty()) {
    plan.error = "cancelTasks requires a non-empty tasks array; use the same public task names as unloadModels";
    return plan;
  }
  if (tasks->size() != 1) {
    plan.error = "cancelTasks requires exactly one task for each transaction_id";
    return plan;
  }
  if (all_scoped) {
    plan.error = std::string("cancelTasks does not support scope=all or tasks=[all]; send explicit tasks from ") +
                 kSupportedTaskText;
    return plan;
  }
  std::vector<std::string> requested;
  if (has_targets) {
    requested = resolve_control_targets(request);
    if (requested.empty()) {
      plan.error = "cancelTasks targets did not resolve to a known VORN";
      return plan;
    }
  }
  const std::vector<std::string>& control_targets = targets().control_targets;
  std::map<std::string, std::vector<std::string>> by_target;
  std::vector<std::string> unsupported, unmatched;
  for (const std::string& token : tokens) {
    std::vector<std::string> owners;
    const bool classification_sub = token == "classification_form" || token == "classification_topic" ||
                                    token == "classification_domain" || token == "classification_keypoints";
    if (classification_sub) {
    } else if (token == "video_clips_service") {
      owners = {"vorn_vc13"};
    } else if (token == "video_classification" || token == "video_clips" || token == "graph_splitter" ||
               token == "graph_splitter_streaming" || token == "moment_generation") {
      owners = {"vorn_r5"};
    } else if (token == "correct") {
      owners = {"vorn_b4", "vorn_l2"};
    } else if (token == "script_segmenter") {
      owners = {"vorn_l2", "vorn_r5"};
    } else if (const GroupTaskRegistryEntry* g = find_group_task(token)) {
      for (const auto& ref : g->model_groups) {
        if (contains(control_targets, ref.first)) add_unique(owners, ref.first);
      }
    } else if (const TaskRegistryEntry* t = find_task_registry_entry(token)) {
      for (const TaskModelBinding& b : t->bindings) {
        if (contains(control_targets, b.target)) add_unique(owners, b.target);
      }
    }
    if (owners.empty() && !classification_sub && requested.size() == 1 && requested[0] == "vorn_l2") {
      owners = {"vorn_l2"};
    }
    if (owners.empty()) {
      if (classification_sub || !cancellable_control_tasks().count(token)) {
        unsupported.push_back(token);
      } else {
        unmatched.push_back(token);
      }
      continue;
    }
    bool any = false;
    for (const std::string& owner : owners) {
      if (!requested.empty() && !contains(requested, owner)) continue;
      add_unique(by_target[owner], token);
      any = true;
    }
    if (!any) unmatched.push_back(token);
  }
  if (!unsupported.empty()) {
    plan.error = "cancelTasks contains unsupported tasks " + to_json_text(string_array(unsupported)) +
                 "; supported tasks are " + kSupportedTaskText;
    return plan;
  }
  if (!unmatched.empty()) {
    plan.error = "cancelTasks tasks do not match the requested targets: " + to_json_text(string_array(unmatched));
    return plan;
  }
  const std::string txid = tx->get<std::string>();
  json tasks_by_target = json::object(), effective = json::object();
  for (const auto& [name, list] : by_target) {
    plan.targets.push_back(name);
    json r = {{"action", "cancelTasks"}, {"transaction_id", txid}, {"cancelAcceptedTasks", list}};
    if (name != "vorn_l2" && name != "vorn_r5" && name != "vorn_b4") r["tasks"] = list;
    plan.target_requests[name] = std::move(r);
    tasks_by_target[name] = list;
    effective[name] = "cancelTasks";
  }
  plan.resolved = {{"action", "cancelTasks"},
                   {"tasks", tokens},
                   {"tasksSource", "request"},
                   {"transaction_id", txid},
                   {"targets", plan.targets},
                   {"tasksByTarget", tasks_by_target},
                   {"effectiveActionByTarget", effective}};
  return plan;
}

struct TargetModelAction {
  std::vector<std::string> models;
  std::vector<std::string> reset_groups;
  std::set<std::string> reset_tasks;
  std::set<std::string> requested_tasks;
};

ControlDispatchPlan plan_task_scoped_unload(const json& request, bool has_targets,
                                            const std::vector<std::string>& tokens) {
  ControlDispatchPlan plan;
  const TaskRegistryState& r = registry();
  const std::vector<std::string> allowed =
      has_targets ? resolve_control_targets(request) : targets().model_control_targets;
  std::map<std::string, TargetModelAction> actions;
  if (!(has_targets && allowed.empty())) {
    std::vector<TaskModelBinding> bindings;
    for (const std::string& token : tokens) add_registry_task_bindings(token, bindings);
    struct Group {
      std::string target, model;
      std::set<std::string> tasks;
    };
    std::map<std::string, Group> groups;
    for (const TaskModelBinding& b : bindings) {
      if (!allowed.empty() && !contains(allowed, b.target)) continue;
      Group& g = groups[model_group_key(b.target, b.model)];
      g.target = b.target;
      g.model = b.model;
      g.tasks.insert(b.task);
    }
    for (const auto& [key, g] : groups) {
      TargetModelAction& a = actions[g.target];
      a.requested_tasks.insert(g.tasks.begin(), g.tasks.end());
      bool whole = false;
      if (!r.reset_only_model_groups.count(key)) {
        const auto idx = r.model_group_task_index.find(key);
        if (idx != r.model_group_task_index.end()) {
          whole = std::all_of(idx->second.begin(), idx->second.end(),
                              [&](const std::string& t) { return g.tasks.count(t); });
        } else {
          whole = !g.tasks.empty();
        }
      }
      if (whole) {
        add_unique(a.models, g.model);
      } else {
        add_unique(a.reset_groups, g.model);
        a.reset_tasks.insert(g.tasks.begin(), g.tasks.end());
      }
    }
    if (auto l2 = actions.find("vorn_l2"); l2 != actions.end() && contains(l2->second.models, "base")) {
      l2->second.models = {"base"};
    }
  }
  for (const auto& [name, a] : actions) {
    if (contains(targets().control_targets, name)) plan.targets.push_back(name);  // map order is sorted
  }
  json models_by = json::object(), reset_groups_by = json::object(), reset_tasks_by = json::object(),
       effective = json::object(), requested_by = json::object();
  for (const std::string& name : plan.targets) {
    const TargetModelAction& a = actions[name];
    json copy = target_copy(request, name);
    copy["action"] = "unloadModels";
    copy["taskScoped"] = true;
    const bool base_unload = name == "vorn_l2" && contains(a.models, "base");
    const bool all_reset_only =
        a.models.empty() && std::all_of(a.reset_groups.begin(), a.reset_groups.end(), [&](const std::string& m) {
          return r.reset_only_model_groups.count(model_group_key(name, m)) > 0;
        });
    if (base_unload) {
      copy.erase("taskScoped");
    } else if (all_reset_only || (name == "vorn_di12" && a.models.empty() && !a.reset_groups.empty())) {
      copy["action"] = "resetRuntime";
      copy.erase("taskScoped");
    }
    if (a.models.empty()) {
      copy.erase("models");
    } else {
      copy["models"] = a.models;
    }
    if (a.reset_groups.empty()) {
      copy.erase("resetModels");
    } else {
      copy["resetModels"] = a.reset_groups;
    }
    plan.target_requests[name] = std::move(copy);
    models_by[name] = a.models;
    reset_groups_by[name] = a.reset_groups;
    reset_tasks_by[name] = set_array(a.reset_tasks);
    requested_by[name] = set_array(a.requested_tasks);
    effective[name] = a.models.empty()         ? "taskScopedReset"
                      : a.reset_groups.empty() ? "taskScopedUnloadModels"
                                               : "taskScopedMixed";
  }
  plan.resolved = {{"tasks", tokens},
                   {"targets", plan.targets},
                   {"modelsByTarget", models_by},
                   {"resetGroupsByTarget", reset_groups_by},
                   {"resetTasksByTarget", reset_tasks_by},
                   {"effectiveActionByTarget", effective}};
  if (!plan.targets.empty()) plan.resolved["requestedTasksByTarget"] = requested_by;
  return plan;
}

ControlDispatchPlan plan_unload_all(const json& request, bool has_targets) {
  ControlDispatchPlan plan;
  plan.targets = has_targets ? resolve_control_targets(request) : targets().model_control_targets;
  json models_by = json::object(), reset_tasks_by = json::object(), effective = json::object();
  const TaskRegistryState& r = registry();
  for (const std::string& name : plan.targets) {
    json copy = target_copy(request, name);
    copy["action"] = "unloadModels";
    if (name == "vorn_di12") {
      copy["models"] = {"face", "extract_subtitle"};
      copy["resetModels"] = {"video_shot_label"};
    } else {
      copy["models"] = {"all"};
    }
    plan.target_requests[name] = std::move(copy);
    bool any_row = false, all_reset_only = true;
    std::set<std::string> tasks;
    for (const ModelGroupRegistryEntry& e : r.model_group_registry) {
      if (e.target != name) continue;
      any_row = true;
      all_reset_only = all_reset_only && e.reset_only;
      tasks.insert(e.tasks.begin(), e.tasks.end());
    }
    if (any_row && all_reset_only && !tasks.empty()) {
      models_by[name] = json::array();
      reset_tasks_by[name] = set_array(tasks);
      effective[name] = "resetRuntime";
    } else if (name == "vorn_di12") {
      models_by[name] = {"face", "extract_subtitle"};
      reset_tasks_by[name] = {"video_shot_label"};
      effective[name] = "taskScopedMixed";
    } else {
      models_by[name] = {"all"};
      effective[name] = "unloadModels";
    }
  }
  plan.resolved = {{"scope", "all"},
                   {"targets", plan.targets},
                   {"modelsByTarget", models_by},
                   {"resetTasksByTarget", reset_tasks_by},
                   {"effectiveActionByTarget", effective}};
  return plan;
}

// Fills targets and per-target copies; the resolved summary is the caller's.
void fan_out(ControlDispatchPlan& plan, const json& request, std::vector<std::string> names) {
  plan.targets = std::move(names);
  for (const std::string& name : plan.targets) plan.target_requests[name] = target_copy(request, name);
}

bool is_empty_value(const json& v) { return v.is_null() || ((v.is_array() || v.is_object()) && v.empty()); }

void append_unique_json(json& record, const char* key, const json& value) {
  if (!record.contains(key)) record[key] = json::array();
  json& list = record[key];
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// clang-format off
const std::set<std::string>& cancellable_control_tasks() {
  static const std::set<std::string> set = {
      "asr_offline", "speaker", "vad_offline", "audio_embedding", "embedding", "image-embedding", "graph_splitter",
      "graph_splitter_streaming", "face", "extract_subtitle", "video_shot_label", "ner", "ner_summary", "correct",
      "intention", "chat", "translation", "summary", "summary_title", "summary_global", "script_segmenter",
      "summarize_segment", "summarize_whole", "summarize_kv", "query_generation", "query_generation2",
      "keyword_extraction", "query", "classification", "intent_classify", "classification_multi", "vlm",
      "video_classification", "multimodal_classification", "video_clips", "video_clips_service", "moment_generation"};
  return set;
}

const std::set<std::string>& status_collapsed_subtasks() {
  static const std::set<std::string> set = {
      "classification_form", "classification_domain", "classification_keypoints", "classification_topic",
      "video_classification", "video_clips", "video_clips_service", "audio_embedding", "multimodal_classification"};
  return set;
}
// clang-format on

bool control_scope_is_all(const json& request) {
  if (!request.is_object()) return false;
  const auto it = request.find("scope");
  if (it == request.end()) return false;
  if (it->is_string()) return trim_copy(it->get<std::string>()) == "all";
  if (it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string() && trim_copy(e.get<std::string>()) == "all") return true;
    }
  }
  return false;
}

bool control_tasks_include_all(const std::vector<std::string>& tokens) { return contains(tokens, "all"); }

std::vector<std::string> resolve_control_targets(const json& request) {
  const ControlTargetState& s = targets();
  const std::vector<std::string>& defaults =
      is_model_unload(request) || is_status_action(request) ? s.model_control_targets : s.control_targets;
  const auto it = request.is_object() ? request.find("targets") : request.end();
  if (!request.is_object() || it == request.end() || (it->is_array() && it->empty())) return defaults;
  if (!it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    const std::string name = e.get<std::string>();
    if (name == "all") return defaults;
    if (contains(s.control_targets, name)) add_unique(out, name);
  }
  return out;
}

ControlDispatchPlan build_control_dispatch_plan_unchecked(json request) {
  const bool has_targets = request.is_object() && request.contains("targets");
  const std::vector<std::string> tokens = control_task_tokens_from_payload(request);
  const bool all_scoped = control_scope_is_all(request) || control_tasks_include_all(tokens);
  const bool unload = is_model_unload(request);
  const bool has_models = request.is_object() && request.contains("models");
  if (is_cancel_tasks_action(request)) return plan_cancel(request, has_targets, tokens, all_scoped);
  if (unload && !all_scoped && !tokens.empty()) return plan_task_scoped_unload(request, has_targets, tokens);
  if (unload && all_scoped) return plan_unload_all(request, has_targets);
  ControlDispatchPlan plan;
  if (!unload && control_scope_is_all(request) && !has_targets) {
    fan_out(plan, request, is_status_action(request) ? targets().model_control_targets : targets().control_targets);
    plan.resolved = {{"scope", "all"}, {"targets", plan.targets}};
    return plan;
  }
  if (unload && tokens.empty() && !all_scoped && has_models && !has_targets) {
    fan_out(plan, request, targets().model_control_targets);
    plan.resolved = {{"targets", plan.targets},
                     {"models", request["models"]},
                     {"modelControlTargets", targets().model_control_targets}};
    return plan;
  }
  fan_out(plan, request, resolve_control_targets(request));
  plan.resolved = {{"targets", plan.targets}};
  if (has_models) plan.resolved["models"] = request["models"];
  return plan;
}

ControlDispatchPlan build_control_dispatch_plan(json request) {
  if (!targets().hybrid || !request.is_object()) return build_control_dispatch_plan_unchecked(std::move(request));
  const bool cancel = is_cancel_tasks_action(request);
  if (cancel) {
    const auto tasks = request.find("tasks");
    const bool well_formed = tasks != request.end() && tasks->is_array() && tasks->size() == 1 &&
                             (*tasks)[0].is_string() && !trim_copy((*tasks)[0].get<std::string>()).empty() &&
                             !control_scope_is_all(request);
    if (!well_formed) return build_control_dispatch_plan_unchecked(std::move(request));
  }
  const std::set<std::string>& disabled_tasks = targets().hybrid_disabled_tasks;
  json record = json::object();
  bool targets_emptied = false, tasks_emptied = false;
  for (const char* key : {"targets", "tasks", "acceptedTasks", "cancelAcceptedTasks"}) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_array()) continue;
    const bool is_targets = std::string(key) == "targets";
    json kept = json::array();
    bool dropped = false;
    for (const auto& e : *it) {
      if (e.is_string()) {
        const std::string s = trim_copy(e.get<std::string>());
        const bool skip = is_targets ? (s == "vorn_l2" || s == "vorn_c8")
                                     : (disabled_tasks.count(s) > 0 && !(cancel && s == "correct"));
        if (skip) {
          append_unique_json(record, is_targets ? "skippedTargets" : "skippedTasks", s);
          dropped = true;
          continue;
        }
      }
      kept.push_back(e);
    }
    if (dropped && kept.empty()) (is_targets ? targets_emptied : tasks_emptied) = true;
    *it = std::move(kept);
  }
  bool concerns_a10 = !request.contains("targets");
  if (const auto t = request.find("targets"); t != request.end() && t->is_array()) {
    for (const auto& e : *t) {
      if (e.is_string() && (e.get<std::string>() == "all" || e.get<std::string>() == "vorn_a10")) concerns_a10 = true;
    }
  }
  bool models_skipped = false;
  for (const char* key : {"models", "resetModels"}) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_array() || !concerns_a10) continue;
    json kept = json::array();
    for (const auto& e : *it) {
      if (e.is_string() && control_model_disabled("vorn_a10", e.get<std::string>())) {
        append_unique_json(record, "skippedModels",
                           {{"target", "vorn_a10"}, {"model", e.get<std::string>()}, {"reason", "disabled_in_hybrid"}});
        models_skipped = true;
        continue;
      }
      kept.push_back(e);
    }
    *it = std::move(kept);
  }
  const std::vector<std::string> tokens = control_task_tokens_from_payload(request);
  const bool all_scoped = control_scope_is_all(request) || control_tasks_include_all(tokens);
  const bool models_left = request.contains("models") && !is_empty_value(request["models"]);
  const bool reset_left = request.contains("resetModels") && !is_empty_value(request["resetModels"]);
  const bool skip = targets_emptied || (!all_scoped && tokens.empty() &&
                                        (tasks_emptied || (models_skipped && !models_left && !reset_left)));
  if (skip) {
    ControlDispatchPlan plan;
    plan.hybrid_skipped = true;
    plan.resolved = record;
    plan.resolved["mode"] = "hybrid";
    plan.resolved["targets"] = json::array();
    plan.resolved["skipped"] = true;
    plan.resolved["skipReason"] = "disabled_in_hybrid";
    std::string action = "status";
    if (auto a = request.find("action"); a != request.end()) action = a->is_string() ? a->get<std::string>() : "";
    action = ascii_lower(action);
    static const std::set<std::string> known = {"load",  "loadruntime",  "unload",      "unloadruntime",
                                                "reset", "resetruntime", "canceltasks", "status"};
    if (!known.count(action) && !is_model_unload(request)) plan.error = "unsupported action";
    return plan;
  }
  ControlDispatchPlan plan = build_control_dispatch_plan_unchecked(request);
  std::vector<std::string> kept;
  for (const std::string& name : plan.targets) {
    if (name == "vorn_l2" || name == "vorn_c8") {
      append_unique_json(record, "skippedTargets", name);
      plan.target_requests.erase(name);
    } else {
      kept.push_back(name);
    }
  }
  plan.targets = std::move(kept);
  for (const char* key : {"modelsByTarget", "resetGroupsByTarget", "resetTasksByTarget", "effectiveActionByTarget",
                          "requestedTasksByTarget", "tasksByTarget"}) {
    if (auto it = plan.resolved.find(key); it != plan.resolved.end() && it->is_object()) {
      it->erase("vorn_l2");
      it->erase("vorn_c8");
    }
  }
  if (auto a10 = plan.target_requests.find("vorn_a10"); a10 != plan.target_requests.end()) {
    for (const char* key : {"models", "resetModels"}) {
      auto it = a10->second.find(key);
      if (it == a10->second.end() || !it->is_array()) continue;
      const bool expands = std::any_of(it->begin(), it->end(), [](const json& e) {
        return e.is_string() && (e == "all" || e == "vorn_a10" || e == "a10");
      });
      if (!expands) continue;
      json models = json::array();
      for (const ModelGroupRegistryEntry& e : registry().model_group_registry) {
        if (e.target == "vorn_a10") models.push_back(e.model);
      }
      *it = models;
      const char* by = std::string(key) == "models" ? "modelsByTarget" : "resetGroupsByTarget";
      if (!plan.resolved.contains(by) || !plan.resolved[by].is_object()) plan.resolved[by] = json::object();
      plan.resolved[by]["vorn_a10"] = models;
    }
  }
  plan.resolved["mode"] = "hybrid";
  plan.resolved["targets"] = plan.targets;
  for (auto it = record.begin(); it != record.end(); ++it) plan.resolved[it.key()] = it.value();
  if (plan.targets.empty() && plan.error.empty() && !record.empty()) {
    plan.hybrid_skipped = true;
    plan.resolved["skipped"] = true;
    plan.resolved["skipReason"] = "disabled_in_hybrid";
  }
  return plan;
}

}  // namespace b_service
