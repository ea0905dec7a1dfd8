// Asset-analysis workflows, their nodes, inputs and rebuilds written with plain SQL, for the
// task panel and stage statistics tests.
#pragma once

#include <string>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage::testing {

struct PanelWorkflowRow {
  std::string workflow_id;
  std::string asset_id;
  int status = 2;  // RUNNING
  int64_t created_at = 1000;
  const char* context_json = nullptr;  // NULL when absent
  std::string template_id = "zelkor_asset_analysis";
  std::string superseded_by;
};

inline go::Error InsertPanelWorkflowTx(Tx& tx, const PanelWorkflowRow& row) {
  go::Error err;
  Stmt stmt = tx.Prepare(
      "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at, "
      "context_json, superseded_by_workflow_id) VALUES (?, ?, '1', ?, ?, ?, ?, ?, ?)",
      &err);
  if (err) return err;
  stmt.BindAll(row.workflow_id, row.template_id, row.asset_id, row.status, row.created_at, row.created_at);
  if (row.context_json != nullptr) stmt.Bind(7, row.context_json);
  if (!row.superseded_by.empty()) stmt.Bind(8, row.superseded_by);
  return stmt.Exec();
}

// A node named after its template node id.
inline go::Error InsertPanelNodeTx(Tx& tx, const std::string& workflow_id, const std::string& template_node_id,
                                   int status, double progress = 0) {
  return tx.Exec(
      "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
      "template_node_id, progress) VALUES (?, ?, 'asr', 1, ?, '[]', 1, ?, ?)",
      workflow_id, "node-" + template_node_id, status, template_node_id, progress);
}

inline go::Error InsertPanelInputTx(Tx& tx, const std::string& workflow_id, const std::string& input_json) {
  return tx.Exec("INSERT INTO io.workflows_io (workflow_id, input_json, input_created_at) VALUES (?, ?, 1)",
                 workflow_id, input_json);
}

// A rebuild of `asset_id` whose source is `source_workflow_id`.
inline go::Error InsertPanelRebuildTx(Tx& tx, const std::string& asset_id, const std::string& source_workflow_id,
                                      int completed, const std::string& reason, int attempts, int64_t next_retry_at) {
  if (go::Error err = tx.Exec(
          "INSERT INTO workflow_rebuilds (template_id, asset_id, revision, template_version, priority, green_channel, "
          "created_at, paused, completed, deferred_reason, deferred_attempts, next_retry_at) "
          "VALUES ('zelkor_asset_analysis', ?, 'r1', '1', 50, 0, 1, 0, ?, ?, ?, ?)",
          asset_id, completed, reason, attempts, next_retry_at)) {
    return err;
  }
  return tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES (?, last_insert_rowid())",
                 source_workflow_id);
}

}  // namespace norvik::storage::testing
