#include "center/internal/storage/sqlite/admission.h"

#include "go/format.h"

namespace norvik::storage {

namespace {

// The conditions under which an asset-analysis workflow `w` may be admitted at all.
const std::string kAdmissionGuards =
    std::string("w.template_id='zelkor_asset_analysis' AND w.status IN (1,2) AND ") + kOnExecutionTarget + " AND " +
    kWorkflowNotRebuildSource + " AND " + kWorkflowNoOpenModeChange +
    " AND NOT EXISTS (SELECT 1 FROM analysis_mode_migration_queue q WHERE q.workflow_id=w.workflow_id OR "
    "(w.asset_id<>'' AND EXISTS (SELECT 1 FROM workflows o WHERE o.workflow_id=q.workflow_id AND "
    "o.asset_id=w.asset_id AND o.template_id=w.template_id)))";

// Admission protection of workflow `x.workflow_id`, without the rebuild-source term.
constexpr const char* kProtected =
    "(EXISTS (SELECT 1 FROM tasks t WHERE t.workflow_id=x.workflow_id AND t.status IN (1,2)) "
    "OR EXISTS (SELECT 1 FROM workflow_capacity_handoffs h WHERE h.victim_id=x.workflow_id OR "
    "h.target_id=x.workflow_id) "
    "OR EXISTS (SELECT 1 FROM workflow_capacity_reservations r WHERE r.workflow_id=x.workflow_id AND "
    "r.reclaim_pending=1))";

}  // namespace

go::Error GetWorkflowAdmission(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                               WorkflowAdmission* out) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt stmt = db.Prepare(
        "SELECT initial_materialized,analysis_admitted,analysis_retry_at,preparation_retry_at,analysis_pending,"
        "preparation_node_type FROM workflows WHERE workflow_id=?",
        &err);
    if (err) return err;
    stmt.Bind(1, workflow_id);
    if (go::Error row = stmt.StepRow()) return row;
    *out = {stmt.Int(0) != 0, stmt.Int(1) != 0, stmt.Int(2), stmt.Int(3), stmt.Int(4) != 0,
            static_cast<int32_t>(stmt.Int(5))};
    return nullptr;
  });
}

go::Error SaveWorkflowAdmissionTx(Tx& tx, const std::string& workflow_id, const WorkflowAdmission& a) {
  return tx.Exec(
      "UPDATE workflows SET initial_materialized=?,analysis_admitted=?,analysis_retry_at=?,preparation_retry_at=?,"
      "analysis_pending=?,preparation_node_type=? WHERE workflow_id=?",
      a.initial_materialized ? 1 : 0, a.analysis_admitted ? 1 : 0, a.analysis_retry_at, a.preparation_retry_at,
      a.analysis_pending ? 1 : 0, a.preparation_node_type, workflow_id);
}

go::Error MarkWorkflowInitialMaterializedTx(Tx& tx, const std::string& workflow_id) {
  return tx.Exec("UPDATE workflows SET initial_materialized=1 WHERE workflow_id=?", workflow_id);
}

go::Error SetWorkflowPreparationNodeTypeTx(Tx& tx, const std::string& workflow_id, int32_t node_type) {
  return tx.Exec("UPDATE workflows SET preparation_node_type=? WHERE workflow_id=?", node_type, workflow_id);
}

go::Error ResetWorkflowAnalysisAdmissionTx(Tx& tx, const std::string& workflow_id) {
  return tx.Exec("UPDATE workflows SET analysis_admitted=0,analysis_pending=0 WHERE workflow_id=?", workflow_id);
}

go::Error WakeWorkflowAdmissionTx(Tx& tx, const std::string& workflow_id) {
  return tx.Exec("UPDATE workflows SET preparation_retry_at=0,analysis_retry_at=0,preparation_node_type=0 WHERE workflow_id=?",
                 workflow_id);
}

go::Error ClaimWorkflowAnalysisTx(Tx& tx, const std::string& workflow_id, int window, int64_t now_ms, bool* claimed) {
  *claimed = false;
  if (go::Error err = tx.Exec(
          std::string("UPDATE workflows AS w SET analysis_admitted=1 WHERE w.workflow_id=? AND ") + kAdmissionGuards +
              " AND analysis_retry_at<=? AND (analysis_admitted=1 OR (SELECT count(*) FROM workflows WHERE "
              "analysis_admitted=1 AND status IN (1,2,3,7))<?)",
          workflow_id, now_ms, window)) {
    return err;
  }
  *claimed = sqlite3_changes(tx.conn().raw()) == 1;
  return nullptr;
}

go::Error ListWorkflowAdmissionCandidates(Storage& store, const go::Context& ctx, bool analysis,
                                          int32_t preparation_node_type, int64_t now_ms, int limit,
                                          const std::vector<std::string>& excluded,
                                          const std::vector<std::string>& resident, std::vector<std::string>* ids) {
  ids->clear();
  if (limit <= 0) return nullptr;
  auto placeholders = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
  };
  std::string sql = std::string("SELECT w.workflow_id FROM workflows w LEFT JOIN workflow_scheduling_focus f ON "
                                "f.template_id=w.template_id WHERE ") +
                    kAdmissionGuards + " AND w.analysis_admitted=0 AND ";
  if (!analysis) {
    sql += "w.preparation_retry_at<=? AND w.preparation_node_type=?";
  } else if (resident.empty()) {
    sql += "w.analysis_pending=1 AND w.analysis_retry_at<=?";
  } else {
    sql += "(w.analysis_pending=1 OR w.workflow_id IN (" + placeholders(resident.size()) + ")) AND w.analysis_retry_at<=?";
  }
  if (!excluded.empty()) sql += " AND w.workflow_id NOT IN (" + placeholders(excluded.size()) + ")";
  // A damaged scheduling context reads as none: one bad row must not stop admission for all.
  auto field = [](const char* name) {
    return std::string("(CASE WHEN json_valid(w.scheduling_context_json) THEN json_extract(w.scheduling_context_json,'$.") +
           name + "') END)";
  };
  const std::string match = "(w.green_channel=0 AND COALESCE(" + field("group_id") + ",'')<>'' AND " +
                            field("group_id") + "=f.group_id)";
  auto key = [&](const char* name) {
    return "CASE WHEN " + match + " THEN COALESCE(" + field(name) + ",0) ELSE 0 END DESC";
  };
  sql += " ORDER BY (EXISTS (SELECT 1 FROM nodes n WHERE n.workflow_id=w.workflow_id AND n.status=2 AND "
         "n.realtime=1) OR w.admission_realtime<>0) DESC, w.green_channel DESC, " +
         match + " DESC, " + key("order_major") + ", " + key("order_minor") + ", " + key("order_tiebreak") +
         ", w.priority DESC, " + (analysis ? "w.analysis_retry_at" : "w.preparation_retry_at") +
         " ASC, w.created_at ASC, w.workflow_id ASC LIMIT ?";
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt stmt = db.Prepare(sql, &err);
    if (err) return err;
    int i = 0;
    if (analysis) {
      for (const auto& id : resident) stmt.Bind(++i, id);
    }
    stmt.Bind(++i, now_ms);
    if (!analysis) stmt.Bind(++i, preparation_node_type);
    for (const auto& id : excluded) stmt.Bind(++i, id);
    stmt.Bind(++i, limit);
    while (stmt.Step(&err)) ids->push_back(stmt.Text(0));
    return err;
  });
}

go::Error ReleaseWorkflowAdmissionTx(Tx& tx, const std::string& workflow_id, const WorkflowAdmission& admission,
                                     bool* released) {
  *released = false;
  {
    go::Error err;
    Stmt stmt = tx.Prepare(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE workflow_id=? AND status IN (1,2)) OR "
        "EXISTS(SELECT 1 FROM workflow_capacity_handoffs WHERE victim_id=? OR target_id=?) OR "
        "EXISTS(SELECT 1 FROM workflow_rebuild_sources WHERE workflow_id=?) OR "
        "EXISTS(SELECT 1 FROM workflow_capacity_reservations WHERE workflow_id=? AND reclaim_pending=1)",
        &err);
    if (err) return err;
    stmt.BindAll(workflow_id, workflow_id, workflow_id, workflow_id, workflow_id);
    if (go::Error row = stmt.StepRow()) return row;
    if (stmt.Int(0) != 0) return nullptr;
  }
  if (go::Error err = tx.Exec("DELETE FROM workflow_capacity_reservations WHERE workflow_id=?", workflow_id)) return err;
  if (go::Error err = SaveWorkflowAdmissionTx(tx, workflow_id, admission)) return err;
  *released = true;
  return nullptr;
}

go::Error HasWorkflowAdmissionWork(Storage& store, const go::Context& ctx, bool* has_work) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt stmt = db.Prepare(std::string("SELECT EXISTS (SELECT 1 FROM workflows w WHERE ") + kAdmissionGuards + ")", &err);
    if (err) return err;
    if (go::Error row = stmt.StepRow()) return row;
    *has_work = stmt.Int(0) != 0;
    return nullptr;
  });
}

go::Error ResetWorkflowAdmissionForRecovery(Storage& store, const go::Context& ctx,
                                            std::vector<std::string>* protected_ids) {
  protected_ids->clear();
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    const std::string analysis = "x.template_id='zelkor_asset_analysis'";
    if (go::Error err = tx.Exec("UPDATE workflows AS x SET analysis_admitted=0 WHERE " + analysis + " AND NOT " +
                                kProtected)) {
      return err;
    }
    if (go::Error err = tx.Exec(
            "DELETE FROM workflow_capacity_reservations WHERE reclaim_pending<>1 AND workflow_id IN (SELECT "
            "x.workflow_id FROM workflows x WHERE " +
            analysis + " AND NOT " + kProtected +
            " AND NOT EXISTS (SELECT 1 FROM workflow_rebuild_sources s WHERE s.workflow_id=x.workflow_id))")) {
      return err;
    }
    if (go::Error err = tx.Exec(
            "UPDATE workflows AS x SET analysis_admitted=1 WHERE " + analysis +
            " AND x.status IN (1,2,3,7) AND (EXISTS (SELECT 1 FROM workflow_capacity_handoffs h WHERE "
            "h.victim_id=x.workflow_id OR h.target_id=x.workflow_id) OR EXISTS (SELECT 1 FROM "
            "workflow_capacity_reservations r WHERE r.workflow_id=x.workflow_id AND r.reclaim_pending=1))")) {
      return err;
    }
    go::Error err;
    Stmt stmt = tx.Prepare("SELECT x.workflow_id FROM workflows x WHERE " + analysis + " AND " + kProtected, &err);
    if (err) return err;
    while (stmt.Step(&err)) protected_ids->push_back(stmt.Text(0));
    return err;
  });
}

go::Error ListWorkflowSchedulingFocuses(Storage& store, const go::Context& ctx,
                                        std::vector<WorkflowSchedulingFocus>* out) {
  out->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt stmt = db.Prepare("SELECT template_id, group_id, focus_order, updated_at FROM workflow_scheduling_focus", &err);
    if (err) return go::Errorf("list workflow scheduling focuses: %w", err);
    while (stmt.Step(&err)) {
      out->push_back({stmt.Text(0), stmt.Text(1), stmt.Int(2),
                      std::chrono::system_clock::time_point(std::chrono::milliseconds(stmt.Int(3)))});
    }
    if (err) return go::Errorf("iterate workflow scheduling focuses: %w", err);
    return nullptr;
  });
}

go::Error SetWorkflowSchedulingFocus(Storage& store, const go::Context& ctx, const WorkflowSchedulingFocus& focus,
                                     bool* applied) {
  *applied = false;
  const int64_t updated =
      std::chrono::duration_cast<std::chrono::milliseconds>(focus.updated_at.time_since_epoch()).count();
  go::Error err = store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    if (go::Error e = tx.Exec(
            "INSERT INTO workflow_scheduling_focus (template_id, group_id, focus_order, updated_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(template_id) DO UPDATE SET group_id=excluded.group_id, focus_order=excluded.focus_order, "
            "updated_at=excluded.updated_at WHERE excluded.focus_order > workflow_scheduling_focus.focus_order OR "
            "(excluded.focus_order = workflow_scheduling_focus.focus_order AND excluded.group_id = "
            "workflow_scheduling_focus.group_id)",
            focus.template_id, focus.group_id, focus.focus_order, updated)) {
      return e;
    }
    *applied = sqlite3_changes(tx.conn().raw()) > 0;
    return nullptr;
  });
  if (err) return go::Errorf("set workflow scheduling focus: %w", err);
  return nullptr;
}

}  // namespace norvik::storage
