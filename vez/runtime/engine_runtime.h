// The engine runtime of the inference library: every piece of model work belongs to a task
// admitted into one process-wide controller. Long work polls CheckCancelled and stops by
// throwing CancelledError. A control plane can cancel the whole engine, wait until every
// admitted task has let go, and resume it under a new generation; while stopped, admission
// throws EngineStoppedError.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vez::runtime {

class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("CANCELLED") {}
};

class EngineStoppedError : public std::runtime_error {
 public:
  EngineStoppedError() : std::runtime_error("ENGINE_STOPPED") {}
};

enum class EngineState : int32_t { Idle = 0, Running = 1, Cancelling = 2, Stopped = 3, Faulted = 4 };
enum class ControlCode : int32_t {
  Ok = 0,
  InProgress = 1,
  TimedOut = 2,
  StaleGeneration = 3,
  StaleCancelId = 4,
  InvalidState = 5,
  WouldDeadlock = 6,
  Faulted = 7,
};
enum class CancelMode : int32_t { Async = 0, Sync = 1 };

inline constexpr int64_t kNoTimeout = std::numeric_limits<int64_t>::max();

struct EngineStatus {
  EngineState state = EngineState::Idle;
  uint64_t generation = 1;
  uint64_t cancel_id = 0;
  uint64_t completed_cancel_id = 0;
  bool accepting_requests = true;
  bool can_resume = false;
  uint64_t admitted_tasks = 0;
  uint64_t pending_wakeups = 0;
  std::string fault;
};

struct ControlResult {
  ControlCode code = ControlCode::Ok;
  uint64_t cancel_id = 0;
  EngineStatus status;
};

using Predicate = std::function<bool()>;

namespace detail {
struct TaskRecord;
struct WakeupRecord;
void Fault(std::string_view text);
void Invoke(const std::shared_ptr<WakeupRecord>& record);
}  // namespace detail

class TaskToken {
 public:
  TaskToken() = default;
  explicit TaskToken(std::shared_ptr<detail::TaskRecord> record) : record_(std::move(record)) {}

  explicit operator bool() const { return record_ != nullptr; }
  uint64_t generation() const;
  bool IsCancellationRequested() const;
  void CheckCancelled() const;
  void MarkFault(std::string_view text) const { detail::Fault(text); }

 private:
  friend class TaskScope;
  std::shared_ptr<detail::TaskRecord> record_;
  Predicate predicate_;
};

// Admits a new task; throws EngineStoppedError when the engine does not accept.
TaskToken AdmitTask(Predicate predicate);
TaskToken CurrentTask();
// Throws CancelledError when the thread's current task reports cancellation (or, without a
// task, while an engine cancel is in force).
void CheckCancelled();

// Installs a task as the thread's current one for its lifetime: the given token's task (or a
// newly admitted one when it has none), with an optional extra cancel predicate.
class TaskScope {
 public:
  TaskScope();
  TaskScope(const TaskToken& token, Predicate extra);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  const TaskToken& token() const { return token_; }

 private:
  TaskToken token_;
  TaskToken previous_;
};

// A task carried to another thread; Start() is called there just before the work begins.
class VisionTask {
 public:
  explicit VisionTask(const TaskToken& token);
  void Start() const;
  const TaskToken& token() const { return token_; }

 private:
  TaskToken token_;
};

// A callback run when an engine cancel starts (or at registration while one is in progress),
// to wake work that sleeps. The destructor waits for a running callback and disarms it.
class CancellationWakeup {
 public:
  explicit CancellationWakeup(std::function<void()> callback);
  ~CancellationWakeup();
  CancellationWakeup(const CancellationWakeup&) = delete;
  CancellationWakeup& operator=(const CancellationWakeup&) = delete;

 private:
  std::shared_ptr<detail::WakeupRecord> record_;
};

EngineStatus GetEngineStatus();
ControlResult EngineCancel(uint64_t expected_generation, CancelMode mode, int64_t timeout_ms);
ControlResult WaitForCancel(uint64_t cancel_id, int64_t timeout_ms);
ControlResult EngineResume(uint64_t expected_cancel_id);
std::string_view EngineStateName(EngineState state);
std::string_view ControlCodeName(ControlCode code);

}  // namespace vez::runtime
