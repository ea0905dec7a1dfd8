#include "common/runtime_control.h"

#include <chrono>
#include <mutex>

#include "common/common_log.h"
#include "common/deadline.h"
#include "common/resource_status.h"
#include "common/runtime_control_state.h"
#include "common/text_util.h"

namespace {

std::mutex g_registration_mutex;
RuntimeControlCallback g_callback;
RuntimeStatusProvider g_status_provider;
RuntimeControlValidator g_validator;

int64_t int_member(const nlohmann::json& j, const char* key, int64_t fallback) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  return it->get<int64_t>();
}

std::string action_text_of(const nlohmann::json& request) {
  const auto it = request.find("action");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return "status";
}

int active_minus_own(int own) {
  const int v = runtime_control_state().active_tasks.load() - own;
  return v > 0 ? v : 0;
}

// Returns true when the producer's expected generation is stale (reply filled in).
bool stale_check(nlohmann::json& reply, const std::optional<uint64_t>& producer_generation) {
  RuntimeControlState& s = runtime_control_state();
  if (!producer_generation || *producer_generation == s.cancel_generation.load()) return false;
  reply["status"] = 3;
  reply["error"] = "stale producer lifecycle generation";
  reply["cancelGeneration"] = s.cancel_generation.load();
  reply["runtimeLoaded"] = s.runtime_loaded.load();
  return true;
}

nlohmann::json call(const RuntimeControlCallback& callback, RuntimeControlAction action, const nlohmann::json& request) {
  RuntimeControlRequest r;
  r.action = action;
  r.payload = request;
  return callback(r);
}

}  // namespace

void register_runtime_control(const RuntimeControlCallback& callback, const RuntimeStatusProvider& status_provider) {
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  g_callback = callback;
  g_status_provider = status_provider;
}

void register_runtime_control_validator(const RuntimeControlValidator& validator) {
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  g_validator = validator;
}

RuntimeControlCallback get_registered_runtime_control() {
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  return g_callback;
}

bool parse_action(const std::string& text, RuntimeControlAction& action) {
  static const std::pair<const char*, RuntimeControlAction> kTable[] = {
      {"load", RuntimeControlAction::load},
      {"loadruntime", RuntimeControlAction::load},
      {"unload", RuntimeControlAction::unload},
      {"unloadruntime", RuntimeControlAction::unload},
      {"unloadmodel", RuntimeControlAction::unloadweights},
      {"unloadmodels", RuntimeControlAction::unloadweights},
      {"unloadweight", RuntimeControlAction::unloadweights},
      {"unloadweights", RuntimeControlAction::unloadweights},
      {"releasemodels", RuntimeControlAction::unloadweights},
      {"releaseweights", RuntimeControlAction::unloadweights},
      {"reset", RuntimeControlAction::resetruntime},
      {"resetruntime", RuntimeControlAction::resetruntime},
      {"canceltasks", RuntimeControlAction::canceltasks},
      {"status", RuntimeControlAction::status},
      {"enginecancel", RuntimeControlAction::enginecancel},
      {"enginestatus", RuntimeControlAction::enginestatus},
      {"engineresume", RuntimeControlAction::engineresume},
  };
  const std::string lower = ascii_lower(text);
  for (const auto& [name, value] : kTable) {
    if (lower == name) {
      action = value;
      return true;
    }
  }
  return false;
}

nlohmann::json live_resource_status() {
  RuntimeStatusProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    provider = g_status_provider;
  }
  if (provider) return provider();
  return resource_status::stash().to_public_json(false);
}

int merge_service_control_status(nlohmann::json& reply, const nlohmann::json& result, bool task_scoped) {
  int c = 3;
  if (result.is_object()) {
    const auto st = result.find("status");
    if (st == result.end()) {
      const auto busy = result.find("busy");
      const auto err = result.find("error");
      if (busy != result.end() && busy->is_boolean() && busy->get<bool>()) c = 1;
      else if (err != result.end() && err->is_string() && !err->get<std::string>().empty()) c = 3;
      else c = 2;
    } else if (st->is_number_integer()) {
      const int64_t v = st->get<int64_t>();
      c = (v >= 1 && v <= 3) ? static_cast<int>(v) : 3;
    } else if (st->is_string()) {
      const std::string v = st->get<std::string>();
      c = v == "ok" ? 2 : v == "busy" ? 1 : 3;
    }
  }
  if (task_scoped && c == 1) c = 3;
  const int current = static_cast<int>(int_member(reply, "status", 2));
  if (current != 3) {
    if (c == 3) reply["status"] = 3;
    else if (current == 1 || c == 1) reply["status"] = 1;
    else reply["status"] = 2;
  }
  if (c != 2 && !reply.contains("error")) {
    bool has_code = false;
    if (result.is_object()) {
      const auto code = result.find("error_code");
      has_code = code != result.end() && code->is_string() && !code->get<std::string>().empty();
    }
    if (!has_code) {
      const auto err = result.is_object() ? result.find("error") : result.end();
      const auto note = result.is_object() ? result.find("note") : result.end();
      if (result.is_object() && err != result.end() && err->is_string()) reply["error"] = *err;
      else if (result.is_object() && note != result.end() && note->is_string()) reply["error"] = *note;
      else reply["error"] = c == 1 ? "service is busy" : "service control failed";
    }
  }
  return c;
}

nlohmann::json handle_runtime_control_json(const nlohmann::json& request) {
  return handle_runtime_control_json_impl(request, 0);
}

nlohmann::json handle_runtime_control_json_from_task(const nlohmann::json& request) {
  return handle_runtime_control_json_impl(request, 1);
}

nlohmann::json handle_runtime_control_json_impl(const nlohmann::json& request, int own_tasks) {
  const int own = own_tasks > 0 ? own_tasks : 0;
  if (!request.is_object()) return {{"status", 3}, {"error", "control request must be a JSON object"}};
  const std::string action_text = action_text_of(request);
  RuntimeControlAction action;
  if (!parse_action(action_text, action)) return {{"status", 3}, {"error", "unsupported action"}};

  RuntimeControlValidator validator;
  {
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    validator = g_validator;
  }
  if (validator) {
    RuntimeControlRequest r{action, request};
    if (std::optional<nlohmann::json> preflight = validator(r)) {
      nlohmann::json reply = preflight->is_object() ? *preflight : nlohmann::json::object();
      const int status = static_cast<int>(int_member(reply, "status", 3)) == 2 ? 2 : 3;
      reply["status"] = status;
      reply["action"] = action_text;
      if (request.contains("transaction_id")) reply["transaction_id"] = request["transaction_id"];
      const auto txid = request.find("transaction_id");
      CommonLog::info("[RuntimeControl] preflight terminal action=" + action_text + " txid=" +
                      (txid != request.end() && txid->is_string() ? txid->get<std::string>() : std::string()) +
                      " status=" + std::to_string(status));
      return reply;
    }
  }

  RuntimeControlState& state = runtime_control_state();
  nlohmann::json reply = {{"status", 2},
                          {"action", action_text},
                          {"cancelGeneration", state.cancel_generation.load()},
                          {"runtimeLoaded", state.runtime_loaded.load()},
                          {"activeTasks", active_minus_own(own)}};
  if (const auto txid = request.find("transaction_id"); txid != request.end() && txid->is_string()) {
    reply["transaction_id"] = *txid;
  }
  if (action == RuntimeControlAction::resetruntime) reply["effectiveAction"] = "resetRuntime";

  std::optional<uint64_t> producer_generation;
  if (const auto ph = request.find("producerHandoff"); ph != request.end() && ph->is_boolean() && ph->get<bool>()) {
    const auto g = request.find("expectedCancelGeneration");
    const bool valid = g != request.end() && g->is_number_integer() && (g->is_number_unsigned() || g->get<int64_t>() >= 0) &&
                       (action == RuntimeControlAction::load || action == RuntimeControlAction::unload);
    if (!valid) {
      reply["status"] = 3;
      reply["error"] = "invalid producer lifecycle generation";
      return reply;
    }
    producer_generation = g->get<uint64_t>();
  }

  const int64_t wait_active = int_member(request, "waitActiveMs", 0);
  const RuntimeControlCallback callback = get_registered_runtime_control();

  if (action == RuntimeControlAction::status || action == RuntimeControlAction::enginestatus) {
    bool has_resource = false;
    if (callback) {
      nlohmann::json result = call(callback, action, request);
      if (result.is_object()) {
        const auto res = result.find("resource");
        if (res != result.end() && res->is_object()) {
          reply["resource"] = *res;
          result.erase("resource");
          has_resource = true;
        }
      }
      merge_service_control_status(reply, result, false);
      reply["service"] = result;
    }
    if (!has_resource) reply["resource"] = live_resource_status();
    return reply;
  }

  reply["waitActiveMs"] = wait_active > 0 ? wait_active : 0;
  if (!callback) {
    reply["status"] = 3;
    reply["error"] = "runtime control callback is not registered";
    return reply;
  }

  const auto scoped = request.find("taskScoped");
  const bool task_scoped = action == RuntimeControlAction::unloadweights && scoped != request.end() &&
                           scoped->is_boolean() && scoped->get<bool>();
  if (task_scoped) reply["taskScoped"] = true;

  const bool cancel_protocol = !task_scoped && (action == RuntimeControlAction::unload ||
                                                action == RuntimeControlAction::resetruntime ||
                                                action == RuntimeControlAction::unloadweights);
  if (cancel_protocol) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (stale_check(reply, producer_generation)) return reply;
      reply["cancelGeneration"] = state.cancel_generation.fetch_add(1) + 1;
      state.runtime_loaded.store(false);
    }
    const int64_t budget = int_member(request, "cancelActiveMs", wait_active > 0 ? wait_active : 3000);
    reply["cancelActiveMs"] = budget > 0 ? budget : 0;
    if (budget >= 1) {
      CommonLog::info("[RuntimeControl] waiting active tasks before unload, waitActiveMs=" + std::to_string(budget));
      std::unique_lock<std::mutex> lock(state.mutex);
      state.cv.wait_until(lock, deadline_after_ms(std::chrono::steady_clock::now(), budget),
                          [&] { return state.active_tasks.load() <= own; });
    }
    const int remaining = state.active_tasks.load() - own;
    reply["activeTasks"] = remaining > 0 ? remaining : 0;
    if (remaining >= 1) {
      reply["status"] = action == RuntimeControlAction::unloadweights ? 3 : 1;
      reply["error"] = "active tasks still running; runtime resources were not released";
      return reply;
    }
  }

  if (action == RuntimeControlAction::resetruntime) {
    const nlohmann::json unload_result = call(callback, RuntimeControlAction::unload, request);
    const int x = merge_service_control_status(reply, unload_result, false);
    nlohmann::json service = {{"action", "resetRuntime"}, {"unload", unload_result}};
    if (x == 2) {
      const nlohmann::json load_result = call(callback, RuntimeControlAction::load, request);
      const int u = merge_service_control_status(reply, load_result, false);
      state.runtime_loaded.store(u == 2);
      reply["runtimeLoaded"] = u == 2;
      service["load"] = load_result;
    } else {
      state.runtime_loaded.store(true);
      reply["runtimeLoaded"] = true;
    }
    reply["service"] = service;
  } else {
    const nlohmann::json result = call(callback, action, request);
    const int w = merge_service_control_status(reply, result, action == RuntimeControlAction::unloadweights);
    reply["service"] = result;
    if (action == RuntimeControlAction::unloadweights) {
      state.runtime_loaded.store(true);
      reply["runtimeLoaded"] = true;
    } else if (action == RuntimeControlAction::unload) {
      state.runtime_loaded.store(false);
      reply["runtimeLoaded"] = false;
    } else if (action == RuntimeControlAction::load) {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (stale_check(reply, producer_generation)) return reply;
      const int active = state.active_tasks.load() - own;
      if (producer_generation && active > 0) {
        reply["status"] = 3;
        reply["error"] = "producer tasks still running; runtime admission remains closed";
        reply["activeTasks"] = active;
        reply["runtimeLoaded"] = state.runtime_loaded.load();
        return reply;
      }
      state.runtime_loaded.store(w == 2);
      reply["runtimeLoaded"] = w == 2;
    }
  }
  reply["activeTasks"] = active_minus_own(own);
  return reply;
}
