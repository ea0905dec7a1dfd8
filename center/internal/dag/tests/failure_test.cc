// Failed attempts and writes that fail at their commit, over a real store.
#include <atomic>
#include <chrono>

#include "center/internal/dag/tests/engine_fixture.h"

namespace norvik::dag {
namespace {

constexpr const char* kHostTemplate = R"(
template_id: host
template_version: '1'
nodes:
  - {node_id: a, node_type: probe, policy: {max_retries: 2}}
)";
constexpr const char* kTemplates[] = {kOneTemplate, kHostTemplate, kABTemplate};

class FailureTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* t : kTemplates) Register(t);
    InjectCommitFaults();
  }

  FailureTransitionResult Fail(const pb::Task& task, const std::string& code, const std::string& message = "",
                               std::optional<bool> retryable = std::nullopt) {
    pb::ErrorInfo e;
    e.set_code(code);
    e.set_message(message);
    return engine_->MarkTaskFailedResult(task.task_id(), code.empty() && message.empty() ? nullptr : &e, retryable);
  }



};

TEST_F(FailureTest, FailureClassesAndBudgets) {
  const struct {
    std::string tmpl;
    std::vector<std::pair<std::string, std::string>> reports;  // code, message, one per attempt
    pb::NodeStatus want_status;
    pb::FailureType want_type;
    pb::WorkflowStatus want_workflow;
  } cases[] = {
      // Immediately retryable while the budget (max_retries 2 → 3 attempts) lasts, then final.
      {"one", {{"BREL_CONNECT_FAILED", ""}}, pb::NODE_STATUS_READY, pb::FAILURE_TYPE_UNSPECIFIED, pb::WORKFLOW_STATUS_RUNNING},
      {"one",
       {{"BREL_CONNECT_FAILED", ""}, {"BREL_CONNECT_FAILED", ""}, {"BREL_CONNECT_FAILED", ""}},
       pb::NODE_STATUS_FAILED,
       pb::FAILURE_TYPE_PERMANENT,
       pb::WORKFLOW_STATUS_FAILED},
      // A cloud rate limit waits for the next session and parks the workflow.
      {"one", {{"BREL_EXECUTION_ERROR", "upstream HTTP 429 too busy"}}, pb::NODE_STATUS_FAILED, pb::FAILURE_TYPE_TRANSIENT,
       pb::WORKFLOW_STATUS_PARKED},
      // 4290 is no rate limit: a plain transient execution error, retried after a delay.
      {"one", {{"BREL_EXECUTION_ERROR", "http 4290"}}, pb::NODE_STATUS_FAILED, pb::FAILURE_TYPE_TRANSIENT,
       pb::WORKFLOW_STATUS_RUNNING},
      {"one", {{"BREL_EXECUTION_ERROR", "Unsupported codec"}}, pb::NODE_STATUS_FAILED, pb::FAILURE_TYPE_PERMANENT,
       pb::WORKFLOW_STATUS_FAILED},
      // Budget-exempt failures are refunded, but only three in a row; the fourth is charged.
      {"one", {{"ANALYSIS_MODE_CHANGED", ""}}, pb::NODE_STATUS_READY, pb::FAILURE_TYPE_UNSPECIFIED, pb::WORKFLOW_STATUS_RUNNING},
      {"one",
       {{"ANALYSIS_MODE_CHANGED", ""}, {"BREL_EXECUTION_ERROR", "x DELIVERY_ERROR"}, {"ANALYSIS_MODE_CHANGED", ""},
        {"ANALYSIS_MODE_CHANGED", ""}},
       pb::NODE_STATUS_FAILED,
       pb::FAILURE_TYPE_PERMANENT,
       pb::WORKFLOW_STATUS_FAILED},
      {"one", {{"KILLED", ""}}, pb::NODE_STATUS_READY, pb::FAILURE_TYPE_UNSPECIFIED, pb::WORKFLOW_STATUS_RUNNING},
      {"one", {{"", ""}}, pb::NODE_STATUS_FAILED, pb::FAILURE_TYPE_PERMANENT, pb::WORKFLOW_STATUS_FAILED},
      // Host tasks: a time-out is retried at once; other errors are permanent; DELIVERY_ERROR is
      // no refund on a host task.
      {"host", {{" timeout ", ""}}, pb::NODE_STATUS_READY, pb::FAILURE_TYPE_UNSPECIFIED, pb::WORKFLOW_STATUS_RUNNING},
      {"host", {{"BREL_EXECUTION_ERROR", "DELIVERY_ERROR"}}, pb::NODE_STATUS_FAILED, pb::FAILURE_TYPE_PERMANENT,
       pb::WORKFLOW_STATUS_FAILED},
  };
  for (const auto& c : cases) {
    const std::string id = Submit(c.tmpl);
    pb::Task task;
    for (const auto& [code, message] : c.reports) {
      task = Run(id, "a");
      const FailureTransitionResult r = Fail(task, code, message);
      EXPECT_EQ(r.disposition, "APPLIED") << code << ": " << r.cause.Text();
    }
    const pb::Workflow stored = Stored(id);
    ASSERT_EQ(stored.nodes_size(), 1);
    const pb::Node& a = stored.nodes(0);
    const std::string label = c.tmpl + " " + c.reports.back().first + " x" + std::to_string(c.reports.size());
    EXPECT_EQ(a.status(), c.want_status) << label;
    EXPECT_EQ(a.failure_type(), c.want_type) << label;
    EXPECT_EQ(stored.status(), c.want_workflow) << label;
    // Memory agrees with the store.
    if (EngineTestPeer(*engine_).Resident(id)) {
      const pb::Workflow mem = EngineTestPeer(*engine_).Memory(id);
      EXPECT_EQ(mem.nodes(0).status(), a.status()) << label;
      EXPECT_EQ(mem.nodes(0).attempt_count(), a.attempt_count()) << label;
      EXPECT_EQ(mem.status(), stored.status()) << label;
    }
    // A repeated report of a closed attempt is answered from the store. (A refunded attempt is
    // not: its node's attempt count went back below the task's.)
    if (a.attempt_count() >= task.attempt_index()) {
      EXPECT_EQ(Fail(task, "BREL_CONNECT_FAILED").disposition, "ALREADY_APPLIED") << label;
    }
  }
  pb::Task ghost;
  ghost.set_task_id("task-nope");
  EXPECT_EQ(Fail(ghost, "X").disposition, "NOT_FOUND");
}

TEST_F(FailureTest, FailedCommitsRollBackConfirmOrReconcile) {
  // Creation: a lost commit is reported with its disposition and leaves the node READY until
  // reconciliation repeats the write; a landed one is confirmed from the stored state.
  const std::string id = Submit("ab");
  const pb::Node a = NodeByTemplate(id, "a");
  pb::Task task;
  next_fault_ = Fault::kLanded;
  ASSERT_FALSE(engine_->CreateTask(id, a.node_id(), 1, "w", &task));
  EXPECT_EQ(NodeByTemplate(id, "a").status(), pb::NODE_STATUS_QUEUED);
  engine_->MarkTaskRunning(task.task_id(), "w");

  const pb::Node c = NodeByTemplate(id, "c");
  next_fault_ = Fault::kLost;
  go::Error err = engine_->CreateTask(id, c.node_id(), 1, "w", &task);
  const auto* creation = go::As<TaskCreationError>(err);
  ASSERT_NE(creation, nullptr) << err.Text();
  EXPECT_EQ(creation->disposition(), "NOT_COMMITTED");
  EXPECT_EQ(NodeByTemplate(id, "c").status(), pb::NODE_STATUS_READY);
  // The open attempt holds the workflow until it is settled.
  EXPECT_EQ(engine_->MarkTaskSucceeded(engine_->GetActiveTasks()[0].task_id() == creation->task_id()
                                           ? engine_->GetActiveTasks()[1].task_id()
                                           : engine_->GetActiveTasks()[0].task_id(),
                                       R"({"y":1})")
                .Text(),
            "workflow attempt reconciliation pending");
  ASSERT_TRUE(Eventually([&] { return EngineTestPeer(*engine_).PendingAttempts() == 0; }));
  EXPECT_EQ(NodeByTemplate(id, "c").status(), pb::NODE_STATUS_QUEUED);  // the repeated write landed
  EXPECT_EQ(Stored(id).nodes_size(), 3);

  // Success: a lost commit rolls memory back and is reconciled on the timer; the success then
  // goes on and advances the workflow.
  pb::Task ta;
  for (const auto& t : engine_->GetActiveTasks()) {
    if (t.node_id() == a.node_id()) ta = t;
  }
  ASSERT_FALSE(storage::SaveTaskChunk(*store_, go::Context::Background(), ta.task_id(), 0, R"({"y":7})", true, 7));
  next_fault_ = Fault::kLost;
  err = engine_->MarkTaskSucceeded(ta.task_id(), "");
  EXPECT_EQ(err.Text().rfind("persist success state for task " + ta.task_id() + ": ", 0), 0u) << err.Text();
  EXPECT_EQ(NodeByTemplate(id, "a").status(), pb::NODE_STATUS_RUNNING);
  EXPECT_EQ(EngineTestPeer(*engine_).PendingAttempts(), 1u);
  ASSERT_TRUE(Eventually([&] { return NodeByTemplate(id, "b").status() == pb::NODE_STATUS_READY; }));
  EXPECT_EQ(NodeByTemplate(id, "b").input().json(), R"({"y":7})");
  EXPECT_EQ(EngineTestPeer(*engine_).PendingAttempts(), 0u);

  // A landed success commit is confirmed at once.
  const pb::Node b = NodeByTemplate(id, "b");
  pb::Task tb;
  ASSERT_FALSE(engine_->CreateTask(id, b.node_id(), 1, "w", &tb));
  engine_->MarkTaskRunning(tb.task_id(), "w");
  ASSERT_FALSE(storage::SaveTaskChunk(*store_, go::Context::Background(), tb.task_id(), 0, "{}", true, 2));
  next_fault_ = Fault::kLanded;
  ASSERT_FALSE(engine_->MarkTaskSucceeded(tb.task_id(), ""));
  EXPECT_EQ(NodeByTemplate(id, "b").status(), pb::NODE_STATUS_SUCCEEDED);

  // Failure reports: a lost commit rolls back (the worker repeats the report); a landed one is
  // applied.
  pb::Task tc;
  for (const auto& t : engine_->GetActiveTasks()) {
    if (t.node_id() == c.node_id()) tc = t;
  }
  ASSERT_FALSE(tc.task_id().empty());
  engine_->MarkTaskRunning(tc.task_id(), "w");
  next_fault_ = Fault::kLost;
  EXPECT_EQ(Fail(tc, "BOOM").disposition, "NOT_COMMITTED");
  EXPECT_EQ(NodeByTemplate(id, "c").status(), pb::NODE_STATUS_RUNNING);
  EXPECT_TRUE(engine_->IsTaskActive(tc.task_id()));
  next_fault_ = Fault::kLanded;
  EXPECT_EQ(Fail(tc, "BOOM").disposition, "APPLIED");
  const pb::Workflow stored = Stored(id);
  EXPECT_EQ(stored.status(), pb::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(stored.error().code(), "BOOM");
}

TEST_F(FailureTest, SchedulingChangeRing) {
  EngineTestPeer peer(*engine_);
  auto changed = [&](uint64_t cursor, bool* reset) {
    ReadySchedulingDelta d = engine_->GetReadySchedulingDelta(cursor);
    *reset = d.reset;
    std::vector<std::string> ids;
    for (const auto& [id, entry] : d.workflows) ids.push_back(id);
    return ids;
  };
  bool full = false;
  EXPECT_TRUE(changed(0, &full).empty());  // nothing resident
  EXPECT_TRUE(full);
  const uint64_t start = engine_->ReadySequence();
  peer.RecordChange("w1");
  peer.RecordChange("w2");
  peer.RecordChange("w1");
  EXPECT_EQ(changed(start, &full), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_FALSE(full);
  EXPECT_EQ(engine_->GetReadySchedulingDelta(start).workflows.at("w1"), nullptr);  // not resident
  EXPECT_TRUE(changed(engine_->ReadySequence(), &full).empty());
  EXPECT_FALSE(full);
  changed(engine_->ReadySequence() + 1, &full);  // ahead of the sequence: the engine restarted
  EXPECT_TRUE(full);
  // 1024 changes behind is still a delta; 1025 is not.
  const uint64_t cursor = engine_->ReadySequence();
  for (int i = 0; i < 1024; ++i) peer.RecordChange("w" + std::to_string(i % 3));
  EXPECT_EQ(changed(cursor, &full).size(), 3u);
  EXPECT_FALSE(full);
  peer.RecordChange("w9");
  changed(cursor, &full);
  EXPECT_TRUE(full);
  // A change of every workflow (templates registered) resets readers to a full view.
  const uint64_t before = engine_->ReadySequence();
  Register(std::string(kTemplates[0]));
  changed(before, &full);
  EXPECT_TRUE(full);
}

TEST_F(FailureTest, ConcurrentWorkflowsLeaveMemoryAndStoreInAgreement) {
  constexpr int kThreads = 8, kPerThread = 6;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<std::string, bool>>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id;
        bool created = false;
        if (engine_->SubmitWorkflowWithOptions("ab", "", "asset-" + std::to_string(t), {}, R"({"v":1})", 0, {}, &id, &created)) {
          continue;
        }
        const bool succeed = (i + t) % 2 == 0;
        made[t].emplace_back(id, succeed);
        for (const char* name : {"a", "c", "b"}) {
          pb::Node n = NodeByTemplate(id, name);
          pb::Task task;
          if (engine_->CreateTask(id, n.node_id(), n.attempt_count() + 1, "w", &task)) continue;
          engine_->MarkTaskRunning(task.task_id(), "w");
          if (std::string(name) == "b" && !succeed) {
            pb::ErrorInfo e;
            e.set_code("BOOM");
            engine_->MarkTaskFailedResult(task.task_id(), &e, false);
          } else {
            engine_->MarkTaskSucceeded(task.task_id(), R"({"y":3})");
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  engine_->DrainCallbacks();
  EXPECT_TRUE(engine_->GetActiveTasks().empty());
  int total = 0;
  for (const auto& list : made) {
    for (const auto& [id, succeed] : list) {
      ++total;
      const pb::Workflow stored = Stored(id);
      EXPECT_EQ(stored.status(), succeed ? pb::WORKFLOW_STATUS_SUCCEEDED : pb::WORKFLOW_STATUS_FAILED) << id;
      EXPECT_FALSE(EngineTestPeer(*engine_).Resident(id)) << id;
      for (const auto& n : stored.nodes()) {
        const bool failed_b = !succeed && n.template_node_id() == "b";
        EXPECT_EQ(n.status(), failed_b ? pb::NODE_STATUS_FAILED : pb::NODE_STATUS_SUCCEEDED) << id << " " << n.template_node_id();
      }
    }
  }
  EXPECT_EQ(total, kThreads * kPerThread);
}

}  // namespace
}  // namespace norvik::dag

namespace norvik::dag {
namespace {

TEST_F(FailureTest, TwoPhasePreemptionHoldsAndReplaysReports) {
  // Begin, a worker failure in between (held, answered DEFERRED), then the durable preemption
  // with the begin reason: task PREEMPTED, node READY with the attempt refunded, workflow idle.
  const std::string id = Submit("one");
  pb::Task task = Run(id, "a");
  ASSERT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_RUNNING);
  ASSERT_FALSE(engine_->BeginTaskPreemption(task.task_id(), "green lane"));
  EXPECT_EQ(Fail(task, "BOOM").disposition, "DEFERRED");
  ASSERT_FALSE(engine_->MarkTaskPreempted(task.task_id(), "other"));
  pb::Task stored_task;
  ASSERT_FALSE(storage::GetTask(*store_, go::Context::Background(), task.task_id(), &stored_task));
  EXPECT_EQ(stored_task.status(), pb::TASK_STATUS_PREEMPTED);
  const pb::Workflow stored = Stored(id);
  EXPECT_EQ(stored.status(), pb::WORKFLOW_STATUS_PENDING);
  EXPECT_EQ(stored.nodes(0).status(), pb::NODE_STATUS_READY);
  EXPECT_EQ(stored.nodes(0).attempt_count(), 0);
  EXPECT_EQ(stored.nodes(0).last_error().message(), "green lane");
  EXPECT_EQ(EngineTestPeer(*engine_).Memory(id).status(), pb::WORKFLOW_STATUS_PENDING);
  EXPECT_FALSE(engine_->MarkTaskPreempted(task.task_id(), "again"));  // stored PREEMPTED: accepted
  EXPECT_EQ(engine_->MarkTaskPreempted("task-unknown", "x").Text(), "task task-unknown is not active");

  // Begin, a success in between (held), abort: the success is replayed and the workflow ends.
  task = Run(id, "a");
  ASSERT_FALSE(engine_->BeginTaskPreemption(task.task_id(), "search"));
  ASSERT_FALSE(engine_->MarkTaskSucceeded(task.task_id(), R"({"ok":1})"));
  EXPECT_EQ(NodeByTemplate(id, "a").status(), pb::NODE_STATUS_RUNNING);
  engine_->AbortTaskPreemption(task.task_id());
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_SUCCEEDED);

  // A worker's APP_SHUTDOWN report preempts with that reason; PREEMPTED uses the message.
  for (const auto& [code, message, reason] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"APP_SHUTDOWN", "bye", "APP_SHUTDOWN"},
                                                                      {"PREEMPTED", "make room", "make room"}}) {
    const std::string wid = Submit("one");
    const pb::Task t = Run(wid, "a");
    EXPECT_EQ(Fail(t, code, message).disposition, "APPLIED");
    const pb::Node n = Stored(wid).nodes(0);
    EXPECT_EQ(n.status(), pb::NODE_STATUS_READY) << code;
    EXPECT_EQ(n.last_error().code(), "PREEMPTED") << code;
    EXPECT_EQ(n.last_error().message(), reason) << code;
  }
}

TEST_F(FailureTest, TransientFailureReturnsToReadyAfterItsDelay) {
  engine_->SetTransientRetryDelay(std::chrono::milliseconds(50));
  const std::string id = Submit("one");
  const pb::Task task = Run(id, "a");
  EXPECT_EQ(Fail(task, "BREL_EXECUTION_ERROR", "worker crashed").disposition, "APPLIED");
  ASSERT_TRUE(Eventually([&] { return NodeByTemplate(id, "a").status() == pb::NODE_STATUS_READY; }));
  const pb::Node a = NodeByTemplate(id, "a");
  EXPECT_FALSE(a.has_last_error());
  EXPECT_EQ(a.failure_type(), pb::FAILURE_TYPE_UNSPECIFIED);
  EXPECT_EQ(Stored(id).nodes(0).status(), pb::NODE_STATUS_READY);
  EXPECT_EQ(EngineTestPeer(*engine_).RetryTimers(), 0u);
}

TEST_F(FailureTest, OutputThatIsNotJsonFailsTheReaderOnly) {
  const std::string id = Submit("ab");
  const pb::Task ta = Run(id, "a");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(ta.task_id(), "not json at all"));
  const pb::Node b = NodeByTemplate(id, "b");
  EXPECT_EQ(b.status(), pb::NODE_STATUS_FAILED);
  EXPECT_EQ(b.last_error().code(), "INPUT_MAPPING_ERROR");
  EXPECT_NE(b.last_error().message().find("failed to parse output of node a: "), std::string::npos) << b.last_error().message();
  // The sibling goes on: c still runs to success, then the workflow fails with b's error.
  const pb::Task tc = Run(id, "c");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(tc.task_id(), "{}"));
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(Stored(id).error().code(), "INPUT_MAPPING_ERROR");
}

}  // namespace
}  // namespace norvik::dag

namespace norvik::dag {
namespace {

TEST_F(FailureTest, LostAttemptsProgressAndShutdown) {
  Register("template_id: lost0\ntemplate_version: '1'\nnodes: [{node_id: a, node_type: echo, policy: {max_retries: 0}}]\n");
  Register("template_id: lostsess\ntemplate_version: '1'\n"
           "nodes: [{node_id: a, node_type: echo, policy: {max_retries: 0, max_retry_sessions: 2}}]\n");
  const struct {
    std::string tmpl;
    bool new_app_session;
    pb::NodeStatus want;
    pb::FailureType want_type;
  } cases[] = {
      {"lost0", false, pb::NODE_STATUS_FAILED, pb::FAILURE_TYPE_PERMANENT},
      {"one", false, pb::NODE_STATUS_READY, pb::FAILURE_TYPE_UNSPECIFIED},  // max_retries 2: attempt 2 next
      {"lostsess", false, pb::NODE_STATUS_FAILED, pb::FAILURE_TYPE_TRANSIENT},
      {"lostsess", true, pb::NODE_STATUS_READY, pb::FAILURE_TYPE_UNSPECIFIED},  // a new retry session opens
  };
  for (const auto& c : cases) {
    const std::string id = Submit(c.tmpl);
    const pb::Task task = Run(id, "a");
    if (c.new_app_session) engine_->SetAppSessionID("session-" + id);
    const auto r = engine_->MarkTaskLostForRecoveryResult(task.task_id(), nullptr);
    EXPECT_TRUE(r.persisted) << c.tmpl;
    EXPECT_EQ(r.ready_for_retry, c.want == pb::NODE_STATUS_READY) << c.tmpl;
    const pb::Node n = Stored(id).nodes(0);
    EXPECT_EQ(n.status(), c.want) << c.tmpl << " " << c.new_app_session;
    EXPECT_EQ(n.failure_type(), c.want_type) << c.tmpl << " " << c.new_app_session;
    EXPECT_EQ(n.last_error().code(), "LOST");
    if (c.new_app_session) EXPECT_EQ(n.retry_session_index(), 2);
    EXPECT_FALSE(engine_->MarkTaskLostForRecoveryResult(task.task_id(), nullptr).persisted);  // no longer active
  }

  // Progress: applied to a RUNNING task's node, ignored for a DISPATCHED one.
  const std::string id = Submit("ab");
  const pb::Task running = Run(id, "a");
  const pb::Node c = NodeByTemplate(id, "c");
  pb::Task dispatched;
  ASSERT_FALSE(engine_->CreateTask(id, c.node_id(), 1, "w", &dispatched));
  ASSERT_FALSE(engine_->UpdateTaskProgressBatch(go::Context::Background(),
                                                {{running.task_id(), 0.5f, "half"}, {dispatched.task_id(), 0.7f, "no"}}));
  const pb::Workflow stored = Stored(id);
  EXPECT_EQ(stored.nodes_size(), 3);
  for (const auto& n : stored.nodes()) {
    if (n.template_node_id() == "a") EXPECT_EQ(n.progress_message(), "half");
    if (n.template_node_id() == "c") EXPECT_EQ(n.progress_message(), "");
  }

  // Shutdown: the active tasks are preempted; then none is left.
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  EXPECT_FALSE(engine_->WaitForNoActiveTasks(ctx));
  const auto [finalized, failed] = engine_->FinalizeActiveTasksForShutdown("APP_SHUTDOWN");
  EXPECT_GE(finalized, 2);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(engine_->WaitForNoActiveTasks(go::Context::Background()));
}

}  // namespace
}  // namespace norvik::dag
