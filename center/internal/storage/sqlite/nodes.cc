#include "center/internal/storage/sqlite/nodes.h"

#include "center/genpb/node_type.h"
#include "center/genpb/stored_forms.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "go/format.h"

namespace norvik::storage {

const go::Error& ErrAttemptStateConflict() {
  static const go::Error err = go::New("persisted task attempt state changed");
  return err;
}

namespace {

int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t MillisOrZero(const center::Node& node, const google::protobuf::Timestamp& (center::Node::*get)() const,
                     bool (center::Node::*has)() const) {
  return (node.*has)() ? ToMS(&(node.*get)()) : 0;
}

// Sets a time field from stored milliseconds; 0 leaves it unset.
void SetTime(center::Node* node, google::protobuf::Timestamp* (center::Node::*field)(), int64_t ms) {
  if (auto ts = FromMS(ms)) *(node->*field)() = *ts;
}

// Binds NULL for an absent finish time, else its milliseconds.
void BindTime(Stmt& stmt, int index, std::optional<TimePoint> t) {
  if (t) {
    stmt.Bind(index, Millis(*t));
  } else {
    stmt.BindNull(index);
  }
}

void BindError(Stmt& stmt, int index, const center::ErrorInfo* error) {
  if (error != nullptr) {
    stmt.Bind(index, center::ErrorInfoJson(*error));
  } else {
    stmt.BindNull(index);
  }
}

void BindTextOrNull(Stmt& stmt, int index, const std::string& text) {
  if (text.empty()) {
    stmt.BindNull(index);
  } else {
    stmt.Bind(index, text);
  }
}

go::Error WriteInputTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, const std::string& input,
                       int64_t created_at, const char* io_text, const char* payload_text) {
  if (go::Error err = tx.Exec(
          "INSERT OR REPLACE INTO io.nodes_io (workflow_id, node_id, input_json, created_at) VALUES (?, ?, ?, ?)",
          workflow_id, node_id, input, created_at)) {
    return io_text != nullptr ? go::Errorf(std::string(io_text) + ": %w", err) : err;
  }
  if (go::Error err = SaveNodePayloadTx(tx, workflow_id, node_id, "input", input)) {
    return payload_text != nullptr ? go::Errorf(std::string(payload_text) + ": %w", err) : err;
  }
  return nullptr;
}

constexpr const char* kNodeColumns =
    "n.workflow_id, n.node_id, n.node_type, n.kind, n.status, n.attempt_count, n.max_retries, n.depends_on_json, "
    "n.routed_to_json, COALESCE(n.current_task_id, ''), n.requested_resources_json, n.priority, n.progress, "
    "n.progress_message, n.materialized_at, n.ready_at, n.started_at, n.finished_at, n.last_error_json, "
    "n.archive_status, n.archived_at, n.archived_task_id, n.template_node_id, n.executor, n.failure_type, "
    "n.max_concurrency, n.realtime, n.retry_session_index, n.max_retry_sessions, n.session_attempt_count, "
    "n.retry_session_exhausted, n.retry_session_id, n.retry_session_exhaustions_json, n.scheduling_labels_json, "
    "n.input_gc_on, n.output_gc_on, n.chunks_gc_on, n.reused_from_workflow_id, n.reused_from_node_id, "
    "n.reuse_contract, n.cloud_execution, n.archive_error, io.input_json";

// One row of kNodeColumns as a Node. A JSON column that does not decode is skipped: the field
// keeps what was decoded, and the rest of the node still loads.
center::Node ScanNode(const Stmt& s, bool* has_input, std::string* input) {
  center::Node n;
  n.set_workflow_id(s.Text(0));
  n.set_node_id(s.Text(1));
  n.set_node_type(center::ParseNodeType(s.Text(2)));
  n.set_kind(static_cast<center::NodeKind>(s.Int(3)));
  n.set_status(static_cast<center::NodeStatus>(s.Int(4)));
  n.set_attempt_count(static_cast<int32_t>(s.Int(5)));
  n.set_max_retries(static_cast<int32_t>(s.Int(6)));
  if (!s.IsNull(7)) center::ParseStringListJson(s.Text(7), n.mutable_depends_on());
  if (!s.IsNull(8)) center::ParseStringListJson(s.Text(8), n.mutable_routed_to());
  n.set_current_task_id(s.Text(9));
  if (!s.IsNull(10) && !s.Text(10).empty()) center::ParseResourceVectorJson(s.Text(10), n.mutable_requested_resources());
  if (!s.IsNull(11)) n.set_priority(static_cast<int32_t>(s.Int(11)));
  n.set_progress(static_cast<float>(s.Double(12)));
  n.set_progress_message(s.Text(13));
  SetTime(&n, &center::Node::mutable_materialized_at, s.Int(14));
  if (!s.IsNull(15)) SetTime(&n, &center::Node::mutable_ready_at, s.Int(15));
  if (!s.IsNull(16)) SetTime(&n, &center::Node::mutable_started_at, s.Int(16));
  if (!s.IsNull(17)) SetTime(&n, &center::Node::mutable_finished_at, s.Int(17));
  if (!s.IsNull(18) && !s.Text(18).empty()) center::ParseErrorInfoJson(s.Text(18), n.mutable_last_error());
  n.set_archive_status(static_cast<center::ArchiveStatus>(s.Int(19)));
  if (!s.IsNull(20)) SetTime(&n, &center::Node::mutable_archived_at, s.Int(20));
  n.set_archived_task_id(s.Text(21));
  n.set_template_node_id(s.Text(22));
  n.set_executor(static_cast<center::ExecutorType>(s.Int(23)));
  n.set_failure_type(static_cast<center::FailureType>(s.Int(24)));
  n.set_max_concurrency(static_cast<int32_t>(s.Int(25)));
  n.set_realtime(s.Int(26) != 0);
  n.set_retry_session_index(static_cast<int32_t>(s.Int(27)));
  n.set_max_retry_sessions(static_cast<int32_t>(s.Int(28)));
  n.set_session_attempt_count(static_cast<int32_t>(s.Int(29)));
  n.set_retry_session_exhausted(s.Int(30) != 0);
  n.set_retry_session_id(s.Text(31));
  center::ParseRetrySessionExhaustionsJson(s.Text(32), n.mutable_retry_session_exhaustions());
  center::ParseStringListJson(s.Text(33), n.mutable_scheduling_labels());
  n.set_input_gc_on(static_cast<center::IOGCOn>(s.Int(34)));
  n.set_output_gc_on(static_cast<center::IOGCOn>(s.Int(35)));
  n.set_chunks_gc_on(static_cast<center::IOGCOn>(s.Int(36)));
  n.set_reused_from_workflow_id(s.Text(37));
  n.set_reused_from_node_id(s.Text(38));
  n.set_reuse_contract(s.Text(39));
  n.set_cloud_execution(s.Int(40) != 0);
  *has_input = !s.IsNull(42);
  *input = s.Text(42);
  return n;
}

void AttachOutput(Storage& store, const go::Context& ctx, center::Node* node) {
  if (node->status() != center::NODE_STATUS_SUCCEEDED) return;
  std::string output, source;
  if (!LoadSucceededNodeOutput(store, ctx, node->workflow_id(), node->node_id(), &output, &source)) {
    node->mutable_output()->set_json(output);
  }
}

}  // namespace

go::Error SaveNodeTx(Tx& tx, const center::Node& node) {
  {
    go::Error err;
    Stmt stmt = tx.Prepare(
        "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, attempt_count, max_retries, depends_on_json, "
        "routed_to_json, current_task_id, requested_resources_json, priority, preemptible, green_channel_mode, progress, "
        "progress_message, materialized_at, ready_at, started_at, finished_at, last_error_json, archive_status, "
        "template_node_id, executor, failure_type, max_concurrency, realtime, retry_session_index, max_retry_sessions, "
        "session_attempt_count, retry_session_exhausted, retry_session_id, retry_session_exhaustions_json, "
        "scheduling_labels_json, input_gc_on, output_gc_on, chunks_gc_on, reused_from_workflow_id, reused_from_node_id, "
        "reuse_contract) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(workflow_id, node_id) DO UPDATE SET node_type=excluded.node_type, kind=excluded.kind, "
        "status=excluded.status, attempt_count=excluded.attempt_count, max_retries=excluded.max_retries, "
        "depends_on_json=excluded.depends_on_json, routed_to_json=excluded.routed_to_json, "
        "current_task_id=excluded.current_task_id, requested_resources_json=excluded.requested_resources_json, "
        "priority=excluded.priority, preemptible=excluded.preemptible, green_channel_mode=excluded.green_channel_mode, "
        "progress=excluded.progress, progress_message=excluded.progress_message, "
        "materialized_at=excluded.materialized_at, ready_at=excluded.ready_at, started_at=excluded.started_at, "
        "finished_at=excluded.finished_at, last_error_json=excluded.last_error_json, "
        "archive_status=excluded.archive_status, template_node_id=excluded.template_node_id, "
        "executor=excluded.executor, failure_type=excluded.failure_type, max_concurrency=excluded.max_concurrency, "
        "realtime=excluded.realtime, retry_session_index=excluded.retry_session_index, "
        "max_retry_sessions=excluded.max_retry_sessions, session_attempt_count=excluded.session_attempt_count, "
        "retry_session_exhausted=excluded.retry_session_exhausted, retry_session_id=excluded.retry_session_id, "
        "retry_session_exhaustions_json=excluded.retry_session_exhaustions_json, "
        "scheduling_labels_json=excluded.scheduling_labels_json, input_gc_on=excluded.input_gc_on, "
        "output_gc_on=excluded.output_gc_on, chunks_gc_on=excluded.chunks_gc_on, "
        "reused_from_workflow_id=excluded.reused_from_workflow_id, reused_from_node_id=excluded.reused_from_node_id, "
        "reuse_contract=excluded.reuse_contract",
        &err);
    if (!err) {
      const std::string resources =
          node.has_requested_resources() ? center::ResourceVectorJson(node.requested_resources()) : "";
      const std::string last_error = node.has_last_error() ? center::ErrorInfoJson(node.last_error()) : "";
      const int archive_status = node.archive_status() == 0 ? center::ARCHIVE_STATUS_NONE : node.archive_status();
      stmt.BindAll(node.workflow_id(), node.node_id(), std::string(center::ToString(node.node_type())),
                   static_cast<int>(node.kind()), static_cast<int>(node.status()), node.attempt_count(),
                   node.max_retries(), center::StringListJson(node.depends_on()),
                   center::StringListJson(node.routed_to()), node.current_task_id(), resources, node.priority(), 0, 0,
                   static_cast<double>(node.progress()), node.progress_message(),
                   MillisOrZero(node, &center::Node::materialized_at, &center::Node::has_materialized_at),
                   MillisOrZero(node, &center::Node::ready_at, &center::Node::has_ready_at),
                   MillisOrZero(node, &center::Node::started_at, &center::Node::has_started_at),
                   MillisOrZero(node, &center::Node::finished_at, &center::Node::has_finished_at), last_error,
                   archive_status, node.template_node_id(), static_cast<int>(node.executor()),
                   static_cast<int>(node.failure_type()), node.max_concurrency(), node.realtime() ? 1 : 0,
                   node.retry_session_index(), node.max_retry_sessions(), node.session_attempt_count(),
                   node.retry_session_exhausted() ? 1 : 0, node.retry_session_id(),
                   center::RetrySessionExhaustionsJson(node.retry_session_exhaustions()),
                   center::StringListJson(node.scheduling_labels(), /*empty_as_array=*/true),
                   static_cast<int>(node.input_gc_on()), static_cast<int>(node.output_gc_on()),
                   static_cast<int>(node.chunks_gc_on()), node.reused_from_workflow_id(), node.reused_from_node_id(),
                   node.reuse_contract());
      err = stmt.Exec();
    }
    if (err) return go::Errorf("failed to save node: %w", err);
  }
  if (go::Error err = tx.Exec("UPDATE nodes SET cloud_execution = ? WHERE workflow_id = ? AND node_id = ?",
                              node.cloud_execution() ? 1 : 0, node.workflow_id(), node.node_id())) {
    return err;
  }
  if (node.has_input() && !node.input().json().empty()) {
    return WriteInputTx(tx, node.workflow_id(), node.node_id(), node.input().json(),
                        MillisOrZero(node, &center::Node::materialized_at, &center::Node::has_materialized_at),
                        "failed to save node io", "failed to save node input payload");
  }
  return nullptr;
}

go::Error SaveNode(Storage& store, const go::Context& ctx, const center::Node& node) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return SaveNodeTx(tx, node); });
}

go::Error GetNodes(Storage& store, const go::Context& ctx, const std::string& workflow_id, bool include_outputs,
                   std::vector<center::Node>* nodes) {
  nodes->clear();
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(std::string("SELECT ") + kNodeColumns +
                               " FROM nodes n LEFT JOIN io.nodes_io io ON io.workflow_id = n.workflow_id AND "
                               "io.node_id = n.node_id WHERE n.workflow_id = ?",
                           &e);
    if (e) return e;
    stmt.Bind(1, workflow_id);
    while (stmt.Step(&e)) {
      bool has_input = false;
      std::string input;
      center::Node node = ScanNode(stmt, &has_input, &input);
      if (include_outputs && has_input) node.mutable_input()->set_json(input);
      nodes->push_back(std::move(node));
    }
    // A read that breaks off part way is an error, never a shorter list: the engine decides on
    // the whole set of a workflow's nodes.
    return e;
  });
  if (err) {
    nodes->clear();
    return err;
  }
  if (include_outputs) {
    for (auto& node : *nodes) AttachOutput(store, ctx, &node);
  }
  return nullptr;
}

go::Error GetNode(Storage& store, const go::Context& ctx, const std::string& workflow_id, const std::string& node_id,
                  bool include_outputs, center::Node* node) {
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(std::string("SELECT ") + kNodeColumns +
                               " FROM nodes n LEFT JOIN io.nodes_io io ON io.workflow_id = n.workflow_id AND "
                               "io.node_id = n.node_id WHERE n.workflow_id = ? AND (n.node_id = ? OR "
                               "n.template_node_id = ?) LIMIT 1",
                           &e);
    if (e) return e;
    stmt.BindAll(workflow_id, node_id, node_id);
    // Only a query that ran to its end without a row means "no such node".
    if (!stmt.Step(&e)) return e ? e : ErrNoRows();
    bool has_input = false;
    std::string input;
    *node = ScanNode(stmt, &has_input, &input);
    if (has_input) node->mutable_input()->set_json(input);
    return nullptr;
  });
  if (err) return err;
  if (include_outputs) AttachOutput(store, ctx, node);
  return nullptr;
}

go::Error GetNodeOutputStrict(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                              const std::string& node_id, std::optional<center::JsonPayload>* output) {
  output->reset();
  center::Node node;
  if (go::Error err = GetNode(store, ctx, workflow_id, node_id, false, &node)) return err;
  if (node.status() != center::NODE_STATUS_SUCCEEDED) return nullptr;
  // The found node's own id: the argument may have been a template node id.
  std::string text, source;
  if (go::Error err = LoadSucceededNodeOutput(store, ctx, workflow_id, node.node_id(), &text, &source)) {
    return go::Errorf("read succeeded output for node %s/%s: %w", workflow_id, node.node_id(), err);
  }
  output->emplace().set_json(std::move(text));
  return nullptr;
}

go::Error UpdateNodeStatusReadyTx(Storage& store, Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                  const std::string& input_json, TimePoint ready_at) {
  if (go::Error err = tx.Exec("UPDATE nodes SET status = ?, ready_at = ? WHERE workflow_id = ? AND node_id = ?",
                              static_cast<int>(center::NODE_STATUS_READY), Millis(ready_at), workflow_id, node_id)) {
    return err;
  }
  if (go::Error err = WriteInputTx(tx, workflow_id, node_id, input_json, Millis(ready_at), nullptr, nullptr)) {
    return err;
  }
  store.NotifyNodeStatusChanged(workflow_id, node_id, center::NODE_STATUS_READY);
  return nullptr;
}

go::Error UpdateNodeStatusReady(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                const std::string& node_id, const std::string& input_json, TimePoint ready_at) {
  return store.ExecuteWrite(
      ctx, [&](Tx& tx) { return UpdateNodeStatusReadyTx(store, tx, workflow_id, node_id, input_json, ready_at); });
}

go::Error UpdateNodeInput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                          const std::string& node_id, const std::string& input_json, TimePoint created_at) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return WriteInputTx(tx, workflow_id, node_id, input_json, Millis(created_at), nullptr, nullptr);
  });
}

go::Error UpdateNodeForTaskDispatchTx(Tx& tx, const center::Node& node, const center::Node& before) {
  go::Error err;
  Stmt stmt = tx.Prepare(
      "UPDATE nodes SET status = ?, current_task_id = ?, attempt_count = ?, retry_session_index = ?, "
      "max_retry_sessions = ?, session_attempt_count = ?, retry_session_exhausted = ?, retry_session_id = ?, "
      "retry_session_exhaustions_json = ?, cloud_execution = ? WHERE workflow_id = ? AND node_id = ? AND status = ? "
      "AND COALESCE(current_task_id, '') = ? AND attempt_count = ?",
      &err);
  if (!err) {
    stmt.BindAll(static_cast<int>(node.status()), node.current_task_id(), node.attempt_count(),
                 node.retry_session_index(), node.max_retry_sessions(), node.session_attempt_count(),
                 node.retry_session_exhausted() ? 1 : 0, node.retry_session_id(),
                 center::RetrySessionExhaustionsJson(node.retry_session_exhaustions()), node.cloud_execution() ? 1 : 0,
                 node.workflow_id(), node.node_id(), static_cast<int>(before.status()), before.current_task_id(),
                 before.attempt_count());
    err = stmt.Exec();
  }
  if (err) return go::Errorf("failed to update node for task dispatch: %w", err);
  if (sqlite3_changes(tx.conn().raw()) != 1) {
    return go::Errorf("%w: node %s:%s no longer matches dispatch source", ErrAttemptStateConflict(), node.workflow_id(),
                      node.node_id());
  }
  return nullptr;
}

go::Error SetNodeCloudExecutionTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                  bool cloud_execution) {
  return tx.Exec("UPDATE nodes SET cloud_execution = ? WHERE workflow_id = ? AND node_id = ?", cloud_execution ? 1 : 0,
                 workflow_id, node_id);
}

go::Error UpdateNodeRetrySessionStateTx(Tx& tx, const center::Node& node) {
  return tx.Exec(
      "UPDATE nodes SET retry_session_index = ?, max_retry_sessions = ?, session_attempt_count = ?, "
      "retry_session_exhausted = ?, retry_session_id = ?, retry_session_exhaustions_json = ? WHERE workflow_id = ? "
      "AND node_id = ?",
      node.retry_session_index(), node.max_retry_sessions(), node.session_attempt_count(),
      node.retry_session_exhausted() ? 1 : 0, node.retry_session_id(),
      center::RetrySessionExhaustionsJson(node.retry_session_exhaustions()), node.workflow_id(), node.node_id());
}

go::Error UpdateNodeStatusRunningIfActiveTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                            bool* changed) {
  *changed = false;
  if (go::Error err = tx.Exec(
          "UPDATE nodes SET status = 4, finished_at = NULL, last_error_json = NULL, failure_type = 0 "
          "WHERE workflow_id = ? AND node_id = ? AND status IN (3, 4) AND EXISTS (SELECT 1 FROM workflows w "
          "WHERE w.workflow_id = nodes.workflow_id AND w.status IN (1, 2))",
          workflow_id, node_id)) {
    return err;
  }
  *changed = sqlite3_changes(tx.conn().raw()) > 0;
  return nullptr;
}

go::Error UpdateNodeProgressTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, float progress,
                               const std::string& message) {
  return tx.Exec("UPDATE nodes SET progress = ?, progress_message = ? WHERE workflow_id = ? AND node_id = ?",
                 static_cast<double>(progress), message, workflow_id, node_id);
}

go::Error UpdateNodeProgress(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                             const std::string& node_id, float progress, const std::string& message) {
  return store.ExecuteWrite(
      ctx, [&](Tx& tx) { return UpdateNodeProgressTx(tx, workflow_id, node_id, progress, message); });
}

go::Error UpdateNodeProgressIfActiveTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                       float progress, const std::string& message) {
  return tx.Exec(
      "UPDATE nodes SET progress = ?, progress_message = ? WHERE workflow_id = ? AND node_id = ? "
      "AND status IN (2, 3, 4) AND EXISTS (SELECT 1 FROM workflows w WHERE w.workflow_id = nodes.workflow_id "
      "AND w.status IN (1, 2, 3, 7))",
      static_cast<double>(progress), message, workflow_id, node_id);
}

go::Error UpdateNodeStatusTx(Storage& store, Tx& tx, const std::string& workflow_id, const std::string& node_id,
                             center::NodeStatus status, std::optional<TimePoint> finished_at,
                             const center::ErrorInfo* last_error, center::FailureType failure_type) {
  go::Error err;
  Stmt stmt = tx.Prepare(
      "UPDATE nodes SET status = ?, finished_at = ?, last_error_json = ?, failure_type = ? WHERE workflow_id = ? AND "
      "node_id = ?",
      &err);
  if (err) return err;
  stmt.Bind(1, static_cast<int>(status));
  BindTime(stmt, 2, finished_at);
  BindError(stmt, 3, last_error);
  stmt.Bind(4, static_cast<int>(failure_type)).Bind(5, workflow_id).Bind(6, node_id);
  if (go::Error e = stmt.Exec()) return e;
  store.NotifyNodeStatusChanged(workflow_id, node_id, status);
  return nullptr;
}

go::Error UpdateNodeStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                           const std::string& node_id, center::NodeStatus status, std::optional<TimePoint> finished_at,
                           const center::ErrorInfo* last_error, center::FailureType failure_type) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return UpdateNodeStatusTx(store, tx, workflow_id, node_id, status, finished_at, last_error, failure_type);
  });
}

namespace {

// The archive family's one statement: a status with a fresh archive state. `routed_to` (when
// `set_routing`) also rewrites the routing; `require_current` writes only while the node is
// QUEUED, RUNNING or PAUSED on `task_id`. That guard compares without COALESCE: a node without a
// current task never takes a task's result.
go::Error UpdateStatusAndArchive(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                 center::NodeStatus status, std::optional<TimePoint> finished_at,
                                 const center::ErrorInfo* last_error, center::ArchiveStatus archive_status,
                                 const std::string& task_id, center::FailureType failure_type, bool set_routing,
                                 const std::vector<std::string>* routed_to, bool require_current, bool* changed) {
  *changed = false;
  std::string sql =
      "UPDATE nodes SET status = ?, finished_at = ?, last_error_json = ?, archive_status = ?, archived_task_id = ?, "
      "failure_type = ?, archived_at = NULL, archive_error = NULL";
  if (set_routing) sql += ", routed_to_json = ?";
  sql += " WHERE workflow_id = ? AND node_id = ?";
  if (require_current) sql += " AND current_task_id = ? AND status IN (3, 4, 5)";
  go::Error err;
  Stmt stmt = tx.Prepare(sql, &err);
  if (err) return err;
  int i = 0;
  stmt.Bind(++i, static_cast<int>(status));
  BindTime(stmt, ++i, finished_at);
  BindError(stmt, ++i, last_error);
  stmt.Bind(++i, static_cast<int>(archive_status)).Bind(++i, task_id);
  stmt.Bind(++i, static_cast<int>(failure_type));
  if (set_routing) {
    google::protobuf::RepeatedPtrField<std::string> routes;
    if (routed_to != nullptr) routes.Add(routed_to->begin(), routed_to->end());
    stmt.Bind(++i, center::StringListJson(routes));
  }
  stmt.Bind(++i, workflow_id).Bind(++i, node_id);
  if (require_current) stmt.Bind(++i, task_id);
  if (go::Error e = stmt.Exec()) return e;
  *changed = sqlite3_changes(tx.conn().raw()) == 1;
  return nullptr;
}

}  // namespace

namespace {

// The unguarded members of the archive family announce the status once their statement ran,
// whether or not it matched a row.
go::Error UpdateStatusAndArchiveAnnounced(Storage& store, Tx& tx, const std::string& workflow_id,
                                          const std::string& node_id, center::NodeStatus status,
                                          std::optional<TimePoint> finished_at, const center::ErrorInfo* last_error,
                                          center::ArchiveStatus archive_status, const std::string& archived_task_id,
                                          center::FailureType failure_type, bool set_routing,
                                          const std::vector<std::string>* routed_to) {
  bool changed = false;
  if (go::Error err = UpdateStatusAndArchive(tx, workflow_id, node_id, status, finished_at, last_error, archive_status,
                                             archived_task_id, failure_type, set_routing, routed_to,
                                             /*require_current=*/false, &changed)) {
    return err;
  }
  store.NotifyNodeStatusChanged(workflow_id, node_id, status);
  return nullptr;
}

}  // namespace

go::Error UpdateNodeStatusAndArchiveTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                       const std::string& node_id, center::NodeStatus status,
                                       std::optional<TimePoint> finished_at, const center::ErrorInfo* last_error,
                                       center::ArchiveStatus archive_status, const std::string& archived_task_id,
                                       center::FailureType failure_type) {
  return UpdateStatusAndArchiveAnnounced(store, tx, workflow_id, node_id, status, finished_at, last_error,
                                         archive_status, archived_task_id, failure_type, false, nullptr);
}

go::Error UpdateNodeStatusRoutingAndArchiveTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                              const std::string& node_id, center::NodeStatus status,
                                              std::optional<TimePoint> finished_at,
                                              const center::ErrorInfo* last_error,
                                              center::ArchiveStatus archive_status,
                                              const std::string& archived_task_id,
                                              const std::vector<std::string>* routed_to,
                                              center::FailureType failure_type) {
  return UpdateStatusAndArchiveAnnounced(store, tx, workflow_id, node_id, status, finished_at, last_error,
                                         archive_status, archived_task_id, failure_type, true, routed_to);
}

go::Error UpdateNodeStatusRoutingAndArchiveIfCurrentTx(Tx& tx, const std::string& workflow_id,
                                                       const std::string& node_id, center::NodeStatus status,
                                                       std::optional<TimePoint> finished_at,
                                                       const center::ErrorInfo* last_error,
                                                       center::ArchiveStatus archive_status, const std::string& task_id,
                                                       const std::vector<std::string>* routed_to,
                                                       center::FailureType failure_type, bool* changed) {
  return UpdateStatusAndArchive(tx, workflow_id, node_id, status, finished_at, last_error, archive_status, task_id,
                                failure_type, true, routed_to, true, changed);
}

go::Error UpdateNodeArchiveStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  const std::string& node_id, center::ArchiveStatus archive_status,
                                  const std::string& error_message, const std::string& task_id,
                                  int64_t archived_at_ms) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    go::Error err;
    Stmt stmt = tx.Prepare(
        "UPDATE nodes SET archive_status = ?, archive_error = ?, archived_at = ?, "
        "archived_task_id = COALESCE(?, archived_task_id) WHERE workflow_id = ? AND node_id = ?",
        &err);
    if (err) return err;
    stmt.Bind(1, static_cast<int>(archive_status));
    BindTextOrNull(stmt, 2, error_message);
    if (archived_at_ms > 0) {
      stmt.Bind(3, archived_at_ms);
    } else {
      stmt.BindNull(3);
    }
    BindTextOrNull(stmt, 4, task_id);
    stmt.Bind(5, workflow_id).Bind(6, node_id);
    return stmt.Exec();
  });
}

namespace {

// What every rerun clears: the run itself, its error and routing, and the archive state.
constexpr const char* kClearedRun =
    "started_at = NULL, finished_at = NULL, current_task_id = '', progress = 0, progress_message = NULL, "
    "last_error_json = NULL, failure_type = 0, routed_to_json = NULL, archive_status = 1, archived_at = NULL, "
    "archived_task_id = NULL, archive_error = NULL";
// A fresh retry session: the first one, no attempts yet, not exhausted, not bound to a session.
constexpr const char* kFreshRetrySession =
    ", retry_session_index = 1, session_attempt_count = 0, retry_session_exhausted = 0, retry_session_id = ''";

go::Error ResetForRerunTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                          const std::string& input_json, TimePoint ready_at, bool reset_retry_session) {
  std::string sql = std::string("UPDATE nodes SET status = 2, ready_at = ?, ") + kClearedRun;
  if (reset_retry_session) sql += kFreshRetrySession;
  sql += " WHERE workflow_id = ? AND node_id = ?";
  if (go::Error err = tx.Exec(sql, Millis(ready_at), workflow_id, node_id)) return err;
  if (go::Error err =
          tx.Exec("DELETE FROM io.node_io_gc WHERE workflow_id = ? AND node_id = ?", workflow_id, node_id)) {
    return err;
  }
  if (go::Error err = tx.Exec(
          "DELETE FROM io.node_payload WHERE workflow_id = ? AND node_id = ? AND payload_type = 'output'", workflow_id,
          node_id)) {
    return err;
  }
  return WriteInputTx(tx, workflow_id, node_id, input_json, Millis(ready_at), nullptr, nullptr);
}

}  // namespace

go::Error ResetNodeReadyForRetryTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                   TimePoint ready_at, const center::ErrorInfo* last_error) {
  go::Error err;
  Stmt stmt = tx.Prepare(
      "UPDATE nodes SET status = 2, ready_at = ?, finished_at = NULL, current_task_id = '', progress = 0, "
      "progress_message = NULL, last_error_json = ?, failure_type = 0 WHERE workflow_id = ? AND node_id = ?",
      &err);
  if (err) return err;
  stmt.Bind(1, Millis(ready_at));
  BindError(stmt, 2, last_error);
  stmt.Bind(3, workflow_id).Bind(4, node_id);
  return stmt.Exec();
}

go::Error ResetNodeTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, const std::string& input_json,
                      TimePoint ready_at) {
  return ResetForRerunTx(tx, workflow_id, node_id, input_json, ready_at, /*reset_retry_session=*/true);
}

go::Error ResetNodePreserveRetryBudgetTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                         const std::string& input_json, TimePoint ready_at) {
  return ResetForRerunTx(tx, workflow_id, node_id, input_json, ready_at, /*reset_retry_session=*/false);
}

go::Error ResetDownstreamNodeTx(Tx& tx, const std::string& workflow_id, const std::string& node_id) {
  if (go::Error err = tx.Exec(std::string("UPDATE nodes SET status = 1, ready_at = NULL, ") + kClearedRun +
                                  kFreshRetrySession + " WHERE workflow_id = ? AND node_id = ?",
                              workflow_id, node_id)) {
    return err;
  }
  return DeleteNodesStoredIOTx(tx, workflow_id, {node_id});
}

go::Error RepairOrphanNodeTx(Tx& tx, const std::string& workflow_id, const center::Node& node,
                             center::WorkflowStatus workflow_status, const std::string& template_version,
                             bool* changed) {
  *changed = false;
  if (go::Error err = tx.Exec(
          "UPDATE nodes SET status = 1, ready_at = NULL, started_at = NULL, current_task_id = '' "
          "WHERE workflow_id = ? AND node_id = ? AND attempt_count = ? "
          "AND ((status = ? AND COALESCE(current_task_id, '') = ?) "
          "OR (status = 1 AND COALESCE(current_task_id, '') = '')) "
          "AND NOT EXISTS (SELECT 1 FROM tasks t WHERE t.workflow_id = nodes.workflow_id AND t.node_id = nodes.node_id "
          "AND t.status IN (1, 2)) "
          "AND EXISTS (SELECT 1 FROM workflows w WHERE w.workflow_id = nodes.workflow_id AND w.status = ? "
          "AND w.template_version = ?)",
          workflow_id, node.node_id(), node.attempt_count(), static_cast<int>(node.status()), node.current_task_id(),
          static_cast<int>(workflow_status), template_version)) {
    return err;
  }
  *changed = sqlite3_changes(tx.conn().raw()) > 0;
  return nullptr;
}

go::Error DeleteNodesStoredIOTx(Tx& tx, const std::string& workflow_id, const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return nullptr;
  const std::string ids = Placeholders(node_ids.size());
  for (const char* table : {"io.node_io_gc", "io.nodes_io", "io.node_payload"}) {
    go::Error err;
    Stmt stmt = tx.Prepare(std::string("DELETE FROM ") + table + " WHERE workflow_id = ? AND node_id IN (" + ids + ")",
                           &err);
    if (err) return err;
    int i = 0;
    stmt.Bind(++i, workflow_id);
    for (const std::string& id : node_ids) stmt.Bind(++i, id);
    if (go::Error e = stmt.Exec()) return e;
  }
  return nullptr;
}

go::Error ListUnexpectedFailedNodes(Storage& store, const go::Context& ctx, std::vector<UnexpectedFailedNode>* nodes) {
  nodes->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(
        std::string("SELECT n.workflow_id, n.node_id, n.retry_session_exhausted, COALESCE(n.retry_session_id, ''), "
                    "n.retry_session_index, n.max_retry_sessions, n.max_retries, COALESCE(n.last_error_json, '') "
                    "FROM nodes n JOIN workflows w ON w.workflow_id = n.workflow_id "
                    "WHERE n.status = 7 AND n.failure_type = 2 AND ") +
            kOnExecutionTarget + " AND " + kWorkflowNotRebuildSource +
            " AND NOT EXISTS (SELECT 1 FROM analysis_mode_changes c WHERE c.workflow_id = w.workflow_id AND "
            "c.completed = 0)",
        &e);
    if (e) return e;
    while (stmt.Step(&e)) {
      UnexpectedFailedNode n;
      n.workflow_id = stmt.Text(0);
      n.node_id = stmt.Text(1);
      n.retry_session_exhausted = stmt.Int(2) != 0;
      n.retry_session_id = stmt.Text(3);
      n.retry_session_index = static_cast<int32_t>(stmt.Int(4));
      n.max_retry_sessions = static_cast<int32_t>(stmt.Int(5));
      n.max_retries = static_cast<int32_t>(stmt.Int(6));
      n.last_error_json = stmt.Text(7);
      nodes->push_back(std::move(n));
    }
    return e;
  });
}

go::Error FinalizeUnexpectedFailedNodeTx(Tx& tx, const std::string& workflow_id, const std::string& node_id) {
  if (go::Error err = tx.Exec("UPDATE nodes SET failure_type = 1 WHERE workflow_id = ? AND node_id = ?", workflow_id,
                              node_id)) {
    return err;
  }
  return tx.Exec("UPDATE workflows SET status = 2 WHERE workflow_id = ? AND status = 7", workflow_id);
}

go::Error ResetUnexpectedFailedNodeTx(Tx& tx, const UnexpectedFailedNode& node, TimePoint ready_at,
                                      int32_t next_session_index, bool reset_session_attempts,
                                      const std::string& app_session_id) {
  if (go::Error err = tx.Exec(
          "UPDATE nodes SET status = 2, ready_at = ?, finished_at = NULL, current_task_id = '', progress = 0, "
          "progress_message = NULL, last_error_json = NULL, failure_type = 0, retry_session_index = ?, "
          "session_attempt_count = CASE WHEN ? THEN 0 ELSE session_attempt_count END, retry_session_exhausted = 0, "
          "retry_session_id = ? WHERE workflow_id = ? AND node_id = ?",
          Millis(ready_at), next_session_index, reset_session_attempts ? 1 : 0, app_session_id, node.workflow_id,
          node.node_id)) {
    return err;
  }
  return tx.Exec("UPDATE workflows SET status=?,finished_at=NULL,error_json=NULL WHERE workflow_id = ? AND "
                 "status IN (5, 7)",
                 static_cast<int>(center::WORKFLOW_STATUS_RUNNING), node.workflow_id);
}

go::Error ParkWorkflowIfActiveTx(Tx& tx, const std::string& workflow_id, TimePoint updated_at) {
  return tx.Exec("UPDATE workflows SET status = 7, updated_at = ? WHERE workflow_id = ? AND status IN (1, 2, 3)",
                 Millis(updated_at), workflow_id);
}

go::Error GetTaskOutputByAsset(Storage& store, const go::Context& ctx, const std::string& asset_id,
                               const std::string& node_type_or_id, std::string* output,
                               center::GetTaskOutputResult* result) {
  output->clear();
  *result = center::GET_TASK_OUTPUT_RESULT_UNSPECIFIED;
  std::string workflow_id, node_id;
  int64_t status = 0;
  bool asset_known = false, node_found = false;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    {
      Stmt stmt = db.Prepare("SELECT 1 FROM workflows WHERE asset_id = ? LIMIT 1", &e);
      if (e) return e;
      stmt.Bind(1, asset_id);
      asset_known = stmt.Step(&e);
      if (e) return e;
    }
    if (!asset_known) return nullptr;
    Stmt stmt = db.Prepare(
        "SELECT n.workflow_id, n.node_id, n.status FROM nodes n JOIN workflows w ON w.workflow_id = n.workflow_id "
        "WHERE w.asset_id = ? AND (n.node_type = ? OR n.node_id = ? OR n.template_node_id = ?) AND w.status <> 8 "
        "AND COALESCE(w.superseded_by_workflow_id, '') = '' "
        "AND " + std::string(kWorkflowNotRebuildSource) +
            " AND NOT EXISTS (SELECT 1 FROM workflow_rebuilds b WHERE b.template_id = w.template_id AND "
            "b.asset_id = w.asset_id AND b.completed = 0) "
            "ORDER BY w.created_at DESC, w.workflow_id DESC LIMIT 1",
        &e);
    if (e) return e;
    stmt.BindAll(asset_id, node_type_or_id, node_type_or_id, node_type_or_id);
    node_found = stmt.Step(&e);
    if (e) return e;
    if (node_found) {
      workflow_id = stmt.Text(0);
      node_id = stmt.Text(1);
      status = stmt.Int(2);
    }
    return nullptr;
  });
  if (err) return err;
  if (!asset_known) {
    *result = center::GET_TASK_OUTPUT_RESULT_ASSET_NOT_FOUND;
    return nullptr;
  }
  if (!node_found) {
    *result = center::GET_TASK_OUTPUT_RESULT_NODE_NOT_FOUND;
    return nullptr;
  }
  if (status != center::NODE_STATUS_SUCCEEDED) {
    *result = center::GET_TASK_OUTPUT_RESULT_NODE_NOT_COMPLETE;
    return nullptr;
  }
  std::string source;
  err = LoadSucceededNodeOutput(store, ctx, workflow_id, node_id, output, &source);
  if (go::Is(err, ErrNodeOutputGCed())) {
    output->clear();
    *result = center::GET_TASK_OUTPUT_RESULT_OUTPUT_GCED;
    return nullptr;
  }
  if (err) return err;
  *result = center::GET_TASK_OUTPUT_RESULT_OK;
  return nullptr;
}

}  // namespace norvik::storage
