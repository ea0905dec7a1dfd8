#include "online_offline_services/b_service/b_service.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/common_log.h"
#include "common/global_objects.h"
#include "common/json_text.h"
#include "common/runtime_control_endpoint.h"
#include "common/runtime_control_state.h"
#include "online_offline_services/b_service/control_reply.h"
#include "online_offline_services/b_service/control_request.h"
#include "online_offline_services/b_service/control_targets.h"
#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/nlp/cancel_registry.h"
#include "online_offline_services/b_service/registry_config.h"
#include "online_offline_services/b_service/router_control_loop.h"
#include "online_offline_services/b_service/service_runtime/producer_task.h"
#include "online_offline_services/b_service/sub_services.h"
#include "online_offline_services/b_service/task_registry.h"

namespace fs = std::filesystem;

namespace b_service {

using json = nlohmann::json;

namespace {

const char* const kAssignmentError = "--vorn-control-endpoint requires <vorn_name>=<endpoint>";
const char* const kHybridValueError = "use the presence-only --is-hybrid flag without a value";
const std::string kLog = "[BServiceControl] ";

std::atomic<bool> router_control_loop_started{false};

// Ends the process at once for the supervisor to restart every service: a downstream dispatch
// could not be confirmed, so nothing this process sent may be trusted across a handoff.
void restart_after_unconfirmed_dispatch() noexcept { std::_Exit(1); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::shared_ptr<service_runtime::ProducerTask> producer_of(const ParsedRequest& request) {
  return std::static_pointer_cast<service_runtime::ProducerTask>(request.admission_context);
}

void restrict_for_hybrid() {
  TaskRegistryState& r = registry();
  ControlTargetState& s = targets();
  auto disabled = [](const std::string& target, const std::string& model) {
    return control_model_disabled(target, model);
  };
  for (const TaskRegistryEntry& e : default_task_registry()) {
    if (!e.bindings.empty() && std::all_of(e.bindings.begin(), e.bindings.end(),
                                           [&](const TaskModelBinding& b) { return disabled(b.target, b.model); })) {
      s.hybrid_disabled_tasks.insert(e.task);
    }
  }
  for (const GroupTaskRegistryEntry& g : default_group_task_registry()) {
    if (!g.model_groups.empty() && std::all_of(g.model_groups.begin(), g.model_groups.end(),
                                               [&](const ModelGroupRef& m) { return disabled(m.first, m.second); })) {
      s.hybrid_disabled_tasks.insert(g.task);
    }
  }
  std::set<std::string> disabled_models;
  for (const ModelGroupRegistryEntry& e : default_model_group_registry()) {
    if (disabled(e.target, e.model)) disabled_models.insert(e.model);
  }
  for (const ModelGroupRegistryEntry& e : r.model_group_registry) {
    if (disabled(e.target, e.model)) disabled_models.insert(e.model);
  }
  for (const ModelGroupRegistryEntry& e : r.model_group_registry) {
    if (!disabled(e.target, e.model)) disabled_models.erase(e.model);
  }
  auto drop_models = [&](std::vector<std::string>& list) {
    std::erase_if(list, [&](const std::string& m) { return disabled_models.count(m) > 0; });
  };
  for (TaskRegistryEntry& e : r.task_registry) {
    std::erase_if(e.bindings, [&](const TaskModelBinding& b) { return disabled(b.target, b.model); });
    drop_models(e.memory_resources);
    drop_models(e.lora_resources);
    if (e.bindings.empty()) s.hybrid_disabled_tasks.insert(e.task);
  }
  std::erase_if(r.task_registry, [](const TaskRegistryEntry& e) { return e.bindings.empty(); });
  for (GroupTaskRegistryEntry& g : r.group_task_registry) {
    std::erase_if(g.model_groups, [&](const ModelGroupRef& m) { return disabled(m.first, m.second); });
    drop_models(g.memory_resources);
    drop_models(g.lora_resources);
    g.use_l2_total_memory = false;
    if (disabled_models.count(g.base_task)) g.base_task.clear();
    if (g.model_groups.empty()) s.hybrid_disabled_tasks.insert(g.task);
  }
  std::erase_if(r.group_task_registry, [](const GroupTaskRegistryEntry& g) { return g.model_groups.empty(); });
  for (const TaskRegistryEntry& e : r.task_registry) s.hybrid_disabled_tasks.erase(e.task);
  for (const GroupTaskRegistryEntry& g : r.group_task_registry) s.hybrid_disabled_tasks.erase(g.task);
  for (const char* t : {"asr", "asr_offline", "asr_streaming", "asr_streaming_start", "asr_streaming_push",
                        "asr_streaming_end", "vad", "vad_offline"}) {
    s.hybrid_disabled_tasks.insert(t);
  }
  std::erase_if(r.model_group_registry, [&](const ModelGroupRegistryEntry& e) { return disabled(e.target, e.model); });
  for (const char* t : {"vorn_l2", "vorn_c8"}) {
    std::erase(s.control_targets, t);
    std::erase(s.model_control_targets, t);
    s.control_endpoint_map.erase(t);
  }
  for (const std::string& m : disabled_models) r.resource_estimates.erase(m);
  rebuild_model_group_indexes();
  CommonLog::info(kLog + "mode=hybrid control_targets=" + to_json_text(json(s.control_targets)) +
                  " model_control_targets=" + to_json_text(json(s.model_control_targets)) +
                  " disabled_targets=[vorn_l2,vorn_c8] disabled_a10_models=[asr,vad]");
}

}  // namespace

bool parse_control_endpoint_assignment(const std::string& text, ControlStartupOptions& options, std::string& error) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    error = kAssignmentError;
    return false;
  }
  options.control_endpoint_overrides[text.substr(0, eq)] = text.substr(eq + 1);
  return true;
}

bool parse_control_startup_options(int argc, const char* const* argv, ControlStartupOptions& options,
                                   std::string& error) {
  options = ControlStartupOptions{};
  error.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] == nullptr ? std::string() : argv[i];
    const bool has_next = i + 1 < argc && argv[i + 1] != nullptr && !starts_with(argv[i + 1], "--");
    if (arg == "--vorn-control-endpoint") {
      if (!has_next) {
        error = kAssignmentError;
        return false;
      }
      if (!parse_control_endpoint_assignment(argv[++i], options, error)) return false;
    } else if (starts_with(arg, "--vorn-control-endpoint=")) {
      if (!parse_control_endpoint_assignment(arg.substr(24), options, error)) return false;
    } else if (starts_with(arg, "--is-hybrid=")) {
      error = kHybridValueError;
      return false;
    } else if (arg.empty()) {
      continue;
    } else if (arg == "--is_hybrid" || starts_with(arg, "--is_hybrid=")) {
      error = kHybridValueError;
      return false;
    } else if (arg == "--is-hybrid") {
      if (has_next) {
        error = "--is-hybrid does not accept a value";
        return false;
      }
      options.hybrid = true;
    }
  }
  return true;
}

void send_progress(const ParsedRequest& request, int progress, const std::string& stage, const std::string& message) {
  const json payload = {
      {"progress", progress}, {"stage", stage}, {"message", message}, {"inputToken", 0}, {"outputToken", 0}};
  const json envelope = {{"transaction_id", request.transaction_id},
                         {"service_id", request.service_id},
                         {"status", 1},
                         {"payload", to_json_text(payload)}};
  global_objects().response_queue.push(
      ResponseItem{std::make_shared<zmq::message_t>(request.response_id.data(), request.response_id.size()),
                   to_json_text(envelope)});
}

CommonResult worker(const ParsedRequest& request) {
  if (runtime_control_is_request(request)) return handle_control_request(request, 1, 0);
  std::shared_ptr<service_runtime::ProducerTask> task = producer_of(request);
  if (!task) task = service_runtime::ProducerTask::admit(&restart_after_unconfirmed_dispatch);
  service_runtime::ProducerTaskScope task_scope(task);
  if (task->cancelled()) return CommonResult::fail("RUNTIME_CANCELLED", {});
  service_runtime::OriginTransactionScope origin_scope(request.transaction_id);

  const json payload = json::parse(request.payload, nullptr, false);
  int64_t id = 0;
  bool from_payload = false;
  if (payload.is_object()) {
    const auto it = payload.find("b_service_id");
    if (it != payload.end() && it->is_number_integer()) {
      id = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 1000))
                                    : it->get<int64_t>();
      from_payload = true;
    }
  }
  if (!from_payload) id = request.service_id;
  if (id != 4 && id != 5 && id != 6) {
    return CommonResult::fail(
        "Missing or invalid b_service_id. Supported values: 4(intention), 5(semantic), 6(script_segmenter)", {});
  }
  ParsedRequest copy = request;
  if (payload.is_object() && payload.contains("b_service_payload")) {
    const json& inner = payload["b_service_payload"];
    copy.payload = inner.is_string() ? inner.get<std::string>() : to_json_text(inner);
  } else if (payload.is_object() && payload.contains("b_service_id")) {
    json rest = payload;
    rest.erase("b_service_id");
    copy.payload = to_json_text(rest);
  }
  CommonLog::info("[BService] dispatch request txid=" + request.transaction_id +
                  " outer_service_id=" + std::to_string(request.service_id) + " b_service_id=" + std::to_string(id));
  if (id == 4) {
    send_progress(copy, 5, "prepare", "dispatching intention request");
    send_progress(copy, 25, "fanout", "submitting downstream ZI11 request");
    return intention_worker(copy);
  }
  if (id == 5) return nlp_service_handle(copy);
  return script_segmenter_worker(copy);
}

void admit_producer_task(ParsedRequest& request) {
  request.admission_context = service_runtime::ProducerTask::admit(&restart_after_unconfirmed_dispatch);
}

std::optional<json> validate_producer_generation(const RuntimeControlRequest& request) {
  const json& p = request.payload;
  const auto handoff = p.is_object() ? p.find("producerHandoff") : p.end();
  if (!p.is_object() || handoff == p.end() || !handoff->is_boolean() || !handoff->get<bool>()) return std::nullopt;
  if (request.action == RuntimeControlAction::load || request.action == RuntimeControlAction::unload) {
    const auto g = p.find("expectedCancelGeneration");
    if (g != p.end() && (g->is_number_unsigned() || (g->is_number_integer() && g->get<int64_t>() >= 0)) &&
        g->get<uint64_t>() == runtime_control_cancel_generation()) {
      return std::nullopt;
    }
  }
  return json{{"status", 3}, {"error", "stale or invalid B4 producer generation"}};
}

json self_runtime_control(const RuntimeControlRequest& request) {
  const bool confirmed = service_runtime::producer_drain_confirmed();
  json out = {{"vorn", "vorn_b4"}, {"producerDrainVersion", 1}, {"producerDrainConfirmed", confirmed}};
  const RuntimeControlAction a = request.action;
  if ((a == RuntimeControlAction::load || a == RuntimeControlAction::unload) && !confirmed) {
    out["status"] = 3;
    out["error"] = "B4 producer has an unconfirmed downstream dispatch; restart required";
    return out;
  }
  out["note"] = "vorn_b4 has no model weights/context pool; common runtime gate handles task rejection.";
  switch (a) {
    case RuntimeControlAction::load:
      out["action"] = "loadRuntime";
      break;
    case RuntimeControlAction::unload:
      out["action"] = "unloadRuntime";
      out["released"] = json::array();
      break;
    case RuntimeControlAction::unloadweights:
      out["action"] = "unloadModels";
      out["released"] = json::array();
      out["weightsUnloaded"] = false;
      break;
    case RuntimeControlAction::canceltasks: {
      out["action"] = "cancelTasks";
      out["cancelAcceptedTasks"] = json::array();
      const json& p = request.payload;
      const auto tx = p.is_object() ? p.find("transaction_id") : p.end();
      if (!p.is_object() || tx == p.end() || !tx->is_string() || trim_copy(tx->get<std::string>()).empty()) {
        out["status"] = 3;
        out["error"] = "UNKNOWN_ERROR";
        return out;
      }
      out["transaction_id"] = *tx;
      out["effectiveScope"] = "transaction";
      out["restartScheduled"] = false;
      const std::vector<std::string> tokens = cancel_accepted_task_tokens_from_payload(p);
      if (tokens.empty() ||
          std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t != "correct"; })) {
        CommonLog::warn(kLog + "cancelTasks refused for vorn_b4: tasks=" + to_json_text(json(tokens)));
        out["status"] = 3;
        out["error"] = "UNKNOWN_ERROR";
        return out;
      }
      const bool marked = nlp::CancelRegistry::instance().cancel_transaction("correct", tx->get<std::string>());
      out["affectedInFlight"] = marked ? 1 : 0;
      if (marked) {
        out["status"] = 2;
        out["cancelAcceptedTasks"].push_back("correct");
        out["note"] = "correct transaction cancellation registered; no worker restart scheduled";
      } else {
        out["status"] = 3;
        out["error"] = "TRANSACTION_NOT_ACTIVE";
      }
      break;
    }
    default:
      out["action"] = "status";
      break;
  }
  return out;
}

void register_service() {
  register_service_init(init);
  register_service_worker(worker);
  register_request_admission(admit_producer_task);
  set_runtime_control_endpoint_enabled(false);
  register_runtime_control_validator(validate_producer_generation);
  register_runtime_control(self_runtime_control, nullptr);
}

std::string router_control_loop_endpoint(const AppConfig& config) {
  for (const char* key : {"router_control_endpoint", "b_control_endpoint"}) {
    std::string value;
    if (!extra_map_get_string(config.extra, key, value, true)) continue;
    return normalize_control_endpoint(config, value);
  }
  const std::string& data = config.zmq_endpoint;
  if (starts_with(data, "ipc://")) {
    const fs::path path = data.substr(6);
    const fs::path dir = path.parent_path();
    if (path.filename() == "backend_b_service.sock") return "ipc://" + (dir / "backend_b_control.sock").string();
    const std::string ext = path.has_extension() ? path.extension().string() : ".sock";
    return "ipc://" + (dir / (path.stem().string() + "_control" + ext)).string();
  }
  if (starts_with(data, "tcp://")) return "tcp://127.0.0.1:5561";
  return {};
}

bool init(const AppConfig& config) {
  configure_model_task_registry(config);
  apply_control_targets_setting(config);
  configure_control_endpoints(config);
  apply_model_control_targets_setting(config);
  targets().hybrid_disabled_tasks.clear();
  if (targets().hybrid) restrict_for_hybrid();

  const bool results[] = {nlp_service_bootstrap(config), intention_service_bootstrap(config),
                          script_segmenter_init(config)};
  const char* const names[] = {"semantic_service", "intention_service", "script_segmenter_service"};
  for (int i = 0; i < 3; ++i) {
    if (!results[i]) {
      CommonLog::error(std::string("[BService] bootstrap failed: ") + names[i]);
      return false;
    }
    CommonLog::info(std::string("[BService] bootstrap ok: ") + names[i]);
  }

  if (router_control_loop_started.exchange(true)) {
    CommonLog::warn(kLog + "router control loop already started.");
    return true;
  }
  const std::string endpoint = router_control_loop_endpoint(config);
  if (endpoint.empty()) {
    CommonLog::warn(kLog + "router control endpoint is empty; control loop disabled.");
    return true;
  }
  // The service reports itself ready only after the loop has connected (or failed to), so a
  // control request sent right after readiness finds the control plane on the router's backend.
  auto connected = std::make_shared<std::promise<void>>();
  std::future<void> waited = connected->get_future();
  std::thread(start_router_control_loop, endpoint, [connected] { connected->set_value(); }).detach();
  waited.wait_for(std::chrono::seconds(5));
  return true;
}

}  // namespace b_service
