// Minimal workflow, node and task rows for tests of the lower store layers, written with plain
// SQL in one transaction.
#pragma once

#include <string>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage::testing {

struct TaskRow {
  std::string workflow_id = "wf-1";
  std::string node_id = "n-1";
  std::string task_id = "task-n-1-1";
  std::string node_type = "asr";
  int task_status = 2;  // RUNNING
  int node_status = 4;  // RUNNING
  int executor = 1;     // BREL
};

inline go::Error InsertTaskRowTx(Tx& tx, const TaskRow& row) {
  if (go::Error err = tx.Exec(
          "INSERT OR IGNORE INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
          "updated_at) VALUES (?, 'tpl', '1', 'asset-1', 2, 1, 1)",
          row.workflow_id)) {
    return err;
  }
  if (go::Error err = tx.Exec(
          "INSERT OR IGNORE INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, "
          "materialized_at, current_task_id) VALUES (?, ?, ?, 1, ?, '[]', 1, ?)",
          row.workflow_id, row.node_id, row.node_type, row.node_status, row.task_id)) {
    return err;
  }
  return tx.Exec(
      "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at, executor) "
      "VALUES (?, ?, ?, 1, ?, ?, 1, ?)",
      row.task_id, row.workflow_id, row.node_id, row.node_type, row.task_status, row.executor);
}

inline go::Error InsertTaskRow(Storage& store, const TaskRow& row) {
  return store.ExecuteWrite(go::Context::Background(), [&](Tx& tx) { return InsertTaskRowTx(tx, row); });
}

}  // namespace norvik::storage::testing
