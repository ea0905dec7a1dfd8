// The values that carry one task through a model service: the request as taken from the task
// socket, the service's answer, and the TaskReply JSON the engine reads. Replies travel from
// task threads to the loop thread through the ResponseQueue; only the loop writes the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

struct ParsedRequest {
  int32_t receive_state = 2;  // 0 well-formed, 1 format error, 2 nothing usable
  std::string transaction_id;
  std::string response_id;  // identity that receives the replies
  int32_t service_id = 0;
  std::string payload;
  std::string raw_json;
  // Attached by a service's admission hook; shared by every copy of the request.
  std::shared_ptr<void> admission_context;
  // Whoever first sets this to true sends the final reply; without it the reply always goes.
  std::shared_ptr<std::atomic<bool>> response_claimed;
};

struct CommonErrorDetails {
  std::optional<std::string> error_code;
  std::optional<bool> retryable;
  std::optional<bool> restart_scheduled;
  std::optional<uint64_t> worker_generation;
  std::optional<int64_t> retry_after_ms;
};

struct CommonResult {
  int32_t status = 2;  // 1 progress, 2 final, 3 error
  std::string payload;
  std::optional<std::string> error;
  std::optional<std::string> response_id;
  std::optional<uint64_t> time_milliseconds;
  std::optional<CommonErrorDetails> error_details;

  static CommonResult fail(std::string message, CommonErrorDetails details);
  static CommonResult ok(std::string payload) {
    CommonResult r;
    r.payload = std::move(payload);
    return r;
  }
  // The TaskReply object for this answer (not serialised).
  nlohmann::json to_json(const std::string& transaction_id, int32_t service_id) const;
};

struct ResponseItem {
  std::shared_ptr<zmq::message_t> identity;
  std::string json_text;
};

// Replies on their way to the loop thread. A push onto an empty queue also makes wake_fd()
// readable, so the loop, which polls it beside the task socket, sends a reply as soon as it is
// queued rather than at its next time-out.
class ResponseQueue {
 public:
  ResponseQueue();
  ~ResponseQueue();
  ResponseQueue(const ResponseQueue&) = delete;
  ResponseQueue& operator=(const ResponseQueue&) = delete;

  void push(ResponseItem item);
  // Never waits: false when nothing is queued.
  bool pop(ResponseItem& out);

  // Readable while a push may be waiting; -1 when no descriptor could be made (the loop then
  // finds replies at its time-out). The reader calls clear_wake() before it pops everything,
  // so that a push after the last pop always leaves the descriptor readable.
  int wake_fd() const { return wake_fd_; }
  void clear_wake();

 private:
  std::mutex mutex_;
  std::deque<ResponseItem> items_;
  std::condition_variable cv_;
  int wake_fd_ = -1;
};

// Serialises `result` as the reply to `request` and queues it for the loop thread. This is how
// tasks (and services streaming progress) send replies.
void push_reply(const ParsedRequest& request, const CommonResult& result);

// Writes one reply on the task socket. Loop thread only.
void send_response(const std::shared_ptr<zmq::message_t>& identity, const std::string& text);
