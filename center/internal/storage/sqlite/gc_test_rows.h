// A store in a temporary folder with helpers that write workflow, node, task, chunk and payload
// rows directly, for the tests of the IO collections and the archive queue.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "center/internal/storage/sqlite/storage.h"
#include "center/internal/storage/sqlite/test_query.h"
#include "tests/support/test_support.h"

namespace norvik::storage::testing {

struct WorkflowRow {
  std::string id;
  std::string asset_id = "asset-1";
  int status = 4;  // SUCCEEDED
  int64_t finished_at = 0;
  std::string supersedes;
  std::string superseded_by;
};

struct NodeRow {
  std::string workflow_id;
  std::string node_id;
  int status = 6;          // SUCCEEDED
  int archive_status = 1;  // NONE
  int input_gc_on = 1;
  int output_gc_on = 1;
  int chunks_gc_on = 1;
  int64_t finished_at = 1000;  // 0 stores NULL
  std::optional<std::string> archived_task_id;
  std::optional<std::string> archive_error;
};

class GCStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }

  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(bg_, std::move(fn)); }
  int64_t Count(const std::string& sql) { return QueryInt(*store_, sql); }
  void Exec(const std::string& sql) {
    ASSERT_FALSE(Write([&](Tx& tx) { return tx.Exec(sql); })) << sql;
  }

  // A workflow with its io row (input "{}").
  void AddWorkflow(const WorkflowRow& w) {
    ASSERT_FALSE(Write([&](Tx& tx) -> go::Error {
      go::Error err;
      Stmt s = tx.Prepare(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
          "updated_at, finished_at, supersedes_workflow_id, superseded_by_workflow_id) "
          "VALUES (?, 'tpl', '1', ?, ?, 1, 1, NULLIF(?, 0), NULLIF(?, ''), NULLIF(?, ''))",
          &err);
      if (err) return err;
      s.BindAll(w.id, w.asset_id, w.status, w.finished_at, w.supersedes, w.superseded_by);
      if (go::Error e = s.Exec()) return e;
      return tx.Exec("INSERT INTO io.workflows_io (workflow_id, input_json, input_created_at) VALUES (?, '{}', 1)", w.id);
    }));
  }

  void AddNode(const NodeRow& n) {
    ASSERT_FALSE(Write([&](Tx& tx) -> go::Error {
      go::Error err;
      Stmt s = tx.Prepare(
          "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
          "archive_status, input_gc_on, output_gc_on, chunks_gc_on, finished_at, archived_task_id, archive_error) "
          "VALUES (?, ?, 'asr', 1, ?, '[]', 1, ?, ?, ?, ?, NULLIF(?, 0), ?, ?)",
          &err);
      if (err) return err;
      s.BindAll(n.workflow_id, n.node_id, n.status, n.archive_status, n.input_gc_on, n.output_gc_on, n.chunks_gc_on,
                n.finished_at);
      if (n.archived_task_id) s.Bind(9, *n.archived_task_id); else s.BindNull(9);
      if (n.archive_error) s.Bind(10, *n.archive_error); else s.BindNull(10);
      return s.Exec();
    }));
  }

  void AddTask(const std::string& task_id, const std::string& workflow_id, const std::string& node_id,
               int status = 3, int attempt = 1) {
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec(
          "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at, executor) "
          "VALUES (?, ?, ?, ?, 'asr', ?, 1, 1)",
          task_id, workflow_id, node_id, attempt, status);
    }));
  }

  void AddChunk(const std::string& task_id, int seq, const std::string& payload, bool is_final) {
    ASSERT_FALSE(SaveTaskChunk(*store_, bg_, task_id, seq, payload, is_final, static_cast<int32_t>(payload.size())));
  }

  // The node's evaluated input: its io.nodes_io row and its "input" payload.
  void AddInput(const std::string& workflow_id, const std::string& node_id, const std::string& input_json) {
    ASSERT_FALSE(Write([&](Tx& tx) -> go::Error {
      if (go::Error e = tx.Exec(
              "INSERT INTO io.nodes_io (workflow_id, node_id, input_json, created_at) VALUES (?, ?, ?, 1)",
              workflow_id, node_id, input_json)) {
        return e;
      }
      return SaveNodePayloadTx(tx, workflow_id, node_id, "input", input_json);
    }));
  }

  void AddOutput(const std::string& workflow_id, const std::string& node_id, const std::string& output) {
    ASSERT_FALSE(SaveNodePayload(*store_, bg_, workflow_id, node_id, "output", output));
  }

  bool HasPayload(const std::string& workflow_id, const std::string& node_id, const std::string& type) {
    return Count("SELECT COUNT(*) FROM io.node_payload WHERE workflow_id = '" + workflow_id + "' AND node_id = '" +
                 node_id + "' AND payload_type = '" + type + "'") == 1;
  }

  // The marker's gc_on and original_bytes; nullopt when there is none.
  std::optional<std::pair<int, int64_t>> Marker(const std::string& workflow_id, const std::string& node_id,
                                                const std::string& type) {
    NodeIOGCInfo info;
    go::Error err = GetNodeIOGC(*store_, bg_, workflow_id, node_id, type, &info);
    if (go::Is(err, ErrNoRows())) return std::nullopt;
    EXPECT_FALSE(err) << err.Text();
    return std::make_pair(static_cast<int>(info.gc_on), info.original_bytes);
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
  go::Context bg_ = go::Context::Background();
};

}  // namespace norvik::storage::testing
