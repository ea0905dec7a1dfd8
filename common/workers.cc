#include "common/workers.h"

#include <chrono>
#include <memory>

#include "common/common_log.h"
#include "common/global_objects.h"
#include "common/json_text.h"

namespace {

// A task that lets an exception escape must neither end the process nor lose its thread.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    CommonLog::error(std::string("[ThreadPool] Task threw exception: ") + e.what());
  } catch (...) {
    CommonLog::error("[ThreadPool] Task threw unknown exception.");
  }
}

struct InitBarrier {
  std::mutex mutex;
  std::condition_variable cv;
  size_t ready = 0;
};

}  // namespace

ThreadPool::ThreadPool(size_t count, std::function<void()> init) {
  const size_t n = count >= 1 ? count : 1;
  auto barrier = std::make_shared<InitBarrier>();
  try {
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, init, barrier]() mutable {
        if (init) {
          try {
            init();
          } catch (...) {
          }
        }
        {
          std::lock_guard<std::mutex> lock(barrier->mutex);
          ++barrier->ready;
        }
        barrier->cv.notify_all();
        barrier.reset();
        queue_.serve();
      });
    }
  } catch (...) {
    // The system refused a thread. The ones already started must be joined before the error
    // leaves, or destroying them would end the process instead of reporting the failure.
    queue_.request_stop();
    for (auto& t : threads_) t.join();
    throw;
  }
  std::unique_lock<std::mutex> lock(barrier->mutex);
  barrier->cv.wait(lock, [&] { return barrier->ready == n; });
}

ThreadPool::~ThreadPool() {
  queue_.request_stop();
  for (auto& t : threads_) t.join();
}

void TaskQueue::push(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  condition_.notify_one();
}

void TaskQueue::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  condition_.notify_all();
}

void TaskQueue::serve() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [&] { return stop_requested_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    run_guarded(task);
  }
}

void HeartbeatThread::start() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  queue_.reset();
  thread_ = std::thread([this] { queue_.serve(); });
}

void HeartbeatThread::stop() {
  if (!running_.load()) return;
  queue_.request_stop();
  if (thread_.joinable()) thread_.join();
  running_.store(false);
}

void CommonStatistics::set_last_request_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_request_id_ = id.substr(0, 127);
  // The id is kept as C text: it ends at its first zero byte.
  last_request_id_ = last_request_id_.c_str();
}

std::string CommonStatistics::get_last_request_id_copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_request_id_;
}

const std::string& heartbeat_request_txid() {
  static const std::string kTxid = "[HEARTBEAT_REQUEST]";
  return kTxid;
}

bool is_heartbeat_request_txid(const std::string& transaction_id) { return transaction_id == heartbeat_request_txid(); }

int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CommonResult handle_heartbeat_request(const ParsedRequest& request) {
  const CommonStatistics& s = global_objects().statistics;
  nlohmann::json payload = {
      {"heartbeat", true},
      {"transaction_id", request.transaction_id},
      {"now_ms", now_epoch_ms()},
      {"request_total", s.request_total.load()},
      {"response_total", s.response_total.load()},
      {"last_request_time_ms", s.last_request_time_ms.load()},
      {"last_request_end_time_ms", s.last_request_end_time_ms.load()},
      {"last_request_id", s.get_last_request_id_copy()},
  };
  return CommonResult::ok(to_json_text(payload));
}
