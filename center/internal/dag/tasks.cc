// Task attempts: creation at the dispatcher's request, the worker's acceptance, success, and
// the reconciliation of creation and success writes whose outcome stayed open.
#include <algorithm>

#include "center/genpb/node_type.h"
#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/analysis_mode.h"
#include "center/internal/storage/sqlite/capacity.h"
#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/rebuild.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "go/format.h"

namespace norvik::dag {

namespace {

int64_t Ms(go::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool OpenOutcome(const go::Error& err, const storage::WriteMetrics& metrics) {
  return metrics.stage == "commit" || go::Is(err, storage::ErrAttemptStateConflict());
}

}  // namespace

bool Engine::WorkflowAttemptPendingLocked(const std::string& workflow_id) const {
  for (const auto& [id, p] : pending_attempts_) {
    if (p->task.workflow_id() == workflow_id) return true;
  }
  for (const auto& [id, p] : pending_failures_) {
    if (p->before_task.workflow_id() == workflow_id) return true;
  }
  for (const auto& [id, count] : running_retry_counts_) {
    auto t = tasks_.find(id);
    if (t != tasks_.end() && t->second.workflow_id() == workflow_id) return true;
  }
  return false;
}

go::Error Engine::CreateTask(const std::string& workflow_id, const std::string& node_id, int32_t attempt,
                             const std::string& worker_id, pb::Task* out) {
  return CreateTaskWithSchedulingPolicy(workflow_id, node_id, attempt, worker_id, nullptr, nullptr, nullptr, out);
}

go::Error Engine::CreateTaskWithSchedulingPolicy(const std::string& workflow_id, const std::string& node_id,
                                                 int32_t attempt, const std::string& worker_id,
                                                 const CapacityAdmission* admission, const pb::Node* selection,
                                                 const SchedulingPolicyToken* token, pb::Task* out) {
  const auto start = std::chrono::steady_clock::now();
  ObservedLock lock(mu_, metrics_, EngineOperation::kCreate);
  const auto lock_wait = lock.wait();
  storage::WriteMetrics metrics;
  struct Trace {
    std::string identity;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration lock_wait;
    storage::WriteMetrics* m;
    ~Trace() {
      internal::Log(go::Sprintf(
          "[TaskTrace] task_create_timing identity=%s lock_wait_ms=%d persist_total_ms=%d queue_wait_ms=%d tx_ms=%d "
          "commit_ms=%d advance_ms=%d total_ms=%d",
          identity, Ms(std::chrono::duration_cast<go::Duration>(lock_wait)), Ms(m->total), Ms(m->queue_wait), Ms(m->tx),
          Ms(m->commit), 0, Ms(std::chrono::duration_cast<go::Duration>(std::chrono::steady_clock::now() - start))));
    }
  } trace{workflow_id + "/" + node_id, start, lock_wait, &metrics};

  if (shutting_down_) return go::New("engine is quiescing");
  if (!pending_advance_timers_.empty()) return go::New("failure persistence reconciliation pending");
  auto wit = workflows_.find(workflow_id);
  if (wit == workflows_.end()) return go::Errorf("workflow %s not found in active list", workflow_id);
  WorkflowPtr wf = wit->second;
  if (!WorkflowAllowsExecutionLocked(*wf)) {
    return go::Errorf("workflow %s is not dispatchable (status: %s)", workflow_id, pb::EnumName(wf->status()));
  }
  if (!WorkflowContextFreshLocked(wf)) return go::Errorf("workflow %s context is awaiting synchronization", workflow_id);
  if (!SchedulingPolicyCurrentLocked(*wf, token)) return go::Errorf("stale scheduling policy for workflow %s", workflow_id);
  pb::Node* node = FindNode(*wf, node_id);
  if (node == nullptr) return go::Errorf("node %s not found in workflow %s", node_id, workflow_id);
  if (node->status() != pb::NODE_STATUS_READY) {
    return go::Errorf("node %s is not in READY status (current status: %v)", node_id, pb::EnumName(node->status()));
  }
  if (!analysis_mode_.empty()) {
    bool pending = false;
    if (go::Error err = storage::AnalysisModePending(*storage_, go::Context::Background(), workflow_id, &pending)) return err;
    if (pending) return go::New("analysis mode reconciliation pending");
    if (const pb::NodeTemplate* tn = TemplateNodeLocked(*wf, *node);
        tn != nullptr && (tn->disabled() || (analysis_mode_ != "local" && tn->skip_in_hybrid()))) {
      SetNodeStatusLocked(node, pb::NODE_STATUS_PENDING);
      TryAdvanceWorkflowLocked(wf, nullptr);
      return go::New("node skipped after analysis mode change");
    }
    if (const bool cloud = ShouldUseCloudBrelLocked(*wf, *node); cloud != node->cloud_execution()) {
      node->set_cloud_execution(cloud);
      MarkReadyDirtyLocked(workflow_id);
    }
  }
  if (selection != nullptr && (!SchedulingNodeInputsEqual(selection, node) || attempt != node->attempt_count() + 1)) {
    return go::Errorf("stale dispatch selection for node %s", node_id);
  }

  const auto now = Clock::now();
  pb::Task task;
  task.set_task_id(go::Sprintf("task-%s-%d", node_id,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  task.set_workflow_id(workflow_id);
  task.set_node_id(node_id);
  task.set_attempt_index(attempt);
  task.set_node_type(node->node_type());
  if (node->has_input()) *task.mutable_input() = node->input();
  task.set_status(pb::TASK_STATUS_DISPATCHED);
  *task.mutable_dispatched_at() = internal::ToTimestamp(now);
  task.set_assigned_worker_id(worker_id);
  if (node->has_requested_resources() && !node->cloud_execution()) *task.mutable_allocated_resources() = node->requested_resources();
  task.set_executor(node->executor());
  task.set_workload_class(admission != nullptr && node->has_heavy_lane() ? admission->workload_class : node->workload_class());
  if (node->cloud_execution()) {
    (*task.mutable_metadata())["__cloud_execution__"] = "true";
    (*task.mutable_metadata())["__analysis_mode__"] = analysis_mode_;
  }

  const pb::Node before = *node;
  node->set_current_task_id(task.task_id());
  node->set_attempt_count(attempt);
  if (node->session_attempt_count() == 0 && node->retry_session_index() <= 1 && attempt > 1) {
    node->set_session_attempt_count(attempt - 1);
  }
  node->set_session_attempt_count(node->session_attempt_count() + 1);
  if (node->retry_session_index() < 1) node->set_retry_session_index(1);
  if (node->max_retry_sessions() < 1) node->set_max_retry_sessions(1);
  node->set_retry_session_id(app_session_id_);
  SetNodeStatusLocked(node, pb::NODE_STATUS_QUEUED);
  const pb::Node target = *node;

  std::optional<CapacityAdmission> held;
  if (admission != nullptr) held = *admission;
  storage::TxFunc write = [task, target, before, held, workflow_id](storage::Tx& tx) -> go::Error {
    if (go::Error e = storage::CheckWorkflowDispatchableTx(tx, workflow_id)) return e;
    if (go::Error e = storage::CheckCapacityHandoffTx(tx, workflow_id)) return e;
    if (held) {
      bool acquired = false;
      if (go::Error e = storage::TryAcquireCapacityReservationTx(tx, workflow_id, held->pool_key, held->limit,
                                                                 held->workload_class, held->borrowed, &acquired)) {
        return e;
      }
      if (!acquired) return go::Errorf("capacity reservation pool %s is full", held->pool_key);
    }
    if (go::Error e = storage::InsertTaskTx(tx, task)) return e;
    return storage::UpdateNodeForTaskDispatchTx(tx, target, before);
  };
  go::Error err = AttemptWrite(write, &metrics);
  if (err) {
    std::string disposition = "NOT_COMMITTED";
    bool applied = false;
    if (OpenOutcome(err, metrics)) {
      auto pending = std::make_unique<PendingAttempt>();
      pending->task = task;
      pending->before_node = before;
      pending->target_node = target;
      pending->write = write;
      pending->creating = true;
      bool was_before = false;
      go::Error inspect = InspectAttemptLocked(*pending, &applied, &was_before);
      if (!applied) {
        disposition = inspect ? "COMMIT_UNKNOWN" : was_before ? "NOT_COMMITTED" : "CONFLICT";
        tasks_[task.task_id()] = task;
        pending_attempts_[task.task_id()] = std::move(pending);
        ScheduleAttemptReconcileLocked(task.task_id());
      }
    }
    if (!applied) {
      *node = before;
      MarkReadyDirtyLocked(workflow_id);
      return go::Error(std::make_shared<TaskCreationError>(disposition, task.task_id(), workflow_id, err));
    }
  }
  tasks_[task.task_id()] = task;
  *out = task;
  return nullptr;
}

go::Error Engine::InspectAttemptLocked(const PendingAttempt& pending, bool* applied, bool* before) {
  *applied = *before = false;
  storage::FailureAttemptState state;
  go::Error err = ReadFailureAttempt(pending.task.task_id(), &state);
  if (go::Is(err, storage::ErrNoRows())) {
    // No such task row: a creation that never landed.
    *before = pending.creating;
    return nullptr;
  }
  if (err) return err;
  const bool current = state.node.current_task_id() == pending.task.task_id();
  if (pending.creating) {
    *applied = current && state.node.attempt_count() == pending.task.attempt_index();
  } else {
    *applied = state.task.status() == pending.task.status() &&
               (state.node.status() == pending.target_node.status() || !current);
    *before = !*applied && (state.task.status() == pb::TASK_STATUS_DISPATCHED ||
                            state.task.status() == pb::TASK_STATUS_RUNNING);
  }
  return nullptr;
}

void Engine::ScheduleAttemptReconcileLocked(const std::string& task_id) {
  auto it = pending_attempts_.find(task_id);
  if (it == pending_attempts_.end() || shutting_down_) return;
  PendingAttempt& p = *it->second;
  const auto delay = internal::ReconcileDelay(p.retries++);
  p.timer = timers_.After(delay, [this, task_id] {
    std::unique_lock lock(mu_);
    if (shutting_down_) return;
    auto entry = pending_attempts_.find(task_id);
    if (entry == pending_attempts_.end()) return;
    entry->second->timer = 0;
    ReconcileAttemptLocked(task_id);
  });
}

// Settles an open creation or success write from the stored state: applied, the attempt goes
// on as if the write had succeeded; still the state before, the write is repeated; unreadable,
// it is looked at again later.
void Engine::ReconcileAttemptLocked(const std::string& task_id) {
  auto it = pending_attempts_.find(task_id);
  if (it == pending_attempts_.end()) return;
  PendingAttempt& p = *it->second;
  bool applied = false, before = false;
  go::Error err = InspectAttemptLocked(p, &applied, &before);
  if (!err && !applied && before) {
    storage::WriteMetrics metrics;
    go::Error write_err = AttemptWrite(p.write, &metrics);
    if (!write_err) applied = true;
    else if (OpenOutcome(write_err, metrics)) err = write_err;  // look again later
  }
  auto wf_it = workflows_.find(p.task.workflow_id());
  if (applied) {
    std::unique_ptr<PendingAttempt> done = std::move(it->second);
    pending_attempts_.erase(it);
    if (wf_it != workflows_.end()) {
      if (pb::Node* node = FindNode(*wf_it->second, done->target_node.node_id())) *node = done->target_node;
      MarkReadyDirtyLocked(done->task.workflow_id());
    }
    if (done->creating) {
      tasks_[task_id] = done->task;
      if (on_recovered_dispatch_) callbacks_.Post([fn = on_recovered_dispatch_, copy = done->task] { fn(copy); });
    } else {
      FinishSucceededAttemptLocked(done->task);
      if (wf_it != workflows_.end()) TryAdvanceWorkflowLocked(wf_it->second, nullptr);
      PublishContextCompletionsLocked(done->task.workflow_id());
    }
    return;
  }
  if (err || !before) {
    if (!err && !before) {
      // Another attempt holds the node: this one is void.
      tasks_.erase(task_id);
      pending_attempts_.erase(it);
      if (wf_it != workflows_.end()) TryAdvanceWorkflowLocked(wf_it->second, nullptr);
      return;
    }
    ScheduleAttemptReconcileLocked(task_id);
    return;
  }
  // The creation never landed and cannot be repeated: the node stays as it was.
  tasks_.erase(task_id);
  pending_attempts_.erase(it);
  if (wf_it != workflows_.end()) TryAdvanceWorkflowLocked(wf_it->second, nullptr);
}

go::Error Engine::IsTaskSendable(const go::Context& ctx, const std::string& task_id, bool* sendable) {
  *sendable = false;
  if (!IsTaskActive(task_id)) return nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end() || WorkflowAttemptPendingLocked(it->second.workflow_id())) return nullptr;
    auto wit = workflows_.find(it->second.workflow_id());
    if (wit == workflows_.end()) return nullptr;
    const pb::Node* node = FindNode(*wit->second, it->second.node_id());
    if (node == nullptr || !NodeAdmissionAllowedLocked(*wit->second, *node)) return nullptr;
  }
  return storage::IsCurrentDispatchTask(*storage_, ctx, task_id, sendable);
}

go::Error Engine::IsHostTaskReconcilable(const go::Context& ctx, const std::string& task_id, bool* reconcilable) {
  *reconcilable = false;
  if (!IsTaskActive(task_id)) return nullptr;
  return storage::IsCurrentHostTask(*storage_, ctx, task_id, reconcilable);
}

void Engine::MarkTaskRunning(const std::string& task_id, const std::string& worker_id) {
  ObservedLock lock(mu_, metrics_, EngineOperation::kRunning);
  MarkTaskRunningLocked(task_id, worker_id);
}

void Engine::MarkTaskRunningLocked(const std::string& task_id, const std::string& worker_id) {
  auto it = tasks_.find(task_id);
  if (pending_failures_.count(task_id) || it == tasks_.end() ||
      (it->second.status() != pb::TASK_STATUS_DISPATCHED && it->second.status() != pb::TASK_STATUS_RUNNING)) {
    ClearRunningRetryLocked(task_id);
    return;
  }
  pb::Task& task = it->second;
  for (const auto& [id, p] : pending_attempts_) {
    if (p->task.workflow_id() == task.workflow_id()) {
      ScheduleRunningRetryLocked(task_id, worker_id);
      return;
    }
  }
  if (canceling_workflows_.count(task.workflow_id())) return;
  auto wit = workflows_.find(task.workflow_id());
  if (wit == workflows_.end()) return;
  WorkflowPtr wf = wit->second;
  pb::Node* node = FindNode(*wf, task.node_id());
  if (node == nullptr) return;
  if (wf->status() == pb::WORKFLOW_STATUS_PAUSED || wf->status() == pb::WORKFLOW_STATUS_PARKED ||
      node->status() == pb::NODE_STATUS_PAUSED) {
    ClearRunningRetryLocked(task_id);
    MarkReadyDirtyLocked(wf->workflow_id());
    return;
  }
  const pb::NodeTemplate* tn = TemplateNodeLocked(*wf, *node);
  const bool promote = wf->status() == pb::WORKFLOW_STATUS_PENDING && !(tn != nullptr && tn->bypass_workflow_concurrency_limit());
  const auto started = task.has_started_at() ? internal::FromTimestamp(task.started_at()) : Clock::now();
  bool updated = false;
  go::Error err = Write(go::Context::Background(), [&](storage::Tx& tx) -> go::Error {
    if (go::Error e = storage::UpdateTaskStatusRunningIfActiveTx(tx, task_id, pb::TASK_STATUS_RUNNING, worker_id, started,
                                                                 &updated)) {
      return e;
    }
    if (!updated) return nullptr;
    bool accepted = false;
    if (go::Error e = storage::UpdateNodeStatusRunningIfActiveTx(tx, wf->workflow_id(), node->node_id(), &accepted)) return e;
    if (!accepted) {
      return go::Errorf("node %s:%s no longer accepts running task %s", wf->workflow_id(), node->node_id(), task_id);
    }
    if (promote) return storage::UpdateWorkflowRunningIfPendingTx(*storage_, tx, wf->workflow_id(), started);
    return nullptr;
  });
  if (err || !updated) {
    if (err) internal::Log(go::Sprintf("[Engine] Failed to save task running status: %v", err));
    if (!ReconcileRunningAttemptLocked(task_id, nullptr)) ScheduleRunningRetryLocked(task_id, worker_id);
    return;
  }
  ClearRunningRetryLocked(task_id);
  task.set_status(pb::TASK_STATUS_RUNNING);
  task.set_assigned_worker_id(worker_id);
  *task.mutable_started_at() = internal::ToTimestamp(started);
  if (promote) {
    wf->set_status(pb::WORKFLOW_STATUS_RUNNING);
    *wf->mutable_started_at() = internal::ToTimestamp(started);
    *wf->mutable_updated_at() = internal::ToTimestamp(started);
    MarkReadyDirtyLocked(wf->workflow_id());
  }
  SetNodeStatusLocked(node, pb::NODE_STATUS_RUNNING);
  *node->mutable_started_at() = internal::ToTimestamp(started);
  storage_->NotifyNodeStatusChanged(wf->workflow_id(), node->node_id(), pb::NODE_STATUS_RUNNING);
}

void Engine::ClearRunningRetryLocked(const std::string& task_id) {
  if (auto it = running_retry_timers_.find(task_id); it != running_retry_timers_.end()) {
    timers_.Stop(it->second);
    running_retry_timers_.erase(it);
  }
  running_retry_counts_.erase(task_id);
}

void Engine::ScheduleRunningRetryLocked(const std::string& task_id, const std::string& worker_id) {
  if (pending_failures_.count(task_id)) {
    ClearRunningRetryLocked(task_id);
    return;
  }
  if (running_retry_timers_.count(task_id) || shutting_down_) return;
  const int n = ++running_retry_counts_[task_id];
  const auto delay = internal::ReconcileDelay(n - 1);
  std::string workflow_id;
  if (auto it = tasks_.find(task_id); it != tasks_.end()) workflow_id = it->second.workflow_id();
  internal::Log(go::Sprintf("[Engine] RUNNING reconciliation pending task_id=%s workflow_id=%s retry=%d delay=%v", task_id,
                            workflow_id, n, std::chrono::duration_cast<go::Duration>(delay)));
  if (!workflow_id.empty()) MarkReadyDirtyLocked(workflow_id);
  running_retry_timers_[task_id] = timers_.After(delay, [this, task_id, worker_id] {
    ObservedLock lock(mu_, metrics_, EngineOperation::kRunning);
    if (shutting_down_) return;
    running_retry_timers_.erase(task_id);
    if (pending_failures_.count(task_id) || !tasks_.count(task_id)) {
      ClearRunningRetryLocked(task_id);
      return;
    }
    storage::FailureAttemptState state;
    if (go::Error err = ReadFailureAttempt(task_id, &state)) {
      internal::Log(go::Sprintf("[Engine] RUNNING reconciliation read failed task_id=%s retry=%d error=%v", task_id,
                                running_retry_counts_[task_id], err));
      ScheduleRunningRetryLocked(task_id, worker_id);
      return;
    }
    if (ReconcileRunningAttemptLocked(task_id, &state)) return;
    if (state.node.current_task_id() == task_id && state.node.attempt_count() == state.task.attempt_index() &&
        (state.task.status() == pb::TASK_STATUS_DISPATCHED || state.task.status() == pb::TASK_STATUS_RUNNING)) {
      // The attempt is still the node's: apply the acceptance again (without our own count
      // holding the workflow back).
      running_retry_counts_.erase(task_id);
      MarkTaskRunningLocked(task_id, worker_id);
      return;
    }
    ScheduleRunningRetryLocked(task_id, worker_id);
  });
}

bool Engine::ReconcileRunningAttemptLocked(const std::string& task_id, const storage::FailureAttemptState* given) {
  auto tit = tasks_.find(task_id);
  if (tit == tasks_.end()) {
    ClearRunningRetryLocked(task_id);
    return true;
  }
  if (pending_failures_.count(task_id)) {
    ClearRunningRetryLocked(task_id);
    return false;
  }
  storage::FailureAttemptState read;
  if (given == nullptr) {
    if (ReadFailureAttempt(task_id, &read)) return false;
    given = &read;
  }
  const pb::Task& durable = given->task;
  const std::string workflow_id = tit->second.workflow_id();
  auto wit = workflows_.find(workflow_id);
  if (wit == workflows_.end()) return false;
  WorkflowPtr wf = wit->second;
  const bool active = durable.status() == pb::TASK_STATUS_DISPATCHED || durable.status() == pb::TASK_STATUS_RUNNING;
  if (active) return false;  // the store still holds the attempt open
  if (wf->template_version() != given->template_version) return false;
  pb::Node* node = FindNode(*wf, tit->second.node_id());
  if (node == nullptr || given->node.node_id() != node->node_id()) return false;
  if ((given->node.status() == pb::NODE_STATUS_QUEUED || given->node.status() == pb::NODE_STATUS_RUNNING) &&
      given->node.current_task_id() == task_id) {
    return false;
  }
  // Memory follows the store.
  if (node->status() == pb::NODE_STATUS_SUCCEEDED || given->node.status() == pb::NODE_STATUS_SUCCEEDED) {
    InvalidateContextFactsLocked(workflow_id);
  }
  *node = given->node;
  wf->set_status(given->workflow_status);
  MarkReadyDirtyLocked(workflow_id);
  pb::Task done = tit->second;
  done.set_status(durable.status());
  if (durable.status() == pb::TASK_STATUS_SUCCEEDED) {
    FinishSucceededAttemptLocked(done);
    PublishContextCompletionsLocked(workflow_id);
  } else {
    tasks_.erase(tit);
    PostTaskComplete(done);
  }
  ClearRunningRetryLocked(task_id);
  internal::Log(go::Sprintf("[Engine] reconciled late attempt task_id=%s workflow_id=%s durable_status=%s", task_id,
                            workflow_id, pb::EnumName(durable.status())));
  // The advance runs beside the caller, which holds the engine lock.
  callbacks_.Post([this, wf] { AdvanceWithFreshContext(wf); });
  pb::Node empty;
  empty.set_workflow_id(workflow_id);
  PostReady(empty);
  return true;
}

void Engine::FinishSucceededAttemptLocked(const pb::Task& task) {
  tasks_.erase(task.task_id());
  InvalidateContextFactsLocked(task.workflow_id());
  exempt_retries_.erase(task.workflow_id() + ":" + task.node_id());
  storage_->NotifyNodeStatusChanged(task.workflow_id(), task.node_id(), pb::NODE_STATUS_SUCCEEDED);
  WithholdCompletionLocked(task);
}

go::Error Engine::MarkTaskSucceeded(const std::string& task_id, const std::string& output_json) {
  ObservedLock lock(mu_, metrics_, EngineOperation::kSucceeded);
  if (pending_attempts_.count(task_id)) {
    ReconcileAttemptLocked(task_id);
    if (!pending_attempts_.count(task_id)) return nullptr;
    return go::New("task transition awaiting durable reconciliation");
  }
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) {
    lock.unlock();
    pb::Task stored;
    if (go::Error err = storage::GetTask(*storage_, go::Context::Background(), task_id, &stored)) {
      return go::Errorf("load task %s for success finalization: %w", task_id, err);
    }
    if (stored.status() == pb::TASK_STATUS_SUCCEEDED || stored.status() == pb::TASK_STATUS_CANCELED) return nullptr;
    return go::Errorf("task %s is not active in Engine memory (persisted status: %s)", task_id, pb::EnumName(stored.status()));
  }
  pb::Task& task = it->second;
  const std::string workflow_id = task.workflow_id();
  if (WorkflowAttemptPendingLocked(workflow_id)) return go::New("workflow attempt reconciliation pending");
  if (canceling_workflows_.count(workflow_id)) return go::Errorf("workflow %s cancellation is in progress", workflow_id);
  auto wit = workflows_.find(workflow_id);
  if (wit == workflows_.end()) return go::Errorf("active workflow %s for task %s is not in Engine memory", workflow_id, task_id);
  WorkflowPtr wf = wit->second;
  if (auto intent = preemption_intents_.find(task_id); intent != preemption_intents_.end()) {
    if (!intent->second.report) {
      TerminalReport held;
      held.succeeded = true;
      held.output_json = output_json;
      intent->second.report = held;
    }
    return nullptr;
  }
  pb::Node* node = FindNode(*wf, task.node_id());
  if (node == nullptr) return go::Errorf("active node %s for task %s is not in Engine memory", task.node_id(), task_id);

  std::string output = output_json;
  if (!output.empty()) {
    if (go::Error err = storage::SaveTaskChunk(*storage_, go::Context::Background(), task_id, 0, output, true,
                                               static_cast<int32_t>(output.size()))) {
      return go::Errorf("save direct output for task %s: %w", task_id, err);
    }
  } else if (go::Error err = storage::ConcatTaskChunks(*storage_, go::Context::Background(), task_id, &output)) {
    return go::Errorf("load persisted output for task %s: %w", task_id, err);
  }

  const pb::Task before_task = task;
  const pb::Node before_node = *node;
  const auto now = Clock::now();
  task.mutable_output()->set_json(output);
  *task.mutable_finished_at() = internal::ToTimestamp(now);

  const pb::NodeTemplate* tn = TemplateNodeLocked(*wf, *node);
  if (node->kind() == pb::NODE_KIND_AGENTIC && tn != nullptr && !tn->route_expression().empty()) {
    auto fail = [&](const char* code, const std::string& message) {
      pb::ErrorInfo e;
      e.set_code(code);
      e.set_message(message);
      task = before_task;
      lock.unlock();
      MarkTaskFailedResult(task_id, &e, false);
      return go::Error();
    };
    cel::ProgramRef program;
    if (go::Error err = evaluator_->Compile(tn->route_expression(), &program)) {
      return fail("ROUTE_EXPRESSION_COMPILE_FAILED", err.Text());
    }
    const std::map<std::string, std::string> metadata(wf->asset_metadata().begin(), wf->asset_metadata().end());
    std::vector<std::string> targets;
    if (go::Error err = evaluator_->EvaluateStringList(program, wf->input().json(), wf->asset_id(), metadata,
                                                       SucceededOutputs(*wf), output, &targets)) {
      return fail("ROUTE_EXPRESSION_EVALUATION_FAILED", err.Text());
    }
    for (const auto& target : targets) {
      if (!std::count(tn->candidates().begin(), tn->candidates().end(), target)) {
        std::string list = "[";
        for (int i = 0; i < tn->candidates_size(); ++i) list += (i ? " " : "") + tn->candidates(i);
        return fail("INVALID_ROUTED_TARGET", go::Sprintf("target %s is not in candidates list: %s", target, list + "]"));
      }
    }
    node->clear_routed_to();
    for (const auto& target : targets) node->add_routed_to(target);
  }
  task.set_status(pb::TASK_STATUS_SUCCEEDED);
  SetNodeStatusLocked(node, pb::NODE_STATUS_SUCCEEDED);
  *node->mutable_output() = task.output();
  *node->mutable_finished_at() = task.finished_at();
  node->set_archive_status(pb::ARCHIVE_STATUS_PENDING);

  const std::vector<std::string> routed(node->routed_to().begin(), node->routed_to().end());
  const bool with_routing = node->kind() == pb::NODE_KIND_AGENTIC;
  const std::string node_id = node->node_id();
  storage::TxFunc write = [task_id, workflow_id, node_id, now, routed, with_routing](storage::Tx& tx) -> go::Error {
    bool changed = false;
    if (go::Error e = storage::UpdateTaskStatusIfActiveTx(tx, task_id, pb::TASK_STATUS_SUCCEEDED, now, nullptr, &changed)) {
      return e;
    }
    if (changed) {
      if (go::Error e = storage::UpdateNodeStatusRoutingAndArchiveIfCurrentTx(
              tx, workflow_id, node_id, pb::NODE_STATUS_SUCCEEDED, now, nullptr, pb::ARCHIVE_STATUS_PENDING, task_id,
              with_routing ? &routed : nullptr, pb::FAILURE_TYPE_UNSPECIFIED, &changed)) {
        return e;
      }
    }
    if (!changed) return storage::ErrAttemptStateConflict();
    return nullptr;
  };
  storage::WriteMetrics metrics;
  go::Error err = AttemptWrite(write, &metrics);
  if (err) {
    auto pending = std::make_unique<PendingAttempt>();
    pending->task = task;
    pending->before_task = before_task;
    pending->before_node = before_node;
    pending->target_node = *node;
    pending->write = write;
    bool applied = false, was_before = false;
    if (OpenOutcome(err, metrics)) InspectAttemptLocked(*pending, &applied, &was_before);
    if (!applied) {
      task = before_task;
      *node = before_node;
      MarkReadyDirtyLocked(workflow_id);
      if (OpenOutcome(err, metrics)) {
        pending_attempts_[task_id] = std::move(pending);
        ScheduleAttemptReconcileLocked(task_id);
      }
      return go::Errorf("persist success state for task %s: %w", task_id, err);
    }
  }
  internal::Log(go::Sprintf("[TaskTrace] task_success_persisted task_id=%s workflow_id=%s node_id=%s", task_id, workflow_id,
                            node_id));
  const pb::Task done = task;
  FinishSucceededAttemptLocked(done);
  lock.unlock();
  AdvanceWithFreshContext(wf);
  return nullptr;
}

}  // namespace norvik::dag
