// The archive queue: succeeded nodes whose output still has to be stored as their "output"
// payload. A node joins it (archive status PENDING) when its task succeeds; the archive manager
// takes one candidate at a time, rebuilds the output from the task's chunks and commits it, or
// records the failed attempt with the time it may be retried.
//
// Between selection and commit the node may be reset, rerun or archived by someone else, so
// every write of the queue is conditional on the row still being as it was selected: same
// status, archive status, task and `archive_error` (which serves as the row's version token).
// A write whose condition no longer holds returns ErrStaleArchiveJob and changes nothing.
//
// A FAILED node's `archive_error` holds its retry state, JSON with the keys in this order:
//   {"v":1,"code":"...","message":"...","retryable":true,"attempt":2,"next_retry_at":<unix ms>}
// The node is retried once `next_retry_at` has passed, provided the state is valid (v 1,
// retryable true, attempt an integer in 0..2147483647, next_retry_at a positive integer); a
// FAILED node without a valid state has failed for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// "stale archive job": the node changed after it was selected. Compare by identity (go::Is).
const go::Error& ErrStaleArchiveJob();

// One node to archive, as selected.
struct ArchiveCandidate {
  std::string workflow_id;
  std::string node_id;
  std::string task_id;  // archived_task_id; empty for a legacy row that names no task
  center::ArchiveStatus archive_status = center::ARCHIVE_STATUS_PENDING;  // PENDING or FAILED
  int32_t attempt_count = 0;  // failed attempts so far (the retry state's attempt); 0 when PENDING
  TimePoint finished_at{};    // the node's finish time; the epoch when it has none
  bool live = false;          // PENDING and finished at or after the manager's start
  // archive_error exactly as read (nullopt for NULL): the version token of the conditional
  // writes. Pass the candidate back unchanged.
  std::optional<std::string> archive_error;
};

struct ArchiveBacklogStats {
  int64_t pending = 0;
  int64_t retry_due = 0;         // FAILED with a valid retry state that is due
  int64_t permanent_failed = 0;  // FAILED without a valid retry state
  TimePoint oldest_pending_at{};  // earliest finish of a PENDING node; the epoch when none
};

// The next node to archive, or nullopt (and no error) when none is eligible. Eligible: a
// SUCCEEDED node that is PENDING, or FAILED with a due retry state, whose workflow is neither a
// rebuild source nor under an open analysis-mode change. Order: live nodes, then the other
// PENDING ones, then FAILED ones, each group most recently finished first. `recovery_only`
// leaves live nodes out, so that a stream of new work cannot starve the backlog.
go::Error NextArchiveCandidate(Storage& store, const go::Context& ctx, TimePoint manager_started_at,
                               bool recovery_only, std::optional<ArchiveCandidate>* out);

// Binds a legacy candidate (empty task id) to `task_id`, while the row is unchanged and still
// names no task. The archive status is left as it is.
go::Error BindLegacyArchiveTask(Storage& store, const go::Context& ctx, const ArchiveCandidate& candidate,
                                const std::string& task_id);

// Stores `output` as the node's "output" payload and marks the node ARCHIVED at `archived_at`,
// then runs the archive-time collection. The candidate must carry its task id. A changed row
// gives ErrStaleArchiveJob and leaves no payload behind.
go::Error CommitNodeArchive(Storage& store, const go::Context& ctx, const ArchiveCandidate& candidate,
                            const std::string& output, TimePoint archived_at);

// Marks a node whose output is already stored ARCHIVED by `task_id`, unconditionally, then runs
// the archive-time collection. ErrNoRows() when the node does not exist.
go::Error FinalizeNodeArchive(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                              const std::string& node_id, const std::string& task_id, TimePoint archived_at);

// Records a failed attempt: FAILED with a retry state whose attempt is the candidate's count
// plus one, `error_code`, the cause's text (empty without a cause) and, when `retryable`,
// `next_retry_at` (otherwise 0, which never comes due). A failure for good in a succeeded
// workflow also frees the node's chunks when they were to go with the workflow's success.
go::Error MarkNodeArchiveFailed(Storage& store, const go::Context& ctx, const ArchiveCandidate& candidate,
                                bool retryable, TimePoint next_retry_at, const std::string& error_code,
                                const go::Error& cause);

// The queue's size at `now`, over the nodes the queue can hand out (rebuild sources and
// workflows under an open analysis-mode change left out). FAILED nodes with a valid retry
// state that is not yet due are counted nowhere. Errors: "query archive backlog: %w".
go::Error GetArchiveBacklogStats(Storage& store, const go::Context& ctx, TimePoint now, ArchiveBacklogStats* out);

}  // namespace norvik::storage
