#include "center/internal/storage/sqlite/analysis_mode.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "center/genpb/json_text.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/scheduling_context.h"
#include "go/format.h"

namespace norvik::storage {

const go::Error& ErrStaleAnalysisModePlan() {
  static const go::Error err = go::New("stale analysis mode migration plan");
  return err;
}

const go::Error& ErrAnalysisModeSourceChanged() {
  static const go::Error err = go::New("mode source changed or still has active tasks");
  return err;
}

namespace {

constexpr int64_t kDeferMS = 30 * 1000;
constexpr size_t kResetBatch = 200;

constexpr const char* kActive = "w.status IN (1,2,3,5,7)";
constexpr const char* kOpenChange =
    "EXISTS (SELECT 1 FROM analysis_mode_changes c WHERE c.workflow_id=w.workflow_id AND c.completed=0)";

// A random version-4 UUID in its 36-character text form.
std::string NewUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}



int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Members in a fixed order; empty texts, false and empty lists are left out so that the stored
// form stays small and stable.
std::string EncodePlan(const center::AnalysisModeChange& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  auto list = [&](const char* key, const google::protobuf::RepeatedPtrField<std::string>& v) {
    if (!v.empty()) j[key] = std::vector<std::string>(v.begin(), v.end());
  };
  text("workflow_id", p.workflow_id());
  text("asset_id", p.asset_id());
  text("mode", p.mode());
  text("token", p.token());
  list("reset_node_ids", p.reset_node_ids());
  list("task_ids", p.task_ids());
  flag("has_executed", p.has_executed());
  flag("completed", p.completed());
  text("template_id", p.template_id());
  flag("preparation_only", p.preparation_only());
  text("source_template_version", p.source_template_version());
  text("target_template_version", p.target_template_version());
  text("replacement_workflow_id", p.replacement_workflow_id());
  text("migration_generation", p.migration_generation());
  return center::EncodeJson(j);
}

go::Error DecodePlan(const std::string& text, center::AnalysisModeChange* p) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return go::New("decode analysis mode change: not a JSON object");
  try {
    for (const auto& [key, v] : j.items()) {
      if (key == "workflow_id") p->set_workflow_id(v.get<std::string>());
      else if (key == "asset_id") p->set_asset_id(v.get<std::string>());
      else if (key == "mode") p->set_mode(v.get<std::string>());
      else if (key == "token") p->set_token(v.get<std::string>());
      else if (key == "reset_node_ids") for (const auto& id : v) p->add_reset_node_ids(id.get<std::string>());
      else if (key == "task_ids") for (const auto& id : v) p->add_task_ids(id.get<std::string>());
      else if (key == "has_executed") p->set_has_executed(v.get<bool>());
      else if (key == "completed") p->set_completed(v.get<bool>());
      else if (key == "template_id") p->set_template_id(v.get<std::string>());
      else if (key == "preparation_only") p->set_preparation_only(v.get<bool>());
      else if (key == "source_template_version") p->set_source_template_version(v.get<std::string>());
      else if (key == "target_template_version") p->set_target_template_version(v.get<std::string>());
      else if (key == "replacement_workflow_id") p->set_replacement_workflow_id(v.get<std::string>());
      else if (key == "migration_generation") p->set_migration_generation(v.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return go::Errorf("decode analysis mode change: %s", e.what());
  }
  return nullptr;
}

// An open plan that moves the workflow to another template version replaces the workflow; the
// new id follows from the token so that every reader names the same replacement.
void ApplyReplacementID(center::AnalysisModeChange* p) {
  if (p->completed() || !p->replacement_workflow_id().empty()) return;
  if (p->source_template_version().empty() || p->target_template_version().empty()) return;
  if (p->source_template_version() == p->target_template_version()) return;
  p->set_replacement_workflow_id("wf-mode-" + p->token());
}

// One boolean answer, on a read connection or inside the caller's write transaction.
template <typename DB>
go::Error QueryBool(DB& db, const char* sql, bool* out, const auto&... args) {
  go::Error e;
  Stmt s = db.Prepare(sql, &e);
  if (e) return e;
  s.BindAll(args...);
  if (go::Error row = s.StepRow()) return row;
  *out = s.Int(0) != 0;
  return nullptr;
}

}  // namespace

go::Error ListAnalysisModeWorkflowIDs(Storage& store, const go::Context& ctx, const std::string& mode,
                                      std::vector<std::string>* ids) {
  ids->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(std::string("SELECT w.workflow_id FROM workflows w WHERE ") + kActive + " AND " +
                            kWorkflowNotRebuildSource + " AND " + kOnExecutionTarget + " AND (COALESCE(w.analysis_mode,'')<>? OR " +
                            kOpenChange + ") ORDER BY workflow_id",
                        &e);
    if (e) return e;
    s.Bind(1, mode);
    while (s.Step(&e)) ids->push_back(s.Text(0));
    return e;
  });
}

go::Error HasOtherAssetWorkflow(Storage& store, const go::Context& ctx, const std::string& template_id,
                                const std::string& asset_id, const std::string& workflow_id, bool* exists) {
  return store.Read(ctx, [&](Conn& db) {
    return QueryBool(db,
                     "SELECT EXISTS(\n SELECT 1 FROM workflows WHERE template_id=? AND asset_id=? AND workflow_id<>?)",
                     exists, template_id, asset_id, workflow_id);
  });
}

go::Error AnalysisModeCleanupWorkflows(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       const std::string& token, std::vector<center::Workflow>* workflows) {
  workflows->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT w.workflow_id,w.status FROM workflows w JOIN io.workflows_io i ON i.workflow_id=w.workflow_id "
        "WHERE w.template_id='zelkor_lightweight_realtime_workflow' AND "
        "json_extract(i.input_json,'$.analysis_mode_change.workflow_id')=? AND "
        "json_extract(i.input_json,'$.analysis_mode_change.token')=?",
        &e);
    if (e) return e;
    s.BindAll(workflow_id, token);
    while (s.Step(&e)) {
      center::Workflow w;
      w.set_workflow_id(s.Text(0));
      w.set_status(static_cast<center::WorkflowStatus>(s.Int(1)));
      workflows->push_back(std::move(w));
    }
    return e;
  });
}

go::Error GetAnalysisModeTemplate(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  std::string* definition) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare("SELECT definition_json FROM analysis_mode_templates WHERE workflow_id=?", &e);
    if (e) return e;
    s.Bind(1, workflow_id);
    if (go::Error row = s.StepRow()) return row;
    *definition = s.Text(0);
    return nullptr;
  });
}

go::Error InsertAnalysisModeTemplateTx(Tx& tx, const std::string& workflow_id, const std::string& definition) {
  return tx.Exec("INSERT INTO analysis_mode_templates(workflow_id,definition_json) VALUES(?,?)", workflow_id,
                 definition);
}

go::Error InsertAnalysisModeTemplateIfAbsentTx(Tx& tx, const std::string& workflow_id,
                                               const std::string& definition) {
  return tx.Exec("INSERT OR IGNORE INTO analysis_mode_templates(workflow_id,definition_json) VALUES(?,?)",
                 workflow_id, definition);
}

go::Error SaveAnalysisModeChangeTx(Tx& tx, const center::AnalysisModeChange& plan) {
  return tx.Exec(
      "INSERT INTO analysis_mode_changes VALUES (?,?,?,?,0)\n ON CONFLICT(workflow_id) DO UPDATE SET "
      "token=excluded.token,mode=excluded.mode,plan_json=excluded.plan_json,completed=0",
      plan.workflow_id(), plan.token(), plan.mode(), EncodePlan(plan));
}

go::Error GetAnalysisModeChange(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                std::optional<center::AnalysisModeChange>* plan) {
  plan->reset();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT plan_json,completed FROM analysis_mode_changes m WHERE workflow_id=? AND NOT EXISTS (SELECT 1 FROM "
        "workflow_rebuild_sources r WHERE r.workflow_id=m.workflow_id)",
        &e);
    if (e) return e;
    s.Bind(1, workflow_id);
    go::Error row = s.StepRow();
    if (go::Is(row, ErrNoRows())) return nullptr;
    if (row) return row;
    center::AnalysisModeChange p;
    if (go::Error decode = DecodePlan(s.Text(0), &p)) return decode;
    p.set_completed(s.Int(1) != 0);
    ApplyReplacementID(&p);
    *plan = std::move(p);
    return nullptr;
  });
}

go::Error ListAnalysisModeChanges(Storage& store, const go::Context& ctx, const std::string& after_workflow_id,
                                  std::vector<center::AnalysisModeChange>* plans) {
  plans->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        std::string("SELECT plan_json FROM analysis_mode_changes m WHERE completed=0 AND workflow_id>? AND NOT EXISTS "
                    "(SELECT 1 FROM workflow_rebuild_sources r WHERE r.workflow_id=m.workflow_id) AND (EXISTS (SELECT "
                    "1 FROM analysis_mode_migration_queue q WHERE q.workflow_id=m.workflow_id) OR NOT EXISTS (SELECT "
                    "1 FROM workflows w WHERE w.workflow_id=m.workflow_id AND NOT ") +
            kOnExecutionTarget + ")) ORDER BY workflow_id LIMIT 100",
        &e);
    if (e) return e;
    s.Bind(1, after_workflow_id);
    while (s.Step(&e)) {
      center::AnalysisModeChange p;
      if (go::Error decode = DecodePlan(s.Text(0), &p)) return decode;
      ApplyReplacementID(&p);
      plans->push_back(std::move(p));
    }
    return e;
  });
}

go::Error AnalysisModePending(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                              bool* pending) {
  return store.Read(ctx, [&](Conn& db) {
    return QueryBool(
        db,
        "SELECT EXISTS(SELECT 1 FROM analysis_mode_changes m WHERE m.workflow_id=?1 AND m.completed=0 AND NOT EXISTS "
        "(SELECT 1 FROM workflow_rebuild_sources r WHERE r.workflow_id=m.workflow_id)) OR EXISTS(SELECT 1 FROM "
        "analysis_mode_migration_queue q LEFT JOIN workflows qw ON qw.workflow_id=q.workflow_id WHERE "
        "q.workflow_id=?2 OR EXISTS(SELECT 1 FROM workflows w WHERE w.workflow_id=?2 AND COALESCE(qw.asset_id,'')<>'' "
        "AND qw.asset_id=w.asset_id AND qw.template_id=w.template_id))",
        pending, workflow_id, workflow_id);
  });
}

go::Error CheckAnalysisModePlanTx(Tx& tx, const center::AnalysisModeChange& plan) {
  bool valid = false;
  if (go::Error err = QueryBool(
          tx,
          "SELECT EXISTS(SELECT 1 FROM analysis_mode_changes m\n WHERE m.workflow_id=? AND m.token=? AND "
          "m.completed=0\n AND NOT EXISTS(SELECT 1 FROM workflow_rebuild_sources r WHERE "
          "r.workflow_id=m.workflow_id)\n AND (?='' OR EXISTS(SELECT 1 FROM analysis_mode_migration_queue q JOIN "
          "analysis_mode_migration_state s ON q.generation=s.generation\n WHERE q.workflow_id=m.workflow_id AND "
          "q.plan_token=m.token AND s.generation=? AND s.mode=?)))",
          &valid, plan.workflow_id(), plan.token(), plan.migration_generation(), plan.migration_generation(),
          plan.mode())) {
    return err;
  }
  return valid ? nullptr : ErrStaleAnalysisModePlan();
}

go::Error CompleteAnalysisModePlanTx(Tx& tx, const center::AnalysisModeChange& plan) {
  if (go::Error err = CheckAnalysisModePlanTx(tx, plan)) return err;
  if (go::Error err = tx.Exec("UPDATE analysis_mode_changes SET completed=1,plan_json=? WHERE workflow_id=? AND token=?",
                              EncodePlan(plan), plan.workflow_id(), plan.token())) {
    return err;
  }
  return RemoveAnalysisModeMigrationQueueTx(tx, plan.workflow_id());
}

go::Error BeginAnalysisModeMigration(Storage& store, const go::Context& ctx, const std::string& mode,
                                     const std::vector<std::map<std::string, std::string>>& target_versions) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (!target_versions.empty()) {
    for (const auto& [id, version] : target_versions.front()) object[id] = version;
  }
  const std::string targets = center::EncodeJson(object);
  WriteMetrics unused;
  return store.ExecuteWriteMeasured(
      ctx,
      [&](Tx& tx) -> go::Error {
        std::string stored_mode, generation, stored_targets;
        {
          go::Error e;
          Stmt s = tx.Prepare(
              "SELECT mode,generation,target_versions_json FROM analysis_mode_migration_state WHERE id=1", &e);
          if (e) return e;
          go::Error row = s.StepRow();
          if (row && !go::Is(row, ErrNoRows())) return row;
          if (!row) {
            stored_mode = s.Text(0);
            generation = s.Text(1);
            stored_targets = s.Text(2);
          }
        }
        bool pending = false;
        if (go::Error err = QueryBool(tx,
                                      "SELECT EXISTS(SELECT 1 FROM analysis_mode_migration_queue) OR EXISTS(SELECT 1 "
                                      "FROM analysis_mode_changes WHERE completed=0)",
                                      &pending)) {
          return err;
        }
        // While work is pending for the same mode the pinned versions must not move under it.
        if (stored_mode != mode || generation.empty() || (!pending && stored_targets != targets)) {
          generation = NewUUID();
          stored_targets = targets;
        }
        if (stored_targets.empty()) stored_targets = "{}";
        if (go::Error err = tx.Exec(
                "INSERT INTO analysis_mode_migration_state(id,mode,generation,target_versions_json) VALUES(1,?,?,?) "
                "ON CONFLICT(id) DO UPDATE SET mode=excluded.mode,generation=excluded.generation,"
                "target_versions_json=excluded.target_versions_json",
                mode, generation, stored_targets)) {
          return err;
        }
        if (go::Error err = tx.Exec(
                "DELETE FROM analysis_mode_migration_queue WHERE workflow_id NOT IN (SELECT workflow_id FROM "
                "workflows) OR workflow_id IN (SELECT workflow_id FROM workflow_rebuild_sources)")) {
          return err;
        }
        if (go::Error err = tx.Exec(std::string("DELETE FROM analysis_mode_migration_queue WHERE workflow_id IN "
                                                "(SELECT w.workflow_id FROM workflows w WHERE "
                                                "COALESCE(w.analysis_mode,'')=? AND NOT ") +
                                        kOpenChange + ")",
                                    mode)) {
          return err;
        }
        return tx.Exec(
            std::string("INSERT INTO analysis_mode_migration_queue(workflow_id,generation) SELECT w.workflow_id,? "
                        "FROM workflows w WHERE w.status<>8 AND ") +
                kWorkflowNotRebuildSource + " AND (" + kOnExecutionTarget +
                " OR ((COALESCE(w.analysis_mode,'')='cloud') <> (?='cloud')) OR " + kOpenChange + ") AND ((" +
                kActive + " AND COALESCE(w.analysis_mode,'')<>?) OR " + kOpenChange +
                ")\n ON CONFLICT(workflow_id) DO UPDATE SET generation=excluded.generation,\n   plan_token=CASE WHEN "
                "generation=excluded.generation THEN plan_token ELSE '' END,\n   next_retry_at=CASE WHEN "
                "generation=excluded.generation THEN next_retry_at ELSE 0 END",
            generation, mode, mode);
      },
      &unused);
}

go::Error AnalysisModePlanCurrent(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  const std::string& token, bool* current) {
  return store.Read(ctx, [&](Conn& db) {
    return QueryBool(db,
                     "SELECT NOT EXISTS(SELECT 1 FROM analysis_mode_migration_queue WHERE workflow_id=?) OR EXISTS(\n "
                     "SELECT 1 FROM analysis_mode_migration_queue q JOIN analysis_mode_migration_state s ON "
                     "q.generation=s.generation\n WHERE q.workflow_id=? AND q.plan_token=?)",
                     current, workflow_id, workflow_id, token);
  });
}

go::Error HasAnalysisModeMigration(Storage& store, const go::Context& ctx, bool* queued) {
  return store.Read(ctx, [&](Conn& db) {
    return QueryBool(db, "SELECT EXISTS(SELECT 1 FROM analysis_mode_migration_queue)", queued);
  });
}

go::Error AnalysisModeMigrationTargets(Storage& store, const go::Context& ctx, std::string* mode,
                                       std::string* generation,
                                       std::optional<std::map<std::string, std::string>>* targets) {
  mode->clear();
  generation->clear();
  targets->reset();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare("SELECT mode,generation,target_versions_json FROM analysis_mode_migration_state WHERE id=1",
                        &e);
    if (e) return e;
    go::Error row = s.StepRow();
    if (go::Is(row, ErrNoRows())) return nullptr;
    if (row) return row;
    const nlohmann::json j = nlohmann::json::parse(s.Text(2), nullptr, /*allow_exceptions=*/false);
    std::map<std::string, std::string> versions;
    bool texts = j.is_object();
    if (texts) {
      for (const auto& [key, v] : j.items()) {
        if (!v.is_string()) {
          texts = false;
          break;
        }
        versions[key] = v.get<std::string>();
      }
    }
    if (!texts) return go::Errorf("invalid migration targets: %w", go::New("not a JSON object of texts"));
    *mode = s.Text(0);
    *generation = s.Text(1);
    *targets = std::move(versions);
    return nullptr;
  });
}

go::Error AnalysisModeMigrationCandidates(Storage& store, const go::Context& ctx, bool include_deferred,
                                          std::vector<center::Workflow>* workflows) {
  workflows->clear();
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT w.workflow_id,w.template_id,COALESCE(w.asset_id,''),w.priority,w.green_channel,w.created_at,w.status,"
        "COALESCE(w.scheduling_context_json,''),COALESCE(n.node_id,''),COALESCE(n.priority,0),COALESCE(n.realtime,0),"
        "n.ready_at FROM analysis_mode_migration_queue q JOIN workflows w ON w.workflow_id=q.workflow_id LEFT JOIN "
        "nodes n ON n.workflow_id=w.workflow_id AND n.status IN (2,3,4) WHERE (? OR q.next_retry_at<=?) ORDER BY "
        "w.workflow_id,n.node_id",
        &e);
    if (e) return e;
    s.BindAll(include_deferred ? 1 : 0, NowMS());
    while (s.Step(&e)) {
      const std::string id = s.Text(0);
      if (workflows->empty() || workflows->back().workflow_id() != id) {
        center::Workflow& w = workflows->emplace_back();
        w.set_workflow_id(id);
        w.set_template_id(s.Text(1));
        w.set_asset_id(s.Text(2));
        w.set_priority(static_cast<int32_t>(s.Int(3)));
        w.set_green_channel(s.Int(4) != 0);
        if (auto ts = FromMS(s.Int(5))) *w.mutable_created_at() = *ts;
        w.set_status(static_cast<center::WorkflowStatus>(s.Int(6)));
        const std::string context = s.Text(7);
        if (!context.empty()) {
          if (go::Error bad = DecodeSchedulingContext(context, w.mutable_scheduling_context())) {
            return go::Errorf("workflow %s: %w", id, bad);
          }
        }
      }
      center::Node* n = workflows->back().add_nodes();
      n->set_workflow_id(id);
      // The left join gives a workflow without such nodes one row without a node: it stands
      // for the workflow as a whole.
      const std::string node_id = s.Text(8);
      n->set_node_id(node_id.empty() ? id : node_id);
      n->set_priority(static_cast<int32_t>(s.Int(9)));
      n->set_realtime(s.Int(10) != 0);
      if (!s.IsNull(11)) {
        if (auto ts = FromMS(s.Int(11))) *n->mutable_ready_at() = *ts;
      }
    }
    return e;
  });
  if (err) workflows->clear();
  return err;
}

go::Error DeferAnalysisModeMigration(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                     const std::string& reason) {
  WriteMetrics unused;
  return store.ExecuteWriteMeasured(
      ctx,
      [&](Tx& tx) {
        const int64_t now = NowMS();
        return tx.Exec(
            "UPDATE analysis_mode_migration_queue SET next_retry_at=?,last_error=? WHERE workflow_id=? AND "
            "next_retry_at<=?",
            now + kDeferMS, reason, workflow_id, now);
      },
      &unused);
}

go::Error RemoveAnalysisModeMigrationQueueTx(Tx& tx, const std::string& workflow_id) {
  return tx.Exec("DELETE FROM analysis_mode_migration_queue WHERE workflow_id=?", workflow_id);
}

go::Error SetAnalysisModeMigrationPlanTokenTx(Tx& tx, const std::string& workflow_id, const std::string& token) {
  return tx.Exec("UPDATE analysis_mode_migration_queue SET plan_token=? WHERE workflow_id=?", token, workflow_id);
}

go::Error FinishUnchangedAnalysisModeMigrationTx(Tx& tx, const std::string& workflow_id, const std::string& mode) {
  if (go::Error err = tx.Exec("UPDATE workflows SET analysis_mode=? WHERE workflow_id=?", mode, workflow_id)) {
    return err;
  }
  return RemoveAnalysisModeMigrationQueueTx(tx, workflow_id);
}

go::Error CheckAnalysisModeReplacementSourceTx(Tx& tx, const std::string& workflow_id,
                                               const std::string& expected_version) {
  go::Error e;
  Stmt s = tx.Prepare(
      "SELECT template_version,\n EXISTS(SELECT 1 FROM tasks WHERE workflow_id=? AND status IN(1,2))\n FROM "
      "workflows WHERE workflow_id=?",
      &e);
  if (e) return e;
  s.BindAll(workflow_id, workflow_id);
  if (go::Error row = s.StepRow()) return row;
  if (s.Text(0) != expected_version || s.Int(1) != 0) return ErrAnalysisModeSourceChanged();
  return nullptr;
}

go::Error ResetAnalysisModeNodesTx(Tx& tx, const std::string& workflow_id, const std::vector<center::Node>& nodes) {
  for (size_t start = 0; start < nodes.size(); start += kResetBatch) {
    const size_t n = std::min(kResetBatch, nodes.size() - start);
    std::string values;
    for (size_t i = 0; i < n; ++i) values += i ? ",(?,?,?)" : "(?,?,?)";
    go::Error e;
    {
      Stmt s = tx.Prepare(
          "WITH changes(node_id, depends_on_json, cloud_execution) AS (VALUES " + values +
              ") UPDATE nodes SET status=1,ready_at=0,started_at=0,finished_at=0,last_error_json='',"
              "routed_to_json='null',current_task_id='',progress=0,progress_message='',archive_status=2,"
              "archived_at=NULL,archived_task_id=NULL,archive_error=NULL,failure_type=0,retry_session_index=1,"
              "session_attempt_count=0,retry_session_exhausted=0,retry_session_id='',"
              "depends_on_json=(SELECT c.depends_on_json FROM changes c WHERE c.node_id=nodes.node_id),"
              "cloud_execution=(SELECT c.cloud_execution FROM changes c WHERE c.node_id=nodes.node_id) "
              "WHERE workflow_id=? AND node_id IN (SELECT node_id FROM changes)",
          &e);
      if (e) return e;
      int index = 0;
      for (size_t i = start; i < start + n; ++i) {
        const center::Node& node = nodes[i];
        const nlohmann::json deps = node.depends_on().empty()
                                        ? nlohmann::json(nullptr)
                                        : nlohmann::json(std::vector<std::string>(node.depends_on().begin(),
                                                                                  node.depends_on().end()));
        s.Bind(++index, node.node_id());
        s.Bind(++index, center::EncodeJson(deps));
        s.Bind(++index, node.cloud_execution() ? 1 : 0);
      }
      s.Bind(++index, workflow_id);
      if (go::Error err = s.Exec()) return err;
    }
    const std::string ids = Placeholders(n);
    auto bind_ids = [&](Stmt& s) {
      int index = 0;
      s.Bind(++index, workflow_id);
      for (size_t i = start; i < start + n; ++i) s.Bind(++index, nodes[i].node_id());
    };
    std::vector<std::string> batch_ids;
    for (size_t i = start; i < start + n; ++i) batch_ids.push_back(nodes[i].node_id());
    if (go::Error err = DeleteNodesStoredIOTx(tx, workflow_id, batch_ids)) return err;
    for (const char* table : {"io.tasks_io_chunks", "io.tasks_io_summary"}) {
      Stmt s = tx.Prepare(std::string("DELETE FROM ") + table +
                              " WHERE task_id IN (SELECT task_id FROM tasks WHERE workflow_id=? AND node_id IN (" + ids +
                              "))",
                          &e);
      if (e) return e;
      bind_ids(s);
      if (go::Error err = s.Exec()) return err;
    }
  }
  return nullptr;
}

}  // namespace norvik::storage
