// Outcome confirmation of a model unload: which requested models and reset tasks each target's
// reply proves done. A name is kept only when every target that evaluated it confirmed it.
#include <algorithm>
#include <map>

#include "online_offline_services/b_service/control_reply.h"
#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/task_registry.h"

namespace b_service {

using json = nlohmann::json;

namespace control_reply_evidence {

const json& service_body(const json& reply) {
  if (reply.is_object()) {
    const auto it = reply.find("service");
    if (it != reply.end() && it->is_object()) return service_body(*it);
  }
  return reply;
}

bool true_flag(const json& value, const char* key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

std::string canonical_model(const std::string& target, const std::string& model) {
  std::string m = model.rfind("lora:", 0) == 0 ? model.substr(5) : model;
  if (target == "vorn_l2" && (m == "base_model" || m == "mlx_model")) return "base";
  if (target == "vorn_r5" &&
      (m == "base" || m == "coreml_jina_model" || m == "reranker_model" || m == "mlx_jina_model")) {
    return "reranker";
  }
  if (target == "vorn_a10" && (m == "lid" || m == "lid_gate" || m == "gate" || m == "punctuation")) return "asr";
  if (target == "vorn_a10" && m == "audio_embedding") return "embedding";
  if (target == "vorn_di12" && m == "extract_subtitle") return "ocr";
  return m;
}

bool has_retained_model(const json& value, const std::string& target, const std::string& canonical) {
  if (!value.is_object()) return false;
  for (const char* key : {"retainedModels", "retained"}) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      if (e.is_string() && canonical_model(target, e.get<std::string>()) == canonical) return true;
    }
  }
  return false;
}

bool contains_string(const json& value, const std::string& text) {
  if (value.is_string()) return value.get<std::string>() == text;
  if (!value.is_array()) return false;
  return std::any_of(value.begin(), value.end(),
                     [&](const json& e) { return e.is_string() && e.get<std::string>() == text; });
}

}  // namespace control_reply_evidence

namespace {

using namespace control_reply_evidence;

// A string member with a default; a present value of another type raises the type error.
std::string string_or(const json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : it->get<std::string>();
}
int64_t int_or(const json& object, const char* key, int64_t fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : it->get<int64_t>();
}

std::vector<std::string> requested_models(const json& resolved, const std::string& target) {
  const json* list = nullptr;
  if (auto by = resolved.find("modelsByTarget"); by != resolved.end() && by->is_object() && by->contains(target)) {
    list = &(*by)[target];
  } else if (auto m = resolved.find("models"); m != resolved.end()) {
    list = &*m;
  }
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_string()) continue;
    const std::string name = e.get<std::string>();
    if (name == "all" || (target == "vorn_a10" && (name == "vorn_a10" || name == "a10"))) {
      for (const ModelGroupRegistryEntry& g : registry().model_group_registry) {
        if (g.target == target && !g.reset_only) add_unique(out, g.model);
      }
    } else {
      add_unique(out, name);
    }
  }
  return out;
}

bool component_run_confirms(const json& released, const std::string& canonical) {
  std::vector<std::string> components;
  if (canonical == "ocr") components = {"detect", "recognize_cn", "recognize_latin", "lang_cls"};
  if (canonical == "face") components = {"detect", "embedding", "face_quality"};
  if (components.empty()) return false;
  const size_t n = components.size();
  for (size_t s = 0; s + n <= released.size(); ++s) {
    bool match = true;
    for (size_t i = 0; i < n && match; ++i) {
      const json& record = released[s + i];
      match = record.is_object() && string_or(record, "component", "") == components[i];
    }
    if (!match) continue;
    for (size_t i = 0; i < n; ++i) {
      if (!true_flag(released[s + i], "ok")) return false;
    }
    return true;
  }
  return false;
}

bool release_records_confirm(const json& released, const std::string& target, const std::string& canonical) {
  bool evidence = false;
  for (const auto& record : released) {
    if (record.is_object()) {
      const std::string requested = string_or(record, "requested", "");
      const bool matches =
          canonical_model(target, requested) == canonical || (requested == "all" && canonical == "base");
      if (!matches) continue;
      if (has_retained_model(record, target, canonical)) return false;
      if (canonical == "vlm") {
        const auto r = record.find("retained");
        if (r != record.end() && !(r->is_null() || ((r->is_array() || r->is_object()) && r->empty()))) return false;
      }
      const auto own = record.find("released");
      if (own != record.end() && own->is_array() && !own->empty()) evidence = true;
    } else if (record.is_string()) {
      const std::string s = record.get<std::string>();
      if (s.rfind("reset:", 0) != 0 && canonical_model(target, s) == canonical) evidence = true;
    }
  }
  return evidence;
}

bool model_confirmed(const json& reply, const std::string& target, const std::string& model) {
  const std::string c = canonical_model(target, model);
  const json& body = service_body(reply);
  if (!body.is_object()) return false;
  if (control_result_status_code(reply) != 2 || control_result_status_code(body) != 2) return false;
  if (true_flag(body, "busy") || true_flag(body, "skipped") || true_flag(body, "alreadyUnloaded")) return false;
  if (has_retained_model(body, target, c)) return false;
  const auto released = body.find("released");
  if (released == body.end() || !released->is_array()) return false;
  if (target == "vorn_di12") return component_run_confirms(*released, c);
  return release_records_confirm(*released, target, c);
}

bool binding_reset_confirmed(const json& reply, const std::string& target, const std::string& model) {
  const json& body = service_body(reply);
  if (!body.is_object()) return false;
  const auto unload = body.find("unload");
  const json& evidence = unload != body.end() && unload->is_object() ? *unload : body;
  if (control_result_status_code(reply) != 2 || control_result_status_code(evidence) != 2) return false;
  if (true_flag(evidence, "busy") || true_flag(evidence, "skipped")) return false;
  if (const auto applied = evidence.find("resetApplied"); applied != evidence.end()) {
    return applied->is_boolean() && applied->get<bool>();
  }
  if (target == "vorn_di12") {
    if (const auto reset = evidence.find("resetModels"); reset != evidence.end()) return contains_string(*reset, model);
  }
  const auto released = evidence.find("released");
  if (released == evidence.end() || !released->is_array()) return false;
  for (const auto& e : *released) {
    if (e.is_string() && e.get<std::string>() == "reset:" + model) return true;
    if (e.is_object() && string_or(e, "reset", "") == model) {
      if (true_flag(e, "cacheTrimmed")) return true;
      if (int_or(e, "freeContextsDestroyed", 0) >= 1 && int_or(e, "busyContexts", 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

void append_string_array_values(const json& value, std::vector<std::string>& list) {
  if (!value.is_array()) return;
  for (const auto& e : value) {
    if (e.is_string()) add_unique(list, e.get<std::string>());
  }
}

void append_by_target_string_array_values(const json& value, std::vector<std::string>& list) {
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) append_string_array_values(member, list);
}

void confirm_control_outcomes(const json& resolved, const json& results, std::vector<std::string>& models,
                              std::vector<std::string>& reset_tasks) {
  if (!results.is_object()) return;
  std::map<std::string, bool> model_flags, reset_flags;
  auto fold = [](std::map<std::string, bool>& flags, const std::string& name, bool verdict) {
    auto [it, inserted] = flags.emplace(name, verdict);
    if (!inserted) it->second = it->second && verdict;
  };
  const json empty = json::object();
  const json& resolved_obj = resolved.is_object() ? resolved : empty;
  // Verdicts first, so a type error leaves the caller's lists as they were.
  for (const auto& [target, reply] : results.items()) {
    for (const std::string& m : requested_models(resolved_obj, target))
      fold(model_flags, m, model_confirmed(reply, target, m));
    const auto by = resolved_obj.find("resetTasksByTarget");
    if (by == resolved_obj.end() || !by->is_object() || !by->contains(target) || !(*by)[target].is_array()) continue;
    for (const auto& t : (*by)[target]) {
      if (!t.is_string()) continue;
      std::vector<TaskModelBinding> bindings;
      add_registry_task_bindings(t.get<std::string>(), bindings);
      bool any = false, all = true;
      for (const TaskModelBinding& b : bindings) {
        if (b.target != target) continue;
        any = true;
        if (!binding_reset_confirmed(reply, target, b.model)) {
          all = false;
          break;
        }
      }
      fold(reset_flags, t.get<std::string>(), any && all);
    }
  }
  models.clear();
  reset_tasks.clear();
  for (const auto& [name, ok] : model_flags) {
    if (ok) models.push_back(name);
  }
  for (const auto& [name, ok] : reset_flags) {
    if (ok) reset_tasks.push_back(name);
  }
}

}  // namespace b_service
