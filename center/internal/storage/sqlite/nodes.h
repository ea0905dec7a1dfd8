// Runtime nodes: one row of `nodes` per node, with its evaluated input in io.nodes_io. The
// graph engine decides every transition; these operations persist them, each guarded where the
// row may have changed underneath the engine. Guards that do not hold are no error: the
// conditional updates report whether they changed a row, and only the dispatch compare-and-set
// turns a mismatch into ErrAttemptStateConflict.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// "persisted task attempt state changed".
const go::Error& ErrAttemptStateConflict();

using TimePoint = std::chrono::system_clock::time_point;

// Whole-record save: inserts the node or overwrites every written column (the archive columns
// of an existing row are kept); writes its input row and input payload when it carries input.
go::Error SaveNodeTx(Tx& tx, const center::Node& node);
go::Error SaveNode(Storage& store, const go::Context& ctx, const center::Node& node);

// Every node of the workflow; with `include_outputs`, inputs and the outputs of succeeded nodes.
// A read that breaks off part way returns its error and no nodes.
go::Error GetNodes(Storage& store, const go::Context& ctx, const std::string& workflow_id, bool include_outputs,
                   std::vector<center::Node>* nodes);
// One node by its id or its template node id, with its input; ErrNoRows() when none matches,
// the read's own error when it failed.
go::Error GetNode(Storage& store, const go::Context& ctx, const std::string& workflow_id, const std::string& node_id,
                  bool include_outputs, center::Node* node);
// The output of a succeeded node found by id or template node id. A node that has not succeeded
// leaves `output` empty without error; a lookup error comes back unchanged; a succeeded node
// whose output cannot be read gives "read succeeded output for node <workflow>/<node>: <cause>".
go::Error GetNodeOutputStrict(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                              const std::string& node_id, std::optional<center::JsonPayload>* output);

// READY with its evaluated input (row and payload); announces READY.
go::Error UpdateNodeStatusReadyTx(Storage& store, Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                  const std::string& input_json, TimePoint ready_at);
go::Error UpdateNodeStatusReady(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                const std::string& node_id, const std::string& input_json, TimePoint ready_at);
// Rewrites the node's input row (created at `created_at`) and its input payload.
go::Error UpdateNodeInput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                          const std::string& node_id, const std::string& input_json, TimePoint created_at);

// The compare-and-set that binds a new task attempt to a node: writes `node`'s dispatch columns
// only while the row still has `before`'s status, current task and attempt count.
go::Error UpdateNodeForTaskDispatchTx(Tx& tx, const center::Node& node, const center::Node& before);

go::Error SetNodeCloudExecutionTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                  bool cloud_execution);
// Writes `node`'s retry-session position, its session attempt count and exhaustion history.
go::Error UpdateNodeRetrySessionStateTx(Tx& tx, const center::Node& node);

// RUNNING while the node is QUEUED or RUNNING and its workflow PENDING or RUNNING.
go::Error UpdateNodeStatusRunningIfActiveTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                            bool* changed);

go::Error UpdateNodeProgressTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, float progress,
                               const std::string& message);
go::Error UpdateNodeProgress(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                             const std::string& node_id, float progress, const std::string& message);
// Progress only while the node is READY, QUEUED or RUNNING and its workflow PENDING, RUNNING,
// PAUSED or PARKED; otherwise nothing changes and nothing is reported.
go::Error UpdateNodeProgressIfActiveTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                       float progress, const std::string& message);

// Status, finish time (NULL when unset), last error (NULL when none) and failure type; announces
// the status.
go::Error UpdateNodeStatusTx(Storage& store, Tx& tx, const std::string& workflow_id, const std::string& node_id,
                             center::NodeStatus status, std::optional<TimePoint> finished_at,
                             const center::ErrorInfo* last_error, center::FailureType failure_type);
go::Error UpdateNodeStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                           const std::string& node_id, center::NodeStatus status, std::optional<TimePoint> finished_at,
                           const center::ErrorInfo* last_error, center::FailureType failure_type);

// Status with a fresh archive state (archived_at and archive_error cleared, `archived_task_id`
// recorded). Both announce the status once the statement ran, even when it matched no row; the
// routing form also writes routed_to_json (null for no list).
go::Error UpdateNodeStatusAndArchiveTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                       const std::string& node_id, center::NodeStatus status,
                                       std::optional<TimePoint> finished_at, const center::ErrorInfo* last_error,
                                       center::ArchiveStatus archive_status, const std::string& archived_task_id,
                                       center::FailureType failure_type);
go::Error UpdateNodeStatusRoutingAndArchiveTx(Storage& store, Tx& tx, const std::string& workflow_id,
                                              const std::string& node_id, center::NodeStatus status,
                                              std::optional<TimePoint> finished_at,
                                              const center::ErrorInfo* last_error,
                                              center::ArchiveStatus archive_status,
                                              const std::string& archived_task_id,
                                              const std::vector<std::string>* routed_to,
                                              center::FailureType failure_type);

// The terminal write of a task's success: status, archive state and routing, only while the
// node still waits for, runs or is paused on that very task. Announces nothing.
go::Error UpdateNodeStatusRoutingAndArchiveIfCurrentTx(Tx& tx, const std::string& workflow_id,
                                                       const std::string& node_id, center::NodeStatus status,
                                                       std::optional<TimePoint> finished_at,
                                                       const center::ErrorInfo* last_error,
                                                       center::ArchiveStatus archive_status, const std::string& task_id,
                                                       const std::vector<std::string>* routed_to,
                                                       center::FailureType failure_type, bool* changed);

// The archive state of a node. An empty `error_message` clears archive_error; `archived_at_ms`
// not above 0 clears archived_at; an empty `task_id` keeps the stored archived task id.
go::Error UpdateNodeArchiveStatus(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  const std::string& node_id, center::ArchiveStatus archive_status,
                                  const std::string& error_message, const std::string& task_id,
                                  int64_t archived_at_ms);

// Resets. None touches attempt_count, max_retries, max_retry_sessions, the retry-session
// exhaustion history or any task row; only RepairOrphanNodeTx has a condition beyond the key.

// Back to READY for the next attempt of the same retry session, recording `last_error` (none
// clears it). started_at, routing, archive state and the stored input stay.
go::Error ResetNodeReadyForRetryTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                   TimePoint ready_at, const center::ErrorInfo* last_error);
// Reruns a node from scratch: READY with the given input, every run-time column, the routing and
// the archive state cleared, its collection markers and stored output removed, and a fresh retry
// session (index 1, no attempts, not exhausted, no session id).
go::Error ResetNodeTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, const std::string& input_json,
                      TimePoint ready_at);
// As ResetNodeTx, but the node keeps its place in its retry sessions.
go::Error ResetNodePreserveRetryBudgetTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                         const std::string& input_json, TimePoint ready_at);
// Returns a node downstream of a rerun to PENDING with a fresh retry session and forgets its
// stored input, payloads and collection markers, so that it is evaluated again.
go::Error ResetDownstreamNodeTx(Tx& tx, const std::string& workflow_id, const std::string& node_id);
// Returns a node whose task attempt was lost to PENDING, only while the row still matches the
// engine's view (same attempt count; same status and current task, or already PENDING without a
// task), no task of the node is DISPATCHED or RUNNING, and the workflow has exactly
// `workflow_status` and `template_version`.
go::Error RepairOrphanNodeTx(Tx& tx, const std::string& workflow_id, const center::Node& node,
                             center::WorkflowStatus workflow_status, const std::string& template_version,
                             bool* changed);

// Removes the stored inputs, payloads and collection markers of the listed nodes of a workflow.
// Callers keep each list to a few hundred ids: every id is one bound parameter.
go::Error DeleteNodesStoredIOTx(Tx& tx, const std::string& workflow_id, const std::vector<std::string>& node_ids);

// A node left FAILED by a transient failure, as recovery reads it to heal it.
struct UnexpectedFailedNode {
  std::string workflow_id;
  std::string node_id;
  bool retry_session_exhausted = false;
  std::string retry_session_id;
  int32_t retry_session_index = 0;
  int32_t max_retry_sessions = 0;
  int32_t max_retries = 0;
  std::string last_error_json;  // empty when the column is NULL
};

// Every FAILED node with a transient failure whose workflow runs on its execution target, is no
// rebuild source and has no open analysis-mode change. No fixed order.
go::Error ListUnexpectedFailedNodes(Storage& store, const go::Context& ctx, std::vector<UnexpectedFailedNode>* nodes);
// Makes the node's failure permanent, then sets a PARKED workflow RUNNING so the engine settles it.
go::Error FinalizeUnexpectedFailedNodeTx(Tx& tx, const std::string& workflow_id, const std::string& node_id);
// READY again in retry session `next_session_index` under `app_session_id` (its attempt count
// starts over when `reset_session_attempts`), then a FAILED or PARKED workflow RUNNING again.
go::Error ResetUnexpectedFailedNodeTx(Tx& tx, const UnexpectedFailedNode& node, TimePoint ready_at,
                                      int32_t next_session_index, bool reset_session_attempts,
                                      const std::string& app_session_id);
// PARKED at `updated_at`, only while the workflow is PENDING, RUNNING or PAUSED.
go::Error ParkWorkflowIfActiveTx(Tx& tx, const std::string& workflow_id, TimePoint updated_at);

// The output of the asset's newest live workflow node matching a node type text, node id or
// template node id.
go::Error GetTaskOutputByAsset(Storage& store, const go::Context& ctx, const std::string& asset_id,
                               const std::string& node_type_or_id, std::string* output,
                               center::GetTaskOutputResult* result);

}  // namespace norvik::storage
