// The engine runtime's admission, cancellation and cancel/resume control. CTest runs every case
// in a process of its own, so each starts from a fresh controller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vez/runtime/engine_runtime.h"

namespace vez::runtime {
namespace {

TEST(EngineRuntime, FreshEngineCancelsAndResumes) {
  EngineStatus s = GetEngineStatus();
  EXPECT_EQ(s.state, EngineState::Idle);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(s.accepting_requests);

  ControlResult r = EngineCancel(1, CancelMode::Async, kNoTimeout);
  EXPECT_EQ(r.code, ControlCode::Ok);
  EXPECT_EQ(r.cancel_id, 1u);
  EXPECT_EQ(r.status.state, EngineState::Stopped);
  EXPECT_TRUE(r.status.can_resume);
  EXPECT_THROW(AdmitTask(nullptr), EngineStoppedError);
  EXPECT_THROW(CheckCancelled(), CancelledError);  // no task, but the engine-wide flag is set

  EXPECT_EQ(EngineCancel(1, CancelMode::Async, kNoTimeout).code, ControlCode::Ok);  // joins
  EXPECT_EQ(EngineResume(2).code, ControlCode::StaleCancelId);
  r = EngineResume(1);
  EXPECT_EQ(r.code, ControlCode::Ok);
  EXPECT_EQ(r.status.generation, 2u);
  EXPECT_EQ(r.status.state, EngineState::Idle);
  EXPECT_EQ(EngineCancel(1, CancelMode::Async, kNoTimeout).code, ControlCode::StaleGeneration);
  EXPECT_EQ(EngineCancel(2, CancelMode::Async, kNoTimeout).cancel_id, 2u);
}

TEST(EngineRuntime, CancelWaitsForAdmittedTasks) {
  std::optional<TaskToken> task = AdmitTask(nullptr);
  EXPECT_EQ(GetEngineStatus().state, EngineState::Running);
  ControlResult r = EngineCancel(1, CancelMode::Sync, 0);
  EXPECT_EQ(r.code, ControlCode::TimedOut);
  EXPECT_EQ(r.cancel_id, 1u);
  EXPECT_TRUE(task->IsCancellationRequested());
  EXPECT_EQ(EngineResume(1).code, ControlCode::InvalidState);

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    task.reset();
  });
  r = WaitForCancel(1, kNoTimeout);
  releaser.join();
  EXPECT_EQ(r.code, ControlCode::Ok);
  EXPECT_EQ(r.status.state, EngineState::Stopped);
  EXPECT_EQ(WaitForCancel(0, 0).code, ControlCode::StaleCancelId);
  EXPECT_EQ(WaitForCancel(5, 0).cancel_id, 5u);
}

TEST(EngineRuntime, ScopesAndPredicates) {
  {
    TaskScope outer;
    EXPECT_TRUE(static_cast<bool>(CurrentTask()));
    {
      TaskScope inner;  // joins the same task
      EXPECT_EQ(GetEngineStatus().admitted_tasks, 1u);
      EXPECT_EQ(EngineCancel(1, CancelMode::Sync, kNoTimeout).code, ControlCode::WouldDeadlock);
    }
    std::atomic<bool> flag{false};
    TaskScope flagged(CurrentTask(), [&] { return flag.load(); });
    EXPECT_NO_THROW(CheckCancelled());
    flag = true;
    EXPECT_THROW(CheckCancelled(), CancelledError);
  }
  EXPECT_FALSE(static_cast<bool>(CurrentTask()));
  EXPECT_EQ(GetEngineStatus().state, EngineState::Idle);
  EXPECT_THROW(TaskScope(TaskToken(), [] { return true; }), CancelledError);
  EXPECT_EQ(GetEngineStatus().admitted_tasks, 0u);
}

TEST(EngineRuntime, WakeupsRunOnCancelAndFaultsAreKept) {
  int runs = 0;
  {
    CancellationWakeup wake([&] { ++runs; });
    EXPECT_EQ(EngineCancel(1, CancelMode::Async, kNoTimeout).code, ControlCode::Ok);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(EngineResume(1).code, ControlCode::Ok);
  }
  CancellationWakeup failing([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(EngineCancel(2, CancelMode::Async, kNoTimeout).code, ControlCode::Faulted);
  EXPECT_EQ(runs, 1);  // the first wake-up was destroyed before this cancel
  detail::Fault("second");
  EXPECT_EQ(GetEngineStatus().fault, "boom");
  EXPECT_EQ(EngineResume(2).code, ControlCode::Faulted);
  EXPECT_EQ(EngineStateName(static_cast<EngineState>(7)), "Unknown");
  EXPECT_EQ(ControlCodeName(static_cast<ControlCode>(9)), "Unknown");
}

}  // namespace
}  // namespace vez::runtime
