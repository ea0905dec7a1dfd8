#include "common/runtime_control_state.h"

namespace {
thread_local uint64_t t_task_generation = 0;
thread_local std::function<bool()> t_predicate;
}  // namespace

RuntimeControlState& runtime_control_state() {
  static RuntimeControlState state;
  return state;
}

int32_t runtime_control_service_id() { return 99; }

bool runtime_control_is_request(const ParsedRequest& request) {
  return request.service_id == runtime_control_service_id();
}

bool runtime_control_accept_request(const ParsedRequest&, std::string& error) {
  if (runtime_control_state().runtime_loaded.load(std::memory_order_acquire)) return true;
  error = "RUNTIME_UNLOADED";
  return false;
}

void runtime_control_task_started() {
  RuntimeControlState& s = runtime_control_state();
  t_task_generation = s.cancel_generation.load(std::memory_order_acquire);
  s.active_tasks.fetch_add(1);
}

void runtime_control_task_finished() {
  RuntimeControlState& s = runtime_control_state();
  if (s.active_tasks.fetch_sub(1) <= 1) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cv.notify_all();
  }
}

bool runtime_control_current_task_cancelled() {
  if (runtime_control_state().cancel_generation.load(std::memory_order_acquire) != t_task_generation) return true;
  if (!t_predicate) return false;
  try {
    return t_predicate();
  } catch (...) {
    return true;
  }
}

uint64_t runtime_control_cancel_generation() {
  return runtime_control_state().cancel_generation.load(std::memory_order_acquire);
}

RuntimeControlCancellationScope::RuntimeControlCancellationScope(std::function<bool()> predicate) : saved_(t_predicate) {
  if (saved_ && predicate) {
    t_predicate = [outer = saved_, inner = std::move(predicate)] { return outer() || inner(); };
  } else if (predicate) {
    t_predicate = std::move(predicate);
  }
}

RuntimeControlCancellationScope::~RuntimeControlCancellationScope() { t_predicate = std::move(saved_); }
