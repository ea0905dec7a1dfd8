// Workflow rebuilds. When a template moves to a new version, or one workflow has to run again
// under the template's target version, the existing workflows are not changed in place: the store
// records a rebuild job per (template, asset) whose sources are the asset's existing workflows.
// Sources are frozen for good (never dispatched, executed, admitted or written to); the host
// completes each job with one replacement workflow or discards it, and that completion retires
// the sources and drops their intermediate data in the same transaction.
//
// Beside the jobs this file owns each template's execution target (the one version whose
// workflows may still run) and its rebuild revision (an opaque text given anew each time the
// template's rebuilds are prepared), and the checks the rest of the center makes against them.
//
// Every job update requires the job to be pending, so a completed job never changes again; such
// conditional updates report whether they changed the row instead of failing. Times are Unix
// milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"
#include "center/service.pb.h"

namespace norvik::storage {

// What a completion checks inside its transaction before it retires and finishes a job.
struct WorkflowRebuildState {
  bool completed = false;
  std::string replacement;
  std::string revision;
};

// Prepares the rebuilds of a whole template in one transaction: makes `version` the template's
// execution target, moves its pending jobs to `revision` and `version` (clearing their
// deferral), creates one job per asset for the active workflows (PENDING, RUNNING, PAUSED,
// PARKED) that are not yet sources (all of them when the revision changed, else those on another
// version), registers those workflows as the jobs' sources, and stores `revision`. Assets with a
// workflow in the analysis-mode migration queue get no job. Job ids follow the order priority
// descending, creation ascending, asset ascending. Fails at once with "rebuild template, version
// and revision are required" when any of the three is empty.
go::Error PrepareWorkflowRebuilds(Storage& store, const go::Context& ctx, const std::string& template_id,
                                  const std::string& version, const std::string& revision);

// Prepares a job for one workflow, made its only source: a FAILED workflow without an analysis
// mode or resolved template (failed mode), or a workflow on a version other than `version`
// (incompatible mode). A workflow that already is a source succeeds without change. Errors:
// ErrNoRows() without a stored revision for the template or when the workflow does not qualify;
// "rebuild revision changed", "failed workflow has no asset", "asset already has a newer or active
// workflow", "asset already has a pending rebuild".
go::Error PrepareFailedWorkflowRebuild(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       const std::string& template_id, const std::string& version,
                                       const std::string& revision);
go::Error PrepareIncompatibleWorkflowRebuild(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                             const std::string& template_id, const std::string& version,
                                             const std::string& revision);

// The pending job of the template and asset; 0 when there is none.
go::Error PendingWorkflowRebuild(Storage& store, const go::Context& ctx, const std::string& template_id,
                                 const std::string& asset_id, int64_t* rebuild_id);
// The job the workflow is a source of; 0 when it is no source.
go::Error RebuildForSource(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                           int64_t* rebuild_id);
go::Error IsWorkflowRebuildSource(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  bool* source);

// Pending jobs of the template with ids above `after_id`, in id order; `limit` is used when it
// is 1 to 100, else 100. Without `asset_ids` the listing is throttled by the template's active
// replacement workflows: with 50 or more it is empty, else at most 50 minus their number.
// Only the job columns are filled.
go::Error ListWorkflowRebuilds(Storage& store, const go::Context& ctx, const std::string& template_id,
                               int64_t after_id, int32_t limit, const std::vector<std::string>& asset_ids,
                               std::vector<center::WorkflowRebuild>* rebuilds);

// One job with its sources (by workflow id), whether any of them executed (has a task, or a
// node RUNNING or SUCCEEDED), all their task ids, and whether any was cancelled; `input_paths`
// stays empty (see RebuildInputPaths). ErrNoRows() for a missing id.
go::Error GetWorkflowRebuild(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                             center::WorkflowRebuild* rebuild);
// ErrNoRows() for a missing id.
go::Error GetWorkflowRebuildStateTx(Tx& tx, int64_t rebuild_id, WorkflowRebuildState* state);

// Retires each source: the workflow becomes CANCELED, superseded by `replacement_id` (empty for a
// discarded job), without context or metadata; its open nodes CANCELED without a current task or
// progress; its active tasks CANCELED.
go::Error RetireWorkflowRebuildSourcesTx(Tx& tx, const std::vector<std::string>& source_ids,
                                         const std::string& replacement_id, int64_t finished_at_ms);

// Drops what the job's sources still hold (capacity handoffs and reservations, result chunks and
// their totals, node inputs and payloads, workflow inputs and outputs), then completes the job
// with `replacement_id` (empty: discarded or cancelled) if it is still pending. `changed` says
// whether the job was completed by this call.
go::Error FinishWorkflowRebuildTx(Tx& tx, int64_t rebuild_id, const std::string& replacement_id,
                                  bool* changed = nullptr);

// Cancels the job's sources with `error`: workflows CANCELED, their open nodes CANCELED and their
// active tasks CANCELED, each with the error and the finish time. The job stays pending and is
// then reported cancelled.
go::Error CancelWorkflowRebuildSourcesTx(Tx& tx, int64_t rebuild_id, const center::ErrorInfo& error,
                                         int64_t finished_at_ms);

// Records that the host postponed the job, while it is pending at `revision`: (true, the new
// number of postponements), else (false, 0).
go::Error ReportWorkflowRebuildDeferred(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                                        const std::string& revision, const std::string& reason,
                                        int64_t next_retry_at_ms, bool* updated, int32_t* attempts);

// The distinct non-empty texts stored, at any depth, under a member named by one of `keys` in the
// node inputs of the job's sources (an input that is not JSON counts as empty). No order; no
// keys, no query.
go::Error RebuildInputPaths(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                            const std::vector<std::string>& keys, std::vector<std::string>* paths);

// Pending jobs of the template, ascending, of which some source still holds a file-capacity
// reservation.
go::Error ListWorkflowRebuildCapacityOwners(Storage& store, const go::Context& ctx, const std::string& template_id,
                                            std::vector<int64_t>* rebuild_ids);
// Deletes the capacity handoffs and reservations of the job's sources; `released` counts the
// reservations.
go::Error ReleaseWorkflowRebuildCapacity(Storage& store, const go::Context& ctx, int64_t rebuild_id,
                                         int64_t* released);

// True when the workflow exists and is off its template's execution target or a rebuild source;
// false for a missing id.
go::Error IsWorkflowExecutionBlocked(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                     bool* blocked);
// Succeeds for a workflow that is UNSPECIFIED, PENDING or RUNNING, on its execution target and
// no rebuild source; else "workflow %s is no longer eligible for dispatch". Runs in the
// transaction that writes the task.
go::Error CheckWorkflowDispatchableTx(Tx& tx, const std::string& workflow_id);
// True for a missing workflow, a CANCELED or SUPERSEDED one, and a rebuild source.
go::Error IsWorkflowResultWriteBlocked(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       bool* blocked);

}  // namespace norvik::storage
