#include "center/internal/storage/sqlite/panel_projection_tables.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "go/format.h"

namespace norvik::storage {
namespace {

constexpr const char* kTables[] = {
    "task_panel_meta", "task_panel_dirty", "task_panel_projection", "task_panel_counts", "task_panel_changes",
};

constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS task_panel_meta (id INTEGER PRIMARY KEY CHECK(id=1), schema_version INTEGER NOT "
    "NULL, source_seq INTEGER NOT NULL DEFAULT 0, published_seq INTEGER NOT NULL DEFAULT 0, initialized INTEGER NOT "
    "NULL DEFAULT 0, backfill_cursor TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 0, ready INTEGER NOT "
    "NULL DEFAULT 0, retained_after INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS task_panel_dirty (asset_id TEXT PRIMARY KEY, first_seq INTEGER NOT NULL, last_seq "
    "INTEGER NOT NULL, dirty_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_task_panel_dirty_order ON task_panel_dirty(first_seq, asset_id)",
    "CREATE TABLE IF NOT EXISTS task_panel_projection (asset_id TEXT PRIMARY KEY, source_seq INTEGER NOT NULL, "
    "classification INTEGER NOT NULL, payload BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS task_panel_counts (classification INTEGER PRIMARY KEY, count INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS task_panel_changes (revision INTEGER PRIMARY KEY AUTOINCREMENT, asset_id TEXT NOT "
    "NULL, payload BLOB, created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_task_panel_changes_time ON task_panel_changes(created_at)",
    "INSERT OR IGNORE INTO task_panel_meta (id, schema_version) VALUES (1, 1)",
};

// The format of the projection rows this code writes; any other stored value rebuilds them.
constexpr int64_t kSchemaVersion = 5;

// Conditions shared by the triggers.
#define AA "'zelkor_asset_analysis'"
#define ON "(SELECT enabled FROM task_panel_meta WHERE id=1)=1"
#define AA_WORKFLOW(ref) "EXISTS (SELECT 1 FROM workflows w WHERE w.workflow_id=" ref " AND w.template_id=" AA ")"
#define AA_ASSET(ref) "SELECT asset_id FROM workflows WHERE workflow_id=" ref " AND template_id=" AA

struct Trigger {
  const char* name;
  const char* event;
  const char* table;
  const char* condition;
  const char* assets;  // a row source of asset_id values to mark
};

// In creation order.
constexpr Trigger kTriggers[] = {
    {"workflow_insert", "AFTER INSERT", "workflows", "NEW.template_id=" AA,
     "SELECT NEW.asset_id AS asset_id WHERE NEW.template_id=" AA},
    {"workflow_update", "AFTER UPDATE OF asset_id,template_id,status,created_at,context_json", "workflows",
     "(OLD.template_id=" AA " OR NEW.template_id=" AA
     ") AND (OLD.asset_id IS NOT NEW.asset_id OR OLD.template_id IS NOT NEW.template_id OR OLD.status IS NOT "
     "NEW.status OR OLD.created_at IS NOT NEW.created_at OR OLD.context_json IS NOT NEW.context_json)",
     "SELECT OLD.asset_id AS asset_id WHERE OLD.template_id=" AA " UNION SELECT NEW.asset_id WHERE NEW.template_id=" AA},
    {"workflow_delete", "BEFORE DELETE", "workflows", "OLD.template_id=" AA,
     "SELECT OLD.asset_id AS asset_id WHERE OLD.template_id=" AA},
    {"rebuild_insert", "AFTER INSERT", "workflow_rebuild_sources", AA_WORKFLOW("NEW.workflow_id") " AND " ON,
     AA_ASSET("NEW.workflow_id")},
    {"rebuild_delete", "AFTER DELETE", "workflow_rebuild_sources", AA_WORKFLOW("OLD.workflow_id") " AND " ON,
     AA_ASSET("OLD.workflow_id")},
    {"rebuild_update", "AFTER UPDATE OF workflow_id", "workflow_rebuild_sources",
     "OLD.workflow_id IS NOT NEW.workflow_id AND (" AA_WORKFLOW("OLD.workflow_id") " OR " AA_WORKFLOW(
         "NEW.workflow_id") ") AND " ON,
     AA_ASSET("OLD.workflow_id") " UNION " AA_ASSET("NEW.workflow_id")},
    {"rebuild_state_update", "AFTER UPDATE OF deferred_reason,deferred_attempts,next_retry_at,completed",
     "workflow_rebuilds",
     "OLD.deferred_reason IS NOT NEW.deferred_reason OR OLD.deferred_attempts IS NOT NEW.deferred_attempts OR "
     "OLD.next_retry_at IS NOT NEW.next_retry_at OR OLD.completed IS NOT NEW.completed",
     "SELECT NEW.asset_id AS asset_id WHERE NEW.template_id=" AA " AND " ON},
    {"node_insert", "AFTER INSERT", "nodes", AA_WORKFLOW("NEW.workflow_id"), AA_ASSET("NEW.workflow_id")},
    {"node_update", "AFTER UPDATE OF workflow_id,template_node_id,status,progress", "nodes",
     "(OLD.workflow_id IS NOT NEW.workflow_id OR OLD.template_node_id IS NOT NEW.template_node_id OR OLD.status IS "
     "NOT NEW.status OR OLD.progress IS NOT NEW.progress) AND (" AA_WORKFLOW("OLD.workflow_id") " OR " AA_WORKFLOW(
         "NEW.workflow_id") ")",
     AA_ASSET("OLD.workflow_id") " UNION " AA_ASSET("NEW.workflow_id")},
    {"node_delete", "BEFORE DELETE", "nodes", AA_WORKFLOW("OLD.workflow_id"), AA_ASSET("OLD.workflow_id")},
};

#undef AA
#undef ON
#undef AA_WORKFLOW
#undef AA_ASSET

std::string TriggerSql(const Trigger& t) {
  // Every mark advances the source sequence once, then records the new value for each asset;
  // an asset already dirty keeps its first sequence and time and takes the newest sequence.
  return std::string("CREATE TRIGGER task_panel_") + t.name + " " + t.event + " ON " + t.table + " WHEN " +
         t.condition +
         " BEGIN UPDATE task_panel_meta SET source_seq=source_seq+1 WHERE id=1; "
         "INSERT INTO task_panel_dirty (asset_id, first_seq, last_seq, dirty_at) "
         "SELECT s.asset_id, m.source_seq, m.source_seq, CAST(strftime('%s','now') AS INTEGER)*1000 FROM (" +
         t.assets +
         ") s JOIN task_panel_meta m ON m.id=1 WHERE s.asset_id IS NOT NULL AND s.asset_id<>'' "
         "ON CONFLICT(asset_id) DO UPDATE SET last_seq=excluded.last_seq; END";
}

// How many of the projection tables the file holds, and whether the meta table is one of them.
go::Error CountTables(Conn& conn, int* count, bool* has_meta) {
  go::Error err;
  Stmt s = conn.Prepare(
      "SELECT count(*), count(*) FILTER (WHERE name='task_panel_meta') FROM sqlite_master WHERE type='table' AND "
      "name IN ('task_panel_meta','task_panel_dirty','task_panel_projection','task_panel_counts',"
      "'task_panel_changes')",
      &err);
  if (err) return err;
  if ((err = s.StepRow())) return err;
  *count = static_cast<int>(s.Int(0));
  *has_meta = s.Int(1) != 0;
  return nullptr;
}

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool PanelProjectionSwitchOn() {
  const char* value = std::getenv("NVK_TASK_PANEL_PROJECTION");
  return value == nullptr || std::strcmp(value, "0") != 0;
}

go::Error ConfigurePanelProjection(Conn& conn, bool* enabled) {
  *enabled = PanelProjectionSwitchOn();
  return MigratePanelProjection(conn, *enabled);
}

go::Error MigratePanelProjection(Conn& conn, bool enabled) {
  int existing = 0;
  bool has_meta = false;
  if (go::Error err = CountTables(conn, &existing, &has_meta)) return err;
  if (!enabled && !has_meta) return nullptr;

  for (const char* sql : kCreateTables) {
    if (go::Error err = conn.ExecScript(sql)) return err;
  }
  int64_t schema_version = 0;
  bool was_enabled = false;
  {
    go::Error err;
    Stmt s = conn.Prepare("SELECT schema_version, enabled FROM task_panel_meta WHERE id=1", &err);
    if (err) return err;
    if ((err = s.StepRow())) return err;
    schema_version = s.Int(0);
    was_enabled = s.Int(1) == 1;
  }
  for (const Trigger& t : kTriggers) {
    if (go::Error err = conn.ExecScript(std::string("DROP TRIGGER IF EXISTS task_panel_") + t.name)) return err;
  }

  if (!enabled) {
    return conn.ExecScript(
        "UPDATE task_panel_meta SET enabled=0,initialized=0,ready=0,backfill_cursor='' WHERE id=1");
  }
  if (go::Error err =
          conn.ExecScript("CREATE INDEX IF NOT EXISTS idx_task_panel_dirty_time ON task_panel_dirty(dirty_at)")) {
    return err;
  }
  // A table that went missing took its rows with it: the others no longer describe a complete
  // projection, so everything is rebuilt as after a format change.
  const bool damaged = existing != 0 && existing != static_cast<int>(std::size(kTables));
  if (schema_version != kSchemaVersion || !was_enabled || damaged) {
    if (go::Error err = conn.ExecScript(
            "DELETE FROM task_panel_dirty; DELETE FROM task_panel_projection; DELETE FROM task_panel_changes; "
            "DELETE FROM task_panel_counts;")) {
      return err;
    }
    // A change log that was dropped lost its revision counter with it; the new one must
    // continue above every revision already published, or the new changes would sit at or
    // below published_seq where no resuming reader ever looks.
    if (go::Error err = conn.ExecScript(
            "UPDATE sqlite_sequence SET seq=MAX(seq,(SELECT published_seq FROM task_panel_meta WHERE id=1)) "
            "WHERE name='task_panel_changes';"
            "INSERT INTO sqlite_sequence (name, seq) SELECT 'task_panel_changes', published_seq FROM "
            "task_panel_meta WHERE id=1 AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE "
            "name='task_panel_changes');")) {
      return err;
    }
    if (go::Error err = conn.Exec(
            "UPDATE task_panel_meta SET schema_version=?,initialized=0,ready=0,backfill_cursor='',enabled=1 WHERE "
            "id=1",
            kSchemaVersion)) {
      return err;
    }
  }
  for (const Trigger& t : kTriggers) {
    if (go::Error err = conn.ExecScript(TriggerSql(t))) return go::Errorf("create %s: %w", t.name, err);
  }
  return nullptr;
}

go::Error MarkPanelInputChangedTx(Tx& tx, const std::string& workflow_id) {
  {
    go::Error err;
    Stmt s = tx.Prepare(
        "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name='task_panel_meta')", &err);
    if (err) return err;
    if ((err = s.StepRow())) return err;
    if (s.Int(0) == 0) return nullptr;
  }
  {
    go::Error err;
    Stmt s = tx.Prepare("SELECT enabled FROM task_panel_meta WHERE id=1", &err);
    if (err) return err;
    if (!s.Step(&err)) return err;  // no meta row: nothing to mark
    if (s.Int(0) != 1) return nullptr;
  }
  if (go::Error err = tx.Exec("UPDATE task_panel_meta SET source_seq=source_seq+1 WHERE id=1")) return err;
  return tx.Exec(
      "INSERT INTO task_panel_dirty (asset_id, first_seq, last_seq, dirty_at) "
      "SELECT w.asset_id, m.source_seq, m.source_seq, ? FROM workflows w JOIN task_panel_meta m ON m.id=1 "
      "WHERE w.workflow_id=? AND w.template_id=? AND w.asset_id<>'' "
      "ON CONFLICT(asset_id) DO UPDATE SET last_seq=excluded.last_seq",
      NowMS(), workflow_id, kAssetAnalysisTemplate);
}

}  // namespace norvik::storage
