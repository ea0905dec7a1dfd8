#include "center/internal/storage/sqlite/recovery.h"

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "center/genpb/node_type.h"
#include "center/genpb/stored_forms.h"
#include "go/format.h"

namespace norvik::storage {

const go::Error& ErrCancelOperationConflict() {
  static const go::Error err = go::New("cancel operation request does not match the persisted receipt");
  return err;
}

namespace {

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMS() { return Millis(std::chrono::system_clock::now()); }

constexpr int64_t kReceiptLifetimeMS = int64_t{720} * 3600 * 1000;

void BindOptional(Stmt& s, int index, const std::optional<std::string>& text) {
  if (text) {
    s.Bind(index, *text);
  } else {
    s.BindNull(index);
  }
}

// The first five columns that both recovery queries select: id, asset, template, version, status.
center::RecoveryWorkflow ScanRecoveryHead(const Stmt& s) {
  center::RecoveryWorkflow w;
  w.set_workflow_id(s.Text(0));
  w.set_asset_id(s.Text(1));
  w.set_template_id(s.Text(2));
  w.set_template_version(s.Text(3));
  w.set_status(static_cast<int32_t>(s.Int(4)));
  return w;
}

}  // namespace

go::Error GetCancelOperation(Storage& store, const go::Context& ctx, const std::string& operation_id,
                             const std::string& request_hash, std::vector<CancelOperationResult>* results) {
  results->clear();
  std::vector<CancelOperationResult> out;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    {
      Stmt s = db.Prepare("SELECT request_hash, status FROM workflow_cancel_operations WHERE operation_id = ?", &e);
      if (e) return e;
      s.Bind(1, operation_id);
      if (go::Error row = s.StepRow()) return row;
      if (s.Text(0) != request_hash) return ErrCancelOperationConflict();
      // A receipt that never completed answers as if there were none.
      if (s.Text(1) != "completed") return ErrNoRows();
    }
    Stmt s = db.Prepare(
        "SELECT workflow_id, outcome, error_json, captured_outputs_json FROM workflow_cancel_results "
        "WHERE operation_id = ? ORDER BY workflow_id",
        &e);
    if (e) return e;
    s.Bind(1, operation_id);
    while (s.Step(&e)) {
      CancelOperationResult r;
      r.workflow_id = s.Text(0);
      r.outcome = static_cast<center::CancelWorkflowBatchResult::Outcome>(s.Int(1));
      if (!s.IsNull(2) && !s.Text(2).empty()) {
        r.error.emplace();
        if (go::Error decode = center::ParseErrorInfoJson(s.Text(2), &*r.error)) return decode;
      }
      if (!s.IsNull(3) && !s.Text(3).empty()) {
        const nlohmann::json v = nlohmann::json::parse(s.Text(3), nullptr, /*allow_exceptions=*/false);
        if (!v.is_object()) return go::New("decode captured outputs: not a JSON object of texts");
        r.captured_outputs.emplace();
        for (const auto& [key, value] : v.items()) {
          if (!value.is_string()) return go::New("decode captured outputs: not a JSON object of texts");
          (*r.captured_outputs)[key].set_json(value.get<std::string>());
        }
      }
      out.push_back(std::move(r));
    }
    return e;
  });
  if (err) return err;
  *results = std::move(out);
  return nullptr;
}

go::Error SaveCancelOperationTx(Tx& tx, const std::string& operation_id, const std::string& request_hash,
                                const std::vector<CancelOperationResult>& results,
                                std::chrono::system_clock::time_point completed_at) {
  const int64_t done = Millis(completed_at);
  if (go::Error err = tx.Exec(
          "DELETE FROM workflow_cancel_operations WHERE completed_at IS NOT NULL AND completed_at < ?",
          done - kReceiptLifetimeMS)) {
    return err;
  }
  bool exists = false;
  {
    go::Error e;
    Stmt s = tx.Prepare("SELECT request_hash FROM workflow_cancel_operations WHERE operation_id = ?", &e);
    if (e) return e;
    s.Bind(1, operation_id);
    go::Error row = s.StepRow();
    if (row && !go::Is(row, ErrNoRows())) return row;
    if (!row) {
      if (s.Text(0) != request_hash) return ErrCancelOperationConflict();
      exists = true;
    }
  }
  if (!exists) {
    if (go::Error err = tx.Exec(
            "INSERT INTO workflow_cancel_operations (operation_id, request_hash, status, created_at) "
            "VALUES (?, ?, 'running', ?)",
            operation_id, request_hash, done)) {
      return err;
    }
  }
  if (go::Error err = tx.Exec("DELETE FROM workflow_cancel_results WHERE operation_id = ?", operation_id)) return err;
  for (const auto& r : results) {
    std::optional<std::string> error_json, captured_json;
    if (r.error) error_json = center::ErrorInfoJson(*r.error);
    if (r.captured_outputs) {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, payload] : *r.captured_outputs) object[key] = payload.json();
      captured_json = center::EncodeJson(object);
    }
    go::Error e;
    Stmt s = tx.Prepare(
        "INSERT INTO workflow_cancel_results (operation_id, workflow_id, outcome, error_json, captured_outputs_json) "
        "VALUES (?, ?, ?, ?, ?)",
        &e);
    if (e) return e;
    s.BindAll(operation_id, r.workflow_id, static_cast<int>(r.outcome));
    BindOptional(s, 4, error_json);
    BindOptional(s, 5, captured_json);
    if (go::Error err = s.Exec()) return err;
  }
  return tx.Exec("UPDATE workflow_cancel_operations SET status = 'completed', completed_at = ? WHERE operation_id = ?",
                 done, operation_id);
}

go::Error CountCancelOperationOutcomeTx(Tx& tx, const std::string& operation_id, int outcome, int* count) {
  go::Error e;
  Stmt s = tx.Prepare("SELECT COUNT(*) FROM workflow_cancel_results WHERE operation_id=? AND outcome=?", &e);
  if (e) return e;
  s.BindAll(operation_id, outcome);
  if (go::Error row = s.StepRow()) return row;
  *count = static_cast<int>(s.Int(0));
  return nullptr;
}

go::Error CancelWorkflowBatchTargetTx(Tx& tx, const std::string& workflow_id,
                                      std::chrono::system_clock::time_point finished_at,
                                      const center::ErrorInfo& error) {
  const int64_t t = Millis(finished_at);
  const std::string error_json = center::ErrorInfoJson(error);
  if (go::Error err = tx.Exec(
          "UPDATE workflows SET status = 6, analysis_admitted = 0, finished_at = ?, error_json = ?, updated_at = ? "
          "WHERE workflow_id = ?",
          t, error_json, t, workflow_id)) {
    return err;
  }
  if (go::Error err = tx.Exec(
          "UPDATE nodes SET status = 8, finished_at = ?, last_error_json = ?, failure_type = 0 "
          "WHERE workflow_id = ? AND status NOT IN (6, 7, 8, 9)",
          t, error_json, workflow_id)) {
    return err;
  }
  if (go::Error err = tx.Exec(
          "UPDATE tasks SET status = 6, finished_at = ?, error_json = ? WHERE workflow_id = ? AND status IN (1, 2)", t,
          error_json, workflow_id)) {
    return err;
  }
  return tx.Exec("DELETE FROM workflow_capacity_reservations WHERE workflow_id = ?", workflow_id);
}

go::Error RecoveryStorageEpoch(Storage& store, const go::Context& ctx, std::string* epoch) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare("SELECT storage_epoch FROM recovery_context WHERE id=1", &e);
    if (e) return e;
    if (go::Error row = s.StepRow()) return row;
    *epoch = s.Text(0);
    return nullptr;
  });
}

go::Error ClaimExternalProxyRecoveryEvent(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                          const std::string& event_id, bool* claimed) {
  *claimed = false;
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec(
            "INSERT OR IGNORE INTO external_proxy_recovery_events (workflow_id, event_id, created_at) VALUES (?, ?, ?)",
            workflow_id, event_id, NowMS())) {
      return err;
    }
    *claimed = sqlite3_changes(tx.conn().raw()) == 1;
    return nullptr;
  });
}

go::Error ReleaseExternalProxyRecoveryEvent(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                            const std::string& event_id) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return tx.Exec("DELETE FROM external_proxy_recovery_events WHERE workflow_id=? AND event_id=?", workflow_id,
                   event_id);
  });
}

go::Error SaveProxyPublicationOperation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                        const std::string& operation_id, const std::string& outcome,
                                        const std::string& out_path) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return tx.Exec(
        "INSERT OR IGNORE INTO proxy_publication_operations (workflow_id, operation_id, outcome, out_path, "
        "created_at) VALUES (?, ?, ?, ?, ?)",
        workflow_id, operation_id, outcome, out_path, NowMS());
  });
}

go::Error GetProxyPublicationOperation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       const std::string& operation_id, std::string* outcome, std::string* out_path,
                                       bool* found) {
  outcome->clear();
  out_path->clear();
  *found = false;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT outcome, out_path FROM proxy_publication_operations WHERE workflow_id = ? AND operation_id = ?", &e);
    if (e) return e;
    s.BindAll(workflow_id, operation_id);
    if (go::Error row = s.StepRow()) return row;
    *outcome = s.Text(0);
    *out_path = s.Text(1);
    return nullptr;
  });
  if (go::Is(err, ErrNoRows())) return nullptr;
  if (err) return err;
  *found = true;
  return nullptr;
}

go::Error ReadRecoveryWorkflows(Storage& store, const go::Context& ctx, const std::vector<std::string>& asset_ids,
                                const std::string& template_version, std::vector<center::RecoveryWorkflow>* out) {
  out->clear();
  if (asset_ids.empty()) return nullptr;
  // The stored input is looked into only when it is valid JSON: CASE evaluates lazily, so a
  // damaged input reads as "no forced transcode" instead of failing the whole query.
  const std::string sql =
      "WITH candidates AS (SELECT w.workflow_id, w.asset_id, w.template_id, w.template_version, w.status, "
      "ROW_NUMBER() OVER (PARTITION BY w.asset_id ORDER BY w.created_at DESC, w.workflow_id DESC) AS rn "
      "FROM workflows w INDEXED BY idx_workflows_template_asset_created "
      "WHERE w.template_id = 'zelkor_asset_analysis' AND w.asset_id IN (" +
      Placeholders(asset_ids.size()) +
      ") AND w.status BETWEEN 1 AND 7 AND (w.template_version = ? OR w.status IN (4, 5, 6)) "
      "AND NOT EXISTS (SELECT 1 FROM workflow_rebuild_sources s JOIN workflow_rebuilds r ON r.id = s.rebuild_id "
      "WHERE s.workflow_id = w.workflow_id AND (r.completed = 0 OR r.replacement_id <> ''))) "
      "SELECT c.workflow_id, c.asset_id, c.template_id, c.template_version, c.status, "
      "CASE WHEN json_valid(io.input_json) THEN "
      "(CASE WHEN json_type(io.input_json, '$.media_preparation.force_transcode') = 'true' THEN 1 ELSE 0 END) "
      "ELSE 0 END "
      "FROM candidates c LEFT JOIN io.workflows_io io ON io.workflow_id = c.workflow_id WHERE c.rn = 1";
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    int i = 0;
    for (const auto& id : asset_ids) s.Bind(++i, id);
    s.Bind(++i, template_version);
    while (s.Step(&e)) {
      center::RecoveryWorkflow w = ScanRecoveryHead(s);
      w.set_force_transcode(s.Int(5) != 0);
      out->push_back(std::move(w));
    }
    return e;
  });
}

go::Error ReadExternalProxyRecoveryWorkflows(Storage& store, const go::Context& ctx,
                                             const std::vector<std::string>& asset_ids,
                                             std::vector<center::RecoveryWorkflow>* out) {
  out->clear();
  if (asset_ids.empty()) return nullptr;
  const std::string sql =
      "WITH latest AS (SELECT w.workflow_id, w.asset_id, w.template_id, w.template_version, w.status, "
      "w.idempotency_key, w.created_at, w.updated_at, "
      "ROW_NUMBER() OVER (PARTITION BY w.asset_id ORDER BY w.created_at DESC, w.workflow_id DESC) AS rn "
      "FROM workflows w INDEXED BY idx_workflows_template_asset_created "
      "WHERE w.template_id = 'zelkor_external_proxy' AND w.asset_id IN (" +
      Placeholders(asset_ids.size()) +
      ") AND w.status BETWEEN 1 AND 7) "
      "SELECT l.workflow_id, l.asset_id, l.template_id, l.template_version, l.status, "
      "COALESCE(l.idempotency_key, ''), l.created_at, l.updated_at, COALESCE(SUM(n.attempt_count), 0), "
      "COALESCE(MAX(n.retry_session_index), 0), COALESCE(MAX(n.max_retry_sessions), 0), "
      "COALESCE(MAX(n.retry_session_exhausted = 1 AND n.retry_session_index >= n.max_retry_sessions), 0), "
      "COALESCE(MAX(CASE WHEN n.template_node_id = 'publish_media_ready' THEN n.status END), 0) "
      "FROM latest l LEFT JOIN nodes n ON n.workflow_id = l.workflow_id WHERE l.rn = 1 GROUP BY l.workflow_id";
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    int i = 0;
    for (const auto& id : asset_ids) s.Bind(++i, id);
    while (s.Step(&e)) {
      center::RecoveryWorkflow w = ScanRecoveryHead(s);
      w.set_repair_identity(s.Text(5));
      w.set_created_at_ms(s.Int(6));
      w.set_updated_at_ms(s.Int(7));
      w.set_retry_attempts(static_cast<int32_t>(s.Int(8)));
      w.set_retry_sessions(static_cast<int32_t>(s.Int(9)));
      w.set_max_retry_sessions(static_cast<int32_t>(s.Int(10)));
      w.set_retry_exhausted(s.Int(11) != 0);
      if (const int64_t publish = s.Int(12); publish != 0) {
        w.set_publish_node_status(center::EnumName(static_cast<center::NodeStatus>(publish)));
      }
      out->push_back(std::move(w));
    }
    if (e) return go::Errorf("read external proxy recovery workflows: %w", e);
    return nullptr;
  });
  if (err) out->clear();
  return err;
}

}  // namespace norvik::storage
