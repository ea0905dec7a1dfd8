// Preemption: an attempt ended at the system's own request, not counted as a failure. The node
// goes back to READY with the attempt refunded.
#include <algorithm>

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
  if (pending_failures_.count(task_id)) {
    FailureTransitionResult r = ResolvePendingFailureLocked(task_id);
    if (r.disposition != "NOT_COMMITTED") return r;
  }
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
  SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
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
  return PersistFailureLocked(wf, &task, node, before_task, before_node, /*kPreempted=*/4, std::nullopt,
                              [this, copy, idle, workflow_id](storage::Tx& tx) -> go::Error {
                                if (go::Error e = storage::SaveNodeTx(tx, copy)) return e;
                                if (!idle) return nullptr;
                                return storage::UpdateWorkflowStatusTx(*storage_, tx, workflow_id,
                                                                       pb::WORKFLOW_STATUS_PENDING, std::nullopt, nullptr);
                              });
}

go::Error Engine::RescheduleActiveNonRealtimeTasks(const std::string& reason, std::vector<std::string>* task_ids) {
  task_ids->clear();
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, t] : tasks_) {
      if (t.status() != pb::TASK_STATUS_DISPATCHED && t.status() != pb::TASK_STATUS_RUNNING) continue;
      auto wit = workflows_.find(t.workflow_id());
      if (wit == workflows_.end()) continue;
      const pb::Node* node = FindNode(*wit->second, t.node_id());
      if (node != nullptr && !node->realtime() &&
          (node->status() == pb::NODE_STATUS_QUEUED || node->status() == pb::NODE_STATUS_RUNNING)) {
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  const std::string why =
      reason.find_first_not_of(" \t\r\n") == std::string::npos ? "broker service mode changed" : reason;
  std::string failures;
  for (const auto& id : ids) {
    bool rescheduled = false;
    if (go::Error err = RescheduleActiveTask(id, why, &rescheduled)) {
      failures += (failures.empty() ? "" : "\n") + err.Text();
    } else if (rescheduled) {
      task_ids->push_back(id);
    }
  }
  return failures.empty() ? nullptr : go::New(failures);
}

go::Error Engine::RescheduleActiveTask(const std::string& task_id, const std::string& reason, bool* rescheduled) {
  *rescheduled = false;
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end() ||
      (it->second.status() != pb::TASK_STATUS_DISPATCHED && it->second.status() != pb::TASK_STATUS_RUNNING)) {
    return nullptr;
  }
  pb::Task& task = it->second;
  if (WorkflowAttemptPendingLocked(task.workflow_id())) return go::New("workflow persistence reconciliation pending");
  auto wit = workflows_.find(task.workflow_id());
  if (wit == workflows_.end()) return go::Errorf("task %s workflow %s is not active", task_id, task.workflow_id());
  WorkflowPtr wf = wit->second;
  pb::Node* node = FindNode(*wf, task.node_id());
  if (node == nullptr) return go::Errorf("task %s node %s is not active", task_id, task.node_id());
  if (node->realtime() || (node->status() != pb::NODE_STATUS_QUEUED && node->status() != pb::NODE_STATUS_RUNNING)) {
    return nullptr;
  }
  const auto now = Clock::now();
  pb::Task target_task = task;
  target_task.set_status(pb::TASK_STATUS_CANCELED);
  *target_task.mutable_finished_at() = internal::ToTimestamp(now);
  target_task.mutable_error()->set_code("SERVICE_MODE_CHANGED");
  target_task.mutable_error()->set_message(reason);
  pb::Node target_node = *node;
  target_node.set_status(pb::NODE_STATUS_READY);
  *target_node.mutable_ready_at() = internal::ToTimestamp(now);
  target_node.clear_started_at();
  target_node.clear_current_task_id();
  target_node.set_progress(0);
  target_node.clear_progress_message();
  target_node.clear_finished_at();
  target_node.clear_last_error();
  target_node.set_failure_type(pb::FAILURE_TYPE_UNSPECIFIED);
  target_node.set_attempt_count(std::max(0, target_node.attempt_count() - 1));
  target_node.set_session_attempt_count(std::max(0, target_node.session_attempt_count() - 1));
  target_node.set_retry_session_exhausted(false);
  go::Error err = AttemptWrite(
      [&](storage::Tx& tx) -> go::Error {
        bool changed = false;
        if (go::Error e = storage::UpdateTaskStatusIfActiveTx(tx, task_id, pb::TASK_STATUS_CANCELED, now,
                                                              &target_task.error(), &changed)) {
          return go::Errorf("update task status: %w", e);
        }
        if (!changed) {
          return go::Errorf("update task status: %w", go::Errorf("task %s: %w", task_id, storage::ErrAttemptStateConflict()));
        }
        if (go::Error e = storage::SaveNodeTx(tx, target_node)) return go::Errorf("reset node to ready: %w", e);
        return nullptr;
      },
      nullptr);
  if (err) return go::Errorf("reschedule task %s for service mode change: %w", task_id, err);
  SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
  *node = target_node;
  MarkReadyDirtyLocked(wf->workflow_id());
  ClearRunningRetryLocked(task_id);
  preemption_intents_.erase(task_id);
  const std::string worker_id = task.assigned_worker_id();
  tasks_.erase(it);
  auto control = on_control_;
  lock.unlock();
  storage_->NotifyNodeStatusChanged(target_node.workflow_id(), target_node.node_id(), pb::NODE_STATUS_READY);
  // The worker is told to stop the attempt beside the caller; the dispatcher offers the node
  // again on its next pass.
  if (control) {
    callbacks_.Post([control, task_id, worker_id] {
      if (go::Error err = control(task_id, worker_id, pb::CONTROL_SIGNAL_CANCEL)) {
        internal::Log(go::Sprintf("[Engine] Failed to cancel task %s after service mode change: %v", task_id, err));
      }
    });
  }
  *rescheduled = true;
  return nullptr;
}

}  // namespace norvik::dag
