// Workflow instances: one row of `workflows` per workflow, with its input and aggregated output
// in io.workflows_io. The graph engine creates workflows (with an idempotency key on submission),
// moves them through their statuses, records their output and context, and supersedes one by its
// replacement after a template upgrade. The conditional updates are guarded by the row's status,
// which is safe because the single writer serialises every transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// Inserts the workflow or overwrites its row; an existing row keeps its created_at and, when no
// key is given, its idempotency key. Rewrites the io row, which clears a stored output. An empty
// key counts as none; a key that another workflow holds fails the save. Publishes the status.
go::Error SaveWorkflowTx(Storage& store, Tx& tx, const center::Workflow& workflow);
go::Error SaveWorkflow(Storage& store, const go::Context& ctx, const center::Workflow& workflow);
go::Error SaveWorkflowWithIdempotencyKeyTx(Storage& store, Tx& tx, const center::Workflow& workflow,
                                           const std::string& key);

// The workflow holding `key`; ErrNoRows() when none does. The plain form answers an empty key
// with ErrNoRows() without a query.
go::Error GetWorkflowIDByIdempotencyKeyTx(Tx& tx, const std::string& key, std::string* workflow_id);
go::Error GetWorkflowIDByIdempotencyKey(Storage& store, const go::Context& ctx, const std::string& key,
                                        std::string* workflow_id);

// Sets the status, the finish time (NULL when absent, so a non-final status clears it) and the
// error (NULL when none). RUNNING stamps started_at only the first time; a final status ends the
// workflow's analysis admission. The status is published even when no row matched.
go::Error UpdateWorkflowStatusTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                 center::WorkflowStatus status, std::optional<TimePoint> finished_at,
                                 const center::ErrorInfo* error);
go::Error UpdateWorkflowStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                               center::WorkflowStatus status, std::optional<TimePoint> finished_at,
                               const center::ErrorInfo* error);

// RUNNING only while the workflow is PENDING; otherwise nothing changes and nothing is published.
go::Error UpdateWorkflowRunningIfPendingTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                           TimePoint started_at, bool* changed = nullptr);

// Ends an active workflow (PENDING, RUNNING, PAUSED or PARKED; also FAILED with `allow_failed`)
// as SUPERSEDED by `replacement_id`, cancels its active nodes and tasks and frees its capacity
// slot. "source workflow %s is not active" when the source is absent or already ended.
go::Error SupersedeWorkflowTx(Storage& store, Tx& tx, const std::string& source_id,
                              const std::string& replacement_id, TimePoint finished_at,
                              bool allow_failed = false);

// SUCCEEDED with the aggregated output (kept on the io row, when there is one) and the metadata
// (NULL when empty).
go::Error UpdateWorkflowOutputTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                 const std::string& output_json, const std::string& metadata_json,
                                 TimePoint finished_at);
go::Error UpdateWorkflowOutput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                               const std::string& output_json, const std::string& metadata_json,
                               TimePoint finished_at);

// Stores the workflow context as given: no version check, no event.
go::Error UpdateWorkflowContext(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                const std::string& context_json, uint64_t context_version, TimePoint updated_at);

go::Error GetWorkflowStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                            center::WorkflowStatus* status);
// The whole workflow without its nodes; ErrNoRows() when absent.
go::Error GetWorkflow(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                      center::Workflow* workflow);

// The status a filter word names, compared without regard to case ("CANCELLED" too); nullopt
// for any other word, which filters nothing.
std::optional<center::WorkflowStatus> ParseStatusFilter(const std::string& word);

// One page of workflows, newest first, leaving out sources of an unfinished rebuild. The filter
// word "FAILED_OR_NODE_FAILED" also takes workflows with a failed node. The token is the
// decimal offset of the page; a full page carries the next token.
go::Error ListWorkflows(Storage& store, const go::Context& ctx, int32_t page_size, const std::string& page_token,
                        const std::string& status_filter, const std::string& template_id,
                        const std::vector<std::string>& asset_ids,
                        const std::vector<center::WorkflowStatus>& statuses,
                        std::vector<center::Workflow>* workflows, std::string* next_page_token);
go::Error ListWorkflowIDs(Storage& store, const go::Context& ctx, std::vector<std::string>* ids);

// Active workflows to resume after a restart, in id order after `after_id`, at most `limit`
// (all when 0): not pinned to a template version other than the current execution target, not
// a rebuild source, without an open analysis-mode change; with `graph_bearing_only`, asset
// analysis workflows only once they have nodes.
go::Error ListRecoverableWorkflowIDs(Storage& store, const go::Context& ctx, const std::string& after_id,
                                     bool graph_bearing_only, int limit, std::vector<std::string>* ids);

}  // namespace norvik::storage
