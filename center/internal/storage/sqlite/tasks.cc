#include "center/internal/storage/sqlite/tasks.h"

#include <map>

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "center/genpb/node_type.h"
#include "center/genpb/stored_forms.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "go/format.h"

namespace norvik::storage {

namespace {

int64_t Millis(TaskTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

int64_t MillisOrZero(bool has, const google::protobuf::Timestamp& ts) { return has ? ToMS(&ts) : 0; }

std::string MetadataJson(const center::Task& task) {
  if (task.metadata().empty()) return "";
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  std::map<std::string, std::string> sorted(task.metadata().begin(), task.metadata().end());
  for (const auto& [k, v] : sorted) o[k] = v;
  return center::EncodeJson(o);
}

go::Error SaveTaskRowTx(Tx& tx, const center::Task& task, bool replace) {
  go::Error err;
  Stmt stmt = tx.Prepare(
      std::string(replace ? "INSERT OR REPLACE" : "INSERT") +
          " INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, assigned_worker_id, "
          "allocated_resources_json, dispatched_at, started_at, finished_at, error_json, peak_usage_json, trace_id, "
          "metadata_json, executor, workload_class) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      &err);
  if (!err) {
    stmt.BindAll(task.task_id(), task.workflow_id(), task.node_id(), task.attempt_index(),
                 std::string(center::ToString(task.node_type())), static_cast<int>(task.status()),
                 task.assigned_worker_id(),
                 task.has_allocated_resources() ? center::ResourceVectorJson(task.allocated_resources()) : "",
                 MillisOrZero(task.has_dispatched_at(), task.dispatched_at()),
                 MillisOrZero(task.has_started_at(), task.started_at()),
                 MillisOrZero(task.has_finished_at(), task.finished_at()),
                 task.has_error() ? center::ErrorInfoJson(task.error()) : "",
                 task.has_peak_usage() ? center::ResourceVectorJson(task.peak_usage()) : "", task.trace_id(),
                 MetadataJson(task), static_cast<int>(task.executor()), static_cast<int>(task.workload_class()));
    err = stmt.Exec();
  }
  if (err) return go::Errorf("failed to save task: %w", err);
  return nullptr;
}

// Binds a finish time (NULL when unset) and an error (NULL when none) at `index` and `index`+1.
void BindFinish(Stmt& stmt, int index, std::optional<TaskTime> finished_at, const center::ErrorInfo* error) {
  if (finished_at) {
    stmt.Bind(index, Millis(*finished_at));
  } else {
    stmt.BindNull(index);
  }
  if (error != nullptr) {
    stmt.Bind(index + 1, center::ErrorInfoJson(*error));
  } else {
    stmt.BindNull(index + 1);
  }
}

go::Error ExecChanged(Stmt& stmt, Tx& tx, bool exactly_one, bool* changed) {
  if (go::Error err = stmt.Exec()) return err;
  const int n = sqlite3_changes(tx.conn().raw());
  *changed = exactly_one ? n == 1 : n > 0;
  return nullptr;
}

}  // namespace

go::Error InsertTaskTx(Tx& tx, const center::Task& task) { return SaveTaskRowTx(tx, task, /*replace=*/false); }
go::Error SaveTaskTx(Tx& tx, const center::Task& task) { return SaveTaskRowTx(tx, task, /*replace=*/true); }
go::Error SaveTask(Storage& store, const go::Context& ctx, const center::Task& task) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return SaveTaskTx(tx, task); });
}

go::Error UpdateTaskStatusTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                             std::optional<TaskTime> finished_at, const center::ErrorInfo* error) {
  go::Error err;
  Stmt stmt = tx.Prepare("UPDATE tasks SET status = ?, finished_at = ?, error_json = ? WHERE task_id = ?", &err);
  if (err) return err;
  stmt.Bind(1, static_cast<int>(status));
  BindFinish(stmt, 2, finished_at, error);
  stmt.Bind(4, task_id);
  return stmt.Exec();
}

go::Error UpdateTaskStatus(Storage& store, const go::Context& ctx, const std::string& task_id,
                           center::TaskStatus status, std::optional<TaskTime> finished_at,
                           const center::ErrorInfo* error) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return UpdateTaskStatusTx(tx, task_id, status, finished_at, error); });
}

go::Error UpdateTaskStatusIfActiveTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                     std::optional<TaskTime> finished_at, const center::ErrorInfo* error,
                                     bool* changed) {
  *changed = false;
  go::Error err;
  Stmt stmt = tx.Prepare(
      "UPDATE tasks SET status = ?, finished_at = ?, error_json = ? WHERE task_id = ? AND status IN (1, 2) AND "
      "EXISTS (SELECT 1 FROM nodes n WHERE n.workflow_id = tasks.workflow_id AND n.node_id = tasks.node_id AND "
      "n.current_task_id = tasks.task_id AND n.attempt_count = tasks.attempt_index AND n.status IN (3, 4, 5))",
      &err);
  if (err) return err;
  stmt.Bind(1, static_cast<int>(status));
  BindFinish(stmt, 2, finished_at, error);
  stmt.Bind(4, task_id);
  return ExecChanged(stmt, tx, /*exactly_one=*/true, changed);
}

go::Error CancelActiveTaskTx(Tx& tx, const std::string& task_id, TaskTime finished_at, const center::ErrorInfo* error,
                             bool* changed) {
  *changed = false;
  go::Error err;
  Stmt stmt = tx.Prepare(
      "UPDATE tasks SET status = 6, finished_at = ?, error_json = ? WHERE task_id = ? AND status IN (1, 2)", &err);
  if (err) return err;
  BindFinish(stmt, 1, finished_at, error);
  stmt.Bind(3, task_id);
  return ExecChanged(stmt, tx, /*exactly_one=*/false, changed);
}

go::Error UpdateTaskStatusRunningIfActiveTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                            const std::string& worker_id, TaskTime started_at, bool* changed) {
  *changed = false;
  go::Error err;
  Stmt stmt = tx.Prepare(
      std::string("UPDATE tasks SET status = ?, assigned_worker_id = ?, started_at = ? WHERE task_id = ? AND status "
                  "IN (1, 2) AND EXISTS (SELECT 1 FROM workflows w WHERE w.workflow_id = tasks.workflow_id AND "
                  "w.status IN (1, 2) AND ") +
          kWorkflowNotRebuildSource + " AND " + kOnExecutionTarget +
          ") AND EXISTS (SELECT 1 FROM nodes n WHERE n.workflow_id = tasks.workflow_id AND n.node_id = tasks.node_id "
          "AND n.current_task_id = tasks.task_id AND n.status IN (3, 4))",
      &err);
  if (err) return err;
  stmt.BindAll(static_cast<int>(status), worker_id, Millis(started_at), task_id);
  return ExecChanged(stmt, tx, /*exactly_one=*/false, changed);
}

go::Error UpdateTaskStatusRunningTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                    const std::string& worker_id, TaskTime started_at) {
  bool changed = false;
  return UpdateTaskStatusRunningIfActiveTx(tx, task_id, status, worker_id, started_at, &changed);
}

go::Error UpdateTaskStatusRunning(Storage& store, const go::Context& ctx, const std::string& task_id,
                                  center::TaskStatus status, const std::string& worker_id, TaskTime started_at) {
  return store.ExecuteWrite(
      ctx, [&](Tx& tx) { return UpdateTaskStatusRunningTx(tx, task_id, status, worker_id, started_at); });
}

go::Error FinalizeOrphanActiveTasks(Storage& store, const go::Context& ctx, int64_t* changed) {
  *changed = 0;
  center::ErrorInfo orphan;
  orphan.set_code("ORPHANED_ACTIVE_TASK");
  orphan.set_message("active task no longer belongs to an active workflow node or is not the node's current attempt");
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    go::Error err;
    Stmt stmt = tx.Prepare(
        "UPDATE tasks SET status = CASE WHEN EXISTS (SELECT 1 FROM workflows w WHERE w.workflow_id = tasks.workflow_id "
        "AND w.status = 6) OR EXISTS (SELECT 1 FROM nodes n WHERE n.workflow_id = tasks.workflow_id AND n.node_id = "
        "tasks.node_id AND n.status = 8) THEN 6 ELSE 4 END, finished_at = ?, error_json = ? WHERE status IN (1, 2) "
        "AND NOT EXISTS (SELECT 1 FROM workflows w JOIN nodes n ON n.workflow_id = w.workflow_id WHERE "
        "w.workflow_id = tasks.workflow_id AND n.node_id = tasks.node_id AND w.status IN (1, 2, 3, 7) AND n.status IN "
        "(3, 4, 5) AND n.current_task_id = tasks.task_id)",
        &err);
    if (err) return err;
    stmt.BindAll(Millis(std::chrono::system_clock::now()), center::ErrorInfoJson(orphan));
    if (go::Error e = stmt.Exec()) return e;
    *changed = sqlite3_changes(tx.conn().raw());
    return nullptr;
  });
}

namespace {

// The 18 values of a task row, with the node's current input or NULL in place of it.
std::string SelectTasks(bool with_input) {
  return std::string(
             "SELECT t.task_id, t.workflow_id, t.node_id, t.attempt_index, t.node_type, t.status, "
             "t.assigned_worker_id, t.allocated_resources_json, t.dispatched_at, t.started_at, t.finished_at, "
             "t.error_json, t.peak_usage_json, t.trace_id, t.metadata_json, ") +
         (with_input ? "io.input_json" : "NULL") + ", t.executor, t.workload_class FROM tasks t" +
         (with_input ? " LEFT JOIN io.nodes_io io ON io.workflow_id = t.workflow_id AND io.node_id = t.node_id" : "");
}

// Tasks `t` with their workflow `w` and node `n`.
constexpr const char* kWithWorkflowAndNode =
    " JOIN workflows w ON w.workflow_id = t.workflow_id JOIN nodes n ON n.workflow_id = t.workflow_id AND n.node_id "
    "= t.node_id";

// The task is its node's current attempt, the three rows are in the listed statuses, and the
// workflow may execute: on its execution target and not a rebuild source.
std::string CurrentAttempt(const char* task_statuses, const char* node_statuses, const char* workflow_statuses) {
  return std::string("n.current_task_id = t.task_id AND t.status IN (") + task_statuses + ") AND n.status IN (" +
         node_statuses + ") AND w.status IN (" + workflow_statuses + ") AND " + kWorkflowNotRebuildSource + " AND " +
         kOnExecutionTarget;
}

// One row of SelectTasks. Damaged JSON columns are skipped; the rest of the task still loads.
center::Task ScanTask(const Stmt& s) {
  center::Task t;
  t.set_task_id(s.Text(0));
  t.set_workflow_id(s.Text(1));
  t.set_node_id(s.Text(2));
  t.set_attempt_index(static_cast<int32_t>(s.Int(3)));
  t.set_node_type(center::ParseNodeType(s.Text(4)));
  t.set_status(static_cast<center::TaskStatus>(s.Int(5)));
  t.set_assigned_worker_id(s.Text(6));
  if (!s.Text(7).empty()) center::ParseResourceVectorJson(s.Text(7), t.mutable_allocated_resources());
  if (auto ts = FromMS(s.Int(8))) *t.mutable_dispatched_at() = *ts;
  if (!s.IsNull(9)) {
    if (auto ts = FromMS(s.Int(9))) *t.mutable_started_at() = *ts;
  }
  if (!s.IsNull(10)) {
    if (auto ts = FromMS(s.Int(10))) *t.mutable_finished_at() = *ts;
  }
  if (!s.Text(11).empty()) center::ParseErrorInfoJson(s.Text(11), t.mutable_error());
  if (!s.Text(12).empty()) center::ParseResourceVectorJson(s.Text(12), t.mutable_peak_usage());
  t.set_trace_id(s.Text(13));
  if (!s.Text(14).empty()) {
    nlohmann::json meta = nlohmann::json::parse(s.Text(14), nullptr, /*allow_exceptions=*/false);
    if (meta.is_object()) {
      for (const auto& [k, v] : meta.items()) {
        if (v.is_string()) (*t.mutable_metadata())[k] = v.get<std::string>();
      }
    }
  }
  if (!s.Text(15).empty()) t.mutable_input()->set_json(s.Text(15));
  t.set_executor(static_cast<center::ExecutorType>(s.Int(16)));
  t.set_workload_class(static_cast<center::WorkloadClass>(s.Int(17)));
  return t;
}

}  // namespace

go::Error GetTask(Storage& store, const go::Context& ctx, const std::string& task_id, center::Task* task) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt s = db.Prepare(SelectTasks(/*with_input=*/true) + " WHERE t.task_id = ?", &err);
    if (err) return err;
    s.Bind(1, task_id);
    if (go::Error row = s.StepRow()) return row;
    *task = ScanTask(s);
    return nullptr;
  });
}

go::Error ListTasks(Storage& store, const go::Context& ctx, int32_t page_size, const std::string& page_token,
                    std::optional<center::TaskStatus> status_filter, std::vector<center::Task>* tasks,
                    std::string* next_page_token) {
  // Read the token before clearing the output: callers may pass the previous token in both.
  const int64_t offset = page_token.empty() ? 0 : PageOffset(page_token);
  tasks->clear();
  next_page_token->clear();
  const int64_t size = page_size <= 0 ? 20 : page_size;
  const bool filtered = status_filter.has_value() && *status_filter != center::TASK_STATUS_UNSPECIFIED;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(SelectTasks(/*with_input=*/true) + (filtered ? " WHERE t.status = ?" : "") +
                            " ORDER BY t.dispatched_at DESC LIMIT ? OFFSET ?",
                        &e);
    if (e) return e;
    int i = 0;
    if (filtered) s.Bind(++i, static_cast<int>(*status_filter));
    s.Bind(++i, size).Bind(++i, offset);
    while (s.Step(&e)) tasks->push_back(ScanTask(s));
    // Rows read so far stand; an error that ends the iteration is not reported.
    return nullptr;
  });
  if (err) {
    tasks->clear();
    return err;
  }
  if (static_cast<int64_t>(tasks->size()) == size) *next_page_token = std::to_string(size + offset);
  return nullptr;
}

go::Error GetWorkflowTasks(Storage& store, const go::Context& ctx, const std::string& workflow_id, bool include_io,
                           std::map<std::string, center::NodeTasks>* tasks) {
  tasks->clear();
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(SelectTasks(include_io) + " WHERE t.workflow_id = ? ORDER BY t.attempt_index", &e);
    if (e) return e;
    s.Bind(1, workflow_id);
    while (s.Step(&e)) {
      center::Task task = ScanTask(s);
      center::NodeTasks& node = (*tasks)[task.node_id()];
      *node.add_tasks() = std::move(task);
    }
    // A read that stops early is reported: callers decide from this history whether a node
    // ever ran, so a shortened one must not pass for the whole.
    return e;
  });
  if (err) tasks->clear();
  return err;
}

namespace {

go::Error ReadActiveTasks(Storage& store, const go::Context& ctx, bool include_input, std::vector<center::Task>* tasks) {
  tasks->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(SelectTasks(include_input) + kWithWorkflowAndNode + " WHERE " +
                            CurrentAttempt("1, 2", "3, 4, 5", "1, 2, 3, 7"),
                        &e);
    if (e) return e;
    while (s.Step(&e)) tasks->push_back(ScanTask(s));
    return e;
  });
}

go::Error IsCurrentTask(Storage& store, const go::Context& ctx, const std::string& task_id, const std::string& where,
                        bool* current) {
  *current = false;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(std::string("SELECT EXISTS (SELECT 1 FROM tasks t") + kWithWorkflowAndNode +
                            " WHERE t.task_id = ? AND " + where + ")",
                        &e);
    if (e) return e;
    s.Bind(1, task_id);
    if (go::Error row = s.StepRow()) return row;
    *current = s.Int(0) != 0;
    return nullptr;
  });
  if (err) *current = false;
  return err;
}

// Decodes a stored JSON column unless it is NULL or empty; the decoder's error is returned.
template <typename Out>
go::Error DecodeColumn(const Stmt& s, int col, go::Error (*decode)(std::string_view, Out*), Out* out) {
  if (s.IsNull(col)) return nullptr;
  const std::string text = s.Text(col);
  if (text.empty()) return nullptr;
  return decode(text, out);
}

// A node's attempt and retry-session state, read by both attempt-state snapshots.
constexpr const char* kNodeAttemptColumns =
    "n.status, COALESCE(n.current_task_id,''), n.attempt_count, n.session_attempt_count, n.retry_session_index, "
    "n.retry_session_id, n.retry_session_exhausted, n.retry_session_exhaustions_json";

// The plain values of kNodeAttemptColumns from column `first`; the exhaustions list, at
// `first` + 7, is left to the caller, which decodes it strictly.
void ScanNodeAttempt(const Stmt& s, int first, center::Node* n) {
  n->set_status(static_cast<center::NodeStatus>(s.Int(first)));
  n->set_current_task_id(s.Text(first + 1));
  n->set_attempt_count(static_cast<int32_t>(s.Int(first + 2)));
  n->set_session_attempt_count(static_cast<int32_t>(s.Int(first + 3)));
  n->set_retry_session_index(static_cast<int32_t>(s.Int(first + 4)));
  n->set_retry_session_id(s.Text(first + 5));
  n->set_retry_session_exhausted(s.Int(first + 6) != 0);
}

// Reads the `task_id` of the one row `sql` selects for the workflow and the node, named by its
// id or its template node id.
go::Error ReadNodeTaskID(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                         const std::string& node_id, const char* sql, const std::optional<int32_t>& attempt,
                         std::string* task_id) {
  std::string resolved = node_id;
  center::Node node;
  // Whatever keeps the node from being found, the given id is tried as it is.
  if (!GetNode(store, ctx, workflow_id, node_id, /*include_outputs=*/false, &node)) resolved = node.node_id();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    s.Bind(1, workflow_id).Bind(2, resolved);
    if (attempt) s.Bind(3, *attempt);
    if (go::Error row = s.StepRow()) return row;
    *task_id = s.Text(0);
    return nullptr;
  });
}

}  // namespace

go::Error GetActiveTasks(Storage& store, const go::Context& ctx, std::vector<center::Task>* tasks) {
  return ReadActiveTasks(store, ctx, /*include_input=*/true, tasks);
}

go::Error GetSchedulingTasks(Storage& store, const go::Context& ctx, std::vector<center::Task>* tasks) {
  return ReadActiveTasks(store, ctx, /*include_input=*/false, tasks);
}

go::Error IsCurrentHostTask(Storage& store, const go::Context& ctx, const std::string& task_id, bool* current) {
  return IsCurrentTask(store, ctx, task_id, CurrentAttempt("1, 2", "3, 4, 5", "0, 1, 2, 3, 7"), current);
}

go::Error IsCurrentDispatchTask(Storage& store, const go::Context& ctx, const std::string& task_id, bool* current) {
  return IsCurrentTask(store, ctx, task_id, CurrentAttempt("1", "3", "0, 1, 2"), current);
}

go::Error GetDispatchAttemptState(Storage& store, const go::Context& ctx, const std::string& task_id,
                                  const std::string& workflow_id, const std::string& node_id,
                                  DispatchAttemptState* state) {
  *state = DispatchAttemptState{};
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        std::string("SELECT n.workflow_id, n.node_id, ") + kNodeAttemptColumns +
            ", n.archive_status, n.archived_task_id, n.routed_to_json, w.status, w.template_version, t.task_id, "
            "t.workflow_id, t.node_id, t.attempt_index, t.status, r.pool_key, r.reclaim_pending FROM nodes n JOIN "
            "workflows w ON w.workflow_id = n.workflow_id LEFT JOIN tasks t ON t.task_id = ? LEFT JOIN "
            "workflow_capacity_reservations r ON r.workflow_id = n.workflow_id WHERE n.workflow_id = ? AND "
            "n.node_id = ?",
        &e);
    if (e) return e;
    s.BindAll(task_id, workflow_id, node_id);
    if (go::Error row = s.StepRow()) return row;
    DispatchAttemptState out;
    center::Node& n = out.node;
    n.set_workflow_id(s.Text(0));
    n.set_node_id(s.Text(1));
    ScanNodeAttempt(s, 2, &n);
    n.set_archive_status(static_cast<center::ArchiveStatus>(s.Int(10)));
    n.set_archived_task_id(s.Text(11));
    if (go::Error d = DecodeColumn(s, 12, center::ParseStringListJson, n.mutable_routed_to())) return d;
    if (go::Error d = DecodeColumn(s, 9, center::ParseRetrySessionExhaustionsJson, n.mutable_retry_session_exhaustions())) {
      return d;
    }
    out.workflow_status = static_cast<center::WorkflowStatus>(s.Int(13));
    out.template_version = s.Text(14);
    if (!s.IsNull(15)) {
      center::Task& t = out.task.emplace();
      t.set_task_id(s.Text(15));
      t.set_workflow_id(s.Text(16));
      t.set_node_id(s.Text(17));
      t.set_attempt_index(static_cast<int32_t>(s.Int(18)));
      t.set_status(static_cast<center::TaskStatus>(s.Int(19)));
    }
    if (!s.IsNull(20)) {
      out.has_reservation = true;
      out.reservation_pool = s.Text(20);
      out.reclaim_state = static_cast<CapacityReclaimState>(s.Int(21));
    }
    *state = std::move(out);
    return nullptr;
  });
}

go::Error GetFailureAttemptState(Storage& store, const go::Context& ctx, const std::string& task_id,
                                 FailureAttemptState* state) {
  *state = FailureAttemptState{};
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        std::string("SELECT t.task_id, t.workflow_id, t.node_id, t.attempt_index, t.status, t.error_json, ") +
            kNodeAttemptColumns +
            ", n.failure_type, n.last_error_json, w.status, w.template_version FROM tasks t JOIN nodes n ON "
            "n.workflow_id = t.workflow_id AND n.node_id = t.node_id JOIN workflows w ON w.workflow_id = "
            "t.workflow_id WHERE t.task_id = ?",
        &e);
    if (e) return e;
    s.Bind(1, task_id);
    if (go::Error row = s.StepRow()) return row;
    FailureAttemptState out;
    center::Task& t = out.task;
    t.set_task_id(s.Text(0));
    t.set_workflow_id(s.Text(1));
    t.set_node_id(s.Text(2));
    t.set_attempt_index(static_cast<int32_t>(s.Int(3)));
    t.set_status(static_cast<center::TaskStatus>(s.Int(4)));
    center::Node& n = out.node;
    n.set_workflow_id(t.workflow_id());
    n.set_node_id(t.node_id());
    ScanNodeAttempt(s, 6, &n);
    n.set_failure_type(static_cast<center::FailureType>(s.Int(14)));
    if (go::Error d = DecodeColumn(s, 5, center::ParseErrorInfoJson, t.mutable_error())) return d;
    if (go::Error d = DecodeColumn(s, 15, center::ParseErrorInfoJson, n.mutable_last_error())) return d;
    if (go::Error d = DecodeColumn(s, 13, center::ParseRetrySessionExhaustionsJson, n.mutable_retry_session_exhaustions())) {
      return d;
    }
    out.workflow_status = static_cast<center::WorkflowStatus>(s.Int(16));
    out.template_version = s.Text(17);
    *state = std::move(out);
    return nullptr;
  });
}

go::Error GetLatestTaskID(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                          const std::string& node_id, std::string* task_id) {
  return ReadNodeTaskID(store, ctx, workflow_id, node_id,
                        "SELECT task_id FROM tasks WHERE workflow_id = ? AND node_id = ? ORDER BY attempt_index DESC "
                        "LIMIT 1",
                        std::nullopt, task_id);
}

go::Error GetTaskIdByAttempt(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                             const std::string& node_id, int32_t attempt, std::string* task_id) {
  return ReadNodeTaskID(store, ctx, workflow_id, node_id,
                        "SELECT task_id FROM tasks WHERE workflow_id = ? AND node_id = ? AND attempt_index = ?", attempt,
                        task_id);
}

go::Error CountTasks(Storage& store, const go::Context& ctx, const std::vector<center::NodeType>& node_types,
                     const std::vector<center::TaskStatus>& statuses, int64_t* count) {
  std::string sql = "SELECT COUNT(*) FROM tasks WHERE 1=1";
  if (!node_types.empty()) sql += " AND node_type IN (" + Placeholders(node_types.size()) + ")";
  if (!statuses.empty()) sql += " AND status IN (" + Placeholders(statuses.size()) + ")";
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(sql, &e);
    if (e) return e;
    int i = 0;
    for (auto type : node_types) stmt.Bind(++i, std::string(center::ToString(type)));
    for (auto status : statuses) stmt.Bind(++i, static_cast<int>(status));
    if (go::Error row = stmt.StepRow()) return row;
    *count = stmt.Int(0);
    return nullptr;
  });
  if (err) return go::Errorf("failed to count tasks: %w", err);
  return nullptr;
}

}  // namespace norvik::storage
