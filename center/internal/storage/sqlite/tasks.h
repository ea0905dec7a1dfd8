// Task attempts: one row of `tasks` per attempt, never deleted, so a node's earlier attempts
// stay as history. The guarded status updates make late or stale worker reports harmless: they
// change nothing once the node is bound to a newer attempt, and report whether they changed a
// row.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

using TaskTime = std::chrono::system_clock::time_point;

// A plain insert: a repeated task id is an error, not an overwrite.
go::Error InsertTaskTx(Tx& tx, const center::Task& task);
// Insert-or-replace of the whole row.
go::Error SaveTaskTx(Tx& tx, const center::Task& task);

go::Error UpdateTaskStatusTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                             std::optional<TaskTime> finished_at, const center::ErrorInfo* error);
// A terminal status while the task is active and still its node's current attempt.
go::Error UpdateTaskStatusIfActiveTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                     std::optional<TaskTime> finished_at, const center::ErrorInfo* error, bool* changed);
go::Error CancelActiveTaskTx(Tx& tx, const std::string& task_id, TaskTime finished_at, const center::ErrorInfo* error,
                             bool* changed);
// The worker's acceptance, while the task is active, its node waits for it and its workflow runs.
go::Error UpdateTaskStatusRunningIfActiveTx(Tx& tx, const std::string& task_id, center::TaskStatus status,
                                            const std::string& worker_id, TaskTime started_at, bool* changed);
// Active tasks that no longer belong to an active node attempt become CANCELED or FAILED.
go::Error FinalizeOrphanActiveTasks(Storage& store, const go::Context& ctx, int64_t* changed);

// One task with its node's current input; ErrNoRows() when there is none.
go::Error GetTask(Storage& store, const go::Context& ctx, const std::string& task_id, center::Task* task);
// One page of tasks, newest dispatch first. The token is the decimal offset of the page (text
// that does not begin with a number reads as 0); a full page carries the next token.
go::Error ListTasks(Storage& store, const go::Context& ctx, int32_t page_size, const std::string& page_token,
                    std::optional<center::TaskStatus> status_filter, std::vector<center::Task>* tasks,
                    std::string* next_page_token);
go::Error CountTasks(Storage& store, const go::Context& ctx, const std::vector<center::NodeType>& node_types,
                     const std::vector<center::TaskStatus>& statuses, int64_t* count);

}  // namespace norvik::storage
