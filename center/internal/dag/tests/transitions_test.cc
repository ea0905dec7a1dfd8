// Transitions whose write outcome stays open (held, reconciled every second, repeated after a
// clean failure), the RUNNING reconciliation, advancement with withheld completions, and
// rescheduling after a service-mode change.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "center/internal/dag/tests/engine_fixture.h"

namespace norvik::dag {
namespace {

constexpr const char* kTemplates[] = {kOneTemplate, kABTemplate, R"(
template_id: mixed
template_version: '1'
nodes:
  - {node_id: a, node_type: echo, realtime: true}
  - {node_id: b, node_type: echo}
)",
                                      kContextTemplate};

// The real store, whose failure-attempt reads and next writes can be made to fail.
class SwitchableReads : public FailureStore {
 public:
  explicit SwitchableReads(storage::Storage* store) : store_(store) {}
  go::Error ExecuteWriteMeasured(const go::Context& ctx, storage::TxFunc fn, storage::WriteMetrics* metrics) override {
    if (failing_writes > 0) {
      --failing_writes;
      return go::New("write refused");
    }
    return store_->ExecuteWriteMeasured(ctx, std::move(fn), metrics);
  }
  go::Error GetFailureAttemptState(const go::Context& ctx, const std::string& task_id,
                                   storage::FailureAttemptState* state) override {
    if (unreadable) return go::New("store unreadable");
    return storage::GetFailureAttemptState(*store_, ctx, task_id, state);
  }
  std::atomic<bool> unreadable{false};
  std::atomic<int> failing_writes{0};

 private:
  storage::Storage* store_;
};

class TransitionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* t : kTemplates) Register(t);
    InjectCommitFaults();
    reads_ = std::make_shared<SwitchableReads>(store_.get());
    engine_->SetFailureStore(reads_);
  }
  FailureTransitionResult Fail(const pb::Task& task, const std::string& code, const std::string& message = "") {
    pb::ErrorInfo e;
    e.set_code(code);
    e.set_message(message);
    return engine_->MarkTaskFailedResult(task.task_id(), &e, std::nullopt);
  }

  pb::Node Memory(const std::string& id, const std::string& template_node) {
    const pb::Workflow wf = EngineTestPeer(*engine_).Memory(id);
    for (const auto& n : wf.nodes()) {
      if (n.template_node_id() == template_node) return n;
    }
    return pb::Node();
  }

  std::shared_ptr<SwitchableReads> reads_;
};

TEST_F(TransitionTest, OpenFailureCommitsAreHeldThenReconciled) {
  // Landed but unreadable: held as pending with memory at the state before; the workflow is
  // held back; once the store can be read, the timer confirms the target and applies it.
  const std::string id = Submit("ab");
  const pb::Task ta = Run(id, "a");
  next_fault_ = Fault::kLanded;
  reads_->unreadable = true;
  FailureTransitionResult r = Fail(ta, "BREL_EXECUTION_ERROR", "Unsupported codec");
  EXPECT_EQ(r.disposition, "COMMIT_UNKNOWN");
  EXPECT_EQ(r.cause.Text(), "store unreadable");
  EXPECT_TRUE(engine_->PersistenceReconcilePending());
  EXPECT_EQ(Memory(id, "a").status(), pb::NODE_STATUS_RUNNING);
  pb::Task other;
  EXPECT_EQ(engine_->CreateTask(id, NodeByTemplate(id, "c").node_id(), 1, "w", &other).Text(),
            "workflow " + id + " is not dispatchable (status: WORKFLOW_STATUS_RUNNING)");
  EXPECT_TRUE(engine_->GetReadyNodes().empty());
  reads_->unreadable = false;
  ASSERT_TRUE(Eventually([&] { return !engine_->PersistenceReconcilePending(); }));
  EXPECT_EQ(Memory(id, "a").status(), pb::NODE_STATUS_FAILED);
  EXPECT_EQ(Memory(id, "a").failure_type(), pb::FAILURE_TYPE_PERMANENT);
  EXPECT_FALSE(engine_->IsTaskActive(ta.task_id()));
  EXPECT_EQ(Fail(ta, "BREL_EXECUTION_ERROR", "again").disposition, "ALREADY_APPLIED");

  // Lost and unreadable: once readable, the stored state is the one before, and the held report
  // is applied afresh by the timer.
  const std::string id2 = Submit("one");
  const pb::Task t2 = Run(id2, "a");
  next_fault_ = Fault::kLost;
  reads_->unreadable = true;
  EXPECT_EQ(Fail(t2, "BREL_EXECUTION_ERROR", "Unsupported codec").disposition, "COMMIT_UNKNOWN");
  reads_->unreadable = false;
  ASSERT_TRUE(Eventually([&] { return Stored(id2).status() == pb::WORKFLOW_STATUS_FAILED; }));
  EXPECT_FALSE(engine_->PersistenceReconcilePending());

  // A clean failure (readable, not landed) is repeated by itself after 2 s.
  const std::string id3 = Submit("one");
  const pb::Task t3 = Run(id3, "a");
  next_fault_ = Fault::kLost;
  EXPECT_EQ(Fail(t3, "BREL_EXECUTION_ERROR", "Unsupported codec").disposition, "NOT_COMMITTED");
  EXPECT_EQ(Memory(id3, "a").status(), pb::NODE_STATUS_RUNNING);
  ASSERT_TRUE(Eventually([&] { return Stored(id3).status() == pb::WORKFLOW_STATUS_FAILED; }));
}

TEST_F(TransitionTest, RunningReportWaitsForAnOpenCreation) {
  const std::string id = Submit("ab");
  const pb::Task ta = [&] {
    pb::Task t;
    EXPECT_FALSE(engine_->CreateTask(id, NodeByTemplate(id, "a").node_id(), 1, "w", &t));
    return t;
  }();
  // c's creation stays open: the acceptance of a waits for it, then applies by itself.
  next_fault_ = Fault::kLost;
  pb::Task tc;
  ASSERT_TRUE(engine_->CreateTask(id, NodeByTemplate(id, "c").node_id(), 1, "w", &tc));
  engine_->MarkTaskRunning(ta.task_id(), "w");
  EXPECT_EQ(NodeByTemplate(id, "a").status(), pb::NODE_STATUS_QUEUED);
  ASSERT_TRUE(Eventually([&] { return NodeByTemplate(id, "a").status() == pb::NODE_STATUS_RUNNING; }));
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_RUNNING);
}

TEST_F(TransitionTest, CompletionIsAnnouncedAfterTheAdvanceItCauses) {
  std::mutex mu;
  std::vector<std::string> events;
  engine_->SetOnReady([&](const pb::Node& n) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("ready " + n.template_node_id());
  });
  engine_->SetOnTaskComplete([&](const pb::Task& t) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("complete " + t.task_id());
  });
  const std::string id = Submit("ab");
  const pb::Task ta = Run(id, "a");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(ta.task_id(), R"({"y":4})"));
  engine_->DrainCallbacks();
  std::lock_guard<std::mutex> lock(mu);
  const auto b = std::find(events.begin(), events.end(), "ready b");
  const auto done = std::find(events.begin(), events.end(), "complete " + ta.task_id());
  ASSERT_NE(b, events.end());
  ASSERT_NE(done, events.end());
  EXPECT_LT(b - events.begin(), done - events.begin());
  const EnginePerformanceSnapshot s = engine_->PerformanceSnapshot();
  EXPECT_EQ(s.advancement_prepares, 1u);
  EXPECT_EQ(s.advancement_discarded, 0u);
  EXPECT_EQ(s.advancement_decoded_outputs, 1u);  // a's output, decoded once for b's input
}

TEST_F(TransitionTest, OneAdvancementOwnerPerWorkflow) {
  const std::string id = Submit("ctx");
  EngineTestPeer(*engine_).InvalidateContext(id);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  engine_->SetContextComputeHook([&] {
    if (!once.exchange(true)) entered.set_value();
    released.wait();
  });
  const uint64_t before = engine_->PerformanceSnapshot().advancement_prepares;
  std::thread first([&] { engine_->AdvanceWorkflowWithFreshContext(id); });
  entered.get_future().wait();  // the first owner is computing the context
  std::thread second([&] { engine_->AdvanceWorkflowWithFreshContext(id); });
  EXPECT_TRUE(Eventually([&] { return EngineTestPeer(*engine_).AdvanceAgainRequested(id); }));
  release.set_value();
  first.join();
  second.join();
  // The second caller joined the running owner, whose one pass came after its request.
  EXPECT_EQ(engine_->PerformanceSnapshot().advancement_prepares, before + 1);
}

TEST_F(TransitionTest, ServiceModeChangeReschedulesNonRealtimeAttempts) {
  const std::string id = Submit("mixed");
  const pb::Task ta = Run(id, "a");  // realtime: stays
  const pb::Task tb = Run(id, "b");
  std::mutex mu;
  std::vector<std::string> controls;
  engine_->SetOnControl([&](const std::string& task_id, const std::string& worker_id, pb::ControlSignal signal) {
    std::lock_guard<std::mutex> lock(mu);
    controls.push_back(task_id + " " + worker_id + " " + pb::ControlSignal_Name(signal));
    return go::Error();
  });
  std::vector<std::string> ids;
  ASSERT_FALSE(engine_->RescheduleActiveNonRealtimeTasks("  ", &ids));
  EXPECT_EQ(ids, std::vector<std::string>{tb.task_id()});
  engine_->DrainCallbacks();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(controls, std::vector<std::string>{tb.task_id() + " worker-1 CONTROL_SIGNAL_CANCEL"});
  }
  const pb::Node b = NodeByTemplate(id, "b");
  EXPECT_EQ(b.status(), pb::NODE_STATUS_READY);
  EXPECT_EQ(b.attempt_count(), 0);
  pb::Task stored;
  ASSERT_FALSE(storage::GetTask(*store_, go::Context::Background(), tb.task_id(), &stored));
  EXPECT_EQ(stored.status(), pb::TASK_STATUS_CANCELED);
  EXPECT_EQ(stored.error().code(), "SERVICE_MODE_CHANGED");
  EXPECT_EQ(stored.error().message(), "broker service mode changed");
  EXPECT_TRUE(engine_->IsTaskActive(ta.task_id()));
  EXPECT_EQ(Stored(id).nodes_size(), 2);
  // The rescheduled node runs again with its next attempt.
  const pb::Task again = Run(id, "b");
  EXPECT_EQ(again.attempt_index(), 1);
}

TEST_F(TransitionTest, NodeFailureWithoutTaskAndSendability) {
  const std::string id = Submit("ab");
  pb::Task ta;
  ASSERT_FALSE(engine_->CreateTask(id, NodeByTemplate(id, "a").node_id(), 1, "w", &ta));
  bool sendable = false;
  ASSERT_FALSE(engine_->IsTaskSendable(go::Context::Background(), ta.task_id(), &sendable));
  EXPECT_TRUE(sendable);
  ASSERT_FALSE(engine_->IsTaskSendable(go::Context::Background(), "task-none", &sendable));
  EXPECT_FALSE(sendable);

  // A failed write is retried every second and holds dispatch passes back meanwhile.
  pb::ErrorInfo e;
  e.set_code("NO_COMPATIBLE_WORKER");
  reads_->failing_writes = 1;
  engine_->MarkNodeFailed(id, NodeByTemplate(id, "c").node_id(), &e);
  EXPECT_EQ(Memory(id, "c").status(), pb::NODE_STATUS_READY);
  EXPECT_TRUE(engine_->PersistenceReconcilePending());
  ASSERT_TRUE(Eventually([&] { return Stored(id).nodes_size() == 3 && NodeByTemplate(id, "c").status() == pb::NODE_STATUS_FAILED; }));
  EXPECT_FALSE(engine_->PersistenceReconcilePending());
  EXPECT_EQ(NodeByTemplate(id, "c").failure_type(), pb::FAILURE_TYPE_TRANSIENT);
  engine_->MarkNodeFailed(id, "n-none", &e);  // nothing to fail
  EXPECT_FALSE(engine_->PersistenceReconcilePending());
}

}  // namespace
}  // namespace norvik::dag
