// The executors of a model service: fixed worker pools for tasks, and one heartbeat thread so
// that liveness probes are answered while every worker is busy. CommonStatistics holds the
// counters a heartbeat reply reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/task_types.h"

// A first-in-first-out queue of tasks served by one or more threads. serve() returns once stop
// was asked and the queue is empty, so queued tasks always run.
class TaskQueue {
 public:
  void push(std::function<void()> task);
  void request_stop();
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = false;
  }
  void serve();

 private:
  std::deque<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool stop_requested_ = false;
};

class ThreadPool {
 public:
  // Starts max(count, 1) threads; returns once each has run `init` (which may be empty; an
  // exception from it is ignored).
  ThreadPool(size_t count, std::function<void()> init);
  // Runs what is still queued, then joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void push_task(std::function<void()> task) { queue_.push(std::move(task)); }

 private:
  TaskQueue queue_;
  std::vector<std::thread> threads_;
};

class HeartbeatThread {
 public:
  ~HeartbeatThread() { stop(); }
  void start();
  void stop();
  bool is_running() const { return running_.load(); }
  void push_task(std::function<void()> task) { queue_.push(std::move(task)); }

 private:
  TaskQueue queue_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

struct CommonStatistics {
  std::atomic<uint64_t> request_total{0};
  std::atomic<uint64_t> response_total{0};
  std::atomic<int64_t> last_request_time_ms{0};
  std::atomic<int64_t> last_request_end_time_ms{0};

  // Keeps at most the first 127 bytes.
  void set_last_request_id(const std::string& id);
  std::string get_last_request_id_copy() const;

 private:
  mutable std::mutex mutex_;
  std::string last_request_id_;
};

const std::string& heartbeat_request_txid();
bool is_heartbeat_request_txid(const std::string& transaction_id);
CommonResult handle_heartbeat_request(const ParsedRequest& request);

// Wall-clock milliseconds since the epoch.
int64_t now_epoch_ms();
