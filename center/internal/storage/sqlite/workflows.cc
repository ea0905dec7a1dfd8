#include "center/internal/storage/sqlite/workflows.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "center/genpb/stored_forms.h"
#include "center/internal/storage/sqlite/gc.h"
#include "center/internal/storage/sqlite/scheduling_context.h"
#include "center/internal/storage/sqlite/panel_projection_tables.h"
#include "go/format.h"

namespace norvik::storage {
namespace {

int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMS() { return Millis(std::chrono::system_clock::now()); }

int64_t TimeOrZero(bool has, const google::protobuf::Timestamp& ts) { return has ? ToMS(&ts) : 0; }

void SetTime(google::protobuf::Timestamp* (center::Workflow::*field)(), center::Workflow* w, int64_t ms) {
  if (auto ts = FromMS(ms)) *(w->*field)() = *ts;
}

// Binds text, or NULL when `text` is absent.
void BindOptional(Stmt& s, int index, const std::optional<std::string>& text) {
  if (text) {
    s.Bind(index, *text);
  } else {
    s.BindNull(index);
  }
}

// The JSON literal null for a workflow without metadata, so that the column is never a bare
// empty text; keys come in sorted order.
std::string AssetMetadataJson(const center::Workflow& w) {
  if (w.asset_metadata().empty()) return "null";
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : w.asset_metadata()) object[key] = value;
  return center::EncodeJson(object);
}

void ParseAssetMetadata(const std::string& text, center::Workflow* w) {
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return;
  // A value that is not a string makes the whole text undecodable: the map stays empty.
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return;
  }
  for (const auto& [key, value] : v.items()) (*w->mutable_asset_metadata())[key] = value.get<std::string>();
}

// Whether a workflow of this template starts with a realtime node: a root node is realtime by
// its own flag when it has one, else by the template's.
bool AdmissionRealtime(const center::Workflow& w) {
  if (!w.has_resolved_template()) return false;
  const auto& tmpl = w.resolved_template();
  return std::any_of(tmpl.nodes().begin(), tmpl.nodes().end(), [&](const center::NodeTemplate& n) {
    if (!n.depends_on().empty()) return false;
    return n.has_realtime() ? n.realtime() : tmpl.realtime();
  });
}

go::Error SaveTx(Storage& store, Tx& tx, const center::Workflow& w, const std::string& key) {
  std::optional<std::string> resolved;
  if (w.has_resolved_template()) {
    std::string text;
    auto status = google::protobuf::util::MessageToJsonString(w.resolved_template(), &text);
    if (!status.ok()) return go::Errorf("marshal resolved template: %w", go::New(status.ToString()));
    resolved = std::move(text);
  }
  std::optional<std::string> metadata, context, scheduling;
  if (w.has_metadata()) metadata = w.metadata().json();
  if (w.has_context()) context = w.context().json();
  if (w.has_scheduling_context()) scheduling = SchedulingContextJson(w.scheduling_context());
  const int64_t created = TimeOrZero(w.has_created_at(), w.created_at());
  {
    go::Error err;
    Stmt s = tx.Prepare(
        "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, asset_metadata, status, "
        "priority, green_channel, idempotency_key, created_at, started_at, finished_at, updated_at, error_json, "
        "metadata_json, context_json, context_version, supersedes_workflow_id, superseded_by_workflow_id, "
        "scheduling_context_json, analysis_mode, resolved_template_json, admission_realtime) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(workflow_id) DO UPDATE SET template_id = excluded.template_id, "
        "template_version = excluded.template_version, asset_id = excluded.asset_id, "
        "asset_metadata = excluded.asset_metadata, status = excluded.status, priority = excluded.priority, "
        "green_channel = excluded.green_channel, "
        "idempotency_key = COALESCE(excluded.idempotency_key, workflows.idempotency_key), "
        "started_at = excluded.started_at, finished_at = excluded.finished_at, updated_at = excluded.updated_at, "
        "error_json = excluded.error_json, metadata_json = excluded.metadata_json, "
        "context_json = excluded.context_json, context_version = excluded.context_version, "
        "supersedes_workflow_id = excluded.supersedes_workflow_id, "
        "superseded_by_workflow_id = excluded.superseded_by_workflow_id, "
        "scheduling_context_json = excluded.scheduling_context_json, analysis_mode = excluded.analysis_mode, "
        "resolved_template_json = excluded.resolved_template_json, "
        "admission_realtime = excluded.admission_realtime",
        &err);
    if (err) return go::Errorf("failed to save workflow: %w", err);
    s.BindAll(w.workflow_id(), w.template_id(), w.template_version(), w.asset_id(), AssetMetadataJson(w),
              static_cast<int>(w.status()), w.priority(), w.green_channel() ? 1 : 0);
    if (key.empty()) {
      s.BindNull(9);
    } else {
      s.Bind(9, key);
    }
    s.Bind(10, created)
        .Bind(11, TimeOrZero(w.has_started_at(), w.started_at()))
        .Bind(12, TimeOrZero(w.has_finished_at(), w.finished_at()))
        .Bind(13, TimeOrZero(w.has_updated_at(), w.updated_at()))
        .Bind(14, w.has_error() ? center::ErrorInfoJson(w.error()) : std::string());
    BindOptional(s, 15, metadata);
    BindOptional(s, 16, context);
    s.Bind(17, static_cast<int64_t>(w.context_version()))
        .Bind(18, w.supersedes_workflow_id())
        .Bind(19, w.superseded_by_workflow_id());
    BindOptional(s, 20, scheduling);
    s.Bind(21, w.analysis_mode());
    BindOptional(s, 22, resolved);
    s.Bind(23, AdmissionRealtime(w) ? 1 : 0);
    if (go::Error e = s.Exec()) return go::Errorf("failed to save workflow: %w", e);
  }
  if (go::Error err = tx.Exec(
          "INSERT OR REPLACE INTO io.workflows_io (workflow_id, input_json, input_created_at) VALUES (?, ?, ?)",
          w.workflow_id(), w.has_input() ? w.input().json() : std::string("{}"), created)) {
    return go::Errorf("failed to save workflow io: %w", err);
  }
  if (store.PanelProjectionEnabled()) {
    if (go::Error err = MarkPanelInputChangedTx(tx, w.workflow_id())) return err;
  }
  store.NotifyWorkflowStatusChanged(w.workflow_id(), w.status());
  return nullptr;
}

constexpr const char* kWorkflowColumns =
    "w.workflow_id, w.template_id, w.template_version, w.asset_id, w.asset_metadata, w.status, w.priority, "
    "w.green_channel, w.created_at, w.started_at, w.finished_at, w.updated_at, w.error_json, io.input_json, "
    "io.output_json, w.metadata_json, w.context_json, w.context_version, w.supersedes_workflow_id, "
    "w.superseded_by_workflow_id, w.scheduling_context_json, w.analysis_mode, w.resolved_template_json, "
    "io.workflow_id "
    "FROM workflows w LEFT JOIN io.workflows_io io ON io.workflow_id = w.workflow_id";

bool Present(const Stmt& s, int col) { return !s.IsNull(col) && !s.Text(col).empty(); }

go::Error ScanWorkflow(const Stmt& s, center::Workflow* out) {
  center::Workflow w;
  w.set_workflow_id(s.Text(0));
  w.set_template_id(s.Text(1));
  w.set_template_version(s.Text(2));
  w.set_asset_id(s.Text(3));
  if (Present(s, 4)) ParseAssetMetadata(s.Text(4), &w);
  w.set_status(static_cast<center::WorkflowStatus>(s.Int(5)));
  w.set_priority(static_cast<int32_t>(s.Int(6)));
  w.set_green_channel(s.Int(7) != 0);
  SetTime(&center::Workflow::mutable_created_at, &w, s.Int(8));
  SetTime(&center::Workflow::mutable_started_at, &w, s.Int(9));
  SetTime(&center::Workflow::mutable_finished_at, &w, s.Int(10));
  SetTime(&center::Workflow::mutable_updated_at, &w, s.Int(11));
  // A damaged error text still marks the workflow as carrying an error.
  if (Present(s, 12)) (void)center::ParseErrorInfoJson(s.Text(12), w.mutable_error());
  if (!s.IsNull(23)) w.mutable_input()->set_json(s.Text(13));
  if (Present(s, 14)) w.mutable_output()->set_json(s.Text(14));
  if (Present(s, 15)) w.mutable_metadata()->set_json(s.Text(15));
  if (Present(s, 16)) w.mutable_context()->set_json(s.Text(16));
  w.set_context_version(static_cast<uint64_t>(s.Int(17)));
  w.set_supersedes_workflow_id(s.Text(18));
  w.set_superseded_by_workflow_id(s.Text(19));
  if (Present(s, 20)) ParseSchedulingContext(s.Text(20), &w);
  w.set_analysis_mode(s.Text(21));
  if (Present(s, 22)) {
    google::protobuf::util::JsonParseOptions options;  // unknown fields are an error
    auto status = google::protobuf::util::JsonStringToMessage(s.Text(22), w.mutable_resolved_template(), options);
    if (!status.ok()) return go::Errorf("decode resolved template: %w", go::New(status.ToString()));
  }
  *out = std::move(w);
  return nullptr;
}

}  // namespace

go::Error SaveWorkflowTx(Storage& store, Tx& tx, const center::Workflow& workflow) {
  return SaveTx(store, tx, workflow, "");
}

go::Error SaveWorkflow(Storage& store, const go::Context& ctx, const center::Workflow& workflow) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return SaveTx(store, tx, workflow, ""); });
}

go::Error SaveWorkflowWithIdempotencyKeyTx(Storage& store, Tx& tx, const center::Workflow& workflow,
                                           const std::string& key) {
  return SaveTx(store, tx, workflow, key);
}

go::Error GetWorkflowIDByIdempotencyKeyTx(Tx& tx, const std::string& key, std::string* workflow_id) {
  go::Error err;
  Stmt s = tx.Prepare("SELECT workflow_id FROM workflows WHERE idempotency_key = ?", &err);
  if (err) return err;
  s.Bind(1, key);
  if (go::Error row = s.StepRow()) return row;
  *workflow_id = s.Text(0);
  return nullptr;
}

go::Error GetWorkflowIDByIdempotencyKey(Storage& store, const go::Context& ctx, const std::string& key,
                                        std::string* workflow_id) {
  if (key.empty()) return ErrNoRows();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt s = db.Prepare("SELECT workflow_id FROM workflows WHERE idempotency_key = ?", &err);
    if (err) return err;
    s.Bind(1, key);
    if (go::Error row = s.StepRow()) return row;
    *workflow_id = s.Text(0);
    return nullptr;
  });
}

go::Error UpdateWorkflowStatusTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                 center::WorkflowStatus status, std::optional<TimePoint> finished_at,
                                 const center::ErrorInfo* error) {
  go::Error err;
  Stmt s = tx.Prepare(
      "UPDATE workflows SET status = ?1, "
      "analysis_admitted = CASE WHEN ?1 IN (4, 5, 6, 8) THEN 0 ELSE analysis_admitted END, "
      "started_at = CASE WHEN ?1 = 2 AND COALESCE(started_at, 0) = 0 THEN ?2 ELSE started_at END, "
      "finished_at = ?3, error_json = ?4, updated_at = ?2 WHERE workflow_id = ?5",
      &err);
  if (err) return err;
  const int64_t now = NowMS();
  s.Bind(1, static_cast<int>(status)).Bind(2, now);
  if (finished_at && Millis(*finished_at) != 0) {
    s.Bind(3, Millis(*finished_at));
  } else {
    s.BindNull(3);
  }
  if (error != nullptr) {
    s.Bind(4, center::ErrorInfoJson(*error));
  } else {
    s.BindNull(4);
  }
  s.Bind(5, workflow_id);
  if (go::Error e = s.Exec()) return e;
  store.NotifyWorkflowStatusChanged(workflow_id, status);
  return nullptr;
}

go::Error UpdateWorkflowStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                               center::WorkflowStatus status, std::optional<TimePoint> finished_at,
                               const center::ErrorInfo* error) {
  return store.ExecuteWrite(
      ctx, [&](Tx& tx) { return UpdateWorkflowStatusTx(store, tx, workflow_id, status, finished_at, error); });
}

go::Error UpdateWorkflowRunningIfPendingTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                           TimePoint started_at, bool* changed) {
  if (go::Error err = tx.Exec(
          "UPDATE workflows SET status = 2, "
          "started_at = CASE WHEN COALESCE(started_at, 0) = 0 THEN ? ELSE started_at END, updated_at = ? "
          "WHERE workflow_id = ? AND status = 1",
          Millis(started_at), NowMS(), workflow_id)) {
    return err;
  }
  const bool did = sqlite3_changes(tx.conn().raw()) > 0;
  if (changed != nullptr) *changed = did;
  if (did) store.NotifyWorkflowStatusChanged(workflow_id, center::WORKFLOW_STATUS_RUNNING);
  return nullptr;
}

go::Error SupersedeWorkflowTx(Storage& store, Tx& tx, const std::string& source_id,
                              const std::string& replacement_id, TimePoint finished_at, bool allow_failed) {
  center::ErrorInfo info;
  info.set_code("TEMPLATE_UPGRADED");
  info.set_message(go::Sprintf("workflow replaced by %s after template upgrade", replacement_id));
  const std::string error_json = center::ErrorInfoJson(info);
  const int64_t t = Millis(finished_at);
  if (go::Error err = tx.Exec(
          std::string("UPDATE workflows SET status = 8, analysis_admitted = 0, analysis_pending = 0, "
                      "superseded_by_workflow_id = ?, finished_at = ?, updated_at = ?, error_json = ? "
                      "WHERE workflow_id = ? AND status IN ") +
              (allow_failed ? "(1, 2, 3, 5, 7)" : "(1, 2, 3, 7)"),
          replacement_id, t, t, error_json, source_id)) {
    return err;
  }
  if (sqlite3_changes(tx.conn().raw()) != 1) {
    return go::Errorf("source workflow %s is not active", source_id);
  }
  if (go::Error err = tx.Exec(
          "UPDATE nodes SET status = 8, finished_at = ?, current_task_id = '', last_error_json = ? "
          "WHERE workflow_id = ? AND status IN (1, 2, 3, 4, 5)",
          t, error_json, source_id)) {
    return err;
  }
  if (go::Error err = tx.Exec(
          "UPDATE tasks SET status = 6, finished_at = ?, error_json = ? WHERE workflow_id = ? AND status IN (1, 2)", t,
          error_json, source_id)) {
    return err;
  }
  if (go::Error err = tx.Exec("DELETE FROM workflow_capacity_reservations WHERE workflow_id = ?", source_id)) {
    return err;
  }
  if (go::Error err =
          tx.Exec("DELETE FROM workflow_capacity_handoffs WHERE victim_id = ? OR target_id = ?", source_id, source_id)) {
    return err;
  }
  store.NotifyWorkflowStatusChanged(source_id, center::WORKFLOW_STATUS_SUPERSEDED);
  return nullptr;
}

go::Error UpdateWorkflowOutputTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                 const std::string& output_json, const std::string& metadata_json,
                                 TimePoint finished_at) {
  const int64_t t = Millis(finished_at);
  {
    go::Error err;
    Stmt s = tx.Prepare(
        "UPDATE workflows SET status = 4, analysis_admitted = 0, finished_at = ?, updated_at = ?, "
        "metadata_json = ? WHERE workflow_id = ?",
        &err);
    if (err) return err;
    s.Bind(1, t).Bind(2, NowMS());
    if (metadata_json.empty()) {
      s.BindNull(3);
    } else {
      s.Bind(3, metadata_json);
    }
    s.Bind(4, workflow_id);
    if (go::Error e = s.Exec()) return e;
  }
  if (go::Error err = tx.Exec(
          "UPDATE io.workflows_io SET output_json = ?, output_created_at = ? WHERE workflow_id = ?", output_json, t,
          workflow_id)) {
    return err;
  }
  store.NotifyWorkflowStatusChanged(workflow_id, center::WORKFLOW_STATUS_SUCCEEDED);
  return nullptr;
}

go::Error UpdateWorkflowOutput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                               const std::string& output_json, const std::string& metadata_json,
                               TimePoint finished_at) {
  if (go::Error err = store.ExecuteWrite(ctx, [&](Tx& tx) {
        return UpdateWorkflowOutputTx(store, tx, workflow_id, output_json, metadata_json, finished_at);
      })) {
    return err;
  }
  // The output stays committed when the collection fails; its error is still the caller's.
  return GarbageCollectSucceededWorkflowIO(store, ctx, workflow_id);
}

go::Error UpdateWorkflowContext(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                const std::string& context_json, uint64_t context_version, TimePoint updated_at) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return tx.Exec("UPDATE workflows SET context_json = ?, context_version = ?, updated_at = ? WHERE workflow_id = ?",
                   context_json, static_cast<int64_t>(context_version), Millis(updated_at), workflow_id);
  });
}

go::Error GetWorkflowStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                            center::WorkflowStatus* status) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt s = db.Prepare("SELECT status FROM workflows WHERE workflow_id=?", &err);
    if (err) return err;
    s.Bind(1, workflow_id);
    if (go::Error row = s.StepRow()) return row;
    *status = static_cast<center::WorkflowStatus>(s.Int(0));
    return nullptr;
  });
}

go::Error GetWorkflow(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                      center::Workflow* workflow) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt s = db.Prepare(std::string("SELECT ") + kWorkflowColumns + " WHERE w.workflow_id = ?", &err);
    if (err) return err;
    s.Bind(1, workflow_id);
    if (go::Error row = s.StepRow()) return row;
    return ScanWorkflow(s, workflow);
  });
}

std::optional<center::WorkflowStatus> ParseStatusFilter(const std::string& word) {
  std::string upper = word;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  static const std::map<std::string, center::WorkflowStatus> kWords = {
      {"PENDING", center::WORKFLOW_STATUS_PENDING},     {"RUNNING", center::WORKFLOW_STATUS_RUNNING},
      {"PAUSED", center::WORKFLOW_STATUS_PAUSED},       {"SUCCEEDED", center::WORKFLOW_STATUS_SUCCEEDED},
      {"FAILED", center::WORKFLOW_STATUS_FAILED},       {"CANCELED", center::WORKFLOW_STATUS_CANCELED},
      {"CANCELLED", center::WORKFLOW_STATUS_CANCELED},  {"PARKED", center::WORKFLOW_STATUS_PARKED},
      {"SUPERSEDED", center::WORKFLOW_STATUS_SUPERSEDED},
  };
  auto it = kWords.find(upper);
  if (it == kWords.end()) return std::nullopt;
  return it->second;
}

go::Error ListWorkflows(Storage& store, const go::Context& ctx, int32_t page_size, const std::string& page_token,
                        const std::string& status_filter, const std::string& template_id,
                        const std::vector<std::string>& asset_ids,
                        const std::vector<center::WorkflowStatus>& statuses,
                        std::vector<center::Workflow>* workflows, std::string* next_page_token) {
  // Read the token before clearing the output: callers may pass the previous token in both.
  const int64_t offset = page_token.empty() ? 0 : PageOffset(page_token);
  workflows->clear();
  next_page_token->clear();
  const int64_t size = page_size < 1 ? 10 : page_size;
  std::string sql = std::string("SELECT ") + kWorkflowColumns +
                    " WHERE NOT EXISTS (SELECT 1 FROM workflow_rebuild_sources s JOIN workflow_rebuilds r "
                    "ON r.id = s.rebuild_id WHERE s.workflow_id = w.workflow_id "
                    "AND (r.completed = 0 OR r.replacement_id <> ''))";
  std::string upper = status_filter;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const bool failed_or_node_failed = upper == "FAILED_OR_NODE_FAILED";
  const auto word_status = failed_or_node_failed ? std::nullopt : ParseStatusFilter(status_filter);
  if (failed_or_node_failed) {
    sql += " AND (w.status = 5 OR EXISTS (SELECT 1 FROM nodes n WHERE n.workflow_id = w.workflow_id "
           "AND n.status = 7))";
  } else if (word_status) {
    sql += " AND w.status = ?";
  }
  if (!template_id.empty()) sql += " AND w.template_id = ?";
  if (!asset_ids.empty()) sql += " AND w.asset_id IN (" + Placeholders(asset_ids.size()) + ")";
  if (!statuses.empty()) sql += " AND w.status IN (" + Placeholders(statuses.size()) + ")";
  sql += " ORDER BY w.created_at DESC LIMIT ? OFFSET ?";
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    int i = 0;
    if (word_status) s.Bind(++i, static_cast<int>(*word_status));
    if (!template_id.empty()) s.Bind(++i, template_id);
    for (const auto& id : asset_ids) s.Bind(++i, id);
    for (auto status : statuses) s.Bind(++i, static_cast<int>(status));
    s.Bind(++i, size).Bind(++i, offset);
    while (s.Step(&e)) {
      center::Workflow w;
      if (go::Error scan = ScanWorkflow(s, &w)) return scan;
      workflows->push_back(std::move(w));
    }
    return e;
  });
  if (err) {
    workflows->clear();
    return err;
  }
  if (static_cast<int64_t>(workflows->size()) == size) *next_page_token = std::to_string(size + offset);
  return nullptr;
}

go::Error ListWorkflowIDs(Storage& store, const go::Context& ctx, std::vector<std::string>* ids) {
  ids->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare("SELECT workflow_id FROM workflows", &e);
    if (e) return e;
    while (s.Step(&e)) ids->push_back(s.Text(0));
    return e;
  });
}

go::Error ListRecoverableWorkflowIDs(Storage& store, const go::Context& ctx, const std::string& after_id,
                                     bool graph_bearing_only, int limit, std::vector<std::string>* ids) {
  ids->clear();
  // The effective target version of a template is the migration state's entry for it when the
  // state's mode is the workflow's analysis mode, else the target row's version. json_each is
  // only asked about valid JSON, so a damaged state row cannot fail recovery.
  std::string sql =
      std::string("SELECT w.workflow_id FROM workflows w WHERE w.status IN (1, 2, 3, 7) AND ") + kOnExecutionTarget +
      " AND " + kWorkflowNotRebuildSource + " AND " + kWorkflowNoOpenModeChange;
  if (!after_id.empty()) sql += " AND w.workflow_id > ?";
  if (graph_bearing_only) {
    sql += " AND (w.template_id <> 'zelkor_asset_analysis' OR EXISTS (SELECT 1 FROM nodes n "
           "WHERE n.workflow_id = w.workflow_id))";
  }
  sql += " ORDER BY w.workflow_id ASC";
  if (limit > 0) sql += " LIMIT ?";
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    int i = 0;
    if (!after_id.empty()) s.Bind(++i, after_id);
    if (limit > 0) s.Bind(++i, limit);
    while (s.Step(&e)) ids->push_back(s.Text(0));
    return e;
  });
}

}  // namespace norvik::storage
