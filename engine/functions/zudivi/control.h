// Control requests through the control plane (service id 99): the cancellation of one running
// transaction, the resource report and the unloading of models. Cancellations go over their own
// small pool of clients so that they never wait behind other control traffic.
#pragma once

#include <string>
#include <vector>

#include "engine/functions/zudivi/wire.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// Cancels `task` of the transaction: trims the name; empty is 1000 "no target".
go::Error CancelTask(const go::Context& ctx, const std::string& task, const std::string& transaction_id);
// Exactly one explicit task and a transaction id, sent as "cancelTasks" under that transaction's
// id, bounded by the cancel timeout whatever the caller's cancellation; "TRANSACTION_NOT_ACTIVE"
// counts as done. A failure is recorded with the business gate, except for the speech, speaker
// and video task names and for cancellations sent while draining an interrupted request.
go::Error CancelTasks(const go::Context& ctx, const std::vector<std::string>& tasks, const std::string& transaction_id);

// One control request over the service-99 pools; the final payload is decoded into *result
// (any JSON), when given.
go::Error SyncControlSend(const go::Context& ctx, const Payload& payload, json* result);

struct TaskResource {
  std::string task;
  std::string task_type;
  std::string base_task;
  float estimated_delta_mib = 0;
  int64_t activate_instances = 0;
  bool loaded = false;
};
struct Stats {
  std::string memory_type;
  float total_current_memory_mib = 0;
  std::vector<TaskResource> task_resources;
};
void DecodeJSON(const json& j, TaskResource* out);
void DecodeJSON(const json& j, Stats* out);

// The resource report of every service ("status").
go::Error Statistics(const go::Context& ctx, Stats* out);
// Unloads the models of the named tasks (all when none are named).
go::Error Cleanup(const go::Context& ctx, std::vector<std::string> tasks);

}  // namespace engine::zudivi
