#include "online_offline_services/b_service/router_control_loop.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <zmq.hpp>

#include "common/common_log.h"
#include "common/json_text.h"
#include "common/runtime_control_state.h"
#include "common/runtime_control_worker.h"
#include "online_offline_services/b_service/control_request.h"
#include "online_offline_services/b_service/control_targets.h"
#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/dispatch_plan.h"

namespace b_service {

using json = nlohmann::json;

namespace {

const std::string kLog = "[BServiceControl] ";
constexpr size_t kQueueCapacity = 64;

void send_router_frame_pair(zmq::socket_t& socket, const std::string& identity, const std::string& body) {
  // A send that would block is not an error: the frame is simply not sent.
  if (!socket.send(zmq::buffer(identity), zmq::send_flags::sndmore)) return;
  (void)socket.send(zmq::buffer(body), zmq::send_flags::none);
}

CommonResult failed(const std::string& message) {
  CommonResult r;
  r.status = 3;
  r.error = message;
  return r;
}

json run_control_job(const json& queued, int remaining_ms) {
  ParsedRequest parsed;
  CommonResult result;
  try {
    parsed = parse_control_outer_json(to_json_text(queued));
    result = handle_control_request(parsed, 0, remaining_ms);
  } catch (const std::exception& e) {
    result = failed(std::string("control request failed: ") + e.what());
  } catch (...) {
    result = failed("control request failed");
  }
  return result_to_json_with_payload(result, parsed.transaction_id, parsed.service_id);
}

json control_job_failure_reply(const json& queued, const std::string& error) {
  std::string txid;
  int32_t service_id = runtime_control_service_id();
  if (auto it = queued.find("transaction_id"); it != queued.end() && it->is_string()) txid = it->get<std::string>();
  if (auto it = queued.find("service_id"); it != queued.end() && it->is_number_integer())
    service_id = it->get<int32_t>();
  return result_to_json_with_payload(failed(error), txid, service_id);
}

void log_control_job_event(const json& queued, const std::string& event, const std::vector<std::string>& lanes,
                           int64_t elapsed_ms) {
  try {
    const json& payload = queued.at("payload");
    const json request = payload.is_string() ? json::parse(payload.get<std::string>()) : payload;
    const auto a = request.find("action");
    const auto tx = queued.find("transaction_id");
    CommonLog::info(kLog + event + " txid=" + (tx == queued.end() ? std::string("\"\"") : tx->dump()) +
                    " action=" + (a != request.end() && a->is_string() ? a->get<std::string>() : std::string()) +
                    " targets=" + to_json_text(json(lanes)) + " elapsed_ms=" + std::to_string(elapsed_ms));
  } catch (...) {
  }
}

// One pass over one received request; returns the reply to send at once, or nothing when queued.
std::optional<std::pair<std::string, json>> handle_request(zmq::socket_t& socket, RuntimeControlWorker& worker,
                                                           const std::string& sender, const std::string& envelope) {
  ParsedRequest parsed;
  bool acknowledged = false;
  std::string reply_identity = sender;
  CommonResult result;
  try {
    parsed = parse_control_outer_json(envelope);
    send_router_frame_pair(socket, sender, "OK");
    acknowledged = true;
    reply_identity = parsed.response_id.empty() ? sender : parsed.response_id;
    const json request = parse_json_text(parsed.payload);
    if (is_status_action(request)) {
      result = handle_control_request(parsed, 0, 0);
    } else {
      json copy = request;
      if (is_cancel_tasks_action(copy)) copy["transaction_id"] = parsed.transaction_id;
      const ControlDispatchPlan plan = build_control_dispatch_plan(copy);
      if (!plan.error.empty() || plan.targets.empty()) {
        result = handle_control_request(parsed, 0, 0);
      } else {
        int64_t timeout = 30000;
        if (is_cancel_tasks_action(request) &&
            std::find(plan.targets.begin(), plan.targets.end(), "vorn_a10") != plan.targets.end()) {
          timeout = 180000;
        }
        if (auto it = request.find("timeoutMs"); it != request.end()) timeout = it->get<int64_t>();
        if (timeout < 1) timeout = 1;
        const auto a = request.find("action");
        const std::string label = a != request.end() && a->is_string() ? a->get<std::string>() : std::string();
        std::string conflict;
        const int code =
            worker.submit({reply_identity}, json::parse(envelope), label, conflict, plan.targets, timeout, true);
        if (code == 0) return std::nullopt;
        CommonLog::warn(kLog + "queue_full txid=" + json(parsed.transaction_id).dump());
        result = failed("runtime control queue is full; request was not executed");
      }
    }
  } catch (const zmq::error_t&) {
    throw;
  } catch (const std::exception& e) {
    if (!acknowledged) {
      send_router_frame_pair(socket, sender, "OK");
      parsed = ParsedRequest{};
      parsed.service_id = runtime_control_service_id();
      reply_identity = sender;
    }
    result = failed(std::string("control request failed: ") + e.what());
  }
  return std::make_pair(reply_identity, result_to_json_with_payload(result, parsed.transaction_id, parsed.service_id));
}

}  // namespace

ParsedRequest parse_control_outer_json(const std::string& envelope) {
  const json j = parse_json_text(envelope);
  if (!j.is_object()) throw json::type_error::create(302, "control envelope must be a JSON object", &j);
  ParsedRequest r;
  r.service_id = runtime_control_service_id();
  if (auto it = j.find("transaction_id"); it != j.end()) r.transaction_id = it->get<std::string>();
  if (auto it = j.find("response_id"); it != j.end()) r.response_id = it->get<std::string>();
  if (auto it = j.find("service_id"); it != j.end()) {
    if (!it->is_number_integer()) throw json::type_error::create(302, "service_id must be an integer", &*it);
    r.service_id = it->get<int32_t>();
  }
  if (auto it = j.find("payload"); it != j.end())
    r.payload = it->is_string() ? it->get<std::string>() : to_json_text(*it);
  r.receive_state = 0;
  return r;
}

void start_router_control_loop(std::string endpoint, std::function<void()> on_started) {
  // Runs `on_started` once, whichever way the start ends.
  struct Started {
    std::function<void()> fn;
    void operator()() {
      if (fn) std::exchange(fn, nullptr)();
    }
    ~Started() { (*this)(); }
  } started{std::move(on_started)};
  try {
    zmq::context_t ctx(1);
    ctx.set(zmq::ctxopt::max_sockets, 1023);
    zmq::socket_t socket(ctx, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 10);
    socket.connect(endpoint);
    CommonLog::info(kLog + "connected router control endpoint: " + endpoint);
    started();
    // The worker goes before the socket and context on the way out: queued requests are
    // dropped, running ones finish.
    RuntimeControlWorker worker(run_control_job, control_job_failure_reply,
                                std::max<size_t>(1, targets().control_targets.size()), kQueueCapacity,
                                log_control_job_event);
    while (true) {
      if (std::optional<RuntimeControlWorker::Reply> done = worker.take_reply()) {
        const json& r = done->reply;
        const auto tx = r.find("transaction_id");
        const auto st = r.find("status");
        const auto er = r.find("error");
        CommonLog::info(kLog + "control_result txid=" + (tx == r.end() ? std::string("\"\"") : tx->dump()) +
                        " status=" + (st == r.end() ? std::string("3") : st->dump()) +
                        " error=" + (er == r.end() ? std::string("\"\"") : er->dump()));
        send_router_frame_pair(socket, done->routing.empty() ? std::string() : done->routing.front(), to_json_text(r));
        continue;
      }
      zmq::message_t identity;
      if (!socket.recv(identity, zmq::recv_flags::none)) continue;
      zmq::message_t envelope;
      if (!socket.recv(envelope, zmq::recv_flags::none)) continue;
      if (auto reply = handle_request(socket, worker, identity.to_string(), envelope.to_string())) {
        send_router_frame_pair(socket, reply->first, to_json_text(reply->second));
      }
    }
  } catch (const std::exception& e) {
    CommonLog::error(kLog + "control loop failed: " + e.what());
  }
}

}  // namespace b_service
