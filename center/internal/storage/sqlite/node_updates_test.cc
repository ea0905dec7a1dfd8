// Node transitions beyond the whole-record save: guarded updates that report whether they changed
// a row, the resets of retries and reruns, the repair of lost attempts, the healing of nodes that
// failed unexpectedly, the strict output read and the status announcements.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "center/internal/storage/sqlite/test_query.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using namespace std::chrono_literals;
using center::Node;

const TimePoint kReadyAt = TimePoint(std::chrono::milliseconds(1700000000123));

class NodeUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_));
    AddWorkflow("wf-1", 2);
    ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode("wf-1", "n-1")));
  }

  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }
  void Exec(const std::string& sql) {
    go::Error err = Write([&](Tx& tx) { return tx.conn().ExecScript(sql); });
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  void AddWorkflow(const std::string& id, int status, const std::string& version = "1") {
    Exec("INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at, "
         "finished_at, error_json) VALUES ('" +
         id + "', 'tpl', '" + version + "', 'asset-1', " + std::to_string(status) +
         ", 1000, 1000, 900, '{\"code\":\"X\"}')");
  }

  static Node SampleNode(const std::string& workflow_id, const std::string& node_id) {
    Node n;
    n.set_workflow_id(workflow_id);
    n.set_node_id(node_id);
    n.set_template_node_id("tpl-" + node_id);
    n.set_node_type(center::NODE_TYPE_ASR);
    n.set_kind(center::NODE_KIND_DETERMINISTIC);
    n.set_status(center::NODE_STATUS_READY);
    n.set_max_retries(3);
    n.set_max_retry_sessions(4);
    n.mutable_input()->set_json(R"({"in":1})");
    return n;
  }

  // Every column of the first row `sql` answers, joined with '|'; NULL reads as "N".
  std::string Row(const std::string& sql) {
    std::string out = "<none>";
    go::Error err = store_->Read(go::Context::Background(), [&](Conn& db) -> go::Error {
      go::Error e;
      Stmt s = db.Prepare(sql, &e);
      if (e) return e;
      if (!s.Step(&e)) return e;
      out.clear();
      for (int i = 0; i < s.column_count(); ++i) out += (i ? "|" : "") + (s.IsNull(i) ? std::string("N") : s.Text(i));
      return nullptr;
    });
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }

  int64_t Int(const std::string& sql) { return testing::QueryInt(*store_, sql); }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

// Each guarded update in a matching and in non-matching states: a guard that does not hold is no
// error, changes nothing and (where the operation reports it) says so.
TEST_F(NodeUpdatesTest, GuardedUpdatesReportWhetherTheyChangedARow) {
  Node engine_view = SampleNode("wf-1", "n-1");  // as the engine holds it: QUEUED on t-1, attempt 2
  engine_view.set_status(center::NODE_STATUS_QUEUED);
  engine_view.set_current_task_id("t-1");
  engine_view.set_attempt_count(2);
  const std::vector<std::string> routes = {"next"};
  using Op = std::function<go::Error(Tx&, bool*)>;
  const Op running = [](Tx& tx, bool* changed) {
    return UpdateNodeStatusRunningIfActiveTx(tx, "wf-1", "n-1", changed);
  };
  const auto succeed_on = [&](std::string task) -> Op {
    return [&, task](Tx& tx, bool* changed) {
      return UpdateNodeStatusRoutingAndArchiveIfCurrentTx(tx, "wf-1", "n-1", center::NODE_STATUS_SUCCEEDED, kReadyAt,
                                                          nullptr, center::ARCHIVE_STATUS_PENDING, task, &routes,
                                                          center::FAILURE_TYPE_UNSPECIFIED, changed);
    };
  };
  const auto repair = [&](center::WorkflowStatus status, std::string version) -> Op {
    return [&, status, version](Tx& tx, bool* changed) {
      return RepairOrphanNodeTx(tx, "wf-1", engine_view, status, version, changed);
    };
  };
  const Op progress = [](Tx& tx, bool* changed) {
    *changed = false;  // reports nothing; the column shows the effect
    return UpdateNodeProgressIfActiveTx(tx, "wf-1", "n-1", 0.5f, "half");
  };
  struct Case {
    const char* name;
    std::string state;  // SQL that puts node and workflow in place
    Op op;
    bool want_changed;
    std::string check;  // the node's columns afterwards
  };
  const std::string queued =
      "UPDATE nodes SET status=3, current_task_id='t-1', attempt_count=2, progress=0, progress_message=NULL, "
      "routed_to_json=NULL, archive_status=1, archived_at=7, archived_task_id=NULL, archive_error='old';"
      "UPDATE workflows SET status=2, template_version='1';DELETE FROM tasks;";
  const std::string status_task = "SELECT status, current_task_id FROM nodes";
  const std::string archive = "SELECT status, archive_status, archived_task_id, archived_at, archive_error, "
                              "routed_to_json FROM nodes";
  const std::string progress_cols = "SELECT progress, progress_message FROM nodes";
  const std::vector<Case> cases = {
      {"running from queued", queued, running, true, status_task + "|4|t-1"},
      {"running from ready", queued + "UPDATE nodes SET status=2", running, false, status_task + "|2|t-1"},
      {"running while workflow paused", queued + "UPDATE workflows SET status=3", running, false,
       status_task + "|3|t-1"},
      {"success on the current task", queued, succeed_on("t-1"), true, archive + "|6|2|t-1|N|N|[\"next\"]"},
      {"success while paused on it", queued + "UPDATE nodes SET status=5", succeed_on("t-1"), true,
       archive + "|6|2|t-1|N|N|[\"next\"]"},
      {"success on another task", queued, succeed_on("t-2"), false, archive + "|3|1|N|7|old|N"},
      {"success on a node already succeeded", queued + "UPDATE nodes SET status=6", succeed_on("t-1"), false,
       archive + "|6|1|N|7|old|N"},
      {"success without a current task", queued + "UPDATE nodes SET current_task_id=NULL", succeed_on(""), false,
       archive + "|3|1|N|7|old|N"},
      {"repair a lost attempt", queued, repair(center::WORKFLOW_STATUS_RUNNING, "1"), true, status_task + "|1|"},
      {"repair an already pending node", queued + "UPDATE nodes SET status=1, current_task_id=NULL",
       repair(center::WORKFLOW_STATUS_RUNNING, "1"), true, status_task + "|1|"},
      {"repair after another attempt", queued + "UPDATE nodes SET attempt_count=3",
       repair(center::WORKFLOW_STATUS_RUNNING, "1"), false, status_task + "|3|t-1"},
      {"repair a node moved on", queued + "UPDATE nodes SET status=4", repair(center::WORKFLOW_STATUS_RUNNING, "1"),
       false, status_task + "|4|t-1"},
      {"repair with a live task",
       queued + "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at, "
                "executor) VALUES ('t-1', 'wf-1', 'n-1', 2, 'asr', 1, 1, 1)",
       repair(center::WORKFLOW_STATUS_RUNNING, "1"), false, status_task + "|3|t-1"},
      {"repair with a finished task",
       queued + "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at, "
                "executor) VALUES ('t-1', 'wf-1', 'n-1', 2, 'asr', 4, 1, 1)",
       repair(center::WORKFLOW_STATUS_RUNNING, "1"), true, status_task + "|1|"},
      {"repair in another workflow status", queued, repair(center::WORKFLOW_STATUS_PAUSED, "1"), false,
       status_task + "|3|t-1"},
      {"repair on another template version", queued, repair(center::WORKFLOW_STATUS_RUNNING, "2"), false,
       status_task + "|3|t-1"},
      {"progress while ready and parked", queued + "UPDATE nodes SET status=2;UPDATE workflows SET status=7", progress,
       false, progress_cols + "|0.5|half"},
      {"progress on a finished node", queued + "UPDATE nodes SET status=6", progress, false, progress_cols + "|0.0|N"},
      {"progress in a canceled workflow", queued + "UPDATE workflows SET status=6", progress, false,
       progress_cols + "|0.0|N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.state);
    bool changed = !c.want_changed;
    go::Error err = Write([&](Tx& tx) { return c.op(tx, &changed); });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(changed, c.want_changed);
    const size_t bar = c.check.find('|');
    EXPECT_EQ(Row(c.check.substr(0, bar)), c.check.substr(bar + 1));
  }
}

// A dirty node (succeeded, archived, deep in its retry sessions, with stored input, output and a
// collection marker) through each reset: exactly the columns and stored rows each one owns change.
TEST_F(NodeUpdatesTest, ResetsRewriteTheirColumnsAndStoredRows) {
  const std::string dirty =
      "UPDATE nodes SET status=6, ready_at=10, started_at=20, finished_at=30, current_task_id='t-5', progress=1, "
      "progress_message='done', last_error_json='{\"code\":\"E\"}', failure_type=2, routed_to_json='[\"b\"]', "
      "archive_status=3, archived_at=40, archived_task_id='t-5', archive_error='x', retry_session_index=3, "
      "session_attempt_count=2, retry_session_exhausted=1, retry_session_id='sess', attempt_count=5, "
      "retry_session_exhaustions_json='[{\"session_index\":1}]';"
      "DELETE FROM io.node_payload; DELETE FROM io.node_io_gc; DELETE FROM tasks;"
      "INSERT OR REPLACE INTO io.nodes_io (workflow_id, node_id, input_json, created_at) VALUES "
      "('wf-1','n-1','{\"in\":1}',5);"
      "INSERT INTO io.node_payload (workflow_id, node_id, payload_type, payload) VALUES ('wf-1','n-1','input','{}'),"
      "('wf-1','n-1','output','{}');"
      "INSERT INTO io.node_io_gc VALUES ('wf-1','n-1','output',3,1,10), ('wf-1','n-1','input',3,1,10);"
      "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at, executor) "
      "VALUES ('t-5','wf-1','n-1',5,'asr',3,1,1);";
  const std::string node_cols =
      "SELECT status, ready_at, started_at, finished_at, current_task_id, progress, progress_message, "
      "last_error_json, failure_type, routed_to_json, archive_status, archived_at, archived_task_id, archive_error, "
      "retry_session_index, session_attempt_count, retry_session_exhausted, retry_session_id, attempt_count, "
      "max_retries, max_retry_sessions, retry_session_exhaustions_json FROM nodes";
  const std::string stored =
      "SELECT (SELECT group_concat(input_json || '@' || created_at) FROM io.nodes_io), "
      "(SELECT group_concat(payload_type) FROM (SELECT payload_type FROM io.node_payload ORDER BY 1)), "
      "(SELECT group_concat(payload_type) FROM (SELECT payload_type FROM io.node_io_gc ORDER BY 1)), "
      "(SELECT group_concat(task_id || ':' || status) FROM tasks)";
  const std::string kept_budget = "5|3|4|[{\"session_index\":1}]";  // attempt_count .. exhaustions
  center::ErrorInfo retry_error;
  retry_error.set_code("TIMEOUT");
  struct Case {
    const char* name;
    std::function<go::Error(Tx&)> op;
    std::string want_node;
    std::string want_stored;
  };
  const std::vector<Case> cases = {
      {"ready for retry",
       [&](Tx& tx) { return ResetNodeReadyForRetryTx(tx, "wf-1", "n-1", kReadyAt, &retry_error); },
       "2|1700000000123|20|N||0.0|N|{\"code\":\"TIMEOUT\"}|0|[\"b\"]|3|40|t-5|x|3|2|1|sess|" + kept_budget,
       "{\"in\":1}@5|input,output|input,output|t-5:3"},
      {"ready for retry without an error",
       [&](Tx& tx) { return ResetNodeReadyForRetryTx(tx, "wf-1", "n-1", kReadyAt, nullptr); },
       "2|1700000000123|20|N||0.0|N|N|0|[\"b\"]|3|40|t-5|x|3|2|1|sess|" + kept_budget,
       "{\"in\":1}@5|input,output|input,output|t-5:3"},
      {"rerun", [&](Tx& tx) { return ResetNodeTx(tx, "wf-1", "n-1", R"({"in":2})", kReadyAt); },
       "2|1700000000123|N|N||0.0|N|N|0|N|1|N|N|N|1|0|0||" + kept_budget,
       "{\"in\":2}@1700000000123|input|N|t-5:3"},
      {"rerun keeping the retry budget",
       [&](Tx& tx) { return ResetNodePreserveRetryBudgetTx(tx, "wf-1", "n-1", R"({"in":2})", kReadyAt); },
       "2|1700000000123|N|N||0.0|N|N|0|N|1|N|N|N|3|2|1|sess|" + kept_budget,
       "{\"in\":2}@1700000000123|input|N|t-5:3"},
      {"downstream of a rerun", [&](Tx& tx) { return ResetDownstreamNodeTx(tx, "wf-1", "n-1"); },
       "1|N|N|N||0.0|N|N|0|N|1|N|N|N|1|0|0||" + kept_budget, "N|N|N|t-5:3"},
      {"unexpected failure, new session",
       [&](Tx& tx) {
         UnexpectedFailedNode failed{"wf-1", "n-1"};
         return ResetUnexpectedFailedNodeTx(tx, failed, kReadyAt, 4, true, "app-2");
       },
       "2|1700000000123|20|N||0.0|N|N|0|[\"b\"]|3|40|t-5|x|4|0|0|app-2|" + kept_budget,
       "{\"in\":1}@5|input,output|input,output|t-5:3"},
      {"unexpected failure, same session",
       [&](Tx& tx) {
         UnexpectedFailedNode failed{"wf-1", "n-1"};
         return ResetUnexpectedFailedNodeTx(tx, failed, kReadyAt, 3, false, "app-2");
       },
       "2|1700000000123|20|N||0.0|N|N|0|[\"b\"]|3|40|t-5|x|3|2|0|app-2|" + kept_budget,
       "{\"in\":1}@5|input,output|input,output|t-5:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(dirty);
    go::Error err = Write(c.op);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Row(node_cols), c.want_node);
    EXPECT_EQ(Row(stored), c.want_stored);
  }

  // The rerun's stored input is the payload the node is read back with.
  Exec(dirty);
  ASSERT_FALSE(Write([&](Tx& tx) { return ResetNodeTx(tx, "wf-1", "n-1", R"({"in":3})", kReadyAt); }));
  std::string payload;
  ASSERT_FALSE(GetNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "input", &payload));
  EXPECT_EQ(payload, R"({"in":3})");
  Node got;
  ASSERT_FALSE(GetNode(*store_, go::Context::Background(), "wf-1", "n-1", false, &got));
  EXPECT_EQ(got.input().json(), R"({"in":3})");
  EXPECT_EQ(got.routed_to_size(), 0);
  EXPECT_EQ(got.archive_status(), center::ARCHIVE_STATUS_NONE);
}

// The node-io cleanup serves any number of nodes at once and leaves other nodes' rows alone.
TEST_F(NodeUpdatesTest, StoredIOOfListedNodesIsRemoved) {
  for (const char* id : {"n-2", "n-3"}) {
    ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode("wf-1", id)));
  }
  Exec("INSERT INTO io.node_io_gc VALUES ('wf-1','n-2','output',3,1,10), ('wf-1','n-3','output',3,1,10)");
  ASSERT_FALSE(Write([](Tx& tx) { return DeleteNodesStoredIOTx(tx, "wf-1", {"n-1", "n-3"}); }));
  ASSERT_FALSE(Write([](Tx& tx) { return DeleteNodesStoredIOTx(tx, "wf-1", {}); }));
  EXPECT_EQ(Row("SELECT (SELECT group_concat(node_id) FROM io.nodes_io), (SELECT group_concat(node_id) FROM "
                "io.node_payload), (SELECT group_concat(node_id) FROM io.node_io_gc), (SELECT COUNT(*) FROM nodes)"),
            "n-2|n-2|n-2|3");
}

TEST_F(NodeUpdatesTest, UnexpectedFailuresAreListedAndHealed) {
  // wf-1: running on its target, healthy candidate. The others each fail one condition.
  AddWorkflow("wf-source", 5);
  AddWorkflow("wf-changing", 7);
  AddWorkflow("wf-old", 5, "0");
  AddWorkflow("wf-changed", 7);
  for (const char* wf : {"wf-source", "wf-changing", "wf-old", "wf-changed"}) {
    ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode(wf, "n-1")));
  }
  ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode("wf-1", "n-permanent")));
  Exec("UPDATE nodes SET status=7, failure_type=2, retry_session_exhausted=1, retry_session_id='app-1', "
       "retry_session_index=2, last_error_json='{\"code\":\"E\"}';"
       "UPDATE nodes SET last_error_json=NULL WHERE workflow_id='wf-changed';"
       "UPDATE nodes SET failure_type=1 WHERE node_id='n-permanent';"
       "INSERT INTO workflow_rebuild_sources VALUES ('wf-source', 1);"
       "INSERT INTO analysis_mode_changes VALUES ('wf-changing','tok','cloud','{}',0), "
       "('wf-changed','tok','cloud','{}',1);"
       "INSERT INTO workflow_execution_targets VALUES ('tpl', '1');");
  std::vector<UnexpectedFailedNode> listed;
  ASSERT_FALSE(ListUnexpectedFailedNodes(*store_, go::Context::Background(), &listed));
  ASSERT_EQ(listed.size(), 2u);
  std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.workflow_id < b.workflow_id; });
  const UnexpectedFailedNode& first = listed[0];
  EXPECT_EQ(first.workflow_id, "wf-1");
  EXPECT_EQ(first.node_id, "n-1");
  EXPECT_TRUE(first.retry_session_exhausted);
  EXPECT_EQ(first.retry_session_id, "app-1");
  EXPECT_EQ(first.retry_session_index, 2);
  EXPECT_EQ(first.max_retry_sessions, 4);
  EXPECT_EQ(first.max_retries, 3);
  EXPECT_EQ(first.last_error_json, R"({"code":"E"})");
  EXPECT_EQ(listed[1].workflow_id, "wf-changed");
  EXPECT_EQ(listed[1].last_error_json, "");

  // Healing brings a FAILED or PARKED workflow back to RUNNING and leaves any other status alone.
  const std::string workflow = "SELECT status, finished_at, error_json FROM workflows WHERE workflow_id='wf-1'";
  for (int status : {5, 7, 4, 6}) {
    SCOPED_TRACE(status);
    Exec("UPDATE workflows SET status=" + std::to_string(status) +
         ", finished_at=900, error_json='e' WHERE workflow_id='wf-1'; UPDATE nodes SET status=7");
    ASSERT_FALSE(Write([&](Tx& tx) { return ResetUnexpectedFailedNodeTx(tx, first, kReadyAt, 3, true, "app-2"); }));
    EXPECT_EQ(Row("SELECT status FROM nodes WHERE workflow_id='wf-1' AND node_id='n-1'"), "2");
    EXPECT_EQ(Row(workflow), status == 5 || status == 7 ? "2|N|N" : std::to_string(status) + "|900|e");
  }

  // Finalising makes the failure permanent and lets only a PARKED workflow run again.
  for (int status : {7, 5}) {
    SCOPED_TRACE(status);
    Exec("UPDATE workflows SET status=" + std::to_string(status) + " WHERE workflow_id='wf-1'");
    ASSERT_FALSE(Write([](Tx& tx) { return FinalizeUnexpectedFailedNodeTx(tx, "wf-1", "n-1"); }));
    EXPECT_EQ(Int("SELECT failure_type FROM nodes WHERE workflow_id='wf-1' AND node_id='n-1'"), 1);
    EXPECT_EQ(Int("SELECT status FROM workflows WHERE workflow_id='wf-1'"), status == 7 ? 2 : 5);
  }
  // A permanent failure is no longer listed.
  ASSERT_FALSE(ListUnexpectedFailedNodes(*store_, go::Context::Background(), &listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].workflow_id, "wf-changed");
}

TEST_F(NodeUpdatesTest, ParkingTakesOnlyActiveWorkflows) {
  const TimePoint at = TimePoint(std::chrono::milliseconds(5000));
  for (int status = 1; status <= 8; ++status) {
    SCOPED_TRACE(status);
    Exec("UPDATE workflows SET status=" + std::to_string(status) + ", updated_at=1000");
    ASSERT_FALSE(Write([&](Tx& tx) { return ParkWorkflowIfActiveTx(tx, "wf-1", at); }));
    const bool active = status <= 3;
    EXPECT_EQ(Row("SELECT status, updated_at FROM workflows"),
              active ? "7|5000" : std::to_string(status) + "|1000");
  }
  ASSERT_FALSE(Write([&](Tx& tx) { return ParkWorkflowIfActiveTx(tx, "wf-missing", at); }));
}

TEST_F(NodeUpdatesTest, StrictOutputReadNamesTheNodeItFound) {
  std::optional<center::JsonPayload> output;
  // No such node: the lookup's own error.
  EXPECT_TRUE(go::Is(GetNodeOutputStrict(*store_, go::Context::Background(), "wf-1", "nope", &output), ErrNoRows()));
  // Not succeeded: nothing, and no error.
  ASSERT_FALSE(GetNodeOutputStrict(*store_, go::Context::Background(), "wf-1", "tpl-n-1", &output));
  EXPECT_FALSE(output.has_value());

  // Succeeded with its archived output, found through the template node id.
  ASSERT_FALSE(UpdateNodeStatus(*store_, go::Context::Background(), "wf-1", "n-1", center::NODE_STATUS_SUCCEEDED,
                                kReadyAt, nullptr, center::FAILURE_TYPE_UNSPECIFIED));
  ASSERT_FALSE(UpdateNodeArchiveStatus(*store_, go::Context::Background(), "wf-1", "n-1",
                                       center::ARCHIVE_STATUS_ARCHIVED, "", "t-1", 1000));
  ASSERT_FALSE(SaveNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "output", R"({"out":1})"));
  ASSERT_FALSE(GetNodeOutputStrict(*store_, go::Context::Background(), "wf-1", "tpl-n-1", &output));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->json(), R"({"out":1})");

  struct Case {
    const char* name;
    std::string damage;
    std::string want_text;
    const go::Error* want_is;
  };
  const std::vector<Case> cases = {
      {"undecodable archived output",
       "UPDATE io.node_payload SET is_compressed=1, payload=x'00ff' WHERE payload_type='output'",
       "read succeeded output for node wf-1/n-1: failed to decompress node payload: gzip: invalid header", nullptr},
      {"no archive and no task", "DELETE FROM io.node_payload",
       "read succeeded output for node wf-1/n-1: archive task is missing for node wf-1/n-1", &ErrArchiveTaskMissing()},
      {"collected output", "INSERT INTO io.node_io_gc VALUES ('wf-1','n-1','output',3,1,10)",
       "read succeeded output for node wf-1/n-1: node output was garbage collected", &ErrNodeOutputGCed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.damage);
    output.emplace();
    go::Error err = GetNodeOutputStrict(*store_, go::Context::Background(), "wf-1", "tpl-n-1", &output);
    EXPECT_EQ(err.Text(), c.want_text);
    if (c.want_is != nullptr) EXPECT_TRUE(go::Is(err, *c.want_is));
    EXPECT_FALSE(output.has_value());
  }
}

// Status writes announce the new status from inside their transaction; guarded success writes,
// resets and field setters announce nothing.
TEST_F(NodeUpdatesTest, StatusWritesAnnounceTheirStatus) {
  auto [events, unsubscribe] = store_->SubscribeEvents();
  const std::vector<std::string> routes = {"next"};
  ASSERT_FALSE(UpdateNodeStatusReady(*store_, go::Context::Background(), "wf-1", "n-1", R"({"in":9})", kReadyAt));
  ASSERT_FALSE(Write([&](Tx& tx) -> go::Error {
    bool changed = false;
    if (go::Error e = SetNodeCloudExecutionTx(tx, "wf-1", "n-1", true)) return e;
    if (go::Error e = UpdateNodeProgressTx(tx, "wf-1", "n-1", 0.25f, "quarter")) return e;
    if (go::Error e = UpdateNodeStatusTx(*store_, tx, "wf-1", "n-1", center::NODE_STATUS_RUNNING, std::nullopt,
                                         nullptr, center::FAILURE_TYPE_UNSPECIFIED)) {
      return e;
    }
    if (go::Error e = UpdateNodeStatusRoutingAndArchiveIfCurrentTx(
            tx, "wf-1", "n-1", center::NODE_STATUS_SUCCEEDED, kReadyAt, nullptr, center::ARCHIVE_STATUS_PENDING, "t-x",
            &routes, center::FAILURE_TYPE_UNSPECIFIED, &changed)) {
      return e;
    }
    // A node that does not exist is still announced.
    if (go::Error e = UpdateNodeStatusAndArchiveTx(*store_, tx, "wf-1", "ghost", center::NODE_STATUS_CANCELED,
                                                   kReadyAt, nullptr, center::ARCHIVE_STATUS_NONE, "",
                                                   center::FAILURE_TYPE_UNSPECIFIED)) {
      return e;
    }
    if (go::Error e = ResetNodeReadyForRetryTx(tx, "wf-1", "n-1", kReadyAt, nullptr)) return e;
    center::ErrorInfo failure;
    failure.set_code("E");
    return UpdateNodeStatusRoutingAndArchiveTx(*store_, tx, "wf-1", "n-1", center::NODE_STATUS_FAILED, kReadyAt,
                                               &failure, center::ARCHIVE_STATUS_NONE, "t-9", &routes,
                                               center::FAILURE_TYPE_PERMANENT);
  }));
  store_->NotifyWorkflowStatusChanged("end", center::WORKFLOW_STATUS_RUNNING);  // marks the end of the stream

  std::vector<std::string> seen;
  for (;;) {
    auto event = events->Next(5s);
    ASSERT_NE(event, nullptr);
    if (event->workflow_id() == "end") break;
    ASSERT_TRUE(event->has_node_status());
    seen.push_back(event->node_status().node_id() + ":" + std::to_string(event->node_status().to()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"n-1:2", "n-1:4", "ghost:8", "n-1:7"}));
  unsubscribe();

  EXPECT_EQ(Row("SELECT status, cloud_execution, progress, progress_message, failure_type, routed_to_json, "
                "archived_task_id, last_error_json FROM nodes WHERE node_id='n-1'"),
            "7|1|0.0|N|1|[\"next\"]|t-9|{\"code\":\"E\"}");
  EXPECT_EQ(Row("SELECT input_json, created_at FROM io.nodes_io"), "{\"in\":9}|1700000000123");
}

TEST_F(NodeUpdatesTest, FieldSettersAndArchiveStatus) {
  ASSERT_FALSE(UpdateNodeInput(*store_, go::Context::Background(), "wf-1", "n-1", R"({"in":7})",
                               TimePoint(std::chrono::milliseconds(77))));
  std::string payload;
  ASSERT_FALSE(GetNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "input", &payload));
  EXPECT_EQ(payload, R"({"in":7})");
  EXPECT_EQ(Row("SELECT input_json, created_at, status FROM io.nodes_io JOIN nodes USING (workflow_id, node_id)"),
            "{\"in\":7}|77|2");

  ASSERT_FALSE(UpdateNodeProgress(*store_, go::Context::Background(), "wf-1", "n-1", 0.75f, "most"));
  Node session = SampleNode("wf-1", "n-1");
  session.set_retry_session_index(2);
  session.set_max_retry_sessions(5);
  session.set_session_attempt_count(1);
  session.set_retry_session_exhausted(true);
  session.set_retry_session_id("app-3");
  auto* exhaustion = session.add_retry_session_exhaustions();
  exhaustion->set_session_index(1);
  exhaustion->set_retries_used(3);
  ASSERT_FALSE(Write([&](Tx& tx) { return UpdateNodeRetrySessionStateTx(tx, session); }));
  Node got;
  ASSERT_FALSE(GetNode(*store_, go::Context::Background(), "wf-1", "n-1", false, &got));
  EXPECT_FLOAT_EQ(got.progress(), 0.75f);
  EXPECT_EQ(got.progress_message(), "most");
  EXPECT_EQ(got.retry_session_index(), 2);
  EXPECT_EQ(got.max_retry_sessions(), 5);
  EXPECT_EQ(got.session_attempt_count(), 1);
  EXPECT_TRUE(got.retry_session_exhausted());
  EXPECT_EQ(got.retry_session_id(), "app-3");
  ASSERT_EQ(got.retry_session_exhaustions_size(), 1);
  EXPECT_EQ(got.retry_session_exhaustions(0).retries_used(), 3);

  // The archive state: an empty task id keeps the stored one, 0 clears the time, an empty
  // message clears the error.
  struct Case {
    center::ArchiveStatus status;
    std::string error;
    std::string task_id;
    int64_t at;
    std::string want;
  };
  const std::vector<Case> cases = {
      {center::ARCHIVE_STATUS_ARCHIVED, "", "t-1", 1234, "3|N|1234|t-1"},
      {center::ARCHIVE_STATUS_FAILED, "disk full", "", 0, "4|disk full|N|t-1"},
      {center::ARCHIVE_STATUS_PENDING, "", "t-2", -5, "2|N|N|t-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(UpdateNodeArchiveStatus(*store_, go::Context::Background(), "wf-1", "n-1", c.status, c.error,
                                         c.task_id, c.at));
    EXPECT_EQ(Row("SELECT archive_status, archive_error, archived_at, archived_task_id FROM nodes"), c.want);
  }
  // Setters on a missing node change nothing and report no error.
  ASSERT_FALSE(UpdateNodeArchiveStatus(*store_, go::Context::Background(), "wf-1", "ghost",
                                       center::ARCHIVE_STATUS_ARCHIVED, "", "t", 1));
  ASSERT_FALSE(Write([](Tx& tx) { return SetNodeCloudExecutionTx(tx, "wf-1", "ghost", true); }));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM nodes"), 1);
}

// A statement that fails part way ends the operation with its error, and the writer rolls the
// whole transaction back: none of the operation's earlier statements stay.
TEST_F(NodeUpdatesTest, AFailingStatementLeavesNothingBehind) {
  Node queued = SampleNode("wf-1", "n-1");
  queued.set_status(center::NODE_STATUS_QUEUED);
  queued.set_current_task_id("t-1");
  queued.set_attempt_count(1);
  Node before = SampleNode("wf-1", "n-1");  // the row as each case starts from it
  before.set_status(center::NODE_STATUS_FAILED);
  struct Case {
    const char* name;
    std::string trigger;  // makes one statement of the operation fail
    std::function<go::Error(Tx&)> op;
    std::string want;
  };
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'disk says no'); END;";
  const std::vector<Case> cases = {
      {"save, input row", "CREATE TRIGGER io.refuse BEFORE INSERT ON nodes_io" + refuse,
       [&](Tx& tx) { return SaveNodeTx(tx, queued); }, "failed to save node io: disk says no"},
      {"save, input payload", "CREATE TRIGGER io.refuse BEFORE INSERT ON node_payload" + refuse,
       [&](Tx& tx) { return SaveNodeTx(tx, queued); },
       "failed to save node input payload: failed to save node payload to sqlite: disk says no"},
      {"dispatch", "CREATE TRIGGER refuse BEFORE UPDATE ON nodes" + refuse,
       [&](Tx& tx) { return UpdateNodeForTaskDispatchTx(tx, queued, before); },
       "failed to update node for task dispatch: disk says no"},
      {"ready, input row", "CREATE TRIGGER io.refuse BEFORE INSERT ON nodes_io" + refuse,
       [&](Tx& tx) { return UpdateNodeStatusReadyTx(*store_, tx, "wf-1", "n-1", R"({"in":2})", kReadyAt); },
       "disk says no"},
      {"rerun, input payload", "CREATE TRIGGER io.refuse BEFORE INSERT ON node_payload" + refuse,
       [&](Tx& tx) { return ResetNodeTx(tx, "wf-1", "n-1", R"({"in":2})", kReadyAt); },
       "failed to save node payload to sqlite: disk says no"},
      {"downstream, payloads", "CREATE TRIGGER io.refuse BEFORE DELETE ON node_payload" + refuse,
       [&](Tx& tx) { return ResetDownstreamNodeTx(tx, "wf-1", "n-1"); }, "disk says no"},
      {"heal, workflow", "CREATE TRIGGER refuse BEFORE UPDATE ON workflows" + refuse,
       [&](Tx& tx) {
         return ResetUnexpectedFailedNodeTx(tx, UnexpectedFailedNode{"wf-1", "n-1"}, kReadyAt, 2, true, "app");
       },
       "disk says no"},
      {"finalise, workflow", "CREATE TRIGGER refuse BEFORE UPDATE ON workflows" + refuse,
       [&](Tx& tx) { return FinalizeUnexpectedFailedNodeTx(tx, "wf-1", "n-1"); }, "disk says no"},
  };
  const std::string state =
      "SELECT n.status, n.failure_type, n.current_task_id, n.retry_session_id, w.status, "
      "(SELECT group_concat(input_json) FROM io.nodes_io), "
      "(SELECT group_concat(payload_type) FROM (SELECT payload_type FROM io.node_payload ORDER BY 1)) "
      "FROM nodes n JOIN workflows w USING (workflow_id)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE nodes SET status=7, failure_type=2, current_task_id='', retry_session_id='old';"
         "UPDATE workflows SET status=7;"
         "INSERT OR REPLACE INTO io.node_payload (workflow_id, node_id, payload_type, payload) VALUES "
         "('wf-1','n-1','output','{}');" +
         c.trigger);
    const std::string unchanged = Row(state);
    go::Error err = Write(c.op);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(Row(state), unchanged);
    Exec("DROP TRIGGER IF EXISTS refuse; DROP TRIGGER IF EXISTS io.refuse;");
  }
}

// A read that fails part way reports the failure: not a shorter node list, not "no such node".
TEST_F(NodeUpdatesTest, AReadThatBreaksOffIsAnError) {
  ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode("wf-1", "n-2")));
  // The input of n-2 now fails to evaluate while its row is read.
  Exec("CREATE TABLE io.inputs AS SELECT * FROM io.nodes_io; DROP TABLE io.nodes_io;"
       "CREATE VIEW io.nodes_io AS SELECT workflow_id, node_id, "
       "CASE WHEN node_id = 'n-2' THEN json('{') ELSE input_json END AS input_json, created_at FROM io.inputs;");
  std::vector<Node> nodes;
  go::Error err = GetNodes(*store_, go::Context::Background(), "wf-1", true, &nodes);
  EXPECT_EQ(err.Text(), "malformed JSON");
  EXPECT_TRUE(nodes.empty());
  Node node;
  err = GetNode(*store_, go::Context::Background(), "wf-1", "n-2", false, &node);
  EXPECT_EQ(err.Text(), "malformed JSON");
  EXPECT_FALSE(go::Is(err, ErrNoRows()));
  // The other node still reads.
  ASSERT_FALSE(GetNode(*store_, go::Context::Background(), "wf-1", "n-1", false, &node));
  EXPECT_EQ(node.input().json(), R"({"in":1})");
}

// The output by asset comes from the newest live workflow only: an older finished run does not
// stand in for a newer one still running; superseded workflows, rebuild sources and assets with
// a pending rebuild are passed over.
TEST_F(NodeUpdatesTest, OutputByAssetConsultsOnlyTheNewestLiveWorkflow) {
  const struct {
    const char* id;
    int workflow_status;
    int created_at;
    int node_status;
  } runs[] = {{"wf-old", 4, 1000, 6}, {"wf-mid", 2, 2000, 4}, {"wf-new", 8, 3000, 6}};
  for (const auto& run : runs) {
    Exec(std::string("INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, "
                     "created_at, updated_at) VALUES ('") +
         run.id + "', 'tpl', '1', 'asset-2', " + std::to_string(run.workflow_status) + ", " +
         std::to_string(run.created_at) + ", 1)");
    Node node = SampleNode(run.id, "n-1");
    node.set_status(static_cast<center::NodeStatus>(run.node_status));
    ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), node));
    ASSERT_FALSE(UpdateNodeArchiveStatus(*store_, go::Context::Background(), run.id, "n-1",
                                         center::ARCHIVE_STATUS_ARCHIVED, "", "t", 1));
    ASSERT_FALSE(SaveNodePayload(*store_, go::Context::Background(), run.id, "n-1", "output",
                                 std::string(R"({"from":")") + run.id + "\"}"));
  }
  struct Step {
    const char* name;
    std::string change;
    center::GetTaskOutputResult want;
    std::string want_output;
  };
  const std::vector<Step> steps = {
      {"newest live run still running", "", center::GET_TASK_OUTPUT_RESULT_NODE_NOT_COMPLETE, ""},
      {"running run superseded", "UPDATE workflows SET superseded_by_workflow_id='wf-x' WHERE workflow_id='wf-mid'",
       center::GET_TASK_OUTPUT_RESULT_OK, R"({"from":"wf-old"})"},
      {"rebuild pending for the asset",
       "INSERT INTO workflow_rebuilds (template_id, asset_id, revision, template_version, priority, green_channel, "
       "created_at, paused) VALUES ('tpl', 'asset-2', 'r1', '1', 50, 0, 1, 0)",
       center::GET_TASK_OUTPUT_RESULT_NODE_NOT_FOUND, ""},
      {"rebuild done, old run is its source",
       "UPDATE workflow_rebuilds SET completed=1; INSERT INTO workflow_rebuild_sources VALUES ('wf-old', 1)",
       center::GET_TASK_OUTPUT_RESULT_NODE_NOT_FOUND, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.change.empty()) Exec(step.change);
    std::string output = "stale";
    center::GetTaskOutputResult result = center::GET_TASK_OUTPUT_RESULT_UNSPECIFIED;
    // By node type text, by node id and by template node id alike.
    for (const char* key : {"asr", "n-1", "tpl-n-1"}) {
      ASSERT_FALSE(GetTaskOutputByAsset(*store_, go::Context::Background(), "asset-2", key, &output, &result));
      EXPECT_EQ(result, step.want) << key;
      EXPECT_EQ(output, step.want_output) << key;
    }
  }
}

}  // namespace
}  // namespace norvik::storage
