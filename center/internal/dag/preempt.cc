// Preemption: an attempt ended at the system's own request, not counted as a failure. The node
// goes back to READY with the attempt refunded.
#include "center/genpb/node_type.h"
#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "go/format.h"

namespace norvik::dag {

go::Error Engine::BeginTaskPreemption(const std::string& task_id, const std::string& reason) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return go::Errorf("task %s is not active", task_id);
  const pb::Task& task = it->second;
  if (WorkflowAttemptPendingLocked(task.workflow_id())) return go::New("attempt reconciliation pending");
  if (canceling_workflows_.count(task.workflow_id())) {
    return go::Errorf("workflow %s cancellation is in progress", task.workflow_id());
  }
  if (task.status() != pb::TASK_STATUS_DISPATCHED && task.status() != pb::TASK_STATUS_RUNNING) {
    return go::Errorf("task %s cannot be preempted from status %s", task_id, pb::EnumName(task.status()));
  }
  auto wf = workflows_.find(task.workflow_id());
  if (wf == workflows_.end()) return go::Errorf("workflow %s is not active", task.workflow_id());
  const pb::Node* node = FindNode(*wf->second, task.node_id());
  if (node == nullptr || node->current_task_id() != task_id) {
    return go::Errorf("node %s is no longer owned by task %s", task.node_id(), task_id);
  }
  preemption_intents_[task_id] = PreemptionIntent{reason, std::nullopt};
  return nullptr;
}

void Engine::AbortTaskPreemption(const std::string& task_id) {
  std::optional<TerminalReport> report;
  {
    std::unique_lock lock(mu_);
    auto it = preemption_intents_.find(task_id);
    if (it == preemption_intents_.end()) return;
    report = std::move(it->second.report);
    preemption_intents_.erase(it);
  }
  if (!report) return;
  if (report->succeeded) {
    MarkTaskSucceeded(task_id, report->output_json);
  } else {
    MarkTaskFailedResult(task_id, report->error ? &*report->error : nullptr, report->retryable);
  }
}

go::Error Engine::MarkTaskPreempted(const std::string& task_id, const std::string& reason) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it != tasks_.end()) {
    if (canceling_workflows_.count(it->second.workflow_id())) {
      preemption_intents_.erase(task_id);
      return nullptr;
    }
    auto intent = preemption_intents_.find(task_id);
    const std::string why = intent != preemption_intents_.end() ? intent->second.reason : reason;
    const FailureTransitionResult r = MarkTaskPreemptedResultLocked(task_id, why);
    if (r.disposition == "APPLIED" || r.disposition == "ALREADY_APPLIED") return nullptr;
    return go::Errorf("task preemption %s: %v", r.disposition, r.cause);
  }
  lock.unlock();
  pb::Task stored;
  if (!storage::GetTask(*storage_, go::Context::Background(), task_id, &stored) &&
      stored.status() == pb::TASK_STATUS_PREEMPTED) {
    std::unique_lock relock(mu_);
    preemption_intents_.erase(task_id);
    return nullptr;
  }
  return go::Errorf("task %s is not active", task_id);
}

FailureTransitionResult Engine::MarkTaskPreemptedResultLocked(const std::string& task_id, const std::string& reason) {
  FailureTransitionResult result;
  result.task_id = task_id;
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) {
    result.disposition = "NOT_FOUND";
    return result;
  }
  pb::Task& task = it->second;
  result.workflow_id = task.workflow_id();
  result.attempt = task.attempt_index();
  pb::ErrorInfo report;
  report.set_code("PREEMPTED");
  report.set_message(reason);
  if (WorkflowAttemptPendingLocked(task.workflow_id())) {
    result.disposition = "COMMIT_UNKNOWN";
    result.cause = go::New("attempt reconciliation pending");
    return result;
  }
  auto wit = workflows_.find(task.workflow_id());
  pb::Node* node = wit == workflows_.end() ? nullptr : FindNode(*wit->second, task.node_id());
  if (node == nullptr || node->current_task_id() != task_id) {
    result.disposition = "NOT_FOUND";
    return result;
  }
  if (task.status() != pb::TASK_STATUS_DISPATCHED && task.status() != pb::TASK_STATUS_RUNNING) {
    result.disposition = "NOT_FOUND";
    result.cause = go::New("task is not active");
    return result;
  }
  WorkflowPtr wf = wit->second;
  const pb::Task before_task = task;
  const pb::Node before_node = *node;
  const auto now = Clock::now();
  task.set_status(pb::TASK_STATUS_PREEMPTED);
  *task.mutable_finished_at() = internal::ToTimestamp(now);
  *task.mutable_error() = report;
  node->set_status(pb::NODE_STATUS_READY);
  *node->mutable_ready_at() = internal::ToTimestamp(now);
  node->clear_current_task_id();
  node->clear_started_at();
  node->clear_finished_at();
  *node->mutable_last_error() = report;
  node->set_progress(0);
  node->clear_progress_message();
  node->set_failure_type(pb::FAILURE_TYPE_UNSPECIFIED);
  if (node->attempt_count() > 0) node->set_attempt_count(node->attempt_count() - 1);
  if (node->session_attempt_count() > 0) node->set_session_attempt_count(node->session_attempt_count() - 1);
  bool idle = wf->status() == pb::WORKFLOW_STATUS_RUNNING;
  for (const auto& [id, t] : tasks_) {
    if (id != task_id && t.workflow_id() == wf->workflow_id() &&
        (t.status() == pb::TASK_STATUS_DISPATCHED || t.status() == pb::TASK_STATUS_RUNNING)) {
      idle = false;
    }
  }
  const pb::Node copy = *node;
  const std::string workflow_id = wf->workflow_id();
  return PersistFailureLocked(wf, &task, node, before_task, before_node, /*kPreempted=*/4,
                              [this, copy, idle, workflow_id](storage::Tx& tx) -> go::Error {
                                if (go::Error e = storage::SaveNodeTx(tx, copy)) return e;
                                if (!idle) return nullptr;
                                return storage::UpdateWorkflowStatusTx(*storage_, tx, workflow_id,
                                                                       pb::WORKFLOW_STATUS_PENDING, std::nullopt, nullptr);
                              });
}

}  // namespace norvik::dag
