// RuntimeControlWorker: a bounded queue and worker threads that execute control requests one at
// a time per lane, each with a queue deadline. The control endpoint's thread submits requests
// and takes finished replies; it never waits for an action to run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class RuntimeControlWorker {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& request, int remaining_ms)>;
  using ErrorReply = std::function<nlohmann::json(const nlohmann::json& request, const std::string& message)>;
  using Observer = std::function<void(const nlohmann::json& request, const std::string& event,
                                      const std::vector<std::string>& lanes, int64_t elapsed_ms)>;

  struct Request {
    std::vector<std::string> routing;
    nlohmann::json request;
    std::string action;
    std::vector<std::string> lanes;
    std::chrono::steady_clock::time_point enqueued_at;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Reply {
    std::vector<std::string> routing;
    nlohmann::json reply;
  };
  struct Active {
    std::string action;
    std::vector<std::string> lanes;
  };

  RuntimeControlWorker(Handler handler, ErrorReply error_reply, size_t threads, size_t capacity, Observer observer);
  ~RuntimeControlWorker();

  // 0 queued, 1 busy (only when !queue_when_busy; busy_action names what runs or waits),
  // 2 queue full, 3 stopping.
  int submit(std::vector<std::string> routing, const nlohmann::json& request, const std::string& action,
             std::string& busy_action, std::vector<std::string> lanes, int64_t timeout_ms, bool queue_when_busy);
  std::optional<Reply> take_reply();
  void stop();

 private:
  void run(size_t slot);
  void expire();  // mutex held
  size_t runnable() const;  // mutex held
  void observe(const Request& r, const char* event, int64_t elapsed_ms);

  Handler handler_;
  ErrorReply error_reply_;
  Observer observer_;
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Request> pending_;
  std::deque<Reply> replies_;
  std::vector<std::optional<Active>> active_;
  std::vector<std::thread> threads_;
};
