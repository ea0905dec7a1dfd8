// Task attempts: one row of `tasks` per attempt, never deleted, so a node's earlier attempts
// stay as history. The guarded status updates make late or stale worker reports harmless: they
// change nothing once the node is bound to a newer attempt, and report whether they changed a
// row.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/capacity.h"
#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

using TaskTime = std::chrono::system_clock::time_point;

// A plain insert: a repeated task id is an error, not an overwrite.
go::Error InsertTaskTx(Tx& tx, const center::Task& task);
// Insert-or-replace of the whole row.
go::Error SaveTaskTx(Tx& tx, const center::Task& task);
go::Error SaveTask(Storage& store, const go::Context& ctx, const center::Task& task);

go::Error UpdateTaskStatusTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                             std::optional<TaskTime> finished_at, const center::ErrorInfo* error);
go::Error UpdateTaskStatus(Storage& store, const go::Context& ctx, const std::string& task_id,
                           center::TaskStatus status, std::optional<TaskTime> finished_at,
                           const center::ErrorInfo* error);
// A terminal status while the task is active and still its node's current attempt.
go::Error UpdateTaskStatusIfActiveTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                     std::optional<TaskTime> finished_at, const center::ErrorInfo* error, bool* changed);
go::Error CancelActiveTaskTx(Tx& tx, const std::string& task_id, TaskTime finished_at, const center::ErrorInfo* error,
                             bool* changed);
// The worker's acceptance, while the task is active, its node waits for it and its workflow runs.
go::Error UpdateTaskStatusRunningIfActiveTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                            const std::string& worker_id, TaskTime started_at, bool* changed);
// The same, for callers that do not need to know whether the report still applied.
go::Error UpdateTaskStatusRunningTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                    const std::string& worker_id, TaskTime started_at);
go::Error UpdateTaskStatusRunning(Storage& store, const go::Context& ctx, const std::string& task_id,
                                  center::TaskStatus status, const std::string& worker_id, TaskTime started_at);
// Active tasks that no longer belong to an active node attempt become CANCELED or FAILED.
go::Error FinalizeOrphanActiveTasks(Storage& store, const go::Context& ctx, int64_t* changed);

// One task with its node's current input; ErrNoRows() when there is none.
go::Error GetTask(Storage& store, const go::Context& ctx, const std::string& task_id, center::Task* task);
// One page of tasks, newest dispatch first. The token is the decimal offset of the page (text
// that does not begin with a number reads as 0); a full page carries the next token.
go::Error ListTasks(Storage& store, const go::Context& ctx, int32_t page_size, const std::string& page_token,
                    std::optional<center::TaskStatus> status_filter, std::vector<center::Task>* tasks,
                    std::string* next_page_token);
// Every task of the workflow by node id, each node's attempts in ascending attempt order; with
// `include_io` each task carries its node's current input. No tasks: an empty map.
go::Error GetWorkflowTasks(Storage& store, const go::Context& ctx, const std::string& workflow_id, bool include_io,
                           std::map<std::string, center::NodeTasks>* tasks);

// Tasks that are their node's current, dispatched or running attempt while the node waits for,
// runs or is paused on them and the workflow is live (pending, running, paused or parked), on
// its execution target and not a rebuild source; in no particular order. GetActiveTasks adds
// each node's input, GetSchedulingTasks leaves it out. When reading stops on an error, the
// tasks read so far come back with it.
go::Error GetActiveTasks(Storage& store, const go::Context& ctx, std::vector<center::Task>* tasks);
go::Error GetSchedulingTasks(Storage& store, const go::Context& ctx, std::vector<center::Task>* tasks);

// Whether the task is still the current attempt a host may report on: dispatched or running,
// its node queued, running or paused on it, its workflow not finished (unspecified, pending,
// running, paused or parked), on its execution target and not a rebuild source.
go::Error IsCurrentHostTask(Storage& store, const go::Context& ctx, const std::string& task_id, bool* current);
// Whether the task may still be sent: dispatched, its node queued on it, its workflow
// unspecified, pending or running, on its execution target and not a rebuild source.
go::Error IsCurrentDispatchTask(Storage& store, const go::Context& ctx, const std::string& task_id, bool* current);

// What the store holds of one dispatch attempt, for settling a dispatch whose write outcome is
// unknown. `node` carries its identity, status, current task, attempt and retry-session
// counters, archive state and routing; `task` (identity, attempt and status only) is present
// when a task with the asked id exists, whichever node it belongs to.
struct DispatchAttemptState {
  std::optional<center::Task> task;
  center::Node node;
  center::WorkflowStatus workflow_status = center::WORKFLOW_STATUS_UNSPECIFIED;
  std::string template_version;
  std::string reservation_pool;
  CapacityReclaimState reclaim_state = kCapacityHeld;
  bool has_reservation = false;
};
// ErrNoRows() when the node or its workflow is missing. A stored routing or retry-session list
// that does not decode is an error here, not skipped.
go::Error GetDispatchAttemptState(Storage& store, const go::Context& ctx, const std::string& task_id,
                                  const std::string& workflow_id, const std::string& node_id,
                                  DispatchAttemptState* state);

// What the store holds of one task attempt and its node, for settling a failure report. `task`
// carries identity, attempt, status and error; `node` its identity, status, current task,
// attempt and retry-session counters, failure type and last error.
struct FailureAttemptState {
  center::Task task;
  center::Node node;
  center::WorkflowStatus workflow_status = center::WORKFLOW_STATUS_UNSPECIFIED;
  std::string template_version;
};
// ErrNoRows() when the task, its node or its workflow is missing; the first stored JSON column
// that does not decode (task error, node error, retry-session list) is returned as the error.
go::Error GetFailureAttemptState(Storage& store, const go::Context& ctx, const std::string& task_id,
                                 FailureAttemptState* state);

// The node is named by its id or its template node id. The task of its highest attempt, or of
// the given attempt; ErrNoRows() when there is none.
go::Error GetLatestTaskID(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                          const std::string& node_id, std::string* task_id);
go::Error GetTaskIdByAttempt(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                             const std::string& node_id, int32_t attempt, std::string* task_id);

go::Error CountTasks(Storage& store, const go::Context& ctx, const std::vector<center::NodeType>& node_types,
                     const std::vector<center::TaskStatus>& statuses, int64_t* count);

}  // namespace norvik::storage
