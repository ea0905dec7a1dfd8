#include "center/internal/storage/sqlite/rebuild.h"

#include <algorithm>

#include "center/genpb/stored_forms.h"
#include "go/format.h"

namespace norvik::storage {
namespace {

// The job columns, in the order ScanRebuild reads them.
constexpr const char* kRebuildColumns =
    "id,template_id,asset_id,revision,template_version,priority,green_channel,created_at,paused,replacement_id,"
    "completed,deferred_reason,deferred_attempts,next_retry_at";

// The workflow ids of the sources of job ?1.
constexpr const char* kSourcesOfJob = "(SELECT workflow_id FROM workflow_rebuild_sources WHERE rebuild_id=?1)";

// Listing stops handing out jobs while this many replacement workflows of the template are still
// active, so that the host never floods the scheduler with replacements.
constexpr int64_t kActiveReplacementLimit = 50;
constexpr int32_t kMaxListLimit = 100;

void ScanRebuild(const Stmt& s, center::WorkflowRebuild* r) {
  r->Clear();
  r->set_id(s.Int(0));
  r->set_template_id(s.Text(1));
  r->set_asset_id(s.Text(2));
  r->set_revision(s.Text(3));
  r->set_template_version(s.Text(4));
  r->set_priority(static_cast<int32_t>(s.Int(5)));
  r->set_green_channel(s.Int(6) != 0);
  r->set_created_at_ms(s.Int(7));
  r->set_paused(s.Int(8) != 0);
  r->set_replacement_id(s.Text(9));
  r->set_completed(s.Int(10) != 0);
  r->set_deferred_reason(s.Text(11));
  r->set_deferred_attempts(static_cast<int32_t>(s.Int(12)));
  r->set_next_retry_at_ms(s.Int(13));
}

// Runs `sql` with `args` and reads the integer of its first row; `found` (when given) says
// whether there was one, otherwise a missing row is ErrNoRows().
template <typename... Args>
go::Error QueryInt(Conn& db, std::string_view sql, int64_t* value, bool* found, const Args&... args) {
  go::Error err;
  Stmt s = db.Prepare(sql, &err);
  if (err) return err;
  s.BindAll(args...);
  if (found == nullptr) {
    if (go::Error row = s.StepRow()) return row;
    *value = s.Int(0);
    return nullptr;
  }
  *found = s.Step(&err);
  if (*found) *value = s.Int(0);
  return err;
}

// The integer of the first row, or 0 when there is none.
template <typename... Args>
go::Error QueryIntOrZero(Conn& db, std::string_view sql, int64_t* value, const Args&... args) {
  bool found = false;
  *value = 0;
  return QueryInt(db, sql, value, &found, args...);
}

go::Error RevisionOf(Conn& db, const std::string& template_id, std::string* revision) {
  go::Error err;
  Stmt s = db.Prepare("SELECT revision FROM workflow_rebuild_epochs WHERE template_id=?", &err);
  if (err) return err;
  s.Bind(1, template_id);
  if (go::Error row = s.StepRow()) return row;
  *revision = s.Text(0);
  return nullptr;
}

// A yes/no question about one workflow: the integer of the first row of `sql`, bound to the
// workflow id, is not 0; no row means no.
go::Error WorkflowFlag(Conn& db, const std::string& sql, const std::string& workflow_id, bool* flag) {
  int64_t v = 0;
  if (go::Error err = QueryIntOrZero(db, sql, &v, workflow_id)) return err;
  *flag = v != 0;
  return nullptr;
}

go::Error ReadWorkflowFlag(Storage& store, const go::Context& ctx, const std::string& sql,
                           const std::string& workflow_id, bool* flag) {
  *flag = false;
  return store.Read(ctx, [&](Conn& db) { return WorkflowFlag(db, sql, workflow_id, flag); });
}

constexpr const char* kIsSource = "SELECT EXISTS(SELECT 1 FROM workflow_rebuild_sources WHERE workflow_id=?)";

go::Error DeleteSourceHandoffsTx(Tx& tx, int64_t rebuild_id) {
  return tx.Exec(std::string("DELETE FROM workflow_capacity_handoffs WHERE victim_id IN ") + kSourcesOfJob +
                     " OR target_id IN " + kSourcesOfJob,
                 rebuild_id);
}

go::Error DeleteSourceReservationsTx(Tx& tx, int64_t rebuild_id) {
  return tx.Exec(std::string("DELETE FROM workflow_capacity_reservations WHERE workflow_id IN ") + kSourcesOfJob,
                 rebuild_id);
}

enum class SingleMode { kFailed, kIncompatible };

go::Error PrepareSingleTx(Tx& tx, SingleMode mode, const std::string& workflow_id, const std::string& template_id,
                          const std::string& version, const std::string& revision) {
  Conn& db = tx.conn();
  bool source = false;
  if (go::Error err = WorkflowFlag(db, kIsSource, workflow_id, &source)) return err;
  if (source) return nullptr;
  std::string current;
  if (go::Error err = RevisionOf(db, template_id, &current)) return err;
  if (current != revision) return go::New("rebuild revision changed");

  std::string asset_id;
  int64_t created_at = 0, status = 0, priority = 0, green = 0;
  {
    std::string sql =
        "SELECT w.asset_id,w.created_at,w.status,w.priority,w.green_channel FROM workflows w WHERE w.workflow_id=?1 "
        "AND w.template_id=?2 AND w.status IN (1,2,3,4,5,7) AND NOT EXISTS (SELECT 1 FROM analysis_mode_changes c "
        "WHERE c.workflow_id=w.workflow_id AND c.completed=0) AND ";
    sql += mode == SingleMode::kFailed
               ? "w.status=5 AND COALESCE(w.analysis_mode,'')='' AND COALESCE(w.resolved_template_json,'')=''"
               : "w.template_version<>?3";
    go::Error err;
    Stmt s = db.Prepare(sql, &err);
    if (err) return err;
    s.Bind(1, workflow_id).Bind(2, template_id);
    if (mode == SingleMode::kIncompatible) s.Bind(3, version);
    if (go::Error row = s.StepRow()) return row;
    asset_id = s.Text(0);
    created_at = s.Int(1);
    status = s.Int(2);
    priority = s.Int(3);
    green = s.Int(4);
  }
  if (asset_id.empty()) return go::New("failed workflow has no asset");

  int64_t newer = 0;
  if (go::Error err = QueryInt(db,
                               "SELECT EXISTS(SELECT 1 FROM workflows o WHERE o.template_id=?1 AND o.asset_id=?2 AND "
                               "o.workflow_id<>?3 AND " +
                                   NotRebuildSource("o.workflow_id") +
                                   " AND (o.status IN (1,2,3,7) OR o.created_at>=?4))",
                               &newer, nullptr, template_id, asset_id, workflow_id, created_at)) {
    return err;
  }
  if (newer != 0) return go::New("asset already has a newer or active workflow");

  int64_t pending = 0;
  if (go::Error err = QueryInt(db,
                               "SELECT EXISTS(SELECT 1 FROM workflow_rebuilds WHERE template_id=? AND asset_id=? AND "
                               "completed=0)",
                               &pending, nullptr, template_id, asset_id)) {
    return err;
  }
  if (pending != 0) return go::New("asset already has a pending rebuild");

  if (go::Error err = tx.Exec(
          "INSERT INTO workflow_rebuilds (template_id,asset_id,revision,template_version,priority,green_channel,"
          "created_at,paused) VALUES (?,?,?,?,?,?,?,?)",
          template_id, asset_id, revision, version, priority, green, created_at,
          status == center::WORKFLOW_STATUS_PAUSED ? 1 : 0)) {
    return err;
  }
  const int64_t rebuild_id = sqlite3_last_insert_rowid(db.raw());
  return tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id,rebuild_id) VALUES (?,?)", workflow_id,
                 rebuild_id);
}

}  // namespace

go::Error PrepareWorkflowRebuilds(Storage& store, const go::Context& ctx, const std::string& template_id,
                                  const std::string& version, const std::string& revision) {
  if (template_id.empty() || version.empty() || revision.empty()) {
    return go::New("rebuild template, version and revision are required");
  }
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    std::string previous;
    if (go::Error err = RevisionOf(tx.conn(), template_id, &previous); err && !go::Is(err, ErrNoRows())) return err;
    // The first preparation of a template counts as a change of revision.
    const bool revision_changed = revision != previous;

    if (go::Error err = tx.Exec(
            "INSERT INTO workflow_execution_targets (template_id,template_version) VALUES (?,?) "
            "ON CONFLICT(template_id) DO UPDATE SET template_version=excluded.template_version",
            template_id, version)) {
      return err;
    }
    if (go::Error err = tx.Exec(
            "UPDATE workflow_rebuilds SET revision=?,template_version=?,deferred_reason='',deferred_attempts=0,"
            "next_retry_at=0 WHERE template_id=? AND completed=0",
            revision, version, template_id)) {
      return err;
    }
    // Parameters: ?1 template, ?2 version, ?3 revision, ?4 whether the revision changed.
    const std::string taken = "w.template_id=?1 AND w.status IN (1,2,3,7) AND (?4 OR w.template_version<>?2)";
    if (go::Error err = tx.Exec(
            "INSERT OR IGNORE INTO workflow_rebuilds (template_id,asset_id,revision,template_version,priority,"
            "green_channel,created_at,paused) SELECT w.template_id,w.asset_id,?3,?2,MAX(w.priority),"
            "MAX(w.green_channel),MIN(w.created_at),MIN(w.status=3) FROM workflows w WHERE " +
                taken + " AND w.asset_id<>'' AND " + NotRebuildSource("w.workflow_id") +
                " AND NOT EXISTS (SELECT 1 FROM analysis_mode_migration_queue q JOIN workflows m ON "
                "m.workflow_id=q.workflow_id WHERE m.template_id=w.template_id AND m.asset_id=w.asset_id) "
                "GROUP BY w.template_id,w.asset_id ORDER BY MAX(w.priority) DESC,MIN(w.created_at) ASC,w.asset_id ASC",
            template_id, version, revision, revision_changed ? 1 : 0)) {
      return err;
    }
    if (go::Error err = tx.Exec(
            "INSERT OR IGNORE INTO workflow_rebuild_sources (workflow_id,rebuild_id) SELECT w.workflow_id,b.id "
            "FROM workflows w JOIN workflow_rebuilds b ON b.template_id=w.template_id AND b.asset_id=w.asset_id AND "
            "b.completed=0 WHERE " +
                taken + " AND NOT EXISTS (SELECT 1 FROM analysis_mode_migration_queue q WHERE q.workflow_id=w.workflow_id)",
            template_id, version, revision, revision_changed ? 1 : 0)) {
      return err;
    }
    return tx.Exec(
        "INSERT INTO workflow_rebuild_epochs (template_id,revision) VALUES (?,?) "
        "ON CONFLICT(template_id) DO UPDATE SET revision=excluded.revision",
        template_id, revision);
  });
}

go::Error PrepareFailedWorkflowRebuild(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       const std::string& template_id, const std::string& version,
                                       const std::string& revision) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return PrepareSingleTx(tx, SingleMode::kFailed, workflow_id, template_id, version, revision);
  });
}

go::Error PrepareIncompatibleWorkflowRebuild(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                             const std::string& template_id, const std::string& version,
                                             const std::string& revision) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return PrepareSingleTx(tx, SingleMode::kIncompatible, workflow_id, template_id, version, revision);
  });
}

go::Error PendingWorkflowRebuild(Storage& store, const go::Context& ctx, const std::string& template_id,
                                 const std::string& asset_id, int64_t* rebuild_id) {
  *rebuild_id = 0;
  return store.Read(ctx, [&](Conn& db) {
    return QueryIntOrZero(db, "SELECT id FROM workflow_rebuilds WHERE template_id=? AND asset_id=? AND completed=0",
                          rebuild_id, template_id, asset_id);
  });
}

go::Error RebuildForSource(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                           int64_t* rebuild_id) {
  *rebuild_id = 0;
  return store.Read(ctx, [&](Conn& db) {
    return QueryIntOrZero(db, "SELECT rebuild_id FROM workflow_rebuild_sources WHERE workflow_id=?", rebuild_id,
                          workflow_id);
  });
}

go::Error IsWorkflowRebuildSource(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  bool* source) {
  return ReadWorkflowFlag(store, ctx, kIsSource, workflow_id, source);
}

go::Error ListWorkflowRebuilds(Storage& store, const go::Context& ctx, const std::string& template_id,
                               int64_t after_id, int32_t limit, const std::vector<std::string>& asset_ids,
                               std::vector<center::WorkflowRebuild>* rebuilds) {
  rebuilds->clear();
  int64_t effective = limit >= 1 && limit <= kMaxListLimit ? limit : kMaxListLimit;
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    if (asset_ids.empty()) {
      int64_t active = 0;
      if (go::Error err = QueryInt(
              db,
              "SELECT COUNT(*) FROM (SELECT 1 FROM workflows w WHERE w.template_id=? AND w.status IN (1,2,7) AND "
              "EXISTS (SELECT 1 FROM workflow_rebuilds b WHERE b.replacement_id<>'' AND "
              "b.replacement_id=w.workflow_id) AND " +
                  NotRebuildSource("w.workflow_id") + " LIMIT ?)",
              &active, nullptr, template_id, kActiveReplacementLimit)) {
        return err;
      }
      if (active >= kActiveReplacementLimit) return nullptr;
      effective = std::min(effective, kActiveReplacementLimit - active);
    }
    std::string sql = std::string("SELECT ") + kRebuildColumns +
                      " FROM workflow_rebuilds WHERE template_id=? AND completed=0 AND id>?";
    if (!asset_ids.empty()) sql += " AND asset_id IN (" + Placeholders(asset_ids.size()) + ")";
    sql += " ORDER BY id LIMIT ?";
    go::Error err;
    Stmt s = db.Prepare(sql, &err);
    if (err) return err;
    int i = 0;
    s.Bind(++i, template_id).Bind(++i, after_id);
    for (const auto& asset : asset_ids) s.Bind(++i, asset);
    s.Bind(++i, effective);
    while (s.Step(&err)) ScanRebuild(s, &rebuilds->emplace_back());
    if (err) rebuilds->clear();
    return err;
  });
}

go::Error GetWorkflowRebuild(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                             center::WorkflowRebuild* rebuild) {
  center::WorkflowRebuild r;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    // The job row, its sources and their states are read from one snapshot: a completion
    // committed between two of the reads would otherwise show a pending job whose sources are
    // already retired (and so read as cancelled). The lease rolls back what an error leaves open.
    if (go::Error e = db.ExecScript("BEGIN")) return e;
    go::Error e;
    {
      Stmt s = db.Prepare(std::string("SELECT ") + kRebuildColumns + " FROM workflow_rebuilds WHERE id=?", &e);
      if (e) return e;
      s.Bind(1, rebuild_id);
      if (go::Error row = s.StepRow()) return row;
      ScanRebuild(s, &r);
    }
    {
      Stmt s = db.Prepare(
          "SELECT s.workflow_id,EXISTS(SELECT 1 FROM tasks t WHERE t.workflow_id=s.workflow_id) OR EXISTS(SELECT 1 "
          "FROM nodes n WHERE n.workflow_id=s.workflow_id AND n.status IN (4,6)) FROM workflow_rebuild_sources s "
          "WHERE s.rebuild_id=? ORDER BY s.workflow_id",
          &e);
      if (e) return e;
      s.Bind(1, rebuild_id);
      bool executed = false;
      while (s.Step(&e)) {
        r.add_source_workflow_ids(s.Text(0));
        executed = executed || s.Int(1) != 0;
      }
      if (e) return e;
      r.set_has_executed(executed);
    }
    {
      Stmt s = db.Prepare(
          "SELECT t.task_id FROM tasks t JOIN workflow_rebuild_sources s ON s.workflow_id=t.workflow_id "
          "WHERE s.rebuild_id=? ORDER BY t.workflow_id,t.task_id",
          &e);
      if (e) return e;
      s.Bind(1, rebuild_id);
      while (s.Step(&e)) r.add_source_task_ids(s.Text(0));
      if (e) return e;
    }
    int64_t canceled = 0;
    if (go::Error q = QueryInt(db,
                               "SELECT EXISTS(SELECT 1 FROM workflows w JOIN workflow_rebuild_sources s ON "
                               "s.workflow_id=w.workflow_id WHERE s.rebuild_id=? AND w.status=6)",
                               &canceled, nullptr, rebuild_id)) {
      return q;
    }
    r.set_canceled(canceled != 0);
    return db.ExecScript("COMMIT");
  });
  if (err) return err;
  *rebuild = std::move(r);
  return nullptr;
}

go::Error GetWorkflowRebuildStateTx(Tx& tx, int64_t rebuild_id, WorkflowRebuildState* state) {
  go::Error err;
  Stmt s = tx.Prepare("SELECT completed,replacement_id,revision FROM workflow_rebuilds WHERE id=?", &err);
  if (err) return err;
  s.Bind(1, rebuild_id);
  if (go::Error row = s.StepRow()) return row;
  state->completed = s.Int(0) != 0;
  state->replacement = s.Text(1);
  state->revision = s.Text(2);
  return nullptr;
}

go::Error RetireWorkflowRebuildSourcesTx(Tx& tx, const std::vector<std::string>& source_ids,
                                         const std::string& replacement_id, int64_t finished_at_ms) {
  for (const auto& id : source_ids) {
    if (go::Error err = tx.Exec(
            "UPDATE workflows SET status=6,superseded_by_workflow_id=?1,context_json=NULL,metadata_json=NULL,"
            "finished_at=?2,updated_at=?2 WHERE workflow_id=?3",
            replacement_id, finished_at_ms, id)) {
      return err;
    }
    if (go::Error err = tx.Exec(
            "UPDATE nodes SET status=8,current_task_id='',progress=0 WHERE workflow_id=? AND status NOT IN (6,7,8,9)",
            id)) {
      return err;
    }
    if (go::Error err = tx.Exec("UPDATE tasks SET status=6 WHERE workflow_id=? AND status IN (1,2)", id)) return err;
  }
  return nullptr;
}

go::Error FinishWorkflowRebuildTx(Tx& tx, int64_t rebuild_id, const std::string& replacement_id, bool* changed) {
  if (changed != nullptr) *changed = false;
  const std::string sources = kSourcesOfJob;
  const std::string source_tasks = "(SELECT task_id FROM tasks WHERE workflow_id IN " + sources + ")";
  if (go::Error err = DeleteSourceHandoffsTx(tx, rebuild_id)) return err;
  for (const std::string& sql : {
           "DELETE FROM io.tasks_io_chunks WHERE task_id IN " + source_tasks,
           "DELETE FROM io.tasks_io_summary WHERE task_id IN " + source_tasks,
           "DELETE FROM io.node_payload WHERE workflow_id IN " + sources,
           "DELETE FROM io.nodes_io WHERE workflow_id IN " + sources,
           "DELETE FROM io.workflows_io WHERE workflow_id IN " + sources,
       }) {
    if (go::Error err = tx.Exec(sql, rebuild_id)) return err;
  }
  if (go::Error err = DeleteSourceReservationsTx(tx, rebuild_id)) return err;
  if (go::Error err = tx.Exec(
          "UPDATE workflow_rebuilds SET replacement_id=?,completed=1,deferred_reason='',deferred_attempts=0,"
          "next_retry_at=0 WHERE id=? AND completed=0",
          replacement_id, rebuild_id)) {
    return err;
  }
  if (changed != nullptr) *changed = sqlite3_changes(tx.conn().raw()) > 0;
  return nullptr;
}

go::Error CancelWorkflowRebuildSourcesTx(Tx& tx, int64_t rebuild_id, const center::ErrorInfo& error,
                                         int64_t finished_at_ms) {
  const std::string error_json = center::ErrorInfoJson(error);
  const std::string sources = kSourcesOfJob;
  // Parameters: ?1 job, ?2 error, ?3 finish time.
  for (const std::string& sql : {
           "UPDATE workflows SET status=6,error_json=?2,finished_at=?3,updated_at=?3 WHERE workflow_id IN " + sources,
           "UPDATE nodes SET status=8,last_error_json=?2,finished_at=?3,failure_type=0 WHERE workflow_id IN " +
               sources + " AND status NOT IN (6,7,8,9)",
           "UPDATE tasks SET status=6,error_json=?2,finished_at=?3 WHERE workflow_id IN " + sources +
               " AND status IN (1,2)",
       }) {
    if (go::Error err = tx.Exec(sql, rebuild_id, error_json, finished_at_ms)) return err;
  }
  return nullptr;
}

go::Error ReportWorkflowRebuildDeferred(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                                        const std::string& revision, const std::string& reason,
                                        int64_t next_retry_at_ms, bool* updated, int32_t* attempts) {
  *updated = false;
  *attempts = 0;
  bool did = false;
  int64_t count = 0;
  go::Error err = store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    did = false;
    if (go::Error e = tx.Exec(
            "UPDATE workflow_rebuilds SET deferred_reason=?,deferred_attempts=deferred_attempts+1,next_retry_at=? "
            "WHERE id=? AND revision=? AND completed=0",
            reason, next_retry_at_ms, rebuild_id, revision)) {
      return e;
    }
    if (sqlite3_changes(tx.conn().raw()) == 0) return nullptr;
    did = true;
    return QueryInt(tx.conn(), "SELECT deferred_attempts FROM workflow_rebuilds WHERE id=?", &count, nullptr,
                    rebuild_id);
  });
  if (err) return err;
  *updated = did;
  *attempts = did ? static_cast<int32_t>(count) : 0;
  return nullptr;
}

go::Error RebuildInputPaths(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                            const std::vector<std::string>& keys, std::vector<std::string>* paths) {
  paths->clear();
  if (keys.empty()) return nullptr;
  const std::string sql =
      "SELECT DISTINCT j.value FROM workflow_rebuild_sources r JOIN io.nodes_io i ON i.workflow_id=r.workflow_id, "
      "json_tree(CASE WHEN json_valid(i.input_json) THEN i.input_json ELSE '{}' END) j "
      "WHERE r.rebuild_id=? AND j.type='text' AND j.key IN (" +
      Placeholders(keys.size()) + ") AND j.value<>''";
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt s = db.Prepare(sql, &err);
    if (err) return err;
    int i = 0;
    s.Bind(++i, rebuild_id);
    for (const auto& key : keys) s.Bind(++i, key);
    while (s.Step(&err)) paths->push_back(s.Text(0));
    if (err) paths->clear();
    return err;
  });
}

go::Error ListWorkflowRebuildCapacityOwners(Storage& store, const go::Context& ctx, const std::string& template_id,
                                            std::vector<int64_t>* rebuild_ids) {
  rebuild_ids->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt s = db.Prepare(
        "SELECT DISTINCT b.id FROM workflow_rebuilds b JOIN workflow_rebuild_sources s ON s.rebuild_id=b.id "
        "JOIN workflow_capacity_reservations c ON c.workflow_id=s.workflow_id "
        "WHERE b.template_id=? AND b.completed=0 ORDER BY b.id",
        &err);
    if (err) return err;
    s.Bind(1, template_id);
    while (s.Step(&err)) rebuild_ids->push_back(s.Int(0));
    if (err) rebuild_ids->clear();
    return err;
  });
}

go::Error ReleaseWorkflowRebuildCapacity(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                                         int64_t* released) {
  *released = 0;
  int64_t count = 0;
  go::Error err = store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    if (go::Error e = DeleteSourceHandoffsTx(tx, rebuild_id)) return e;
    if (go::Error e = DeleteSourceReservationsTx(tx, rebuild_id)) return e;
    count = sqlite3_changes(tx.conn().raw());
    return nullptr;
  });
  if (err) return err;
  *released = count;
  return nullptr;
}

go::Error IsWorkflowExecutionBlocked(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                     bool* blocked) {
  return ReadWorkflowFlag(store, ctx,
                          std::string("SELECT NOT (") + kOnExecutionTarget + ") OR NOT (" +
                              NotRebuildSource("w.workflow_id") + ") FROM workflows w WHERE w.workflow_id=?",
                          workflow_id, blocked);
}

go::Error CheckWorkflowDispatchableTx(Tx& tx, const std::string& workflow_id) {
  int64_t eligible = 0;
  if (go::Error err = QueryInt(tx.conn(),
                               std::string("SELECT EXISTS(SELECT 1 FROM workflows w WHERE w.workflow_id=? AND "
                                           "w.status IN (0,1,2) AND ") +
                                   kOnExecutionTarget + " AND " + NotRebuildSource("w.workflow_id") + ")",
                               &eligible, nullptr, workflow_id)) {
    return err;
  }
  if (eligible == 0) return go::Errorf("workflow %s is no longer eligible for dispatch", workflow_id);
  return nullptr;
}

go::Error IsWorkflowResultWriteBlocked(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       bool* blocked) {
  return ReadWorkflowFlag(store, ctx,
                          "SELECT NOT EXISTS(SELECT 1 FROM workflows WHERE workflow_id=?1 AND status NOT IN (6,8)) OR "
                          "EXISTS(SELECT 1 FROM workflow_rebuild_sources WHERE workflow_id=?1)",
                          workflow_id, blocked);
}

}  // namespace norvik::storage
