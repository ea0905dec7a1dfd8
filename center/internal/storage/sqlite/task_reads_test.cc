// Task reads of the engine on a real store: a workflow's attempt history, the active and
// current-attempt reads, the attempt-state snapshots and the latest task of a node.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "center/genpb/stored_forms.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

const go::Context kBg = go::Context::Background();

class TaskReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }

  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(kBg, std::move(fn)); }

  // A workflow row on template "tpl" version "1".
  void AddWorkflow(const std::string& id, center::WorkflowStatus status) {
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
          "updated_at) VALUES (?, 'tpl', '1', 'asset', ?, 1, 1)",
          id, static_cast<int>(status));
    }));
  }

  // A node through the store's own save, with an input when one is given.
  void AddNode(const std::string& wf, const std::string& id, center::NodeStatus status,
               const std::string& current_task = "", int attempts = 0, const std::string& input = "") {
    center::Node n;
    n.set_workflow_id(wf);
    n.set_node_id(id);
    n.set_template_node_id(id.substr(0, id.find('#')));
    n.set_node_type(center::NODE_TYPE_ASR);
    n.set_status(status);
    n.set_current_task_id(current_task);
    n.set_attempt_count(attempts);
    if (!input.empty()) n.mutable_input()->set_json(input);
    ASSERT_FALSE(Write([&](Tx& tx) { return SaveNodeTx(tx, n); }));
  }

  void AddTask(const std::string& wf, const std::string& node, const std::string& id, int attempt,
               center::TaskStatus status) {
    center::Task t;
    t.set_task_id(id);
    t.set_workflow_id(wf);
    t.set_node_id(node);
    t.set_attempt_index(attempt);
    t.set_node_type(center::NODE_TYPE_ASR);
    t.set_status(status);
    *t.mutable_dispatched_at() = *FromMS(1000 + attempt);
    ASSERT_FALSE(Write([&](Tx& tx) { return InsertTaskTx(tx, t); }));
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

std::vector<std::string> TaskIDs(const center::NodeTasks& node) {
  std::vector<std::string> ids;
  for (const auto& t : node.tasks()) ids.push_back(t.task_id());
  return ids;
}

TEST_F(TaskReadsTest, WorkflowTasksGroupAttemptsByNodeInAttemptOrder) {
  AddWorkflow("wf-1", center::WORKFLOW_STATUS_RUNNING);
  AddNode("wf-1", "asr#1", center::NODE_STATUS_RUNNING, "t-asr-3", 3, R"({"lang":"en"})");
  AddNode("wf-1", "probe", center::NODE_STATUS_SUCCEEDED, "t-probe-1", 1);
  AddNode("wf-1", "face", center::NODE_STATUS_PENDING);
  // Inserted out of order: the history comes back by attempt.
  AddTask("wf-1", "asr#1", "t-asr-3", 3, center::TASK_STATUS_RUNNING);
  AddTask("wf-1", "asr#1", "t-asr-1", 1, center::TASK_STATUS_FAILED);
  AddTask("wf-1", "probe", "t-probe-1", 1, center::TASK_STATUS_SUCCEEDED);
  AddTask("wf-1", "asr#1", "t-asr-2", 2, center::TASK_STATUS_LOST);
  AddWorkflow("wf-2", center::WORKFLOW_STATUS_RUNNING);
  AddNode("wf-2", "asr#1", center::NODE_STATUS_QUEUED, "t-other", 1);
  AddTask("wf-2", "asr#1", "t-other", 1, center::TASK_STATUS_DISPATCHED);

  for (bool include_io : {true, false}) {
    SCOPED_TRACE(include_io ? "with input" : "without input");
    std::map<std::string, center::NodeTasks> tasks;
    ASSERT_FALSE(GetWorkflowTasks(*store_, kBg, "wf-1", include_io, &tasks));
    ASSERT_EQ(tasks.size(), 2u);  // the node without a task has no entry
    EXPECT_EQ(TaskIDs(tasks["asr#1"]), (std::vector<std::string>{"t-asr-1", "t-asr-2", "t-asr-3"}));
    EXPECT_EQ(TaskIDs(tasks["probe"]), (std::vector<std::string>{"t-probe-1"}));
    const center::Task& latest = tasks["asr#1"].tasks(2);
    EXPECT_EQ(latest.status(), center::TASK_STATUS_RUNNING);
    EXPECT_EQ(latest.has_input(), include_io);
    if (include_io) EXPECT_EQ(latest.input().json(), R"({"lang":"en"})");
    EXPECT_FALSE(tasks["probe"].tasks(0).has_input());  // its node has no input row
  }

  std::map<std::string, center::NodeTasks> none;
  none["stale"] = center::NodeTasks();
  ASSERT_FALSE(GetWorkflowTasks(*store_, kBg, "wf-missing", true, &none));
  EXPECT_TRUE(none.empty());

  // The task reads carry the node's current input, not the one the attempt started with.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE io.nodes_io SET input_json = '{\"lang\":\"de\"}' WHERE node_id = 'asr#1'");
  }));
  center::Task first;
  ASSERT_FALSE(GetTask(*store_, kBg, "t-asr-1", &first));
  EXPECT_EQ(first.input().json(), R"({"lang":"de"})");
}

TEST_F(TaskReadsTest, LatestTaskAndTaskByAttempt) {
  AddWorkflow("wf-1", center::WORKFLOW_STATUS_RUNNING);
  AddNode("wf-1", "asr#1", center::NODE_STATUS_RUNNING, "t-asr-3", 3);
  AddNode("wf-1", "face", center::NODE_STATUS_PENDING);
  AddTask("wf-1", "asr#1", "t-asr-2", 2, center::TASK_STATUS_FAILED);
  AddTask("wf-1", "asr#1", "t-asr-3", 3, center::TASK_STATUS_RUNNING);
  AddTask("wf-1", "asr#1", "t-asr-1", 1, center::TASK_STATUS_FAILED);

  struct Case {
    const char* name;
    const char* node;  // node id or template node id
    int attempt;       // 0: the latest task
    const char* want;  // nullptr: no row
  };
  const Case cases[] = {
      {"latest by node id", "asr#1", 0, "t-asr-3"},
      {"latest by template node id", "asr", 0, "t-asr-3"},
      {"earlier attempt", "asr", 2, "t-asr-2"},
      {"first attempt by node id", "asr#1", 1, "t-asr-1"},
      {"attempt never made", "asr", 4, nullptr},
      {"node without tasks", "face", 0, nullptr},
      {"unknown node", "nothing", 0, nullptr},
      {"unknown node by attempt", "nothing", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "unchanged";
    const go::Error err = c.attempt == 0 ? GetLatestTaskID(*store_, kBg, "wf-1", c.node, &id)
                                         : GetTaskIdByAttempt(*store_, kBg, "wf-1", c.node, c.attempt, &id);
    if (c.want == nullptr) {
      EXPECT_TRUE(go::Is(err, ErrNoRows())) << err.Text();
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(id, c.want);
    }
  }
}

TEST_F(TaskReadsTest, ActiveTasksAndCurrentAttemptChecks) {
  struct Case {
    const char* name;
    center::WorkflowStatus workflow;
    center::NodeStatus node;
    center::TaskStatus task;
    bool node_on_newer_attempt;
    bool active, host, dispatch;
  };
  using W = center::WorkflowStatus;
  const Case cases[] = {
      {"running attempt", W::WORKFLOW_STATUS_RUNNING, center::NODE_STATUS_RUNNING, center::TASK_STATUS_RUNNING, false,
       true, true, false},
      {"dispatched attempt", W::WORKFLOW_STATUS_PENDING, center::NODE_STATUS_QUEUED, center::TASK_STATUS_DISPATCHED,
       false, true, true, true},
      {"paused node of a parked workflow", W::WORKFLOW_STATUS_PARKED, center::NODE_STATUS_PAUSED,
       center::TASK_STATUS_DISPATCHED, false, true, true, false},
      {"paused workflow", W::WORKFLOW_STATUS_PAUSED, center::NODE_STATUS_QUEUED, center::TASK_STATUS_DISPATCHED,
       false, true, true, false},
      {"workflow status unset", W::WORKFLOW_STATUS_UNSPECIFIED, center::NODE_STATUS_QUEUED,
       center::TASK_STATUS_DISPATCHED, false, false, true, true},
      {"superseded attempt", W::WORKFLOW_STATUS_RUNNING, center::NODE_STATUS_RUNNING, center::TASK_STATUS_RUNNING,
       true, false, false, false},
      {"finished attempt", W::WORKFLOW_STATUS_RUNNING, center::NODE_STATUS_RUNNING, center::TASK_STATUS_SUCCEEDED,
       false, false, false, false},
      {"canceled workflow", W::WORKFLOW_STATUS_CANCELED, center::NODE_STATUS_RUNNING, center::TASK_STATUS_RUNNING,
       false, false, false, false},
      {"failed workflow", W::WORKFLOW_STATUS_FAILED, center::NODE_STATUS_QUEUED, center::TASK_STATUS_DISPATCHED,
       false, false, false, false},
      {"node ready again", W::WORKFLOW_STATUS_RUNNING, center::NODE_STATUS_READY, center::TASK_STATUS_DISPATCHED,
       false, false, false, false},
  };
  std::set<std::string> want_active;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string wf = "wf-" + std::to_string(i);
    const std::string task = "t-" + std::to_string(i);
    AddWorkflow(wf, c.workflow);
    AddNode(wf, "asr", c.node, c.node_on_newer_attempt ? task + "-next" : task, 1, R"({"i":1})");
    AddTask(wf, "asr", task, 1, c.task);
    if (c.node_on_newer_attempt) AddTask(wf, "asr", task + "-next", 2, center::TASK_STATUS_FAILED);
    if (c.active) want_active.insert(task);
  }
  // A rebuild source and a workflow pinned off its execution target never count, whatever
  // their rows say.
  AddWorkflow("wf-source", center::WORKFLOW_STATUS_RUNNING);
  AddNode("wf-source", "asr", center::NODE_STATUS_QUEUED, "t-source", 1);
  AddTask("wf-source", "asr", "t-source", 1, center::TASK_STATUS_DISPATCHED);
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('wf-source', 1)");
  }));
  AddWorkflow("wf-old", center::WORKFLOW_STATUS_RUNNING);
  AddNode("wf-old", "asr", center::NODE_STATUS_QUEUED, "t-old", 1);
  AddTask("wf-old", "asr", "t-old", 1, center::TASK_STATUS_DISPATCHED);
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE workflows SET template_id = 'tpl-old' WHERE workflow_id = 'wf-old'");
  }));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO workflow_execution_targets (template_id, template_version) VALUES ('tpl-old', '2')");
  }));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    bool host = !c.host, dispatch = !c.dispatch;
    ASSERT_FALSE(IsCurrentHostTask(*store_, kBg, "t-" + std::to_string(i), &host));
    ASSERT_FALSE(IsCurrentDispatchTask(*store_, kBg, "t-" + std::to_string(i), &dispatch));
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(dispatch, c.dispatch);
  }
  for (const char* id : {"t-source", "t-old", "t-missing"}) {
    SCOPED_TRACE(id);
    bool host = true, dispatch = true;
    ASSERT_FALSE(IsCurrentHostTask(*store_, kBg, id, &host));
    ASSERT_FALSE(IsCurrentDispatchTask(*store_, kBg, id, &dispatch));
    EXPECT_FALSE(host);
    EXPECT_FALSE(dispatch);
  }

  std::vector<center::Task> active, scheduling;
  ASSERT_FALSE(GetActiveTasks(*store_, kBg, &active));
  ASSERT_FALSE(GetSchedulingTasks(*store_, kBg, &scheduling));
  std::set<std::string> got_active, got_scheduling;
  for (const auto& t : active) {
    got_active.insert(t.task_id());
    EXPECT_EQ(t.input().json(), R"({"i":1})") << t.task_id();
  }
  for (const auto& t : scheduling) {
    got_scheduling.insert(t.task_id());
    EXPECT_FALSE(t.has_input()) << t.task_id();
  }
  EXPECT_EQ(got_active, want_active);
  EXPECT_EQ(got_scheduling, want_active);

  // A pinned migration version of the workflow's mode decides instead of the target row.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO analysis_mode_migration_state (id, mode, generation, target_versions_json) VALUES (1, '', 'g', "
        "'{\"tpl-old\":\"1\"}')");
  }));
  bool host = false;
  ASSERT_FALSE(IsCurrentHostTask(*store_, kBg, "t-old", &host));
  EXPECT_TRUE(host);

  // A damaged migration state pins nothing: the reads answer from the target row again rather
  // than failing on the state's JSON.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE analysis_mode_migration_state SET target_versions_json='{\"tpl-old\":'");
  }));
  ASSERT_FALSE(IsCurrentHostTask(*store_, kBg, "t-old", &host));
  EXPECT_FALSE(host);
  ASSERT_FALSE(GetActiveTasks(*store_, kBg, &active));
  EXPECT_EQ(active.size(), want_active.size());
}

TEST_F(TaskReadsTest, DispatchAttemptState) {
  AddWorkflow("wf-1", center::WORKFLOW_STATUS_RUNNING);
  center::Node n;
  n.set_workflow_id("wf-1");
  n.set_node_id("asr");
  n.set_node_type(center::NODE_TYPE_ASR);
  n.set_status(center::NODE_STATUS_QUEUED);
  n.set_current_task_id("t-2");
  n.set_attempt_count(2);
  n.set_session_attempt_count(1);
  n.set_retry_session_index(2);
  n.set_retry_session_id("session-b");
  n.add_routed_to("clip");
  auto* ex = n.add_retry_session_exhaustions();
  ex->set_session_index(1);
  ex->set_retries_used(3);
  ASSERT_FALSE(Write([&](Tx& tx) { return SaveNodeTx(tx, n); }));
  AddNode("wf-1", "probe", center::NODE_STATUS_SUCCEEDED, "t-probe", 1);
  AddTask("wf-1", "asr", "t-2", 2, center::TASK_STATUS_DISPATCHED);
  AddTask("wf-1", "probe", "t-probe", 1, center::TASK_STATUS_SUCCEEDED);

  DispatchAttemptState state;
  ASSERT_FALSE(GetDispatchAttemptState(*store_, kBg, "t-2", "wf-1", "asr", &state));
  EXPECT_EQ(state.node.status(), center::NODE_STATUS_QUEUED);
  EXPECT_EQ(state.node.current_task_id(), "t-2");
  EXPECT_EQ(state.node.attempt_count(), 2);
  EXPECT_EQ(state.node.retry_session_id(), "session-b");
  ASSERT_EQ(state.node.routed_to_size(), 1);
  ASSERT_EQ(state.node.retry_session_exhaustions_size(), 1);
  EXPECT_EQ(state.node.retry_session_exhaustions(0).retries_used(), 3);
  EXPECT_EQ(state.workflow_status, center::WORKFLOW_STATUS_RUNNING);
  EXPECT_EQ(state.template_version, "1");
  ASSERT_TRUE(state.task.has_value());
  EXPECT_EQ(state.task->attempt_index(), 2);
  EXPECT_EQ(state.task->status(), center::TASK_STATUS_DISPATCHED);
  EXPECT_FALSE(state.has_reservation);

  // The asked task is reported whichever node it belongs to; a task id without a row gives none.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO workflow_capacity_reservations (workflow_id, pool_key, reclaim_pending, acquired_at, updated_at) "
        "VALUES ('wf-1', 'files', 1, 1, 1)");
  }));
  ASSERT_FALSE(GetDispatchAttemptState(*store_, kBg, "t-probe", "wf-1", "asr", &state));
  ASSERT_TRUE(state.task.has_value());
  EXPECT_EQ(state.task->node_id(), "probe");
  EXPECT_TRUE(state.has_reservation);
  EXPECT_EQ(state.reservation_pool, "files");
  EXPECT_EQ(state.reclaim_state, kCapacityReclaimRequested);
  ASSERT_FALSE(GetDispatchAttemptState(*store_, kBg, "t-none", "wf-1", "asr", &state));
  EXPECT_FALSE(state.task.has_value());
  EXPECT_EQ(state.node.node_id(), "asr");

  EXPECT_TRUE(go::Is(GetDispatchAttemptState(*store_, kBg, "t-2", "wf-1", "missing", &state), ErrNoRows()));
  EXPECT_TRUE(go::Is(GetDispatchAttemptState(*store_, kBg, "t-2", "wf-none", "asr", &state), ErrNoRows()));

  // Unlike the task reads, the snapshot refuses a damaged routing list.
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE nodes SET routed_to_json = '{\"a\"' WHERE node_id = 'asr'"); }));
  EXPECT_TRUE(GetDispatchAttemptState(*store_, kBg, "t-2", "wf-1", "asr", &state));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE nodes SET routed_to_json = NULL, retry_session_exhaustions_json = '[1]' WHERE node_id = 'asr'");
  }));
  EXPECT_TRUE(GetDispatchAttemptState(*store_, kBg, "t-2", "wf-1", "asr", &state));
}

TEST_F(TaskReadsTest, FailureAttemptState) {
  AddWorkflow("wf-1", center::WORKFLOW_STATUS_RUNNING);
  AddNode("wf-1", "asr", center::NODE_STATUS_FAILED, "t-1", 1);
  AddTask("wf-1", "asr", "t-1", 1, center::TASK_STATUS_RUNNING);
  center::ErrorInfo error;
  error.set_code("BREL_EXECUTION_ERROR");
  error.set_message("status code 429");
  ASSERT_FALSE(Write([&](Tx& tx) -> go::Error {
    if (go::Error err = UpdateTaskStatusTx(tx, "t-1", center::TASK_STATUS_FAILED, std::chrono::system_clock::now(),
                                           &error)) {
      return err;
    }
    return UpdateNodeStatusTx(*store_, tx, "wf-1", "asr", center::NODE_STATUS_FAILED, std::nullopt, &error,
                              center::FAILURE_TYPE_TRANSIENT);
  }));

  FailureAttemptState state;
  ASSERT_FALSE(GetFailureAttemptState(*store_, kBg, "t-1", &state));
  EXPECT_EQ(state.task.status(), center::TASK_STATUS_FAILED);
  EXPECT_EQ(state.task.error().code(), "BREL_EXECUTION_ERROR");
  EXPECT_EQ(state.node.workflow_id(), "wf-1");
  EXPECT_EQ(state.node.node_id(), "asr");
  EXPECT_EQ(state.node.current_task_id(), "t-1");
  EXPECT_EQ(state.node.failure_type(), center::FAILURE_TYPE_TRANSIENT);
  EXPECT_EQ(state.node.last_error().message(), "status code 429");
  EXPECT_EQ(state.workflow_status, center::WORKFLOW_STATUS_RUNNING);
  EXPECT_EQ(state.template_version, "1");

  EXPECT_TRUE(go::Is(GetFailureAttemptState(*store_, kBg, "t-missing", &state), ErrNoRows()));

  // A damaged error column is an error here, while the plain task read skips it.
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE tasks SET error_json = '{broken' WHERE task_id = 't-1'"); }));
  EXPECT_TRUE(GetFailureAttemptState(*store_, kBg, "t-1", &state));
  center::Task task;
  ASSERT_FALSE(GetTask(*store_, kBg, "t-1", &task));
  EXPECT_EQ(task.error().code(), "");
  EXPECT_EQ(task.status(), center::TASK_STATUS_FAILED);
}

TEST_F(TaskReadsTest, PlainWritesRunTheirOwnTransaction) {
  AddWorkflow("wf-1", center::WORKFLOW_STATUS_RUNNING);
  AddNode("wf-1", "asr", center::NODE_STATUS_QUEUED, "t-1", 1);
  AddTask("wf-1", "asr", "t-1", 1, center::TASK_STATUS_DISPATCHED);
  const auto now = std::chrono::system_clock::now();
  ASSERT_FALSE(UpdateTaskStatusRunning(*store_, kBg, "t-1", center::TASK_STATUS_RUNNING, "worker-7", now));
  center::Task task;
  ASSERT_FALSE(GetTask(*store_, kBg, "t-1", &task));
  EXPECT_EQ(task.status(), center::TASK_STATUS_RUNNING);
  EXPECT_EQ(task.assigned_worker_id(), "worker-7");

  ASSERT_FALSE(UpdateTaskStatus(*store_, kBg, "t-1", center::TASK_STATUS_CANCELED, std::nullopt, nullptr));
  // A report for a task that is no longer active changes nothing and is no error.
  ASSERT_FALSE(UpdateTaskStatusRunning(*store_, kBg, "t-1", center::TASK_STATUS_RUNNING, "worker-8", now));
  ASSERT_FALSE(GetTask(*store_, kBg, "t-1", &task));
  EXPECT_EQ(task.status(), center::TASK_STATUS_CANCELED);
  EXPECT_EQ(task.assigned_worker_id(), "worker-7");
  EXPECT_FALSE(task.has_finished_at());

  task.set_trace_id("trace-1");
  ASSERT_FALSE(SaveTask(*store_, kBg, task));
  ASSERT_FALSE(GetTask(*store_, kBg, "t-1", &task));
  EXPECT_EQ(task.trace_id(), "trace-1");
}

}  // namespace
}  // namespace norvik::storage
