#include "center/internal/storage/sqlite/archive_queue.h"

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "center/internal/storage/sqlite/archive_retry_state.h"
#include "center/internal/storage/sqlite/gc.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "go/format.h"

namespace norvik::storage {

const go::Error& ErrStaleArchiveJob() {
  static const go::Error err = go::New("stale archive job");
  return err;
}

namespace {

int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// A valid retry state whose time has come; `now` names the parameter holding now in ms.
std::string RetryStateDue(const char* now) {
  return ArchiveRetryStateTestSQL(std::string(" AND json_extract(n.archive_error, '$.next_retry_at') <= ") + now);
}

// The node's workflow is neither the source of a rebuild nor under an open analysis-mode change:
// while either is in progress its outputs are about to be replaced.
const std::string kWorkflowArchivable =
    " AND " + NotRebuildSource("n.workflow_id") + " AND " + NoOpenModeChange("n.workflow_id");

void BindNullable(Stmt& s, int index, const std::optional<std::string>& text) {
  if (text) {
    s.Bind(index, *text);
  } else {
    s.BindNull(index);
  }
}

// Runs a conditional UPDATE whose bound statement `s` is ready; ErrStaleArchiveJob when it
// changed no row.
go::Error ExecGuarded(Tx& tx, Stmt& s) {
  if (go::Error err = s.Exec()) return err;
  return sqlite3_changes(tx.conn().raw()) == 0 ? ErrStaleArchiveJob() : nullptr;
}

struct ArchiveRow {
  int64_t node_status = 0;
  int64_t archive_status = 0;
  std::optional<std::string> archived_task_id;
  std::optional<std::string> archive_error;
  center::WorkflowStatus workflow_status = center::WORKFLOW_STATUS_UNSPECIFIED;
  center::IOGCOn input = center::IO_GC_ON_NEVER;
  center::IOGCOn output = center::IO_GC_ON_NEVER;
  center::IOGCOn chunks = center::IO_GC_ON_NEVER;
};

// The node's archive columns, its workflow's status and its policies; ErrNoRows() without a node.
go::Error ReadArchiveRowTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, ArchiveRow* row) {
  go::Error err;
  Stmt s = tx.Prepare(
      "SELECT n.status, n.archive_status, n.archived_task_id, n.archive_error, COALESCE(w.status, 0), n.input_gc_on, "
      "n.output_gc_on, n.chunks_gc_on FROM nodes n LEFT JOIN workflows w ON w.workflow_id = n.workflow_id "
      "WHERE n.workflow_id = ? AND n.node_id = ?",
      &err);
  if (err) return err;
  s.BindAll(workflow_id, node_id);
  if (go::Error e = s.StepRow()) return e;
  row->node_status = s.Int(0);
  row->archive_status = s.Int(1);
  row->archived_task_id = s.NullableText(2);
  row->archive_error = s.NullableText(3);
  row->workflow_status = static_cast<center::WorkflowStatus>(s.Int(4));
  row->input = EffectiveIOGCOn(s.Int(5));
  row->output = EffectiveIOGCOn(s.Int(6));
  row->chunks = EffectiveIOGCOn(s.Int(7));
  return nullptr;
}

go::Error ApplyArchiveGCTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, const ArchiveRow& row) {
  return ApplyArchiveGCTx(tx, workflow_id, node_id, row.workflow_status, row.input, row.output, row.chunks);
}

}  // namespace

go::Error NextArchiveCandidate(Storage& store, const go::Context& ctx, TimePoint manager_started_at,
                               bool recovery_only, std::optional<ArchiveCandidate>* out) {
  std::string sql =
      "SELECT n.workflow_id, n.node_id, COALESCE(n.archived_task_id, ''), n.archive_status,"
      " CASE WHEN n.archive_status = ?3 THEN json_extract(n.archive_error, '$.attempt') ELSE 0 END,"
      " COALESCE(n.finished_at, 0), n.archive_error"
      " FROM nodes n WHERE n.status = ?1 AND n.archive_status IN (?2, ?3)"
      " AND (n.archive_status = ?2 OR " +
      RetryStateDue("?4") + ")" + kWorkflowArchivable;
  if (recovery_only) sql += " AND NOT (archive_status = ?2 AND COALESCE(finished_at, 0) >= ?5)";
  sql +=
      " ORDER BY CASE WHEN n.archive_status = ?2 AND COALESCE(n.finished_at, 0) >= ?5 THEN 0"
      " WHEN n.archive_status = ?2 THEN 1 ELSE 2 END, COALESCE(n.finished_at, 0) DESC, n.workflow_id, n.node_id"
      " LIMIT 1";
  const int64_t now = Millis(std::chrono::system_clock::now());
  const int64_t started = Millis(manager_started_at);
  std::optional<ArchiveCandidate> found;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    s.Bind(1, static_cast<int64_t>(center::NODE_STATUS_SUCCEEDED))
        .Bind(2, static_cast<int64_t>(center::ARCHIVE_STATUS_PENDING))
        .Bind(3, static_cast<int64_t>(center::ARCHIVE_STATUS_FAILED))
        .Bind(4, now)
        .Bind(5, started);
    if (!s.Step(&e)) return e;
    ArchiveCandidate c;
    c.workflow_id = s.Text(0);
    c.node_id = s.Text(1);
    c.task_id = s.Text(2);
    c.archive_status = static_cast<center::ArchiveStatus>(s.Int(3));
    c.attempt_count = static_cast<int32_t>(s.Int(4));
    const int64_t finished = s.Int(5);
    c.finished_at = FromMillis(finished);
    c.live = c.archive_status == center::ARCHIVE_STATUS_PENDING && finished >= started;
    c.archive_error = s.NullableText(6);
    found = std::move(c);
    return nullptr;
  });
  if (err) return err;
  *out = std::move(found);
  return nullptr;
}

go::Error BindLegacyArchiveTask(Storage& store, const go::Context& ctx, const ArchiveCandidate& candidate,
                                const std::string& task_id) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    go::Error err;
    Stmt s = tx.Prepare(
        "UPDATE nodes SET archived_task_id = ? WHERE workflow_id = ? AND node_id = ? AND status = ? "
        "AND archive_status = ? AND COALESCE(archived_task_id, '') = '' AND archive_error IS ? "
        "AND COALESCE(finished_at, 0) = ?",
        &err);
    if (err) return err;
    s.BindAll(task_id, candidate.workflow_id, candidate.node_id, static_cast<int64_t>(center::NODE_STATUS_SUCCEEDED),
              static_cast<int64_t>(candidate.archive_status));
    BindNullable(s, 6, candidate.archive_error);
    s.Bind(7, Millis(candidate.finished_at));
    return ExecGuarded(tx, s);
  });
}

go::Error CommitNodeArchive(Storage& store, const go::Context& ctx, const ArchiveCandidate& candidate,
                            const std::string& output, TimePoint archived_at) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    ArchiveRow row;
    go::Error err = ReadArchiveRowTx(tx, candidate.workflow_id, candidate.node_id, &row);
    // A node that is gone was reset or compacted after it was selected.
    if (go::Is(err, ErrNoRows())) return ErrStaleArchiveJob();
    if (err) return err;
    if (row.node_status != center::NODE_STATUS_SUCCEEDED || row.archive_status != candidate.archive_status ||
        !row.archived_task_id || *row.archived_task_id != candidate.task_id ||
        row.archive_error != candidate.archive_error) {
      return ErrStaleArchiveJob();
    }
    if (go::Error e = SaveNodePayloadTx(tx, candidate.workflow_id, candidate.node_id, "output", output)) return e;
    Stmt s = tx.Prepare(
        "UPDATE nodes SET archive_status = ?, archive_error = NULL, archived_at = ?, archived_task_id = ? "
        "WHERE workflow_id = ? AND node_id = ? AND status = ? AND archive_status = ? AND archived_task_id = ? "
        "AND archive_error IS ?",
        &err);
    if (err) return err;
    s.BindAll(static_cast<int64_t>(center::ARCHIVE_STATUS_ARCHIVED), Millis(archived_at), candidate.task_id,
              candidate.workflow_id, candidate.node_id, static_cast<int64_t>(center::NODE_STATUS_SUCCEEDED),
              static_cast<int64_t>(candidate.archive_status), candidate.task_id);
    BindNullable(s, 9, candidate.archive_error);
    if (go::Error e = ExecGuarded(tx, s)) return e;
    return ApplyArchiveGCTx(tx, candidate.workflow_id, candidate.node_id, row);
  });
}

go::Error FinalizeNodeArchive(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                              const std::string& node_id, const std::string& task_id, TimePoint archived_at) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    ArchiveRow row;
    if (go::Error err = ReadArchiveRowTx(tx, workflow_id, node_id, &row)) return err;
    if (go::Error err = tx.Exec(
            "UPDATE nodes SET archive_status = ?, archive_error = NULL, archived_at = ?, archived_task_id = ? "
            "WHERE workflow_id = ? AND node_id = ?",
            static_cast<int64_t>(center::ARCHIVE_STATUS_ARCHIVED), Millis(archived_at), task_id, workflow_id,
            node_id)) {
      return err;
    }
    return ApplyArchiveGCTx(tx, workflow_id, node_id, row);
  });
}

go::Error MarkNodeArchiveFailed(Storage& store, const go::Context& ctx, const ArchiveCandidate& candidate,
                                bool retryable, TimePoint next_retry_at, const std::string& error_code,
                                const go::Error& cause) {
  std::string state;
  try {
    nlohmann::ordered_json j;
    j["v"] = 1;
    j["code"] = error_code;
    j["message"] = cause ? cause.Text() : std::string();
    j["retryable"] = retryable;
    j["attempt"] = static_cast<int64_t>(candidate.attempt_count) + 1;
    j["next_retry_at"] = retryable ? Millis(next_retry_at) : int64_t{0};
    state = center::EncodeJson(j);
  } catch (const std::exception& e) {
    return go::Errorf("encode archive retry state: %w", go::New(e.what()));
  }
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    go::Error err;
    Stmt s = tx.Prepare(
        "UPDATE nodes SET archive_status = ?, archive_error = ? WHERE workflow_id = ? AND node_id = ? AND status = ? "
        "AND archive_status = ? AND COALESCE(archived_task_id, '') = ? AND archive_error IS ?",
        &err);
    if (err) return err;
    s.BindAll(static_cast<int64_t>(center::ARCHIVE_STATUS_FAILED), state, candidate.workflow_id, candidate.node_id,
              static_cast<int64_t>(center::NODE_STATUS_SUCCEEDED), static_cast<int64_t>(candidate.archive_status),
              candidate.task_id);
    BindNullable(s, 8, candidate.archive_error);
    if (go::Error e = ExecGuarded(tx, s)) return e;
    if (retryable) return nullptr;
    // The collection at the workflow's success kept the chunks for this archive, which will
    // never come now: let them go as that collection would have.
    ArchiveRow row;
    if (go::Error e = ReadArchiveRowTx(tx, candidate.workflow_id, candidate.node_id, &row)) return e;
    if (row.workflow_status != center::WORKFLOW_STATUS_SUCCEEDED ||
        row.chunks != center::IO_GC_ON_WORKFLOW_SUCCEEDED) {
      return nullptr;
    }
    return GCNodeChunksTx(tx, candidate.workflow_id, candidate.node_id, row.chunks);
  });
}

go::Error GetArchiveBacklogStats(Storage& store, const go::Context& ctx, TimePoint now, ArchiveBacklogStats* out) {
  const std::string sql =
      std::string("SELECT COALESCE(SUM(n.archive_status = 2), 0), COALESCE(SUM(n.archive_status = 4 AND ") +
      RetryStateDue("?1") + "), 0), COALESCE(SUM(n.archive_status = 4 AND NOT " + ArchiveRetryStateTestSQL() +
      "), 0), COALESCE(MIN(CASE WHEN n.archive_status = 2 THEN n.finished_at END), 0)"
      " FROM nodes n WHERE n.status = 6 AND n.archive_status IN (2, 4)" +
      kWorkflowArchivable;
  ArchiveBacklogStats stats;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    s.Bind(1, Millis(now));
    if (go::Error row = s.StepRow()) return row;
    stats.pending = s.Int(0);
    stats.retry_due = s.Int(1);
    stats.permanent_failed = s.Int(2);
    stats.oldest_pending_at = FromMillis(s.Int(3));
    return nullptr;
  });
  if (err) return go::Errorf("query archive backlog: %w", err);
  *out = stats;
  return nullptr;
}

}  // namespace norvik::storage
