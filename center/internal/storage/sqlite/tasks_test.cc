// Task records: inserts, guarded status updates that ignore stale reports, orphan finalisation,
// damaged JSON columns and counting.
#include "center/internal/storage/sqlite/tasks.h"

#include <gtest/gtest.h>

#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_));
    // Workflow running, node QUEUED on attempt 1 with task-n-1-1 current.
    testing::TaskRow row;
    row.task_status = center::TASK_STATUS_DISPATCHED;
    row.node_status = center::NODE_STATUS_QUEUED;
    ASSERT_FALSE(testing::InsertTaskRow(*store_, row));
    ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE nodes SET attempt_count = 1"); }));
  }
  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }
  center::TaskStatus Status(const std::string& id) {
    center::Task t;
    EXPECT_FALSE(GetTask(*store_, go::Context::Background(), id, &t));
    return t.status();
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(TasksTest, InsertRefusesARepeatedIdAndSaveReplaces) {
  center::Task task;
  task.set_task_id("task-n-1-1");
  task.set_workflow_id("wf-1");
  task.set_node_id("n-1");
  go::Error err = Write([&](Tx& tx) { return InsertTaskTx(tx, task); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to save task: ", 0), 0u) << err.Text();
  task.set_attempt_index(1);
  task.set_node_type(center::NODE_TYPE_VLM);
  task.set_status(center::TASK_STATUS_DISPATCHED);
  (*task.mutable_metadata())["__cloud_execution__"] = "true";
  (*task.mutable_metadata())["__analysis_mode__"] = "hybrid";
  ASSERT_FALSE(Write([&](Tx& tx) { return SaveTaskTx(tx, task); }));
  center::Task got;
  ASSERT_FALSE(GetTask(*store_, go::Context::Background(), "task-n-1-1", &got));
  EXPECT_EQ(got.node_type(), center::NODE_TYPE_VLM);
  EXPECT_EQ(got.metadata().at("__analysis_mode__"), "hybrid");
  EXPECT_FALSE(got.has_started_at());
  EXPECT_TRUE(go::Is(GetTask(*store_, go::Context::Background(), "missing", &got), ErrNoRows()));
}

TEST_F(TasksTest, GuardedUpdatesReportWhetherTheyChangedARow) {
  bool changed = false;
  const auto now = std::chrono::system_clock::now();
  ASSERT_FALSE(Write([&](Tx& tx) {
    return UpdateTaskStatusRunningIfActiveTx(tx, "task-n-1-1", center::TASK_STATUS_RUNNING, "w-1", now, &changed);
  }));
  EXPECT_TRUE(changed);
  EXPECT_EQ(Status("task-n-1-1"), center::TASK_STATUS_RUNNING);

  // A newer attempt takes the node: the old task's late report changes nothing.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at) VALUES "
        "('task-n-1-2', 'wf-1', 'n-1', 2, 'asr', 1, 2)");
  }));
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE nodes SET current_task_id = 'task-n-1-2', attempt_count = 2"); }));
  center::ErrorInfo error;
  error.set_code("BREL_EXECUTION_ERROR");
  ASSERT_FALSE(Write([&](Tx& tx) {
    return UpdateTaskStatusIfActiveTx(tx, "task-n-1-1", center::TASK_STATUS_FAILED, now, &error, &changed);
  }));
  EXPECT_FALSE(changed);
  EXPECT_EQ(Status("task-n-1-1"), center::TASK_STATUS_RUNNING);
  ASSERT_FALSE(Write([&](Tx& tx) {
    return UpdateTaskStatusIfActiveTx(tx, "task-n-1-2", center::TASK_STATUS_FAILED, now, &error, &changed);
  }));
  EXPECT_TRUE(changed);
  center::Task failed;
  ASSERT_FALSE(GetTask(*store_, go::Context::Background(), "task-n-1-2", &failed));
  EXPECT_EQ(failed.error().code(), "BREL_EXECUTION_ERROR");
  // Terminal tasks never move again through the guarded forms.
  ASSERT_FALSE(Write([&](Tx& tx) { return CancelActiveTaskTx(tx, "task-n-1-2", now, nullptr, &changed); }));
  EXPECT_FALSE(changed);
  ASSERT_FALSE(Write([&](Tx& tx) { return CancelActiveTaskTx(tx, "task-n-1-1", now, nullptr, &changed); }));
  EXPECT_TRUE(changed);
}

TEST_F(TasksTest, OrphansAreFinalisedAndDamagedJsonIsSkipped) {
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at, "
        "error_json, metadata_json) VALUES ('task-stale', 'wf-1', 'n-1', 0, 'asr', 2, 1, '{broken', '[1]')");
  }));
  int64_t changed = 0;
  ASSERT_FALSE(FinalizeOrphanActiveTasks(*store_, go::Context::Background(), &changed));
  EXPECT_EQ(changed, 1);  // the current attempt stays; the stale one fails
  center::Task stale;
  ASSERT_FALSE(GetTask(*store_, go::Context::Background(), "task-stale", &stale));
  EXPECT_EQ(stale.status(), center::TASK_STATUS_FAILED);
  EXPECT_EQ(stale.error().code(), "ORPHANED_ACTIVE_TASK");
  EXPECT_EQ(Status("task-n-1-1"), center::TASK_STATUS_DISPATCHED);

  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE tasks SET error_json = '{broken', allocated_resources_json = 'x' WHERE task_id = 'task-n-1-1'");
  }));
  center::Task damaged;
  ASSERT_FALSE(GetTask(*store_, go::Context::Background(), "task-n-1-1", &damaged));
  EXPECT_EQ(damaged.node_id(), "n-1");

  int64_t count = 0;
  ASSERT_FALSE(CountTasks(*store_, go::Context::Background(), {center::NODE_TYPE_ASR},
                          {center::TASK_STATUS_RUNNING, center::TASK_STATUS_DISPATCHED}, &count));
  EXPECT_EQ(count, 1);
  ASSERT_FALSE(CountTasks(*store_, go::Context::Background(), {}, {}, &count));
  EXPECT_EQ(count, 2);
}

TEST_F(TasksTest, PagedListing) {
  ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
    for (int i = 2; i <= 25; ++i) {
      if (go::Error err = tx.Exec(
              "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at) "
              "VALUES (?, 'wf-1', 'n-1', ?, 'asr', 4, ?)",
              "task-" + std::to_string(i), i, 100 + i)) {
        return err;
      }
    }
    return nullptr;
  }));
  std::vector<center::Task> page;
  std::string next;
  ASSERT_FALSE(ListTasks(*store_, go::Context::Background(), 0, "", std::nullopt, &page, &next));
  ASSERT_EQ(page.size(), 20u);
  EXPECT_EQ(page[0].task_id(), "task-25");  // newest dispatch first
  EXPECT_EQ(next, "20");
  ASSERT_FALSE(ListTasks(*store_, go::Context::Background(), 0, next, std::nullopt, &page, &next));
  EXPECT_EQ(page.size(), 5u);
  EXPECT_EQ(next, "");
  ASSERT_FALSE(ListTasks(*store_, go::Context::Background(), 5, "abc", center::TASK_STATUS_FAILED, &page, &next));
  EXPECT_EQ(page.size(), 5u);  // "abc" starts at the first task
  EXPECT_EQ(next, "5");
  ASSERT_FALSE(ListTasks(*store_, go::Context::Background(), 24, "0x", center::TASK_STATUS_FAILED, &page, &next));
  EXPECT_EQ(page.size(), 24u);
  EXPECT_EQ(next, "24");  // a full page carries a token even when nothing follows
  ASSERT_FALSE(ListTasks(*store_, go::Context::Background(), 24, next, center::TASK_STATUS_FAILED, &page, &next));
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(next, "");
}

}  // namespace
}  // namespace norvik::storage
