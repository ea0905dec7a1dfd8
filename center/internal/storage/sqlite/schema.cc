#include "center/internal/storage/sqlite/schema.h"

#include <openssl/rand.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/panel_projection_tables.h"
#include "go/format.h"

namespace norvik::storage {

namespace {

// Tables of schedule.db and io.db as the first version of the store created them; later
// columns and tables are added by the steps below, so that an older file ends up with the same
// columns as a fresh one, in the order they were added.
constexpr const char* kInitialScript[] = {
    R"(CREATE TABLE IF NOT EXISTS workflow_templates (
  template_id TEXT NOT NULL,
  template_version TEXT NOT NULL,
  display_name TEXT NOT NULL,
  description TEXT,
  source_path TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  labels_json TEXT,
  definition_json TEXT,
  loaded_at INTEGER NOT NULL,
  deprecated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (template_id, template_version)
) WITHOUT ROWID)",
    "CREATE INDEX IF NOT EXISTS idx_templates_id_loaded ON workflow_templates(template_id, loaded_at DESC)",
    R"(CREATE TABLE IF NOT EXISTS workflows (
  workflow_id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  template_version TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  asset_metadata TEXT,
  status INTEGER NOT NULL,
  priority INTEGER NOT NULL DEFAULT 50,
  green_channel INTEGER NOT NULL DEFAULT 0,
  idempotency_key TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL,
  error_json TEXT,
  metadata_json TEXT,
  context_json TEXT,
  context_version INTEGER NOT NULL DEFAULT 0,
  supersedes_workflow_id TEXT,
  superseded_by_workflow_id TEXT,
  scheduling_context_json TEXT
))",
    "CREATE INDEX IF NOT EXISTS idx_workflows_status ON workflows(status, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_workflows_asset ON workflows(asset_id, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_workflows_template ON workflows(template_id, template_version)",
    "CREATE INDEX IF NOT EXISTS idx_workflows_template_asset_created ON workflows(template_id, asset_id, created_at DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_workflows_idem ON workflows(idempotency_key) WHERE idempotency_key IS NOT NULL",
    R"(CREATE TABLE IF NOT EXISTS workflow_cancel_operations (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  completed_at INTEGER
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS workflow_cancel_results (
  operation_id TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  outcome INTEGER NOT NULL,
  error_json TEXT,
  captured_outputs_json TEXT,
  PRIMARY KEY (operation_id, workflow_id),
  FOREIGN KEY (operation_id) REFERENCES workflow_cancel_operations(operation_id) ON DELETE CASCADE
) WITHOUT ROWID)",
    "CREATE INDEX IF NOT EXISTS idx_workflow_cancel_operations_completed ON workflow_cancel_operations(completed_at)",
    R"(CREATE TABLE IF NOT EXISTS workflow_scheduling_focus (
  template_id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  focus_order INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS nodes (
  workflow_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  node_type TEXT NOT NULL,
  kind INTEGER NOT NULL,
  status INTEGER NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  max_retries INTEGER NOT NULL DEFAULT 0,
  depends_on_json TEXT NOT NULL,
  routed_to_json TEXT,
  current_task_id TEXT,
  requested_resources_json TEXT,
  priority INTEGER,
  preemptible INTEGER NOT NULL DEFAULT 0,
  green_channel_mode INTEGER NOT NULL DEFAULT 0,
  progress REAL DEFAULT 0,
  progress_message TEXT,
  materialized_at INTEGER NOT NULL,
  ready_at INTEGER,
  started_at INTEGER,
  finished_at INTEGER,
  last_error_json TEXT,
  archive_status INTEGER NOT NULL DEFAULT 1,
  archived_at INTEGER,
  archived_task_id TEXT,
  archive_error TEXT,
  template_node_id TEXT NOT NULL DEFAULT '',
  executor INTEGER NOT NULL DEFAULT 0,
  failure_type INTEGER NOT NULL DEFAULT 0,
  max_concurrency INTEGER NOT NULL DEFAULT 0,
  realtime INTEGER NOT NULL DEFAULT 0,
  retry_session_index INTEGER NOT NULL DEFAULT 1,
  max_retry_sessions INTEGER NOT NULL DEFAULT 1,
  session_attempt_count INTEGER NOT NULL DEFAULT 0,
  retry_session_exhausted INTEGER NOT NULL DEFAULT 0,
  retry_session_id TEXT NOT NULL DEFAULT '',
  retry_session_exhaustions_json TEXT NOT NULL DEFAULT '[]',
  scheduling_labels_json TEXT NOT NULL DEFAULT '[]',
  input_gc_on INTEGER NOT NULL DEFAULT 1,
  output_gc_on INTEGER NOT NULL DEFAULT 1,
  chunks_gc_on INTEGER NOT NULL DEFAULT 1,
  reused_from_workflow_id TEXT,
  reused_from_node_id TEXT,
  reuse_contract TEXT,
  PRIMARY KEY (workflow_id, node_id),
  FOREIGN KEY (workflow_id) REFERENCES workflows(workflow_id) ON DELETE CASCADE
) WITHOUT ROWID)",
    "CREATE INDEX IF NOT EXISTS idx_nodes_workflow_status ON nodes(workflow_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_nodes_status_type ON nodes(status, node_type) WHERE status IN (2, 3)",
    "CREATE INDEX IF NOT EXISTS idx_nodes_archive_pending ON nodes(workflow_id, node_id) WHERE status = 6 AND archive_status IN (2, 4)",
    R"(CREATE TABLE IF NOT EXISTS tasks (
  task_id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  attempt_index INTEGER NOT NULL,
  node_type TEXT NOT NULL,
  status INTEGER NOT NULL,
  assigned_worker_id TEXT,
  allocated_resources_json TEXT,
  dispatched_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  error_json TEXT,
  peak_usage_json TEXT,
  trace_id TEXT,
  metadata_json TEXT,
  FOREIGN KEY (workflow_id, node_id) REFERENCES nodes(workflow_id, node_id) ON DELETE CASCADE
))",
    "CREATE INDEX IF NOT EXISTS idx_tasks_node ON tasks(workflow_id, node_id, attempt_index)",
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status, dispatched_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_tasks_worker ON tasks(assigned_worker_id, status) WHERE status IN (1, 2)",
    R"(CREATE TABLE IF NOT EXISTS workflow_capacity_reservations (
  workflow_id TEXT PRIMARY KEY,
  pool_key TEXT NOT NULL,
  workload_class INTEGER NOT NULL DEFAULT 0,
  borrowed INTEGER NOT NULL DEFAULT 0,
  reclaim_pending INTEGER NOT NULL DEFAULT 0,
  acquired_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (workflow_id) REFERENCES workflows(workflow_id) ON DELETE CASCADE
) WITHOUT ROWID)",
    "CREATE INDEX IF NOT EXISTS idx_capacity_reservations_pool ON workflow_capacity_reservations(pool_key, acquired_at)",
    // The first form of the diagnostic views; the final form replaces them below.
    "CREATE VIEW IF NOT EXISTS v_workflows AS SELECT * FROM workflows",
    "CREATE VIEW IF NOT EXISTS v_nodes AS SELECT * FROM nodes",
    "CREATE VIEW IF NOT EXISTS v_tasks AS SELECT * FROM tasks",
    R"(CREATE TABLE IF NOT EXISTS event_seq (
  workflow_id TEXT PRIMARY KEY,
  last_seq INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS workers (
  worker_id TEXT PRIMARY KEY,
  worker_name TEXT NOT NULL,
  worker_endpoint TEXT NOT NULL,
  capabilities_json TEXT NOT NULL,
  status INTEGER NOT NULL,
  registered_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  labels_json TEXT
))",
    "CREATE INDEX IF NOT EXISTS idx_workers_status_seen ON workers(status, last_seen_at DESC)",
    R"(CREATE TABLE IF NOT EXISTS io.nodes_io (
  workflow_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  input_json TEXT NOT NULL,
  input_schema_ref TEXT,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (workflow_id, node_id)
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS io.node_payload (
  workflow_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  payload_type TEXT NOT NULL,
  is_compressed INTEGER NOT NULL DEFAULT 0,
  payload BLOB NOT NULL,
  PRIMARY KEY (workflow_id, node_id, payload_type)
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS io.node_io_gc (
  workflow_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  payload_type TEXT NOT NULL,
  gc_on INTEGER NOT NULL,
  gc_at INTEGER NOT NULL,
  original_bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (workflow_id, node_id, payload_type)
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS io.tasks_io_chunks (
  task_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  payload TEXT NOT NULL,
  is_final INTEGER NOT NULL DEFAULT 0,
  bytes_size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (task_id, seq)
) WITHOUT ROWID)",
    "CREATE INDEX IF NOT EXISTS io.idx_chunks_final ON tasks_io_chunks(task_id) WHERE is_final = 1",
    R"(CREATE TABLE IF NOT EXISTS io.tasks_io_summary (
  task_id TEXT PRIMARY KEY,
  total_chunks INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  is_complete INTEGER NOT NULL DEFAULT 0,
  first_chunk_at INTEGER,
  last_chunk_at INTEGER
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS io.workflows_io (
  workflow_id TEXT PRIMARY KEY,
  input_json TEXT NOT NULL,
  input_created_at INTEGER NOT NULL,
  output_json TEXT,
  output_created_at INTEGER
) WITHOUT ROWID)",
    // Pending file-slot handoffs survive cancellation races and center restarts.
    R"(CREATE TABLE IF NOT EXISTS workflow_capacity_handoffs (
  victim_id TEXT PRIMARY KEY,
  target_id TEXT NOT NULL UNIQUE,
  pool_key TEXT NOT NULL,
  retry_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
))",
};

constexpr const char* kFinalViews[] = {
    R"(CREATE VIEW v_workflows AS SELECT *,
  CASE status WHEN 1 THEN 'pending' WHEN 2 THEN 'running' WHEN 3 THEN 'paused' WHEN 4 THEN 'succeeded'
    WHEN 5 THEN 'failed' WHEN 6 THEN 'canceled' WHEN 7 THEN 'parked' WHEN 8 THEN 'superseded' ELSE 'unknown' END AS status_text,
  CASE green_channel WHEN 1 THEN 'green' ELSE 'normal' END AS channel_text
FROM workflows)",
    R"(CREATE VIEW v_nodes AS SELECT *,
  CASE status WHEN 1 THEN 'pending' WHEN 2 THEN 'ready' WHEN 3 THEN 'queued' WHEN 4 THEN 'running' WHEN 5 THEN 'paused'
    WHEN 6 THEN 'succeeded' WHEN 7 THEN 'failed' WHEN 8 THEN 'canceled' WHEN 9 THEN 'skipped' ELSE 'unknown' END AS status_text,
  CASE kind WHEN 1 THEN 'deterministic' WHEN 2 THEN 'agentic' ELSE 'unknown' END AS kind_text,
  CASE archive_status WHEN 1 THEN 'none' WHEN 2 THEN 'pending' WHEN 3 THEN 'archived' WHEN 4 THEN 'failed' ELSE 'unknown' END AS archive_status_text,
  CASE green_channel_mode WHEN 0 THEN 'inherit' WHEN 1 THEN 'enabled' WHEN 2 THEN 'disabled' ELSE 'unknown' END AS green_channel_mode_text,
  CASE executor WHEN 1 THEN 'brel' WHEN 2 THEN 'host' WHEN 3 THEN 'script' ELSE 'unspecified' END AS executor_text,
  CASE failure_type WHEN 1 THEN 'expected' WHEN 2 THEN 'unexpected' ELSE 'unspecified' END AS failure_type_text
FROM nodes)",
    R"(CREATE VIEW v_tasks AS SELECT *,
  CASE status WHEN 1 THEN 'dispatched' WHEN 2 THEN 'running' WHEN 3 THEN 'succeeded' WHEN 4 THEN 'failed'
    WHEN 5 THEN 'preempted' WHEN 6 THEN 'canceled' WHEN 7 THEN 'lost' ELSE 'unknown' END AS status_text,
  CASE executor WHEN 1 THEN 'brel' WHEN 2 THEN 'host' WHEN 3 THEN 'script' ELSE 'unspecified' END AS executor_text
FROM tasks)",
};

constexpr const char* kTaskPanelCoverIndex =
    "CREATE INDEX IF NOT EXISTS idx_nodes_task_panel_cover ON nodes(workflow_id, template_node_id, status, progress) "
    "WHERE status IN (4,6,7,9) OR progress > 0 OR template_node_id IN ('segment_summary','whole_summary',"
    "'project_tagging','moment_generation','refresh_auto_entities','record_processing_completion')";

void DropViews(Conn& conn) {
  for (const char* view : {"v_workflows", "v_nodes", "v_tasks"}) {
    conn.ExecScript(std::string("DROP VIEW IF EXISTS ") + view);  // failures ignored
  }
}

void LogLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Whether `table` has a column named exactly `column`. `query_err` and `scan_err` receive the
// errors of the two stages, so each step can word them its own way.
bool HasColumn(Conn& conn, const std::string& table, const std::string& column, go::Error* query_err,
               go::Error* scan_err) {
  go::Error err;
  Stmt stmt = conn.Prepare("PRAGMA table_info(" + table + ")", &err);
  if (err) {
    *query_err = err;
    return false;
  }
  while (stmt.Step(&err)) {
    if (stmt.Text(1) == column) return true;
  }
  if (err) *scan_err = err;
  return false;
}

struct ColumnStep {
  const char* table;
  const char* column;
  const char* definition;  // type, NOT NULL and DEFAULT
};

// Adds a column when the table lacks it, with the texts of the generic column check.
go::Error EnsureColumn(Conn& conn, const ColumnStep& step) {
  go::Error query_err, scan_err;
  if (HasColumn(conn, step.table, step.column, &query_err, &scan_err)) return nullptr;
  if (query_err) return go::Errorf("failed to query %s table info for %s: %w", step.table, step.column, query_err);
  if (scan_err) return go::Errorf("failed to scan %s table info for %s: %w", step.table, step.column, scan_err);
  if (go::Error err = conn.ExecScript(std::string("ALTER TABLE ") + step.table + " ADD COLUMN " + step.column + " " +
                                      step.definition)) {
    return go::Errorf("failed to add %s to %s: %w", step.column, step.table, err);
  }
  return nullptr;
}

// The same, with the wording of the steps that name their table only ("failed to query nodes
// table info for %s: %w", "failed to add %s to nodes: %w").
go::Error EnsureColumnNamed(Conn& conn, const ColumnStep& step, const std::string& query_text,
                            const std::string& scan_text, const std::string& add_text) {
  go::Error query_err, scan_err;
  if (HasColumn(conn, step.table, step.column, &query_err, &scan_err)) return nullptr;
  if (query_err) return go::Errorf(query_text + ": %w", query_err);
  if (scan_err) return go::Errorf(scan_text + ": %w", scan_err);
  if (go::Error err = conn.ExecScript(std::string("ALTER TABLE ") + step.table + " ADD COLUMN " + step.column + " " +
                                      step.definition)) {
    return go::Errorf(add_text + ": %w", err);
  }
  return nullptr;
}

std::string RandomHex16() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The stored definition of an index, nullopt when there is none. The statement is finished
// before returning, since a schema change cannot run while it reads sqlite_master.
go::Error IndexDefinition(Conn& conn, const char* name, std::optional<std::string>* out) {
  go::Error err;
  Stmt stmt = conn.Prepare("SELECT sql FROM sqlite_master WHERE type='index' AND name=?", &err);
  if (err) return err;
  stmt.Bind(1, name);
  if (stmt.Step(&err)) {
    *out = stmt.Text(0);
  } else {
    *out = std::nullopt;
  }
  return err;
}

go::Error RenameWorkerColumn(Conn& conn) {
  bool legacy = false, current = false;
  {
    go::Error err;
    Stmt stmt = conn.Prepare("PRAGMA table_info(tasks)", &err);
    if (err) return go::Errorf("failed to inspect tasks worker assignment column: %w", err);
    while (stmt.Step(&err)) {
      const std::string name = stmt.Text(1);
      legacy = legacy || name == "assigned_worker_instance_id";
      current = current || name == "assigned_worker_id";
    }
    if (err) return go::Errorf("failed to read tasks worker assignment columns: %w", err);
  }
  if (!legacy || current) return nullptr;
  if (go::Error e = conn.ExecScript("DROP INDEX IF EXISTS idx_tasks_worker")) {
    return go::Errorf("failed to drop legacy task worker index: %w", e);
  }
  if (go::Error e = conn.ExecScript("ALTER TABLE tasks RENAME COLUMN assigned_worker_instance_id TO assigned_worker_id")) {
    return go::Errorf("failed to rename task worker assignment column: %w", e);
  }
  return nullptr;
}

go::Error Migrate(Conn& conn, bool* projection_enabled) {
  // 1. Worker column rename of older files.
  if (go::Error err = RenameWorkerColumn(conn)) return err;
  // 2. The views are recreated at the end; drop them so that column changes are not blocked.
  DropViews(conn);
  // 3. Initial script.
  for (const char* sql : kInitialScript) {
    if (go::Error err = conn.ExecScript(sql)) return go::Errorf("migration exec error: %w", err);
  }
  // 4. Recovery records.
  {
    const std::string seed = "INSERT OR IGNORE INTO recovery_context(id, storage_epoch, created_at) VALUES (1, '" +
                             RandomHex16() + "', " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() *
                                            1000) +
                             ")";
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS recovery_context (id INTEGER PRIMARY KEY CHECK (id = 1), storage_epoch TEXT NOT "
        "NULL, created_at INTEGER NOT NULL);" +
        seed +
        ";CREATE TABLE IF NOT EXISTS external_proxy_recovery_events (workflow_id TEXT NOT NULL, event_id TEXT NOT "
        "NULL, created_at INTEGER NOT NULL, PRIMARY KEY (workflow_id, event_id), FOREIGN KEY (workflow_id) "
        "REFERENCES workflows(workflow_id) ON DELETE CASCADE) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS proxy_publication_operations (workflow_id TEXT NOT NULL, operation_id TEXT NOT "
        "NULL, out_path TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY "
        "(workflow_id, operation_id), FOREIGN KEY (workflow_id) REFERENCES workflows(workflow_id) ON DELETE CASCADE) "
        "WITHOUT ROWID;";
    if (go::Error err = conn.ExecScript(sql)) return go::Errorf("recovery schema migration: %w", err);
  }
  // 5. Analysis-mode records.
  if (go::Error err = conn.ExecScript(
          "CREATE TABLE IF NOT EXISTS analysis_mode_changes (workflow_id TEXT PRIMARY KEY, token TEXT NOT NULL, mode "
          "TEXT NOT NULL, plan_json TEXT NOT NULL, completed INTEGER NOT NULL DEFAULT 0);"
          "CREATE TABLE IF NOT EXISTS analysis_mode_templates (workflow_id TEXT PRIMARY KEY, definition_json TEXT NOT "
          "NULL);"
          "CREATE TABLE IF NOT EXISTS analysis_mode_migration_state (id INTEGER PRIMARY KEY CHECK(id=1), mode TEXT NOT "
          "NULL, generation TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS analysis_mode_migration_queue (workflow_id TEXT PRIMARY KEY, generation TEXT NOT "
          "NULL, plan_token TEXT NOT NULL DEFAULT '', next_retry_at INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT "
          "NULL DEFAULT '');")) {
    return err;
  }
  // 6.
  if (go::Error err = EnsureColumn(
          conn, {"analysis_mode_migration_state", "target_versions_json", "TEXT NOT NULL DEFAULT '{}'"})) {
    return err;
  }
  // 7. Rebuild records.
  if (go::Error err = conn.ExecScript(
          "CREATE TABLE IF NOT EXISTS workflow_execution_targets (template_id TEXT PRIMARY KEY, template_version TEXT "
          "NOT NULL);"
          "CREATE TABLE IF NOT EXISTS workflow_rebuild_epochs (template_id TEXT PRIMARY KEY, revision TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS workflow_rebuilds (id INTEGER PRIMARY KEY AUTOINCREMENT, template_id TEXT NOT "
          "NULL, asset_id TEXT NOT NULL, revision TEXT NOT NULL, template_version TEXT NOT NULL, priority INTEGER NOT "
          "NULL, green_channel INTEGER NOT NULL, created_at INTEGER NOT NULL, paused INTEGER NOT NULL, replacement_id "
          "TEXT NOT NULL DEFAULT '', completed INTEGER NOT NULL DEFAULT 0, deferred_reason TEXT NOT NULL DEFAULT '', "
          "deferred_attempts INTEGER NOT NULL DEFAULT 0, next_retry_at INTEGER NOT NULL DEFAULT 0);"
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_rebuild_pending_asset ON workflow_rebuilds(template_id, asset_id) "
          "WHERE completed=0;"
          "CREATE INDEX IF NOT EXISTS idx_rebuild_pending_page ON workflow_rebuilds(template_id, id) WHERE "
          "completed=0;"
          "CREATE INDEX IF NOT EXISTS idx_rebuild_replacement ON workflow_rebuilds(replacement_id) WHERE "
          "replacement_id<>'';"
          "CREATE TABLE IF NOT EXISTS workflow_rebuild_sources (workflow_id TEXT PRIMARY KEY, rebuild_id INTEGER NOT "
          "NULL);"
          "CREATE INDEX IF NOT EXISTS idx_rebuild_sources_job ON workflow_rebuild_sources(rebuild_id);")) {
    return err;
  }
  // 8. Admission columns of workflows.
  for (const char* column : {"initial_materialized", "analysis_admitted", "analysis_retry_at", "preparation_retry_at",
                             "analysis_pending", "preparation_node_type", "admission_realtime"}) {
    if (go::Error err = EnsureColumn(conn, {"workflows", column, "INTEGER NOT NULL DEFAULT 0"})) return err;
  }
  // 9.
  if (go::Error err = conn.ExecScript(
          "CREATE INDEX IF NOT EXISTS idx_workflows_preparation_type ON workflows(preparation_node_type, status, "
          "preparation_retry_at, created_at);"
          "CREATE INDEX IF NOT EXISTS idx_workflows_analysis ON workflows(analysis_admitted, analysis_pending, status, "
          "analysis_retry_at);")) {
    return err;
  }
  // 10. to 13.
  const ColumnStep generic[] = {
      {"workflow_rebuilds", "deferred_reason", "TEXT NOT NULL DEFAULT ''"},
      {"workflow_rebuilds", "deferred_attempts", "INTEGER NOT NULL DEFAULT 0"},
      {"workflow_rebuilds", "next_retry_at", "INTEGER NOT NULL DEFAULT 0"},
      {"workflow_templates", "definition_json", "TEXT"},
      {"workflows", "supersedes_workflow_id", "TEXT"},
      {"workflows", "superseded_by_workflow_id", "TEXT"},
      {"workflows", "scheduling_context_json", "TEXT"},
      {"nodes", "reused_from_workflow_id", "TEXT"},
      {"nodes", "reused_from_node_id", "TEXT"},
      {"nodes", "reuse_contract", "TEXT"},
  };
  for (const auto& step : generic) {
    if (go::Error err = EnsureColumn(conn, step)) return err;
  }
  // 14.
  {
    go::Error query_err, scan_err;
    if (!HasColumn(conn, "nodes", "cloud_execution", &query_err, &scan_err)) {
      if (query_err) return query_err;
      if (scan_err) return scan_err;
      if (go::Error err = conn.ExecScript("ALTER TABLE nodes ADD COLUMN cloud_execution INTEGER NOT NULL DEFAULT 0")) {
        return err;
      }
    }
  }
  // 15.
  if (go::Error err = EnsureColumnNamed(conn, {"workflows", "metadata_json", "TEXT"}, "failed to query table info",
                                        "failed to scan table info row", "failed to add metadata_json column")) {
    return err;
  }
  // 16. One read of the column list decides all four.
  {
    bool has_mode = false, has_template = false, has_context = false, has_version = false;
    {
      go::Error err;
      Stmt stmt = conn.Prepare("PRAGMA table_info(workflows)", &err);
      if (err) return go::Errorf("failed to query workflow context columns: %w", err);
      while (stmt.Step(&err)) {
        const std::string name = stmt.Text(1);
        has_mode = has_mode || name == "analysis_mode";
        has_template = has_template || name == "resolved_template_json";
        has_context = has_context || name == "context_json";
        has_version = has_version || name == "context_version";
      }
      if (err) return go::Errorf("failed to iterate workflow context columns: %w", err);
    }
    if (!has_mode) {
      if (go::Error e = conn.ExecScript("ALTER TABLE workflows ADD COLUMN analysis_mode TEXT NOT NULL DEFAULT ''")) {
        return e;
      }
    }
    if (!has_template) {
      if (go::Error e = conn.ExecScript("ALTER TABLE workflows ADD COLUMN resolved_template_json TEXT")) return e;
    }
    if (!has_context) {
      if (go::Error e = conn.ExecScript("ALTER TABLE workflows ADD COLUMN context_json TEXT")) {
        return go::Errorf("failed to add context_json column: %w", e);
      }
    }
    if (!has_version) {
      if (go::Error e = conn.ExecScript("ALTER TABLE workflows ADD COLUMN context_version INTEGER NOT NULL DEFAULT 0")) {
        return go::Errorf("failed to add context_version column: %w", e);
      }
    }
  }
  // 17. to 20.
  struct NamedStep {
    ColumnStep column;
    const char* query;
    const char* scan;
    const char* add;
  };
  const NamedStep node_steps[] = {
      {{"nodes", "executor", "INTEGER NOT NULL DEFAULT 0"}, "failed to query nodes table info",
       "failed to scan nodes table info", "failed to add executor to nodes"},
      {{"nodes", "failure_type", "INTEGER NOT NULL DEFAULT 0"}, "failed to query nodes table info for failure_type",
       "failed to scan nodes table info for failure_type", "failed to add failure_type to nodes"},
      {{"nodes", "max_concurrency", "INTEGER NOT NULL DEFAULT 0"},
       "failed to query nodes table info for max_concurrency", "failed to scan nodes table info for max_concurrency",
       "failed to add max_concurrency to nodes"},
      {{"nodes", "realtime", "INTEGER NOT NULL DEFAULT 0"}, "failed to query nodes table info for realtime",
       "failed to scan nodes table info for realtime", "failed to add realtime to nodes"},
  };
  for (const auto& step : node_steps) {
    if (go::Error err = EnsureColumnNamed(conn, step.column, step.query, step.scan, step.add)) return err;
  }
  // 21.
  if (go::Error err = conn.ExecScript(
          "CREATE INDEX IF NOT EXISTS idx_nodes_admission_realtime ON nodes(workflow_id) WHERE status=2 AND "
          "realtime=1")) {
    return err;
  }
  // 22. to 24.
  const ColumnStep retry_steps[] = {
      {"nodes", "retry_session_index", "INTEGER NOT NULL DEFAULT 1"},
      {"nodes", "max_retry_sessions", "INTEGER NOT NULL DEFAULT 1"},
      {"nodes", "session_attempt_count", "INTEGER NOT NULL DEFAULT 0"},
      {"nodes", "retry_session_exhausted", "INTEGER NOT NULL DEFAULT 0"},
      {"nodes", "retry_session_id", "TEXT NOT NULL DEFAULT ''"},
      {"nodes", "retry_session_exhaustions_json", "TEXT NOT NULL DEFAULT '[]'"},
      {"nodes", "scheduling_labels_json", "TEXT NOT NULL DEFAULT '[]'"},
      {"nodes", "input_gc_on", "INTEGER NOT NULL DEFAULT 1"},
      {"nodes", "output_gc_on", "INTEGER NOT NULL DEFAULT 1"},
      {"nodes", "chunks_gc_on", "INTEGER NOT NULL DEFAULT 1"},
  };
  for (const auto& step : retry_steps) {
    const std::string column = step.column;
    if (go::Error err = EnsureColumnNamed(conn, step, "failed to query nodes table info for " + column,
                                          "failed to scan nodes table info for " + column,
                                          "failed to add " + column + " to nodes")) {
      return err;
    }
  }
  // 25. and 26.
  if (go::Error err = EnsureColumnNamed(conn, {"tasks", "executor", "INTEGER NOT NULL DEFAULT 0"},
                                        "failed to query tasks table info", "failed to scan tasks table info",
                                        "failed to add executor to tasks")) {
    return err;
  }
  if (go::Error err = EnsureColumnNamed(conn, {"tasks", "workload_class", "INTEGER NOT NULL DEFAULT 0"},
                                        "failed to query tasks table info for workload_class",
                                        "failed to scan tasks table info for workload_class",
                                        "failed to add workload_class to tasks")) {
    return err;
  }
  // 27. The views in their final form.
  DropViews(conn);
  for (const char* sql : kFinalViews) {
    if (go::Error err = conn.ExecScript(sql)) return go::Errorf("failed to recreate views: %w", err);
  }
  // 28. Failed-node index.
  {
    std::optional<std::string> existing;
    if (go::Error err = IndexDefinition(conn, "idx_nodes_failed_workflow", &existing)) return err;
    if (!existing) {
      const auto start = std::chrono::steady_clock::now();
      if (go::Error e = conn.ExecScript(
              "CREATE INDEX IF NOT EXISTS idx_nodes_failed_workflow ON nodes(status, workflow_id) WHERE status=7")) {
        return go::Errorf("create Overview failed-node index: %w", e);
      }
      LogLine(go::Sprintf("[WARN] [OverviewErrors] failed_node_index_created elapsedMs=%d", ElapsedMs(start)));
    }
  }
  // 29. Panel covering index, replacing an older form that lacks the moment-generation node.
  {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> existing;
    if (go::Error err = IndexDefinition(conn, "idx_nodes_task_panel_cover", &existing)) return err;
    bool dropped = false;
    if (existing && existing->find("moment_generation") == std::string::npos) {
      if (go::Error e = conn.ExecScript("DROP INDEX idx_nodes_task_panel_cover")) return e;
      dropped = true;
    }
    if (go::Error e = conn.ExecScript(kTaskPanelCoverIndex)) return go::Errorf("create TaskPanel covering index: %w", e);
    if (dropped) LogLine(go::Sprintf("[WARN] [TaskPanel] node_index_upgrade elapsedMs=%d", ElapsedMs(start)));
  }
  // 30. Task-panel projection tables, triggers and switch.
  return ConfigurePanelProjection(conn, projection_enabled);
}

}  // namespace

go::Error RunMigrations(Conn& conn, bool* projection_enabled) {
  bool enabled = false;
  if (projection_enabled == nullptr) projection_enabled = &enabled;
  *projection_enabled = false;
  if (go::Error err = conn.ExecScript("BEGIN")) return err;
  go::Error err = Migrate(conn, projection_enabled);
  if (!err) err = conn.ExecScript("COMMIT");
  if (err && !sqlite3_get_autocommit(conn.raw())) conn.ExecScript("ROLLBACK");
  if (err) *projection_enabled = false;
  return err;
}

}  // namespace norvik::storage
