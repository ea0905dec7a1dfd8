#include "online_offline_services/b_service/control_request.h"

#include <chrono>
#include <future>
#include <thread>
#include <zmq.hpp>

#include "common/common_log.h"
#include "common/json_text.h"
#include "common/runtime_control.h"
#include "online_offline_services/b_service/control_reply.h"
#include "online_offline_services/b_service/control_targets.h"
#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/dispatch_plan.h"
#include "online_offline_services/b_service/resource_aggregation.h"

namespace b_service {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kLog = "[BServiceControl] ";

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string action_text(const json& request) {
  const auto it = request.find("action");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One target's exchange: a private context and REQ socket, one request, one reply.
json run_target_exchange(const std::string& target, const std::string& endpoint, json request, int32_t timeout_ms,
                         const std::string& outer_txid) {
  const Clock::time_point start = Clock::now();
  const std::string action = action_text(request);
  const bool status = action == "status";
  json result = {{"target", target}, {"endpoint", endpoint}};
  if (!status) {
    const auto tasks = request.find("tasks");
    CommonLog::debug(kLog + "target_start txid=" + json(outer_txid).dump() + " target=" + target + " action=" + action +
                     " tasks=" + (tasks == request.end() ? std::string("[]") : to_json_text(*tasks)) +
                     " timeout_ms=" + std::to_string(timeout_ms));
  }
  try {
    zmq::context_t ctx(1);
    ctx.set(zmq::ctxopt::max_sockets, 1023);
    zmq::socket_t socket(ctx, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::sndtimeo, timeout_ms);
    socket.set(zmq::sockopt::rcvtimeo, timeout_ms);
    socket.connect(endpoint);
    if (!status) {
      request["timeoutMs"] = timeout_ms;
      request["transaction_id"] = outer_txid;
    }
    const std::string text = to_json_text(request);
    // A send that times out shows as the receive's failure below.
    (void)socket.send(zmq::buffer(text), zmq::send_flags::none);
    zmq::message_t reply;
    if (!socket.recv(reply, zmq::recv_flags::none)) {
      result["status"] = 3;
      result["error"] = "timeout waiting target reply";
    } else {
      json parsed = json::parse(reply.to_string());
      if (parsed.is_object()) {
        parsed["target"] = target;
        parsed["endpoint"] = endpoint;
        result = std::move(parsed);
      } else {
        result["status"] = 3;
        result["error"] = "target reply is not a JSON object";
      }
    }
  } catch (const std::exception& e) {
    result["status"] = 3;
    result["error"] = e.what();
  }
  const int64_t elapsed = ms_since(start);
  result["elapsedMs"] = elapsed;
  const auto st = result.find("status");
  const auto err = result.find("error");
  const bool has_error = err != result.end() && err->is_string() && !err->get<std::string>().empty();
  std::string line = kLog + "target_end txid=" + json(outer_txid).dump() + " target=" + target + " action=" + action +
                     " elapsed_ms=" + std::to_string(elapsed) +
                     " status=" + (st == result.end() ? std::string("missing") : to_json_text(*st));
  if (has_error) line += " error=" + err->get<std::string>();
  if (has_error || control_result_status_code(result) == 3) {
    CommonLog::warn(line);
  } else if (!status) {
    CommonLog::debug(line);
  }
  return result;
}

struct PendingControlResult {
  std::string target;
  std::vector<std::string> expected_tasks;
  std::string expected_txid;
  std::future<json> result;
};

// Applies one target result to the overall status.
void fold_status(const json& request, json& result, int& overall) {
  const int c = control_result_status_code(result);
  if (is_model_unload_action(request) && c == 1) {
    result["status"] = 3;
    if (!result.contains("error")) result["error"] = "active tasks still running; model resources were not released";
    overall = 3;
  } else if (c == 1) {
    if (overall != 3) overall = 1;
  } else if (c == 3) {
    overall = 3;
  }
}

CommonResult failure(const std::string& message) {
  CommonResult r;
  r.status = 3;
  r.error = message;
  return r;
}

}  // namespace

json result_to_json_with_payload(const CommonResult& result, const std::string& transaction_id, int32_t service_id) {
  json j = result.to_json(transaction_id, service_id);
  if (result.error) j["error"] = *result.error;
  return j;
}

CommonResult handle_control_request(const ParsedRequest& parsed, int32_t in_task, int32_t budget_ms) {
  const Clock::time_point start = Clock::now();
  json request = json::parse(parsed.payload, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return failure("control payload must be a JSON object");
  const std::string& outer_txid = parsed.transaction_id;
  const bool cancel = is_cancel_tasks_action(request);
  if (cancel) {
    request["action"] = "cancelTasks";
    if (trim_copy(outer_txid).empty()) return failure("cancelTasks requires a non-empty outer transaction_id");
    request["transaction_id"] = outer_txid;
  }
  const bool status_action = is_status_action(request);
  ControlDispatchPlan plan = build_control_dispatch_plan(request);
  if (!plan.error.empty()) {
    CommonLog::warn(kLog + "rejected txid=" + outer_txid + " reason=" + plan.error);
    return failure(cancel ? "UNKNOWN_ERROR" : plan.error);
  }
  if (plan.hybrid_skipped) {
    json reply = build_simple_control_reply(request, {{"resolved", plan.resolved}, {"results", json::object()}}, 2);
    if (status_action) reply["result"] = {{"taskResources", json::array()}, {"totalCurrentMemoryMiB", 0}};
    CommonLog::info(kLog + "skipped txid=" + outer_txid +
                    " reason=disabled_in_hybrid scope=" + to_json_text(plan.resolved));
    return CommonResult::ok(to_json_text(reply));
  }
  if (plan.targets.empty()) {
    return failure(
        "control request did not resolve to any VORN target; use scope=all, tasks=[...], or targets=[all|...]");
  }

  // Timeouts: the request's "timeoutMs" (at least 1), else by action and, for a cancel, by target;
  // each capped by what is left of the budget.
  std::optional<int64_t> requested;
  if (auto it = request.find("timeoutMs"); it != request.end()) requested = std::max<int64_t>(1, it->get<int64_t>());
  const int64_t base = requested ? *requested : (status_action ? 1000 : 30000);
  auto timeout_for = [&](const std::string& target) -> int32_t {
    int64_t timeout = base;
    if (cancel && !requested) {
      timeout = target == "vorn_zi11" ? 5000 : (target == "vorn_a10" || target == "vorn_s14") ? 180000 : 1000;
    }
    if (budget_ms >= 1) {
      const int64_t remaining = budget_ms - ms_since(start);
      timeout = std::max<int64_t>(0, std::min(timeout, remaining));
    }
    return static_cast<int32_t>(std::min<int64_t>(timeout, INT32_MAX));
  };
  json summary = json::object();
  json by_target = json::object();
  int64_t largest = 0;
  for (const std::string& target : plan.targets) {
    if (target == "vorn_b4") continue;
    const int32_t t = timeout_for(target);
    by_target[target] = t;
    largest = std::max<int64_t>(largest, t);
  }
  summary["targetTimeoutMsByTarget"] = by_target;
  summary["targetTimeoutMs"] =
      largest >= 1 ? largest : (requested ? *requested : (status_action || cancel ? 1000 : 30000));
  summary["resolved"] = plan.resolved;
  for (const char* key : {"skippedTargets", "skippedTasks", "skippedModels"}) {
    if (auto it = plan.resolved.find(key); it != plan.resolved.end()) summary[key] = *it;
  }
  json results = json::object();
  int overall = 2;

  auto request_for = [&](const std::string& target) -> const json& {
    const auto it = plan.target_requests.find(target);
    return it == plan.target_requests.end() ? request : it->second;
  };

  // vorn_b4's own share runs in this thread, before any exchange starts.
  if (std::find(plan.targets.begin(), plan.targets.end(), "vorn_b4") != plan.targets.end()) {
    const json& own = request_for("vorn_b4");
    json reply = in_task < 1 ? handle_runtime_control_json(own) : handle_runtime_control_json_from_task(own);
    if (cancel) {
      const int before = control_result_status_code(reply);
      const auto tx = own.find("transaction_id");
      validate_cancel_target_ack("vorn_b4", cancel_accepted_task_tokens_from_payload(own),
                                 tx != own.end() && tx->is_string() ? tx->get<std::string>() : std::string(), reply);
      if (before == 2 && control_result_status_code(reply) == 3) {
        const json* e = control_error_value(reply);
        CommonLog::warn(kLog + "target_validation_failed txid=" + json(outer_txid).dump() +
                        " target=vorn_b4 action=cancelTasks error=" +
                        (e && e->is_string() ? e->get<std::string>() : std::string("invalid acknowledgement")));
      }
    }
    fold_status(request, reply, overall);
    results["vorn_b4"] = std::move(reply);
  }

  const std::map<std::string, std::string> endpoints = targets().control_endpoint_map;
  std::vector<PendingControlResult> pending;
  for (const std::string& target : plan.targets) {
    if (target == "vorn_b4") continue;
    const auto ep = endpoints.find(target);
    if (ep == endpoints.end()) {
      json r = {{"status", 3}, {"error", "missing control endpoint"}};
      CommonLog::warn(kLog + "target_end txid=" + json(outer_txid).dump() + " target=" + target +
                      " action=" + action_text(request) + " elapsed_ms=0 status=3 error=missing control endpoint");
      fold_status(request, r, overall);
      results[target] = std::move(r);
      continue;
    }
    const json& target_request = request_for(target);
    const int32_t timeout = timeout_for(target);
    if (timeout < 1) {
      json r = {{"status", 3}, {"error", "runtime control deadline exceeded before target dispatch"}};
      fold_status(request, r, overall);
      results[target] = std::move(r);
      continue;
    }
    PendingControlResult p;
    p.target = target;
    if (cancel) {
      p.expected_tasks = cancel_accepted_task_tokens_from_payload(target_request);
      const auto tx = target_request.find("transaction_id");
      p.expected_txid = tx != target_request.end() && tx->is_string() ? tx->get<std::string>() : std::string();
    }
    std::promise<json> promise;
    p.result = promise.get_future();
    std::thread([promise = std::move(promise), target, endpoint = ep->second, copy = target_request, timeout,
                 outer_txid]() mutable {
      try {
        promise.set_value(run_target_exchange(target, endpoint, std::move(copy), timeout, outer_txid));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }).detach();
    pending.push_back(std::move(p));
  }

  for (PendingControlResult& p : pending) {
    json result;
    try {
      result = p.result.get();
    } catch (const std::exception& e) {
      result = {{"status", 3}, {"target", p.target}, {"error", e.what()}};
      CommonLog::warn(kLog + "target_end txid=" + json(outer_txid).dump() + " target=" + p.target +
                      " action=" + action_text(request) + " elapsed_ms=unknown status=3 error=" + e.what());
    }
    if (cancel) {
      // Cancelling "correct" reaches vorn_b4 and vorn_l2; when vorn_b4 took it, vorn_l2 having no
      // such transaction (its child already ended) is no failure.
      const auto b4 = results.find("vorn_b4");
      const json* b4_tasks = b4 == results.end() ? nullptr : cancel_accepted_tasks_value(*b4);
      const json* l2_error = control_error_value(result);
      if (p.target == "vorn_l2" && p.expected_tasks == std::vector<std::string>{"correct"} && b4 != results.end() &&
          control_result_status_code(*b4) == 2 && b4_tasks != nullptr && b4_tasks->is_array() &&
          std::find(b4_tasks->begin(), b4_tasks->end(), json("correct")) != b4_tasks->end() && l2_error != nullptr &&
          l2_error->is_string() && l2_error->get<std::string>() == "TRANSACTION_NOT_ACTIVE") {
        result = {{"status", 2},
                  {"cancelAcceptedTasks", p.expected_tasks},
                  {"transaction_id", p.expected_txid},
                  {"effectiveScope", "transaction"},
                  {"affectedInFlight", 0},
                  {"restartScheduled", false},
                  {"benignNoActiveCompositeChild", true},
                  {"noActiveCompositeChildResult", result}};
      }
      const int before = control_result_status_code(result);
      validate_cancel_target_ack(p.target, p.expected_tasks, p.expected_txid, result);
      if (before == 2 && control_result_status_code(result) == 3) {
        const json* e = control_error_value(result);
        CommonLog::warn(kLog + "target_validation_failed txid=" + json(outer_txid).dump() + " target=" + p.target +
                        " action=cancelTasks error=" +
                        (e && e->is_string() ? e->get<std::string>() : std::string("invalid acknowledgement")));
      }
    }
    fold_status(request, result, overall);
    results[p.target] = std::move(result);
  }

  if (status_action) {
    json unavailable = json::array();
    for (const auto& [name, r] : results.items()) {
      if (control_result_status_code(r) == 3) unavailable.push_back(name);
    }
    summary["partial"] = !unavailable.empty();
    summary["unavailableTargets"] = unavailable;
    summary["resource"] = aggregate_public_resource_from_results(results);
    const auto include = request.find("includeTargetResults");
    if (include != request.end() && include->is_boolean() && include->get<bool>()) {
      summary["results"] = std::move(results);
    } else {
      summary.erase("resolved");
    }
    overall = 2;
  } else {
    // Every reply says whether some target failed: the engine's producer receipt requires
    // "partial" false whatever the action.
    bool partial = false;
    for (const auto& [name, r] : results.items()) partial = partial || control_result_status_code(r) == 3;
    summary["partial"] = partial;
    summary["results"] = std::move(results);
  }
  const json reply = build_simple_control_reply(request, summary, overall);
  CommonResult out = CommonResult::ok(to_json_text(reply));
  out.status = overall;
  if (overall == 3) {
    const auto e = reply.find("error");
    out.error = e != reply.end() && e->is_string() ? e->get<std::string>() : std::string("UNKNOWN_ERROR");
  }
  return out;
}

}  // namespace b_service
