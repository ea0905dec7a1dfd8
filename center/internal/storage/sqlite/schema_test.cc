// The file format: a fresh pair of files, a second opening, an older file brought up to date,
// and a migration that fails half-way.
#include "center/internal/storage/sqlite/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

// Every object of both schemas with its definition, and every table's columns in order.
std::map<std::string, std::string> DescribeSchema(Conn& db) {
  std::map<std::string, std::string> out;
  for (const char* schema : {"main", "io"}) {
    std::vector<std::pair<std::string, std::string>> tables;
    {
      go::Error err;
      Stmt stmt = db.Prepare(std::string("SELECT type, name, IFNULL(sql, '') FROM ") + schema +
                                 ".sqlite_master ORDER BY name",
                             &err);
      EXPECT_FALSE(err) << err.Text();
      while (stmt.Step(&err)) {
        out[std::string(schema) + "." + stmt.Text(1)] = stmt.Text(0) + ": " + stmt.Text(2);
        if (stmt.Text(0) == "table") tables.emplace_back(stmt.Text(1), "");
      }
    }
    for (auto& [table, unused] : tables) {
      go::Error err;
      Stmt stmt = db.Prepare(std::string("PRAGMA ") + schema + ".table_info(" + table + ")", &err);
      std::string columns;
      while (stmt.Step(&err)) columns += stmt.Text(1) + " " + stmt.Text(2) + (stmt.Int(3) ? " NOT NULL" : "") +
                                         (stmt.IsNull(4) ? "" : " DEFAULT " + stmt.Text(4)) + ", ";
      out[std::string(schema) + "." + table + " columns"] = columns;
    }
  }
  return out;
}

std::map<std::string, std::string> Describe(Storage& store) {
  std::map<std::string, std::string> out;
  EXPECT_FALSE(store.Read(go::Context::Background(), [&](Conn& db) {
    out = DescribeSchema(db);
    return go::Error();
  }));
  return out;
}

std::string QueryText(Storage& store, const std::string& sql) {
  std::string value;
  go::Error err = store.Read(go::Context::Background(), [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(sql, &e);
    if (e) return e;
    if (go::Error row = stmt.StepRow()) return row;
    value = stmt.Text(0);
    return nullptr;
  });
  EXPECT_FALSE(err) << sql << ": " << err.Text();
  return value;
}

TEST(Schema, EmptyFolderTwiceGivesTheSameSchemaAndKeepsRows) {
  zelkor::testing::TempDir dir;
  const std::string data = dir.file("a/b/data");
  std::map<std::string, std::string> first;
  std::string epoch;
  {
    std::unique_ptr<Storage> store;
    ASSERT_FALSE(Storage::Open(data, &store));
    first = Describe(*store);
    epoch = QueryText(*store, "SELECT storage_epoch FROM recovery_context WHERE id = 1");
    ASSERT_FALSE(store->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at) "
          "VALUES ('wf-1', 't', '1', 'a', 8, 1, 1)");
    }));
  }
  std::unique_ptr<Storage> store;
  ASSERT_FALSE(Storage::Open(data, &store));
  EXPECT_EQ(Describe(*store), first);
  EXPECT_EQ(QueryText(*store, "SELECT storage_epoch FROM recovery_context WHERE id = 1"), epoch);
  EXPECT_EQ(epoch.size(), 32u);
  EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The fresh column order of the main tables, and the WAL mode of both files.
  EXPECT_EQ(first.at("main.workflows columns").rfind("workflow_id TEXT, template_id TEXT NOT NULL,", 0), 0u);
  EXPECT_NE(first.at("main.workflows columns").find("admission_realtime INTEGER NOT NULL DEFAULT 0, "
                                                    "analysis_mode TEXT NOT NULL DEFAULT '', resolved_template_json TEXT, "),
            std::string::npos);
  EXPECT_NE(first.at("main.nodes columns").find("reuse_contract TEXT, cloud_execution INTEGER NOT NULL DEFAULT 0, "),
            std::string::npos);
  EXPECT_NE(first.at("main.tasks columns").find("metadata_json TEXT, executor INTEGER NOT NULL DEFAULT 0, "
                                                "workload_class INTEGER NOT NULL DEFAULT 0, "),
            std::string::npos);
  for (const char* name : {"main.workflow_capacity_handoffs", "main.workflow_rebuilds", "main.analysis_mode_migration_state",
                           "io.tasks_io_chunks", "io.idx_chunks_final", "main.idx_nodes_task_panel_cover",
                           "main.idx_nodes_failed_workflow", "main.v_nodes", "io.workflows_io"}) {
    EXPECT_TRUE(first.count(name)) << name;
  }
  EXPECT_EQ(QueryText(*store, "PRAGMA main.journal_mode"), "wal");

  // The diagnostic views.
  EXPECT_EQ(QueryText(*store, "SELECT status_text FROM v_workflows WHERE workflow_id = 'wf-1'"), "superseded");
}

TEST(Schema, FailedMigrationRollsBackAndClosesTheStore) {
  zelkor::testing::TempDir dir;
  const std::string data = dir.file("data");
  std::filesystem::create_directories(data);
  {
    // A table where the migration wants its view: the step that builds the final views fails.
    std::unique_ptr<Conn> conn;
    ASSERT_FALSE(Conn::Open(data + "/schedule.db", "", {}, &conn));
    ASSERT_FALSE(conn->ExecScript("CREATE TABLE v_tasks (x INTEGER)"));
  }
  std::unique_ptr<Storage> store;
  go::Error err = Storage::Open(data, &store);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to run migrations: failed to recreate views: ", 0), 0u) << err.Text();
  EXPECT_EQ(store, nullptr);

  std::unique_ptr<Conn> conn;
  ASSERT_FALSE(Conn::Open(data + "/schedule.db", "", {}, &conn));
  go::Error e;
  Stmt stmt = conn->Prepare("SELECT name FROM sqlite_master WHERE name IN ('workflows', 'nodes', 'recovery_context')", &e);
  ASSERT_FALSE(e);
  EXPECT_FALSE(stmt.Step(&e)) << "a half-migrated schema stayed behind";
}

TEST(Schema, OlderFilesGainTheirColumnsAndKeepTheirRows) {
  zelkor::testing::TempDir dir;
  const std::string data = dir.file("data");
  std::filesystem::create_directories(data);
  {
    std::unique_ptr<Conn> conn;
    ASSERT_FALSE(Conn::Open(data + "/schedule.db", "", {}, &conn));
    ASSERT_FALSE(conn->ExecScript(R"(
      CREATE TABLE workflows (workflow_id TEXT PRIMARY KEY, template_id TEXT NOT NULL, template_version TEXT NOT NULL,
        asset_id TEXT NOT NULL, asset_metadata TEXT, status INTEGER NOT NULL, priority INTEGER NOT NULL DEFAULT 50,
        green_channel INTEGER NOT NULL DEFAULT 0, idempotency_key TEXT, created_at INTEGER NOT NULL, started_at INTEGER,
        finished_at INTEGER, updated_at INTEGER NOT NULL, error_json TEXT);
      INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at)
        VALUES ('wf-old', 't', '1', 'a', 4, 1, 1);
      CREATE TABLE nodes (workflow_id TEXT NOT NULL, node_id TEXT NOT NULL, node_type TEXT NOT NULL, kind INTEGER NOT NULL,
        status INTEGER NOT NULL, attempt_count INTEGER NOT NULL DEFAULT 0, max_retries INTEGER NOT NULL DEFAULT 0,
        depends_on_json TEXT NOT NULL, routed_to_json TEXT, current_task_id TEXT, requested_resources_json TEXT,
        priority INTEGER, preemptible INTEGER NOT NULL DEFAULT 0, green_channel_mode INTEGER NOT NULL DEFAULT 0,
        progress REAL DEFAULT 0, progress_message TEXT, materialized_at INTEGER NOT NULL, ready_at INTEGER,
        started_at INTEGER, finished_at INTEGER, last_error_json TEXT, archive_status INTEGER NOT NULL DEFAULT 1,
        archived_at INTEGER, archived_task_id TEXT, archive_error TEXT, template_node_id TEXT NOT NULL DEFAULT '',
        PRIMARY KEY (workflow_id, node_id)) WITHOUT ROWID;
      INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at)
        VALUES ('wf-old', 'n-1', 'asr', 1, 6, '[]', 1);
      CREATE TABLE tasks (task_id TEXT PRIMARY KEY, workflow_id TEXT NOT NULL, node_id TEXT NOT NULL,
        attempt_index INTEGER NOT NULL, node_type TEXT NOT NULL, status INTEGER NOT NULL,
        assigned_worker_instance_id TEXT, dispatched_at INTEGER NOT NULL);
      CREATE INDEX idx_tasks_worker ON tasks(assigned_worker_instance_id, status) WHERE status IN (1, 2);
      INSERT INTO tasks VALUES ('task-1', 'wf-old', 'n-1', 1, 'asr', 2, 'w-7', 1);
      CREATE INDEX idx_nodes_task_panel_cover ON nodes(workflow_id, status);
    )"));
  }
  std::unique_ptr<Storage> store;
  go::Error err = Storage::Open(data, &store);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(QueryText(*store, "SELECT assigned_worker_id FROM tasks WHERE task_id = 'task-1'"), "w-7");
  EXPECT_NE(QueryText(*store, "SELECT sql FROM sqlite_master WHERE name = 'idx_tasks_worker'").find("assigned_worker_id"),
            std::string::npos);
  EXPECT_EQ(QueryText(*store, "SELECT analysis_mode || '|' || context_version || '|' || preparation_node_type "
                              "FROM workflows WHERE workflow_id = 'wf-old'"),
            "|0|0");
  EXPECT_EQ(QueryText(*store, "SELECT retry_session_exhaustions_json || retry_session_index || input_gc_on "
                              "FROM nodes WHERE node_id = 'n-1'"),
            "[]11");
  EXPECT_NE(QueryText(*store, "SELECT sql FROM sqlite_master WHERE name = 'idx_nodes_task_panel_cover'")
                .find("moment_generation"),
            std::string::npos);
  // Columns added to an older file follow its own, in the order of the steps.
  const auto schema = Describe(*store);
  const std::string columns = schema.at("main.workflows columns");
  EXPECT_LT(columns.find("error_json"), columns.find("initial_materialized"));
  EXPECT_LT(columns.find("admission_realtime"), columns.find("supersedes_workflow_id"));
  EXPECT_LT(columns.find("metadata_json"), columns.find("analysis_mode"));
  EXPECT_LT(columns.find("resolved_template_json"), columns.find(", context_json"));
}

}  // namespace
}  // namespace norvik::storage
