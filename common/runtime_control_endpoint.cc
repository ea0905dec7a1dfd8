#include "common/runtime_control_endpoint.h"

#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "common/common_log.h"
#include "common/json_text.h"
#include "common/runtime_control.h"
#include "common/runtime_control_state.h"
#include "common/runtime_control_worker.h"
#include "common/startup.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_endpoint_enabled{true};

constexpr size_t kQueueCapacity = 64;
constexpr int64_t kDefaultTimeoutMs = 30000;

std::string json_member_text(const nlohmann::json& j, const char* key) {
  const auto it = j.is_object() ? j.find(key) : j.end();
  return it == j.end() ? std::string("\"\"") : to_json_text(*it);
}

std::string action_of(const nlohmann::json& request) {
  const auto it = request.is_object() ? request.find("action") : request.end();
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json error_reply(const nlohmann::json& request, const std::string& message) {
  nlohmann::json reply = {{"status", 3}, {"error", message}, {"action", action_of(request)}};
  if (request.is_object() && request.contains("transaction_id")) reply["transaction_id"] = request["transaction_id"];
  return reply;
}

nlohmann::json busy_status_reply(const nlohmann::json& request, const std::string& action_text, const std::string& busy) {
  RuntimeControlState& s = runtime_control_state();
  const int active = s.active_tasks.load();
  nlohmann::json reply = {{"status", 2},
                          {"action", action_text},
                          {"controlBusy", true},
                          {"controlAction", busy},
                          {"cancelGeneration", s.cancel_generation.load()},
                          {"runtimeLoaded", s.runtime_loaded.load()},
                          {"activeTasks", active > 0 ? active : 0},
                          {"resource", live_resource_status()},
                          {"serviceStatusAvailable", false}};
  if (const auto t = request.find("transaction_id"); t != request.end() && t->is_string()) reply["transaction_id"] = *t;
  return reply;
}

}  // namespace

std::string runtime_control_endpoint_for_service(const AppConfig& config) {
  std::string text;
  if (const auto it = config.extra.find("control_endpoint"); it != config.extra.end()) {
    const auto& v = it->second.value;
    if (const auto* s = std::get_if<std::string>(&v)) text = *s;
    else if (const auto* i = std::get_if<int32_t>(&v)) text = std::to_string(*i);
    else if (const auto* f = std::get_if<float>(&v)) text = std::to_string(*f);
    else if (const auto* b = std::get_if<bool>(&v)) text = *b ? "true" : "false";
  }
  if (!text.empty()) {
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos && scheme > 0) return text;
    return resolve_path(config, text);
  }
  constexpr std::string_view kIpc = "ipc://";
  if (config.zmq_endpoint.rfind(kIpc, 0) != 0) return "";
  const fs::path p = config.zmq_endpoint.substr(kIpc.size());
  const std::string ext = p.has_extension() ? p.extension().string() : ".sock";
  return "ipc://" + (p.parent_path() / (p.stem().string() + ".control" + ext)).string();
}

void set_runtime_control_endpoint_enabled(bool enabled) { g_endpoint_enabled.store(enabled); }

void send_control_reply(zmq::socket_t& socket, const std::vector<std::string>& routing, const nlohmann::json& reply) {
  for (const std::string& frame : routing) {
    if (!socket.send(zmq::buffer(frame), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return;
  }
  const std::string text = to_json_text(reply);
  (void)socket.send(zmq::buffer(text), zmq::send_flags::dontwait);
}

void start_runtime_control_endpoint(const AppConfig& config) {
  const bool has_callback = static_cast<bool>(get_registered_runtime_control());
  const std::string endpoint = runtime_control_endpoint_for_service(config);
  if (!g_endpoint_enabled.load()) {
    CommonLog::info("[RuntimeControl] internal control endpoint disabled by service.");
    return;
  }
  if (!has_callback || endpoint.empty()) {
    CommonLog::info("[RuntimeControl] internal control endpoint disabled.");
    return;
  }
  RuntimeControlState& state = runtime_control_state();
  bool expected = false;
  if (!state.endpoint_running.compare_exchange_strong(expected, true)) {
    CommonLog::warn("[RuntimeControl] internal control endpoint already running.");
    return;
  }
  auto bound_signal = std::make_shared<std::promise<void>>();
  std::future<void> bound = bound_signal->get_future();
  std::thread([endpoint, bound_signal, &state] {
    bool was_bound = false;
    try {
      run_runtime_control_endpoint(endpoint, state.endpoint_running, [&] {
        was_bound = true;
        bound_signal->set_value();
      });
    } catch (const std::exception& e) {
      state.endpoint_running.store(false);
      if (was_bound) CommonLog::error(std::string("[RuntimeControl] internal endpoint failed: ") + e.what());
      else bound_signal->set_exception(std::current_exception());
    } catch (...) {
      state.endpoint_running.store(false);
      if (was_bound) CommonLog::error("[RuntimeControl] internal endpoint failed with an unknown exception.");
      else bound_signal->set_exception(std::current_exception());
    }
  }).detach();
  bound.get();
}

void run_runtime_control_endpoint(const std::string& endpoint, const std::atomic<bool>& running,
                                  const std::function<void()>& on_bound) {
  zmq::context_t context(1);
  context.set(zmq::ctxopt::max_sockets, 1023);
  zmq::socket_t socket(context, zmq::socket_type::router);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, 10);
  // A stale socket file left by a dead process is reused by the bind; a live one is refused
  // there rather than deleted here.
  vorn_startup::bind_endpoint(socket, endpoint, "control", std::nullopt, "vorn_startup_error", std::cerr);
  on_bound();
  CommonLog::info("[RuntimeControl] internal control endpoint bound: " + endpoint);

  auto handler = [](const nlohmann::json& request, int) {
    nlohmann::json reply = handle_runtime_control_json_impl(request, 0);
    const auto a = request.find("action");
    const std::string action = a != request.end() && a->is_string() ? a->get<std::string>() : "status";
    if (action != "status") {
      const auto st = reply.find("status");
      CommonLog::info("[RuntimeControl] result txid=" + json_member_text(request, "transaction_id") + " action=" +
                      action_of(request) + " status=" + (st == reply.end() ? std::string("3") : to_json_text(*st)) +
                      " error=" + json_member_text(reply, "error"));
    }
    return reply;
  };
  auto observer = [](const nlohmann::json& request, const std::string& event, const std::vector<std::string>&,
                     int64_t elapsed_ms) {
    const std::string action = action_of(request);
    if (action == "status") return;
    CommonLog::info("[RuntimeControl] " + event + " txid=" + json_member_text(request, "transaction_id") +
                    " action=" + action + " elapsed_ms=" + std::to_string(elapsed_ms));
  };
  RuntimeControlWorker worker(handler, error_reply, 1, kQueueCapacity, observer);

  while (running.load()) {
    if (auto reply = worker.take_reply()) {
      send_control_reply(socket, reply->routing, reply->reply);
      continue;
    }
    zmq::message_t frame;
    if (!socket.recv(frame)) continue;  // receive time-out
    std::vector<std::string> routing;
    while (frame.more()) {
      routing.push_back(frame.to_string());
      if (!socket.recv(frame, zmq::recv_flags::dontwait)) throw std::runtime_error("incomplete runtime control envelope");
    }
    const std::string body = frame.to_string();
    if (routing.empty()) continue;

    nlohmann::json immediate;
    try {
      const nlohmann::json request = parse_json_text(body);
      if (!request.is_object()) {
        immediate = {{"status", 3}, {"error", "control request must be a JSON object"}};
      } else {
        const std::string action_text = request.contains("action") && request["action"].is_string()
                                            ? request["action"].get<std::string>()
                                            : std::string("status");
        RuntimeControlAction action;
        if (!parse_action(action_text, action)) {
          immediate = {{"status", 3}, {"error", "unsupported action"}};
        } else if (action == RuntimeControlAction::enginestatus) {
          immediate = handle_runtime_control_json_impl(request, 0);
        } else {
          const bool is_status = action == RuntimeControlAction::status;
          const auto t = request.find("timeoutMs");
          const int64_t timeout = t != request.end() && t->is_number_integer() ? t->get<int64_t>() : kDefaultTimeoutMs;
          std::string busy;
          const int rc = worker.submit(routing, request, action_text, busy, {"runtime"}, timeout, !is_status);
          if (rc != 0) {
            if (is_status) {
              immediate = busy_status_reply(request, action_text, rc == 1 ? busy : std::string());
            } else {
              CommonLog::warn("[RuntimeControl] queue_full txid=" + json_member_text(request, "transaction_id"));
              immediate = error_reply(request, "runtime control queue is full; request was not executed");
            }
          }
        }
      }
    } catch (const std::exception& e) {
      immediate = {{"status", 3}, {"error", std::string("invalid control request: ") + e.what()}};
    }
    if (!immediate.is_null()) send_control_reply(socket, routing, immediate);
  }
}
