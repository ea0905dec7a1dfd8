#include "online_offline_services/b_service/service_runtime/service_client.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <zmq.hpp>

#include "common/common_log.h"
#include "common/json_text.h"
#include "online_offline_services/b_service/service_runtime/producer_task.h"

namespace service_runtime {

namespace {

std::atomic<uint64_t> seq{0};

// prefix-pid-epochms-seq; the sequence is shared by every id of the process.
std::string make_txid(const std::string& prefix) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(ms) + "-" + std::to_string(++seq);
}

int32_t reply_status(const nlohmann::json& reply) {
  const auto it = reply.find("status");
  if (it == reply.end()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (!it->is_number()) throw nlohmann::json::type_error::create(302, "reply status is not a number", &*it);
  return it->get<int32_t>();
}

void populate_progress_event(const std::string& text, const nlohmann::json& reply, ServiceProgressEvent& event) {
  event.raw = text;
  event.reply = reply;
  event.status = reply_status(reply);
  if (auto it = reply.find("message"); it != reply.end() && it->is_string()) event.message = it->get<std::string>();
  const auto p = reply.find("payload");
  if (p == reply.end() || !p->is_string()) return;
  nlohmann::json payload = nlohmann::json::parse(p->get<std::string>(), nullptr, false);
  if (payload.is_discarded()) return;
  event.payload = std::move(payload);
  if (!event.payload.is_object()) return;
  if (auto it = event.payload.find("progress"); it != event.payload.end()) {
    if (it->is_number_integer()) {
      event.progress = it->get<int32_t>();
    } else if (it->is_number_float()) {
      event.progress = static_cast<int32_t>(it->get<double>());
    }
  }
  if (auto it = event.payload.find("stage"); it != event.payload.end() && it->is_string()) {
    event.stage = it->get<std::string>();
  }
  if (event.message.empty()) {
    if (auto it = event.payload.find("message"); it != event.payload.end() && it->is_string()) {
      event.message = it->get<std::string>();
    }
  }
}

// Reports a producer task's dispatch that was sent but never confirmed, on every way out.
struct SentCallGuard {
  std::shared_ptr<ProducerTask> task;
  uint32_t service_id;
  const std::string& transaction_id;
  bool armed = false;
  bool confirmed = false;
  ~SentCallGuard() {
    if (task && armed && !confirmed) task->mark_unconfirmed_dispatch(service_id, transaction_id);
  }
};

// Owns the call's context and socket.
struct CallSocket {
  zmq::context_t ctx;
  zmq::socket_t socket;
  CallSocket() : ctx(1), socket(ctx, zmq::socket_type::dealer) { ctx.set(zmq::ctxopt::max_sockets, 1023); }
  // The socket closes first; closing the context retries while a signal interrupts it.
};

}  // namespace

ServiceCallResult AServiceClient::call_raw(const ServiceCallOptions& options, const nlohmann::json& payload,
                                           ProgressCallback on_progress) {
  ServiceCallResult result;
  const std::shared_ptr<ProducerTask> task = current_producer_task();
  if (task && task->cancelled()) {
    result.error = "RUNTIME_CANCELLED";
    return result;
  }
  if (options.router_frontend.empty()) {
    result.error = "router_frontend is empty";
    return result;
  }
  if (options.service_id == 0) {
    result.error = "service_id is 0";
    return result;
  }
  const std::string response_prefix = options.response_prefix.empty() ? "a-service-response" : options.response_prefix;
  std::string transaction_prefix = options.transaction_prefix.empty() ? "a-service-call" : options.transaction_prefix;
  if ((options.priority || g_current_request_is_priority()) &&
      transaction_prefix.rfind(kPriorityRequestMarker, 0) != 0) {
    transaction_prefix = kPriorityRequestMarker + transaction_prefix;
  }
  const std::string response_id = make_txid(response_prefix);
  nlohmann::json body = payload;
  const std::string& origin = g_current_origin_transaction_id();
  if (options.propagate_origin && !origin.empty() && body.is_object()) body["origin_transaction_id"] = origin;
  const std::string transaction_id = make_txid(transaction_prefix);
  if (options.propagate_origin && !origin.empty()) {
    CommonLog::debug("[AServiceClient] origin_transaction_id=" + origin + " downstream_transaction_id=" +
                     transaction_id + " service_id=" + std::to_string(options.service_id));
  }
  // Keys in byte order; the payload travels as its own compact JSON text. A payload with
  // strings that are not UTF-8 fails here, before any socket exists.
  const nlohmann::json envelope = {{"payload", body.dump()},
                                   {"response_id", response_id},
                                   {"service_id", options.service_id},
                                   {"transaction_id", transaction_id}};
  const std::string text = envelope.dump();
  std::string packet(4, '\0');
  packet[0] = static_cast<char>((options.service_id >> 24) & 0xff);
  packet[1] = static_cast<char>((options.service_id >> 16) & 0xff);
  packet[2] = static_cast<char>((options.service_id >> 8) & 0xff);
  packet[3] = static_cast<char>(options.service_id & 0xff);
  packet += text;

  CallSocket call;
  call.socket.set(zmq::sockopt::routing_id, response_id);
  call.socket.set(zmq::sockopt::rcvtimeo, 1000);
  call.socket.set(zmq::sockopt::sndtimeo, 5000);
  try {
    call.socket.set(zmq::sockopt::linger, 0);
    call.socket.connect(options.router_frontend);
  } catch (const std::exception& e) {
    result.error = std::string("connect failed: ") + e.what();
    return result;
  }
  zmq::message_t message(packet.data(), packet.size());
  SentCallGuard guard{task, options.service_id, transaction_id};
  if (task && task->cancelled()) {
    result.error = "RUNTIME_CANCELLED";
    return result;
  }
  guard.armed = true;
  if (!call.socket.send(message, zmq::send_flags::none)) {
    result.error = "send failed";
    return result;
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
  std::string last_unaccepted;
  bool have_unaccepted = false;
  while (std::chrono::steady_clock::now() < deadline) {
    zmq::pollitem_t item{call.socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0 || !(item.revents & ZMQ_POLLIN)) continue;
    zmq::message_t frame;
    if (!call.socket.recv(frame, zmq::recv_flags::none)) continue;
    bool dropped = false;
    while (call.socket.get(zmq::sockopt::rcvmore)) {
      zmq::message_t next;
      if (!call.socket.recv(next, zmq::recv_flags::none)) {
        dropped = true;
        break;
      }
      frame = std::move(next);
    }
    if (dropped) continue;
    std::string reply_text = frame.to_string();
    if (reply_text.empty() || reply_text == "OK") continue;
    nlohmann::json reply = nlohmann::json::parse(reply_text, nullptr, false);
    if (reply.is_discarded()) {
      last_unaccepted = std::move(reply_text);
      have_unaccepted = true;
      continue;
    }
    int32_t status = 0;
    if (reply.is_object()) {
      status = reply_status(reply);
      if (status == 1) {
        if (on_progress) {
          ServiceProgressEvent event;
          populate_progress_event(reply_text, reply, event);
          on_progress(event);
        }
        continue;
      }
      result.status = status;
    }
    bool final_reply = true;
    if (task) {
      final_reply = reply.is_object() && (status == 2 || status == 3);
      if (final_reply) {
        const auto tx = reply.find("transaction_id");
        const std::string got = tx == reply.end() ? std::string() : tx->get<std::string>();
        final_reply = got == transaction_id;
      }
    }
    if (!final_reply) {
      last_unaccepted = std::move(reply_text);
      have_unaccepted = true;
      continue;
    }
    guard.confirmed = true;
    result.ok = true;
    result.response = std::move(reply_text);
    break;
  }
  result.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok) {
    result.error = "timeout waiting final json";
    if (have_unaccepted) result.error += ", last_raw=" + last_unaccepted.substr(0, 256);
  }
  return result;
}

bool AServiceClient::extract_payload_string(const std::string& reply, std::string& payload, std::string* error) {
  payload.clear();
  if (error) error->clear();
  try {
    const nlohmann::json j = nlohmann::json::parse(reply);
    if (j.is_object()) {
      if (auto it = j.find("payload"); it != j.end() && it->is_string()) {
        payload = it->get<std::string>();
        return true;
      }
    }
    payload = reply;
    return true;
  } catch (const std::exception& e) {
    if (error) *error = std::string("parse outer response failed: ") + e.what();
    return false;
  }
}

bool AServiceClient::extract_results(const std::string& reply, std::vector<std::string>& results, std::string* error) {
  results.clear();
  if (error) error->clear();
  std::string payload;
  if (!extract_payload_string(reply, payload, error)) return false;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(payload);
  } catch (const std::exception& e) {
    if (error) *error = std::string("parse payload failed: ") + e.what();
    return false;
  }
  const auto it = j.is_object() ? j.find("results") : j.end();
  if (!j.is_object() || it == j.end() || !it->is_array()) {
    if (error) *error = "missing or invalid 'results' field";
    return false;
  }
  for (const auto& element : *it)
    results.push_back(element.is_string() ? element.get<std::string>() : to_json_text(element));
  return true;
}

}  // namespace service_runtime
