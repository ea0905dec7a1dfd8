// The guards of the task status updates and of orphan finalisation, case by case on a real
// store: which late or stale report still applies, and what recovery does with each task.
#include <gtest/gtest.h>

#include "center/internal/storage/sqlite/tasks.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

const go::Context kBg = go::Context::Background();

TEST(TaskGuardsTest, StatusUpdatesAndOrphanFinalisation) {
  struct Case {
    const char* name;
    int workflow_status;
    int node_status;
    int task_status;
    bool node_on_task;   // the node's current task is this task
    int attempt_count;   // the node's; the task is attempt 1
    bool rebuild_source;
    bool if_active;      // UpdateTaskStatusIfActiveTx changes it
    bool running;        // UpdateTaskStatusRunningIfActiveTx changes it
    int after_recovery;  // the task's status after FinalizeOrphanActiveTasks
  };
  const Case cases[] = {
      {"current attempt", 2, 4, 2, true, 1, false, true, true, 2},
      {"dispatched to a queued node", 1, 3, 1, true, 1, false, true, true, 1},
      {"node paused on the task", 2, 5, 2, true, 1, false, true, false, 2},
      {"paused workflow", 3, 4, 2, true, 1, false, true, false, 2},
      {"parked workflow", 7, 4, 2, true, 1, false, true, false, 2},
      {"rebuild source", 2, 4, 2, true, 1, true, true, false, 2},
      {"attempt count moved on", 2, 4, 2, true, 2, false, false, true, 2},
      {"node bound to another task", 2, 4, 2, false, 1, false, false, false, 4},
      {"node canceled", 2, 8, 2, true, 1, false, false, false, 6},
      {"workflow canceled", 6, 4, 2, true, 1, false, true, false, 6},
      {"workflow failed", 5, 4, 1, true, 1, false, true, false, 4},
      {"task already finished", 2, 4, 3, true, 1, false, false, false, 3},
  };
  zelkor::testing::TempDir dir;
  std::unique_ptr<Storage> store;
  ASSERT_FALSE(Storage::Open(dir.file("data"), &store));
  auto id = [](size_t i) { return std::to_string(i); };
  ASSERT_FALSE(store->ExecuteWrite(kBg, [&](Tx& tx) -> go::Error {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      if (go::Error err = tx.Exec(
              "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
              "updated_at) VALUES (?, 'tpl', '1', '', ?, 1, 1)",
              "wf-" + id(i), c.workflow_status)) {
        return err;
      }
      if (go::Error err = tx.Exec(
              "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
              "current_task_id, attempt_count) VALUES (?, 'asr', 'asr', 1, ?, '[]', 1, ?, ?)",
              "wf-" + id(i), c.node_status, c.node_on_task ? "t-" + id(i) : "t-other", c.attempt_count)) {
        return err;
      }
      if (go::Error err = tx.Exec(
              "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at) "
              "VALUES (?, ?, 'asr', 1, 'asr', ?, 1)",
              "t-" + id(i), "wf-" + id(i), c.task_status)) {
        return err;
      }
      if (c.rebuild_source) {
        if (go::Error err = tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES (?, 1)",
                                    "wf-" + id(i))) {
          return err;
        }
      }
    }
    return nullptr;
  }));

  // Each update runs in a transaction that is then rolled back, so every case starts from the
  // rows above.
  const go::Error rollback = go::New("rollback");
  const auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    bool if_active = !c.if_active, running = !c.running;
    EXPECT_TRUE(go::Is(store->ExecuteWrite(kBg,
                                           [&](Tx& tx) -> go::Error {
                                             if (go::Error err = UpdateTaskStatusIfActiveTx(
                                                     tx, "t-" + id(i), center::TASK_STATUS_SUCCEEDED, now, nullptr,
                                                     &if_active)) {
                                               return err;
                                             }
                                             return rollback;
                                           }),
                       rollback));
    EXPECT_TRUE(go::Is(store->ExecuteWrite(kBg,
                                           [&](Tx& tx) -> go::Error {
                                             if (go::Error err = UpdateTaskStatusRunningIfActiveTx(
                                                     tx, "t-" + id(i), center::TASK_STATUS_RUNNING, "w", now,
                                                     &running)) {
                                               return err;
                                             }
                                             return rollback;
                                           }),
                       rollback));
    EXPECT_EQ(if_active, c.if_active);
    EXPECT_EQ(running, c.running);
  }

  int64_t changed = 0;
  ASSERT_FALSE(FinalizeOrphanActiveTasks(*store, kBg, &changed));
  int64_t want_changed = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.after_recovery != c.task_status) ++want_changed;
    center::Task task;
    ASSERT_FALSE(GetTask(*store, kBg, "t-" + id(i), &task));
    EXPECT_EQ(task.status(), c.after_recovery);
    EXPECT_EQ(task.has_finished_at(), c.after_recovery != c.task_status);
    if (c.after_recovery != c.task_status) EXPECT_EQ(task.error().code(), "ORPHANED_ACTIVE_TASK");
  }
  EXPECT_EQ(changed, want_changed);
}

}  // namespace
}  // namespace norvik::storage
