// Cancel acknowledgements and the top-level control-plane reply.
#include "online_offline_services/b_service/control_reply.h"

#include <algorithm>

#include "online_offline_services/b_service/control_values.h"

namespace b_service {

using json = nlohmann::json;

namespace {

// The first present of `keys` at the top level, else inside an object "service".
const json* first_present(const json& reply, std::initializer_list<const char*> keys) {
  if (!reply.is_object()) return nullptr;
  for (const char* key : keys) {
    if (auto it = reply.find(key); it != reply.end()) return &*it;
  }
  if (auto s = reply.find("service"); s != reply.end() && s->is_object()) {
    for (const char* key : keys) {
      if (auto it = s->find(key); it != s->end()) return &*it;
    }
  }
  return nullptr;
}

std::vector<std::string> sorted_tokens(const json& value) {
  std::vector<std::string> tokens;
  append_string_array_tokens(value, tokens);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_speech_task(const std::string& t) {
  static const char* const kSpeech[] = {
      "asr", "asr_offline", "asr_streaming", "asr_streaming_start", "asr_streaming_push", "asr_streaming_end",
      "vad", "vad_offline"};
  return std::find(std::begin(kSpeech), std::end(kSpeech), t) != std::end(kSpeech);
}

std::string string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? std::string() : it->get<std::string>();
}

}  // namespace

const json* control_error_value(const json& reply) { return first_present(reply, {"error", "error_code"}); }

const json* cancel_accepted_tasks_value(const json& reply) {
  return first_present(reply, {"cancelAcceptedTasks", "acceptedTasks"});
}

const json* cancel_transaction_id_value(const json& reply) { return first_present(reply, {"transaction_id"}); }

std::vector<std::string> cancel_accepted_task_tokens_from_payload(const json& request) {
  if (!request.is_object() || !request.contains("cancelAcceptedTasks")) return {};
  return sorted_tokens(request["cancelAcceptedTasks"]);
}

void validate_cancel_target_ack(const std::string& target, const std::vector<std::string>& expected,
                                const std::string& expected_transaction_id, json& result) {
  if (control_result_status_code(result) != 2) return;
  if (!result.contains("status")) {
    result["status"] = 3;
    result["error"] = "cancelTasks target reply is missing status";
    return;
  }
  const json* accepted = cancel_accepted_tasks_value(result);
  if (accepted == nullptr || !accepted->is_array()) {
    result["status"] = 3;
    result["error"] = "cancelTasks target reply is missing cancelAcceptedTasks for " + target;
    return;
  }
  const std::vector<std::string> a = sorted_tokens(*accepted);
  if (target == "vorn_a10" && a.empty() && !expected.empty()) {
    const auto s = result.find("service");
    const json& body = s != result.end() && s->is_object() ? *s : result;
    const json* tx = cancel_transaction_id_value(result);
    const auto skipped = body.find("skippedTasks");
    const bool skip_ack =
        body.contains("skipped") && body["skipped"].get<bool>() && body.contains("skipReason") &&
        body["skipReason"].get<std::string>() == "disabled_in_hybrid" && tx != nullptr && tx->is_string() &&
        tx->get<std::string>() == expected_transaction_id && skipped != body.end() && skipped->is_array() &&
        std::all_of(expected.begin(), expected.end(), [&](const std::string& t) {
          return is_speech_task(t) && std::find(skipped->begin(), skipped->end(), json(t)) != skipped->end();
        });
    if (skip_ack) return;
  }
  if (a.empty()) {
    result["status"] = 3;
    result["error"] = "cancelTasks target cancelAcceptedTasks is empty";
    return;
  }
  const json* tx = cancel_transaction_id_value(result);
  if (tx == nullptr || !tx->is_string()) {
    result["status"] = 3;
    result["error"] = "cancelTasks target reply is missing transaction_id for " + target;
    return;
  }
  const std::string y = tx->get<std::string>();
  if (y != expected_transaction_id) {
    result["status"] = 3;
    result["error"] = "cancelTasks target acknowledged a different transaction_id";
    result["expectedTransactionId"] = expected_transaction_id;
    result["acknowledgedTransactionId"] = y;
    return;
  }
  if (!expected.empty()) {
    std::vector<std::string> unexpected, missing;
    for (const std::string& t : a) {
      if (!contains(expected, t)) unexpected.push_back(t);
    }
    if (!unexpected.empty()) {
      result["status"] = 3;
      result["error"] = "cancelTasks target accepted unexpected tasks";
      result["unexpectedAcceptedTasks"] = unexpected;
      return;
    }
    for (const std::string& t : expected) {
      if (!contains(a, t)) missing.push_back(t);
    }
    if (!missing.empty()) {
      result["status"] = 3;
      result["error"] = "cancelTasks target did not accept every requested task";
      result["missingAcceptedTasks"] = missing;
    }
  }
  result["cancelAcceptedTasks"] = a;
  result["transaction_id"] = y;
}

json build_simple_control_reply(const json& request, const json& summary, int status) {
  const std::string action = request.is_object() ? string_member(request, "action") : std::string();
  const json empty = json::object();
  const auto resolved_it = summary.find("resolved");
  const json& resolved = resolved_it == summary.end() ? empty : *resolved_it;
  if (!resolved.is_object()) throw json::type_error::create(302, "resolved is not an object", &resolved);
  const auto results_it = summary.find("results");
  const json& results = results_it == summary.end() ? empty : *results_it;

  std::vector<std::string> models, reset_tasks, accepted;
  if (auto it = resolved.find("modelsByTarget"); it != resolved.end())
    append_by_target_string_array_values(*it, models);
  if (auto it = resolved.find("models"); it != resolved.end()) append_string_array_values(*it, models);
  if (auto it = resolved.find("resetTasksByTarget"); it != resolved.end()) {
    append_by_target_string_array_values(*it, reset_tasks);
  }
  if (is_model_unload_action(request)) confirm_control_outcomes(resolved, results, models, reset_tasks);
  if (results.is_object()) {
    for (const auto& [name, result] : results.items()) {
      if (control_result_status_code(result) != 2) continue;
      if (const json* v = cancel_accepted_tasks_value(result)) append_string_array_values(*v, accepted);
    }
  }
  if (status != 2) {
    models.clear();
    reset_tasks.clear();
    accepted.clear();
  }

  json reply = {{"status", status}, {"action", action}};
  for (const char* key : {"skippedTargets", "skippedTasks", "skippedModels"}) {
    json list = json::array();
    if (auto it = summary.find(key); it != summary.end()) {
      list = *it;
    } else if (auto r = resolved.find(key); r != resolved.end()) {
      list = *r;
    }
    if (results.is_object()) {
      for (const auto& [name, result] : results.items()) {
        const json& body = control_reply_evidence::service_body(result);
        if (!body.is_object()) continue;
        const auto add = body.find(key);
        if (add == body.end() || !add->is_array()) continue;
        if (list.is_null()) list = json::array();
        for (const auto& e : *add) {
          if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
        }
      }
    }
    if (!(list.is_null() || ((list.is_array() || list.is_object()) && list.empty()))) reply[key] = list;
  }
  if (auto s = resolved.find("skipped"); s != resolved.end() && s->get<bool>()) {
    reply["skipped"] = true;
    reply["skipReason"] = "disabled_in_hybrid";
  }
  const bool cancel = is_cancel_tasks_action(request);
  if (cancel) {
    reply["transaction_id"] = string_member(request, "transaction_id");
    reply["cancelAcceptedTasks"] = accepted;
  } else {
    reply["unloadedModels"] = models;
    reply["resetTasks"] = reset_tasks;
  }
  if (auto it = summary.find("resource"); it != summary.end()) reply["result"] = *it;
  for (const char* key : {"partial", "unavailableTargets"}) {
    if (auto it = summary.find(key); it != summary.end()) reply[key] = *it;
  }
  if (!cancel) {
    for (const char* key : {"targetTimeoutMs", "targetTimeoutMsByTarget"}) {
      if (auto it = summary.find(key); it != summary.end()) reply[key] = *it;
    }
  }
  const auto include = request.is_object() ? request.find("includeTargetResults") : request.end();
  if (request.is_object() && include != request.end() && include->is_boolean() && include->get<bool>() &&
      results_it != summary.end()) {
    reply["targetResults"] = results;
  }
  if (status == 1) {
    reply["error"] = "one or more control targets are still busy";
  } else if (status == 3 && !cancel) {
    reply["error"] = "one or more control targets failed";
  } else if (status == 3) {
    std::string error = "UNKNOWN_ERROR";
    if (results.is_object()) {
      for (const auto& [name, result] : results.items()) {
        const json* e = control_error_value(result);
        if (e == nullptr || !e->is_string() || e->get<std::string>().empty()) continue;
        error = e->get<std::string>() == "TRANSACTION_NOT_ACTIVE" ? "TRANSACTION_NOT_ACTIVE" : "UNKNOWN_ERROR";
        break;
      }
    }
    reply["error"] = error;
  }
  if (request.is_object()) {
    if (auto debug = request.find("includeDebug"); debug != request.end() && debug->get<bool>()) {
      json d = json::object();
      if (resolved_it != summary.end()) d["resolved"] = *resolved_it;
      if (results_it != summary.end()) d["results"] = *results_it;
      reply["debug"] = d;
    }
  }
  return reply;
}

}  // namespace b_service
