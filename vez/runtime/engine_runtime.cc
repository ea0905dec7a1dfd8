#include "vez/runtime/engine_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace vez::runtime {
namespace detail {

struct Controller {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> cancel_requested{false};
  EngineStatus s;  // every field but the flag and the wake-ups; guarded by mutex
  std::list<std::weak_ptr<WakeupRecord>> wakeups;

  // Under the mutex, after admitted_tasks or pending_wakeups went down (or a cancel started).
  void Settle() {
    if (s.state == EngineState::Running && s.admitted_tasks == 0) {
      s.state = EngineState::Idle;
    } else if (s.state == EngineState::Cancelling && s.admitted_tasks == 0 && s.pending_wakeups == 0) {
      s.state = EngineState::Stopped;
      s.completed_cancel_id = s.cancel_id;
      s.can_resume = true;
    }
    cv.notify_all();
  }

  EngineStatus Snapshot() const { return s; }
};

Controller& Global() {
  static Controller* controller = new Controller();  // never destroyed: tasks may outlive main
  return *controller;
}

struct TaskRecord {
  uint64_t generation = 0;
  Predicate predicate;
  bool admitted = false;

  ~TaskRecord() {
    if (admitted) {
      Controller& c = Global();
      std::lock_guard<std::mutex> lock(c.mutex);
      --c.s.admitted_tasks;
      c.Settle();
    }
  }
};

struct WakeupRecord {
  std::mutex mutex;
  std::function<void()> callback;
};

void Fault(std::string_view text) {
  Controller& c = Global();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.cancel_requested.store(true, std::memory_order_release);
  c.s.state = EngineState::Faulted;
  c.s.accepting_requests = false;
  c.s.can_resume = false;
  if (c.s.fault.empty()) c.s.fault = std::string(text);
  c.cv.notify_all();
}

void Invoke(const std::shared_ptr<WakeupRecord>& record) {
  std::lock_guard<std::mutex> lock(record->mutex);
  if (!record->callback) return;
  try {
    record->callback();
  } catch (const std::exception& e) {
    Fault(e.what());
  } catch (...) {
    Fault("Cancellation wakeup failed");
  }
}

namespace {

void FinishWakeup() {
  Controller& c = Global();
  std::lock_guard<std::mutex> lock(c.mutex);
  --c.s.pending_wakeups;
  c.Settle();
}

// With the mutex held: waits until completed_cancel_id reaches target or the engine faults.
// Returns false on time-out.
bool WaitForCompletion(Controller& c, std::unique_lock<std::mutex>& lock, uint64_t target, int64_t timeout_ms) {
  auto done = [&] { return c.s.completed_cancel_id >= target || c.s.state == EngineState::Faulted; };
  if (timeout_ms == kNoTimeout) {
    c.cv.wait(lock, done);
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  // A limit too large to add to the clock counts as none.
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::time_point::max() - now).count() - 1;
  if (timeout_ms >= max_ms) {
    c.cv.wait(lock, done);
    return true;
  }
  const auto deadline = now + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  return c.cv.wait_until(lock, deadline, done);
}

}  // namespace
}  // namespace detail

namespace {
thread_local TaskToken t_current;
}

uint64_t TaskToken::generation() const { return record_ ? record_->generation : 0; }

bool TaskToken::IsCancellationRequested() const {
  if (detail::Global().cancel_requested.load(std::memory_order_acquire)) return true;
  if (record_ && record_->predicate && record_->predicate()) return true;
  if (predicate_ && predicate_()) return true;
  return false;
}

void TaskToken::CheckCancelled() const {
  if (IsCancellationRequested()) throw CancelledError();
}

TaskToken AdmitTask(Predicate predicate) {
  auto record = std::make_shared<detail::TaskRecord>();
  record->predicate = std::move(predicate);
  detail::Controller& c = detail::Global();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.s.accepting_requests) throw EngineStoppedError();
    record->generation = c.s.generation;
    ++c.s.admitted_tasks;
    c.s.state = EngineState::Running;
    record->admitted = true;
  }
  return TaskToken(std::move(record));
}

TaskToken CurrentTask() { return t_current; }

void CheckCancelled() { t_current.CheckCancelled(); }

TaskScope::TaskScope() : TaskScope(TaskToken(CurrentTask()), nullptr) {}

TaskScope::TaskScope(const TaskToken& token, Predicate extra) {
  if (token) {
    token_ = token;
  } else {
    token_ = AdmitTask(nullptr);
  }
  if (extra) {
    Predicate old = std::move(token_.predicate_);
    if (old) {
      token_.predicate_ = [old = std::move(old), extra = std::move(extra)] { return old() || extra(); };
    } else {
      token_.predicate_ = std::move(extra);
    }
  }
  if (token_.IsCancellationRequested()) throw CancelledError();
  previous_ = t_current;
  t_current = token_;
}

TaskScope::~TaskScope() {
  t_current = std::move(previous_);
  token_ = TaskToken();
}

VisionTask::VisionTask(const TaskToken& token) {
  token_ = token ? token : AdmitTask(nullptr);
  if (token_.IsCancellationRequested()) throw CancelledError();
}

void VisionTask::Start() const { token_.CheckCancelled(); }

CancellationWakeup::CancellationWakeup(std::function<void()> callback)
    : record_(std::make_shared<detail::WakeupRecord>()) {
  record_->callback = std::move(callback);
  detail::Controller& c = detail::Global();
  bool run_now = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.wakeups.remove_if([](const std::weak_ptr<detail::WakeupRecord>& w) { return w.expired(); });
    c.wakeups.push_back(record_);
    if (c.s.state == EngineState::Cancelling || c.s.state == EngineState::Faulted) {
      ++c.s.pending_wakeups;
      run_now = true;
    }
  }
  if (run_now) {
    detail::Invoke(record_);
    detail::FinishWakeup();
  }
}

CancellationWakeup::~CancellationWakeup() {
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->callback = nullptr;
}

EngineStatus GetEngineStatus() {
  detail::Controller& c = detail::Global();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.Snapshot();
}

ControlResult EngineCancel(uint64_t expected_generation, CancelMode mode, int64_t timeout_ms) {
  detail::Controller& c = detail::Global();
  ControlResult result;
  std::vector<std::shared_ptr<detail::WakeupRecord>> collected;
  std::unique_lock<std::mutex> lock(c.mutex);
  if (c.s.generation != expected_generation) {
    result.code = ControlCode::StaleGeneration;
    result.cancel_id = c.s.cancel_id;
    result.status = c.Snapshot();
    return result;
  }
  if (c.s.state == EngineState::Faulted) {
    result.code = ControlCode::Faulted;
    result.cancel_id = c.s.cancel_id;
    result.status = c.Snapshot();
    return result;
  }
  if (mode == CancelMode::Sync && t_current) {
    result.code = ControlCode::WouldDeadlock;
    result.cancel_id = c.s.cancel_id;
    result.status = c.Snapshot();
    return result;
  }
  if (c.s.state == EngineState::Idle || c.s.state == EngineState::Running) {
    c.s.accepting_requests = false;
    c.s.can_resume = false;
    c.s.state = EngineState::Cancelling;
    ++c.s.cancel_id;
    c.cancel_requested.store(true, std::memory_order_release);
    for (const auto& weak : c.wakeups) {
      if (auto strong = weak.lock()) collected.push_back(std::move(strong));
    }
    c.s.pending_wakeups += collected.size();
    c.Settle();
  }
  const uint64_t target = c.s.cancel_id;
  lock.unlock();
  for (const auto& record : collected) {
    detail::Invoke(record);
    detail::FinishWakeup();
  }
  lock.lock();
  if (mode == CancelMode::Sync && c.s.completed_cancel_id < target && c.s.state != EngineState::Faulted) {
    if (!detail::WaitForCompletion(c, lock, target, timeout_ms)) {
      result.code = ControlCode::TimedOut;
      result.cancel_id = target;
      result.status = c.Snapshot();
      return result;
    }
  }
  if (c.s.completed_cancel_id >= target) result.code = ControlCode::Ok;
  else result.code = c.s.state == EngineState::Faulted ? ControlCode::Faulted : ControlCode::InProgress;
  result.cancel_id = target;
  result.status = c.Snapshot();
  return result;
}

ControlResult WaitForCancel(uint64_t cancel_id, int64_t timeout_ms) {
  detail::Controller& c = detail::Global();
  ControlResult result;
  std::unique_lock<std::mutex> lock(c.mutex);
  if (cancel_id == 0 || cancel_id > c.s.cancel_id) {
    result.code = ControlCode::StaleCancelId;
    result.cancel_id = cancel_id == 0 ? c.s.cancel_id : cancel_id;
  } else if (t_current) {
    result.code = ControlCode::WouldDeadlock;
    result.cancel_id = cancel_id;
  } else if (!detail::WaitForCompletion(c, lock, cancel_id, timeout_ms)) {
    result.code = ControlCode::TimedOut;
    result.cancel_id = cancel_id;
  } else {
    result.code = c.s.completed_cancel_id >= cancel_id ? ControlCode::Ok : ControlCode::Faulted;
    result.cancel_id = cancel_id;
  }
  result.status = c.Snapshot();
  return result;
}

ControlResult EngineResume(uint64_t expected_cancel_id) {
  detail::Controller& c = detail::Global();
  ControlResult result;
  std::lock_guard<std::mutex> lock(c.mutex);
  if (expected_cancel_id == 0 || expected_cancel_id != c.s.cancel_id) {
    result.code = ControlCode::StaleCancelId;
    result.cancel_id = c.s.cancel_id;
  } else if (c.s.state == EngineState::Stopped && c.s.can_resume) {
    ++c.s.generation;
    c.cancel_requested.store(false, std::memory_order_release);
    c.s.state = EngineState::Idle;
    c.s.accepting_requests = true;
    c.s.can_resume = false;
    c.cv.notify_all();
    result.code = ControlCode::Ok;
    result.cancel_id = c.s.cancel_id;
  } else {
    result.code = c.s.state == EngineState::Faulted ? ControlCode::Faulted : ControlCode::InvalidState;
    result.cancel_id = expected_cancel_id;
  }
  result.status = c.Snapshot();
  return result;
}

std::string_view EngineStateName(EngineState state) {
  switch (state) {
    case EngineState::Idle: return "Idle";
    case EngineState::Running: return "Running";
    case EngineState::Cancelling: return "Cancelling";
    case EngineState::Stopped: return "Stopped";
    case EngineState::Faulted: return "Faulted";
  }
  return "Unknown";
}

std::string_view ControlCodeName(ControlCode code) {
  switch (code) {
    case ControlCode::Ok: return "Ok";
    case ControlCode::InProgress: return "InProgress";
    case ControlCode::TimedOut: return "TimedOut";
    case ControlCode::StaleGeneration: return "StaleGeneration";
    case ControlCode::StaleCancelId: return "StaleCancelId";
    case ControlCode::InvalidState: return "InvalidState";
    case ControlCode::WouldDeadlock: return "WouldDeadlock";
    case ControlCode::Faulted: return "Faulted";
  }
  return "Unknown";
}

}  // namespace vez::runtime
