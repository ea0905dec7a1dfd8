// Lost attempts, progress reports and the end of the active tasks at shutdown.
#include <thread>

#include "center/genpb/node_type.h"
#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "go/format.h"

namespace norvik::dag {

Engine::LostTaskRecoveryResult Engine::MarkTaskLostForRecoveryResult(const std::string& task_id,
                                                                     const pb::ErrorInfo* error) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end() ||
      (it->second.status() != pb::TASK_STATUS_DISPATCHED && it->second.status() != pb::TASK_STATUS_RUNNING)) {
    internal::Log(go::Sprintf(
        "[Recovery] Ignoring lost-attempt transition for task %s because it is not active in Engine memory", task_id));
    return {};
  }
  pb::Task& task = it->second;
  const std::string workflow_id = task.workflow_id();
  if (canceling_workflows_.count(workflow_id)) {
    internal::Log(go::Sprintf(
        "[Recovery] Ignoring lost-attempt transition for task %s because workflow %s cancellation is in progress", task_id,
        workflow_id));
    return {};
  }
  if (WorkflowAttemptPendingLocked(workflow_id)) return {};
  auto wit = workflows_.find(workflow_id);
  if (wit == workflows_.end()) {
    internal::Log(go::Sprintf("[Recovery] Ignoring lost-attempt transition for task %s because workflow %s is not active",
                              task_id, workflow_id));
    return {};
  }
  WorkflowPtr wf = wit->second;
  pb::Node* node = FindNode(*wf, task.node_id());
  if (node == nullptr || node->current_task_id() != task_id) {
    internal::Log(go::Sprintf(
        "[Recovery] Ignoring lost-attempt transition for task %s because it is no longer the node's current task", task_id));
    return {};
  }
  pb::ErrorInfo report;
  if (error) {
    report = *error;
  } else {
    report.set_code("LOST");
    report.set_message("task attempt was lost during recovery");
  }
  const pb::Task before_task = task;
  const pb::Node before_node = *node;
  const bool earlier_session = !node->retry_session_id().empty() && node->retry_session_id() != app_session_id_;
  const auto now = Clock::now();
  task.set_status(pb::TASK_STATUS_FAILED);
  *task.mutable_finished_at() = internal::ToTimestamp(now);
  *task.mutable_error() = report;

  int32_t count = node->session_attempt_count();
  if (count == 0 && node->retry_session_index() <= 1 && node->attempt_count() > 0) count = node->attempt_count();
  const int32_t allowance = node->retry_session_index() <= 1 ? node->max_retries() + 1 : node->max_retries();
  if (count < allowance) {
    SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
    internal::ResetNodeForRetry(node, report, now);
  } else {
    SetNodeStatusLocked(node, pb::NODE_STATUS_FAILED);
    *node->mutable_finished_at() = internal::ToTimestamp(now);
    *node->mutable_last_error() = report;
    RecordRetrySessionExhaustion(node, report);
    if (node->retry_session_index() >= node->max_retry_sessions()) {
      node->set_failure_type(pb::FAILURE_TYPE_PERMANENT);
    } else if (earlier_session) {
      node->set_retry_session_index(node->retry_session_index() + 1);
      node->set_session_attempt_count(0);
      node->set_retry_session_exhausted(false);
      node->set_retry_session_id(app_session_id_);
      SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
    internal::ResetNodeForRetry(node, report, now);
    } else {
      node->set_failure_type(pb::FAILURE_TYPE_TRANSIENT);
    }
  }
  const pb::Task closed = task;
  const pb::Node saved = *node;
  go::Error err = Write(go::Context::Background(), [&](storage::Tx& tx) -> go::Error {
    bool changed = false;
    if (go::Error e = storage::UpdateTaskStatusIfActiveTx(tx, task_id, closed.status(), now, &report, &changed)) return e;
    if (!changed) return go::Errorf("task %s: %w", task_id, storage::ErrAttemptStateConflict());
    return storage::SaveNodeTx(tx, saved);
  });
  MarkReadyDirtyLocked(workflow_id);
  if (err) {
    task = before_task;
    *node = before_node;
    lock.unlock();
    internal::Log(go::Sprintf("[Recovery] Failed to persist lost task attempt %s: %v", task_id, err));
    return {};
  }
  tasks_.erase(task_id);
  const bool ready = saved.status() == pb::NODE_STATUS_READY;
  if (ready) {
    PostReady(saved);
    internal::Log(go::Sprintf("[Recovery] Closed task %s as LOST; node %s is READY for attempt %d", task_id, saved.node_id(),
                              saved.attempt_count() + 1));
  } else {
    TryAdvanceWorkflowLocked(wf, nullptr);
    internal::Log(go::Sprintf("[Recovery] Closed task %s as LOST; node %s exhausted retries at attempt %d", task_id,
                              saved.node_id(), saved.attempt_count()));
  }
  return {true, ready};
}

go::Error Engine::UpdateTaskProgressBatch(const go::Context& ctx, const std::vector<TaskProgressUpdate>& updates) {
  struct Change {
    std::string workflow_id, node_id;
    float progress;
    std::string message;
  };
  std::vector<Change> changes;
  {
    ObservedLock lock(mu_, metrics_, EngineOperation::kProgress);
    for (const auto& u : updates) {
      auto it = tasks_.find(u.task_id);
      if (it == tasks_.end() || it->second.status() != pb::TASK_STATUS_RUNNING ||
          canceling_workflows_.count(it->second.workflow_id())) {
        continue;
      }
      auto wf = workflows_.find(it->second.workflow_id());
      if (wf == workflows_.end()) continue;
      pb::Node* node = FindNode(*wf->second, it->second.node_id());
      if (node == nullptr || (node->progress() == u.progress && node->progress_message() == u.message)) continue;
      node->set_progress(u.progress);
      node->set_progress_message(u.message);
      changes.push_back({node->workflow_id(), node->node_id(), u.progress, u.message});
    }
  }
  if (changes.empty() || storage_ == nullptr) return nullptr;
  return storage_->ExecuteWrite(ctx, [&](storage::Tx& tx) -> go::Error {
    for (const auto& c : changes) {
      if (go::Error e = storage::UpdateNodeProgressIfActiveTx(tx, c.workflow_id, c.node_id, c.progress, c.message)) return e;
    }
    return nullptr;
  });
}

bool Engine::WaitForNoActiveTasks(const go::Context& ctx) {
  while (true) {
    if (GetActiveTasks().empty()) return true;
    if (ctx.IsDone()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::pair<int, int> Engine::FinalizeActiveTasksForShutdown(const std::string& reason) {
  int finalized = 0, failed = 0;
  for (const pb::Task& task : GetActiveTasks()) {
    if (!IsTaskActive(task.task_id())) continue;
    if (go::Error err = MarkTaskPreempted(task.task_id(), reason)) {
      internal::Log(go::Sprintf("[Shutdown] Failed to finalize active task task_id=%s worker_id=%s: %v", task.task_id(),
                                task.assigned_worker_id(), err));
      ++failed;
    } else {
      ++finalized;
    }
  }
  return {finalized, failed};
}

}  // namespace norvik::dag
