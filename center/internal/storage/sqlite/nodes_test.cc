// Node records: the whole-record save and its read-back, the dispatch compare-and-set, the
// conditional updates, damaged JSON columns, payloads and the output of a succeeded node.
#include "center/internal/storage/sqlite/nodes.h"

#include <gtest/gtest.h>

#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using center::Node;

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_));
    ASSERT_FALSE(Write([](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at) "
          "VALUES ('wf-1', 'tpl', '1', 'asset-1', 2, 1000, 1000)");
    }));
  }

  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }

  static Node SampleNode() {
    Node n;
    n.set_workflow_id("wf-1");
    n.set_node_id("n-1");
    n.set_template_node_id("asr");
    n.set_node_type(center::NODE_TYPE_ASR);
    n.set_kind(center::NODE_KIND_DETERMINISTIC);
    n.set_status(center::NODE_STATUS_READY);
    n.set_max_retries(3);
    n.add_depends_on("probe");
    n.mutable_input()->set_json(R"({"file_path":"/media/a.mp4"})");
    (*n.mutable_requested_resources()->mutable_items())["memory_mb"] = 2048;
    n.mutable_materialized_at()->set_seconds(1800000000);
    n.set_executor(center::EXECUTOR_TYPE_BREL);
    n.set_retry_session_index(1);
    n.set_max_retry_sessions(1);
    n.set_retry_session_id("center-1");
    n.set_input_gc_on(center::IO_GC_ON_NEVER);
    n.set_output_gc_on(center::IO_GC_ON_NEVER);
    n.set_chunks_gc_on(center::IO_GC_ON_ARCHIVED);
    n.set_cloud_execution(true);
    return n;
  }

  std::string Column(const std::string& sql) {
    std::string out = "<none>";
    store_->Read(go::Context::Background(), [&](Conn& db) -> go::Error {
      go::Error e;
      Stmt stmt = db.Prepare(sql, &e);
      if (e) return e;
      if (stmt.Step(&e)) out = stmt.IsNull(0) ? "NULL" : stmt.Text(0);
      return e;
    });
    return out;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(NodesTest, SaveAndReadBack) {
  ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode()));
  Node got;
  ASSERT_FALSE(GetNode(*store_, go::Context::Background(), "wf-1", "asr", false, &got));  // by template node id
  EXPECT_EQ(got.node_id(), "n-1");
  EXPECT_EQ(got.node_type(), center::NODE_TYPE_ASR);
  EXPECT_EQ(got.depends_on_size(), 1);
  EXPECT_EQ(got.input().json(), R"({"file_path":"/media/a.mp4"})");
  EXPECT_EQ(got.requested_resources().items().at("memory_mb"), 2048);
  EXPECT_EQ(got.materialized_at().seconds(), 1800000000);
  EXPECT_FALSE(got.has_ready_at());
  EXPECT_TRUE(got.cloud_execution());
  EXPECT_EQ(got.archive_status(), center::ARCHIVE_STATUS_NONE);  // 0 is stored as NONE
  EXPECT_EQ(Column("SELECT node_type || '|' || scheduling_labels_json || '|' || routed_to_json FROM nodes"),
            "asr|[]|null");
  std::string payload;
  ASSERT_FALSE(GetNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "input", &payload));
  EXPECT_EQ(payload, R"({"file_path":"/media/a.mp4"})");

  // A later save keeps the archive columns and an input it does not carry.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE nodes SET archived_at = 5, archived_task_id = 't-0', archive_error = 'e'");
  }));
  Node again = SampleNode();
  again.clear_input();
  again.set_status(center::NODE_STATUS_QUEUED);
  ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), again));
  EXPECT_EQ(Column("SELECT archived_at || archived_task_id || archive_error || status FROM nodes"), "5t-0e3");
  EXPECT_EQ(Column("SELECT input_json FROM io.nodes_io"), R"({"file_path":"/media/a.mp4"})");

  std::vector<Node> all;
  ASSERT_FALSE(GetNodes(*store_, go::Context::Background(), "wf-1", false, &all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].has_input());  // without outputs, GetNodes leaves inputs out
  EXPECT_TRUE(go::Is(GetNode(*store_, go::Context::Background(), "wf-1", "nope", false, &got), ErrNoRows()));
}

TEST_F(NodesTest, DispatchCompareAndSetAndConditionalUpdates) {
  ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode()));
  const Node before = SampleNode();  // READY, no current task (stored as empty), attempt 0
  Node dispatched = before;
  dispatched.set_status(center::NODE_STATUS_QUEUED);
  dispatched.set_current_task_id("task-n-1-1");
  dispatched.set_attempt_count(1);
  dispatched.set_session_attempt_count(1);
  ASSERT_FALSE(Write([&](Tx& tx) { return UpdateNodeForTaskDispatchTx(tx, dispatched, before); }));

  // The same dispatch again no longer matches the row: the only update that fails on a guard.
  go::Error err = Write([&](Tx& tx) { return UpdateNodeForTaskDispatchTx(tx, dispatched, before); });
  EXPECT_TRUE(go::Is(err, ErrAttemptStateConflict()));
  EXPECT_EQ(err.Text(), "persisted task attempt state changed: node wf-1:n-1 no longer matches dispatch source");

  // A NULL current task matches an empty one in the before-state.
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE nodes SET current_task_id = NULL, status = 2, attempt_count = 0"); }));
  ASSERT_FALSE(Write([&](Tx& tx) { return UpdateNodeForTaskDispatchTx(tx, dispatched, before); }));

  bool changed = true;
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET status = 3"); }));  // paused
  ASSERT_FALSE(Write([&](Tx& tx) { return UpdateNodeStatusRunningIfActiveTx(tx, "wf-1", "n-1", &changed); }));
  EXPECT_FALSE(changed);
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET status = 2"); }));
  ASSERT_FALSE(Write([&](Tx& tx) { return UpdateNodeStatusRunningIfActiveTx(tx, "wf-1", "n-1", &changed); }));
  EXPECT_TRUE(changed);

  const std::vector<std::string> routes = {"next"};
  ASSERT_FALSE(Write([&](Tx& tx) {
    return UpdateNodeStatusRoutingAndArchiveIfCurrentTx(tx, "wf-1", "n-1", center::NODE_STATUS_SUCCEEDED, std::nullopt,
                                                        nullptr, center::ARCHIVE_STATUS_PENDING, "task-other", &routes,
                                                        center::FAILURE_TYPE_UNSPECIFIED, &changed);
  }));
  EXPECT_FALSE(changed);  // bound to another task
  ASSERT_FALSE(Write([&](Tx& tx) {
    return UpdateNodeStatusRoutingAndArchiveIfCurrentTx(tx, "wf-1", "n-1", center::NODE_STATUS_SUCCEEDED,
                                                        std::chrono::system_clock::now(), nullptr,
                                                        center::ARCHIVE_STATUS_PENDING, "task-n-1-1", &routes,
                                                        center::FAILURE_TYPE_UNSPECIFIED, &changed);
  }));
  EXPECT_TRUE(changed);
  ASSERT_FALSE(Write([&](Tx& tx) {
    return UpdateNodeStatusRoutingAndArchiveIfCurrentTx(tx, "wf-1", "n-1", center::NODE_STATUS_FAILED, std::nullopt,
                                                        nullptr, center::ARCHIVE_STATUS_NONE, "task-n-1-1", nullptr,
                                                        center::FAILURE_TYPE_PERMANENT, &changed);
  }));
  EXPECT_FALSE(changed);  // already succeeded
  EXPECT_EQ(Column("SELECT status || archive_status || routed_to_json FROM nodes"), "62[\"next\"]");
}

TEST_F(NodesTest, DamagedJsonColumnsDoNotTakeTheNodeDown) {
  ASSERT_FALSE(SaveNode(*store_, go::Context::Background(), SampleNode()));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "UPDATE nodes SET last_error_json = '{\"code\":\"X\",\"message\":', depends_on_json = 'not json', "
        "retry_session_exhaustions_json = '[{', requested_resources_json = '{\"items\":{\"cpu_cores\":\"many\"}}'");
  }));
  Node got;
  go::Error err = GetNode(*store_, go::Context::Background(), "wf-1", "n-1", true, &got);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.node_type(), center::NODE_TYPE_ASR);
  EXPECT_EQ(got.depends_on_size(), 0);
  EXPECT_EQ(got.retry_session_exhaustions_size(), 0);
  EXPECT_EQ(got.max_retries(), 3);
  EXPECT_EQ(got.input().json(), R"({"file_path":"/media/a.mp4"})");
  std::vector<Node> all;
  ASSERT_FALSE(GetNodes(*store_, go::Context::Background(), "wf-1", true, &all));
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(NodesTest, PayloadsAreCompressedFromFiftyKibibytes) {
  for (size_t size : {size_t{51199}, size_t{51200}}) {
    const std::string text(size, 'p');
    ASSERT_FALSE(SaveNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "output", text));
    EXPECT_EQ(Column("SELECT is_compressed FROM io.node_payload"), size == 51199 ? "0" : "1");
    std::string back;
    ASSERT_FALSE(GetNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "output", &back));
    EXPECT_EQ(back, text);
  }
  // Writing a payload again clears its collection marker.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO io.node_io_gc VALUES ('wf-1', 'n-1', 'output', 3, 1, 10)");
  }));
  NodeIOGCInfo info;
  ASSERT_FALSE(GetNodeIOGC(*store_, go::Context::Background(), "wf-1", "n-1", "output", &info));
  EXPECT_EQ(info.gc_on, center::IO_GC_ON_WORKFLOW_SUCCEEDED);
  ASSERT_FALSE(SaveNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "output", "{}"));
  EXPECT_TRUE(go::Is(GetNodeIOGC(*store_, go::Context::Background(), "wf-1", "n-1", "output", &info), ErrNoRows()));
}

TEST_F(NodesTest, OutputOfASucceededNodeAndByAsset) {
  std::string output;
  center::GetTaskOutputResult result;
  ASSERT_FALSE(GetTaskOutputByAsset(*store_, go::Context::Background(), "asset-9", "asr", &output, &result));
  EXPECT_EQ(result, center::GET_TASK_OUTPUT_RESULT_ASSET_NOT_FOUND);
  ASSERT_FALSE(GetTaskOutputByAsset(*store_, go::Context::Background(), "asset-1", "asr", &output, &result));
  EXPECT_EQ(result, center::GET_TASK_OUTPUT_RESULT_NODE_NOT_FOUND);

  testing::TaskRow row;  // asr on the engine, node and task running
  row.node_id = "n-1";
  ASSERT_FALSE(testing::InsertTaskRow(*store_, row));
  ASSERT_FALSE(GetTaskOutputByAsset(*store_, go::Context::Background(), "asset-1", "asr", &output, &result));
  EXPECT_EQ(result, center::GET_TASK_OUTPUT_RESULT_NODE_NOT_COMPLETE);

  std::string source;
  EXPECT_TRUE(go::Is(LoadSucceededNodeOutput(*store_, go::Context::Background(), "wf-1", "n-1", &output, &source),
                     ErrNodeOutputNotSucceeded()));
  for (int seq : {0, 1, 3}) {
    ASSERT_FALSE(SaveTaskChunk(*store_, go::Context::Background(), row.task_id, seq, R"({"t":1})", seq == 3, 7));
  }
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE nodes SET status = 6"); }));
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE tasks SET status = 3"); }));
  go::Error err = LoadSucceededNodeOutput(*store_, go::Context::Background(), "wf-1", "n-1", &output, &source);
  EXPECT_TRUE(go::Is(err, ErrArchiveChunksIncomplete()));
  EXPECT_EQ(err.Text(), "archive chunks are incomplete for task task-n-1-1 at seq 3");
  EXPECT_TRUE(IsPermanentArchiveSourceError(err));

  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("DELETE FROM io.tasks_io_chunks WHERE seq = 3"); }));
  ASSERT_FALSE(SaveTaskChunk(*store_, go::Context::Background(), row.task_id, 2, R"({"t":2})", true, 7));
  ASSERT_FALSE(GetTaskOutputByAsset(*store_, go::Context::Background(), "asset-1", "asr", &output, &result));
  EXPECT_EQ(result, center::GET_TASK_OUTPUT_RESULT_OK);
  EXPECT_EQ(output, R"([{"t":1},{"t":1},{"t":2}])");

  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO io.node_io_gc VALUES ('wf-1', 'n-1', 'output', 3, 1, 10)");
  }));
  ASSERT_FALSE(GetTaskOutputByAsset(*store_, go::Context::Background(), "asset-1", "n-1", &output, &result));
  EXPECT_EQ(result, center::GET_TASK_OUTPUT_RESULT_OUTPUT_GCED);
  EXPECT_TRUE(output.empty());
}

}  // namespace
}  // namespace norvik::storage
