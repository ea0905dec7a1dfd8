#include "common/task_types.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "common/common_log.h"
#include "common/global_objects.h"
#include "common/json_text.h"

CommonResult CommonResult::fail(std::string message, CommonErrorDetails details) {
  CommonResult r;
  r.status = 3;
  r.error = std::move(message);
  r.error_details = std::move(details);
  return r;
}

nlohmann::json CommonResult::to_json(const std::string& transaction_id, int32_t service_id) const {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  char stamp[64];
  const size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M,", &local);
  std::snprintf(stamp + n, sizeof(stamp) - n, "%03d", static_cast<int>(tv.tv_usec / 1000));

  nlohmann::json j = nlohmann::json::object();
  j["transaction_id"] = transaction_id;
  j["service_id"] = service_id;
  j["status"] = status;
  j["payload"] = payload;
  j["time_milliseconds"] = std::string(stamp);
  if (response_id) j["response_id"] = *response_id;
  if (time_milliseconds) j["time_milliseconds"] = *time_milliseconds;
  if (error) j["error"] = *error;
  if (status == 3 && error_details) {
    const CommonErrorDetails& d = *error_details;
    if (d.error_code) j["error_code"] = *d.error_code;
    if (d.retryable) j["retryable"] = *d.retryable;
    if (d.restart_scheduled) j["restart_scheduled"] = *d.restart_scheduled;
    if (d.worker_generation) j["worker_generation"] = *d.worker_generation;
    if (d.retry_after_ms) j["retry_after_ms"] = *d.retry_after_ms;
  }
  return j;
}

ResponseQueue::ResponseQueue() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ResponseQueue::~ResponseQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ResponseQueue::push(ResponseItem item) {
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_empty = items_.empty();
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
  // Only the first reply after the reader emptied the queue needs to wake it: the reader pops
  // until the queue is empty, so later ones leave with it.
  if (was_empty && wake_fd_ >= 0) {
    const uint64_t one = 1;
    // Fails only when the counter is saturated, which leaves it readable all the same.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
}

void ResponseQueue::clear_wake() {
  if (wake_fd_ < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof(count));
}

bool ResponseQueue::pop(ResponseItem& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

void push_reply(const ParsedRequest& request, const CommonResult& result) {
  ResponseItem item;
  item.identity = std::make_shared<zmq::message_t>(request.response_id.data(), request.response_id.size());
  // Text that is not valid UTF-8 is repaired with replacement characters rather than failing.
  item.json_text = to_json_text(result.to_json(request.transaction_id, request.service_id));
  global_objects().response_queue.push(std::move(item));
}

void send_response(const std::shared_ptr<zmq::message_t>& identity, const std::string& text) {
  if (!identity || identity->size() == 0) {
    CommonLog::error("[ZMQ] ERROR: client_ident is empty or null");
    return;
  }
  GlobalObjects& g = global_objects();
  if (!g.main_socket) {
    CommonLog::error("[ZMQ] ERROR: g_main_sock is null");
    return;
  }
  zmq::message_t id(identity->data(), identity->size());
  zmq::message_t body(text.data(), text.size());
  g.main_socket->send(id, zmq::send_flags::sndmore);
  g.main_socket->send(body, zmq::send_flags::none);
  if (CommonLog::enabled(LogLevel::INFO)) {
    CommonLog::info("[ZMQ] Sent response to client, " + std::to_string(text.size()) + " bytes");
  }
}
