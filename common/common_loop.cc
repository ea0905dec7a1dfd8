#include "common/common_loop.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "common/common_log.h"
#include "common/global_objects.h"
#include "common/json_text.h"
#include "common/runtime_control_state.h"
#include "common/workers.h"

namespace {

constexpr const char* kPriorityPrefix = "[PRIORITY_REQUEST]";
constexpr size_t kPriorityPrefixLength = 18;

struct RequestTask {
  ParsedRequest request;
  WorkerCallback worker;
  bool is_heartbeat = false;
  bool is_control = false;
  uint64_t intake_generation = 0;
  RequestCompletionCallback completion;
  std::optional<CommonResult> preset;

  CommonResult compute() const {
    if (request.receive_state == 1) return CommonResult::fail("WRONG FORMAT", {});
    if (request.receive_state != 0) return CommonResult::fail("UNKNOWN REQUEST ERROR", {});
    if (is_heartbeat) return handle_heartbeat_request(request);
    if (!is_control && intake_generation != runtime_control_cancel_generation()) {
      return CommonResult::fail("RUNTIME_CANCELLED", {});
    }
    runtime_control_task_started();
    struct Finish {
      ~Finish() { runtime_control_task_finished(); }
    } finish;
    std::string refusal;
    if (!is_control && !runtime_control_accept_request(request, refusal)) return CommonResult::fail(refusal, {});
    if (preset) return *preset;
    if (!worker) throw std::runtime_error("Worker callback not registered.");
    return worker(request);
  }

  void operator()() const {
    CommonResult result;
    try {
      result = compute();
    } catch (const std::exception& e) {
      result = CommonResult::fail(e.what(), {});
    } catch (...) {
      // Outside the worker contract; reported like any failure so the caller still gets its
      // terminal reply and the thread keeps serving.
      result = CommonResult::fail("worker threw unknown exception", {});
    }
    if (!is_heartbeat) global_objects().statistics.last_request_end_time_ms.store(now_epoch_ms());
    if (!is_heartbeat && !is_control && completion) {
      try {
        completion(request, result);
      } catch (const std::exception& e) {
        CommonLog::error(std::string("[CommonLoop] Request completion callback failed: ") + e.what());
      } catch (...) {
        CommonLog::error("[CommonLoop] Request completion callback failed with unknown exception.");
      }
    }
    if (request.response_claimed && request.response_claimed->exchange(true)) return;
    push_reply(request, result);
  }
};

std::string hex_upper_spaced(const zmq::message_t& m) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  const auto* b = static_cast<const unsigned char*>(m.data());
  for (size_t i = 0; i < m.size(); ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
    out += ' ';
  }
  return out;
}

}  // namespace

void init_zmq_main(const std::string& endpoint) {
  CommonLog::info("[Communication] Initializing main socket to " + endpoint);
  GlobalObjects& g = global_objects();
  g.main_endpoint = endpoint;
  g.main_socket.reset();
  if (g.zmq_context) g.zmq_context->close();
  g.zmq_context.reset();
  try {
    g.zmq_context = std::make_unique<zmq::context_t>(1);
    g.zmq_context->set(zmq::ctxopt::max_sockets, 1023);
    CommonLog::info("[ZMQ] Context created");
    g.main_socket = std::make_unique<zmq::socket_t>(*g.zmq_context, zmq::socket_type::dealer);
    CommonLog::info("[ZMQ] Dealer socket created");
    g.main_socket->set(zmq::sockopt::linger, 0);
    g.main_socket->connect(endpoint);
    CommonLog::info("[ZMQ] Connected to " + endpoint);
  } catch (const zmq::error_t& e) {
    CommonLog::error(std::string("[ZMQ ERROR] what(): ") + e.what() + ", errno=" + std::to_string(e.num()) + " (" +
                     zmq_strerror(e.num()) + ")");
    g.main_socket.reset();
    if (g.zmq_context) g.zmq_context->close();
    g.zmq_context.reset();
    throw;
  } catch (const std::exception& e) {
    CommonLog::error(std::string("[STD ERROR] ") + e.what());
    throw;
  }
}

int receive_json_request(zmq::socket_t& socket, ParsedRequest& request) {
  zmq::message_t identity;
  zmq::message_t body;
  try {
    if (!socket.recv(identity)) {
      CommonLog::error("[CommonRequest] Failed to receive identity frame.");
      return 2;
    }
    if (!socket.recv(body)) {
      CommonLog::error("[CommonRequest] Failed to receive payload frame.");
      return 2;
    }
  } catch (const std::exception& e) {
    CommonLog::error(std::string("[CommonRequest] Exception while receiving: ") + e.what());
    request.receive_state = 2;
    return 2;
  }
  // Frames after the envelope are not part of the protocol; drop them so that the next read
  // starts at the next message.
  while (body.more()) {
    zmq::message_t extra;
    if (!socket.recv(extra, zmq::recv_flags::dontwait) || !extra.more()) break;
  }
  const std::string text = body.to_string();
  try {
    const nlohmann::json j = parse_json_text(text);
    request.receive_state = 0;
    request.raw_json = text;
    request.transaction_id = j.contains("transaction_id") ? j.at("transaction_id").get<std::string>() : "";
    request.response_id = j.contains("response_id") ? j.at("response_id").get<std::string>() : "";
    if (j.contains("service_id")) {
      // The library would also read a boolean or a fraction as a number; neither names a service.
      const nlohmann::json& id = j.at("service_id");
      if (!id.is_number_integer()) throw std::runtime_error("service_id must be an integer");
      request.service_id = id.get<int32_t>();
    }
    if (j.is_object() && j.contains("payload")) {
      const auto& p = j.at("payload");
      request.payload = p.is_string() ? p.get<std::string>() : to_json_text(p);
    } else {
      request.payload.clear();
    }
    if (!j.is_object()) throw std::runtime_error("envelope is not a JSON object");
    zmq::message_t id_copy(identity.data(), identity.size());
    socket.send(id_copy, zmq::send_flags::sndmore);
    socket.send(zmq::str_buffer("OK"), zmq::send_flags::none);
    return 0;
  } catch (const std::exception& e) {
    CommonLog::error(std::string("[CommonRequest] JSON parse error: ") + e.what() + " raw=" + text);
    request.receive_state = 1;
    request.raw_json = text;
    request.response_id = identity.to_string();
    return 1;
  }
}

bool run_common_loop(const AppConfig& config) {
  init_zmq_main(config.zmq_endpoint);
  GlobalObjects& g = global_objects();
  if (!g.main_socket) {
    CommonLog::error("[CommonLoop] g_main_sock is null after init_zmq_main.");
    return false;
  }
  const WorkerCallback worker = get_registered_worker();
  if (!worker) {
    CommonLog::error("[CommonLoop] Worker callback not registered.");
    return false;
  }
  const RequestAdmissionCallback admission = get_registered_request_admission();
  const RequestCompletionCallback completion = get_registered_request_completion();
  const ImmediateResponseCallback immediate = get_registered_immediate_response();
  const WorkerThreadInitCallback thread_init = get_registered_worker_thread_init();

  const int32_t normal_size = config.thread_pool >= 1 ? config.thread_pool : 4;
  ThreadPool normal_pool(static_cast<size_t>(normal_size), thread_init);
  CommonLog::info("[CommonLoop] Normal thread pool started, workers = " + std::to_string(normal_size));
  const int32_t p = config.priority_thread_pool;
  ThreadPool priority_pool(static_cast<size_t>(p >= 1 ? p : 1), p >= 1 ? thread_init : WorkerThreadInitCallback());
  if (p >= 1) CommonLog::info("[CommonLoop] Priority thread pool started, workers = " + std::to_string(p));
  else CommonLog::info("[CommonLoop] Priority thread pool disabled (priority_thread_pool <= 0).");
  const bool heartbeat_enabled = g.heartbeat_thread && g.heartbeat_thread->is_running();
  CommonLog::info(heartbeat_enabled ? "[CommonLoop] Heartbeat thread enabled." : "[CommonLoop] Heartbeat thread disabled.");

  // The task socket, and the reply queue's wake-up so that a reply leaves as soon as a task
  // queues it. The time-out only bounds how long an unreadable queue descriptor could delay one.
  const int wake_fd = g.response_queue.wake_fd();
  zmq::pollitem_t items[2] = {{g.main_socket->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wake_fd, ZMQ_POLLIN, 0}};
  const size_t item_count = wake_fd >= 0 ? 2 : 1;
  zmq::pollitem_t& item = items[0];
  // The supervisor waits for this line, so it is written whatever the log level.
  CommonLog::always("[CommonLoop] Entering poll loop...");

  for (;;) {
    zmq::poll(items, item_count, std::chrono::milliseconds(10));
    if (item.revents & ZMQ_POLLIN) {
      ParsedRequest request;
      const int state = receive_json_request(*g.main_socket, request);
      if (state == 2) continue;
      const bool is_heartbeat = heartbeat_enabled && is_heartbeat_request_txid(request.transaction_id);
      const bool is_priority = p >= 1 && request.transaction_id.size() >= kPriorityPrefixLength &&
                               request.transaction_id.compare(0, kPriorityPrefixLength, kPriorityPrefix) == 0;
      const bool is_control = runtime_control_is_request(request);
      const uint64_t intake_generation = runtime_control_cancel_generation();
      g.statistics.request_total.fetch_add(1);
      if (!is_heartbeat) {
        g.statistics.last_request_time_ms.store(now_epoch_ms());
        g.statistics.set_last_request_id(request.transaction_id);
      }
      std::optional<CommonResult> preset;
      if (state == 0 && !is_heartbeat && !is_control) {
        if (immediate) {
          try {
            preset = immediate(request);
          } catch (const std::exception& e) {
            preset = CommonResult::fail(e.what(), {});
          } catch (...) {
            preset = CommonResult::fail("Immediate response callback failed", {});
          }
        }
        if (!preset && admission) {
          try {
            admission(request);
          } catch (const std::exception& e) {
            preset = CommonResult::fail(e.what(), {});
            CommonLog::warn(std::string("[CommonLoop] Request admission rejected: ") + e.what());
          } catch (...) {
            preset = CommonResult::fail("Request admission failed", {});
          }
        }
      }
      RequestTask task{std::move(request), worker, is_heartbeat, is_control, intake_generation, completion, std::move(preset)};
      if (task.preset) task();
      else if (is_heartbeat) g.heartbeat_thread->push_task(std::move(task));
      else if (is_priority) priority_pool.push_task(std::move(task));
      else normal_pool.push_task(std::move(task));
    }
    if (item_count == 2 && (items[1].revents & ZMQ_POLLIN)) g.response_queue.clear_wake();
    ResponseItem item_out;
    while (g.response_queue.pop(item_out)) {
      g.statistics.response_total.fetch_add(1);
      if (item_out.identity && CommonLog::enabled(LogLevel::DEBUG)) CommonLog::debug("[CommonLoop] Sending ident hex: " + hex_upper_spaced(*item_out.identity));
      send_response(item_out.identity, item_out.json_text);
    }
  }
}
