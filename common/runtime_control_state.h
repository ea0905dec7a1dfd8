// The state runtime control and the service loop share: a cancel generation that grows with
// every unload or reset, the admission flag, and the count of running tasks. Running task code
// asks it whether its task was cancelled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/task_types.h"

struct RuntimeControlState {
  std::atomic<uint64_t> cancel_generation{0};
  std::atomic<bool> runtime_loaded{true};
  std::atomic<bool> endpoint_running{false};
  std::atomic<int32_t> active_tasks{0};
  std::mutex mutex;
  std::condition_variable cv;
};

RuntimeControlState& runtime_control_state();
int32_t runtime_control_service_id();  // 99
bool runtime_control_is_request(const ParsedRequest& request);
// False with "RUNTIME_UNLOADED" in `error` while admission is closed.
bool runtime_control_accept_request(const ParsedRequest& request, std::string& error);
void runtime_control_task_started();
void runtime_control_task_finished();
// True once an unload or reset moved the generation past this thread's task, or when the
// thread's cancellation predicate says so (a predicate that throws counts as cancelled).
bool runtime_control_current_task_cancelled();
uint64_t runtime_control_cancel_generation();

// Adds a cancel predicate to the calling thread for the scope's lifetime.
class RuntimeControlCancellationScope {
 public:
  explicit RuntimeControlCancellationScope(std::function<bool()> predicate);
  ~RuntimeControlCancellationScope();
  RuntimeControlCancellationScope(const RuntimeControlCancellationScope&) = delete;
  RuntimeControlCancellationScope& operator=(const RuntimeControlCancellationScope&) = delete;

 private:
  std::function<bool()> saved_;
};
