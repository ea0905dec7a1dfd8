// Failed, cancelled and killed attempts: the error classes, the retry budget of a node's retry
// session, and the transition each report makes (retry at once, retry without charging the
// budget, reschedule, cancel, or fail with a failure type that later drives a delayed retry,
// a retry in the next application session or the end of the workflow).
#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "center/genpb/node_type.h"
#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "go/format.h"

namespace norvik::dag {

namespace {

enum PostAction { kAdvance = 0, kReschedule = 1, kRetry = 2, kExemptRetry = 3, kPreempted = 4 };

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
bool ContainsAny(const std::string& s, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return s.find(p) != std::string::npos; });
}

bool IsCloudHTTP429(const pb::ErrorInfo* e) {
  static const re2::RE2 kPattern("(?i)(?:status code|http)\\s+429\\b");
  return e != nullptr && e->code() == "BREL_EXECUTION_ERROR" && re2::RE2::PartialMatch(e->message(), kPattern);
}

bool IsImmediateRetryableBREL(const pb::ErrorInfo* e) {
  if (e == nullptr) return false;
  if (e->code() == "BREL_CONNECT_FAILED" || e->code() == "STREAM_START_FAILED" || e->code() == "STREAM_CLOSED_UNEXPECTEDLY") {
    return true;
  }
  return e->code() == "BREL_EXECUTION_ERROR" &&
         ContainsAny(Lower(e->message()), {"backend_handoff_timeout", "selected model is at capacity", "model is at capacity",
                                           "temporarily at capacity", "resource exhausted", "too many requests",
                                           "service unavailable"});
}

bool IsRetryBudgetExemptBREL(const pb::ErrorInfo* e) {
  return e != nullptr && e->code() == "BREL_EXECUTION_ERROR" && ContainsAny(Upper(e->message()), {"RUNTIME_FATAL", "DELIVERY_ERROR"});
}

bool IsHostTimeout(const pb::ErrorInfo* e) {
  if (e == nullptr) return false;
  std::string code = e->code();
  code.erase(0, code.find_first_not_of(" \t\r\n"));
  code.erase(code.find_last_not_of(" \t\r\n") + 1);
  return ContainsAny(Upper(code), {"TIMEOUT", "TIMED_OUT", "DEADLINE_EXCEEDED"}) ||
         ContainsAny(Lower(e->message()), {"timeout", "timed out", "deadline exceeded"});
}

bool IsRetryBudgetExempt(const pb::ErrorInfo* e, pb::ExecutorType executor) {
  if (e == nullptr) return false;
  return e->code() == "ANALYSIS_MODE_CHANGED" || (executor != pb::EXECUTOR_TYPE_HOST && IsRetryBudgetExemptBREL(e));
}

bool IsImmediateRetryable(const pb::ErrorInfo* e, pb::ExecutorType executor) {
  if (e == nullptr || IsCloudHTTP429(e) || IsRetryBudgetExempt(e, executor)) return false;
  if (Engine::IsRetrySessionLimitExemptError(e)) return true;
  return executor == pb::EXECUTOR_TYPE_HOST ? IsHostTimeout(e) : IsImmediateRetryableBREL(e);
}

pb::FailureType TaskFailureType(const pb::Task& task, const pb::ErrorInfo* e, std::optional<bool> retryable) {
  if (Engine::IsRetrySessionLimitExemptError(e)) return pb::FAILURE_TYPE_TRANSIENT;
  if (task.executor() == pb::EXECUTOR_TYPE_HOST) return IsHostTimeout(e) ? pb::FAILURE_TYPE_TRANSIENT : pb::FAILURE_TYPE_PERMANENT;
  if (retryable) return *retryable ? pb::FAILURE_TYPE_TRANSIENT : pb::FAILURE_TYPE_PERMANENT;
  return Engine::GetFailureType(e);
}

int32_t SessionAttempts(const pb::Node& n) {
  if (n.session_attempt_count() == 0 && n.retry_session_index() <= 1 && n.attempt_count() > 0) return n.attempt_count();
  return n.session_attempt_count();
}
int32_t SessionAllowance(const pb::Node& n) { return n.retry_session_index() <= 1 ? n.max_retries() + 1 : n.max_retries(); }
bool HasFutureRetrySession(const pb::Node& n) {
  if (Engine::IsRetrySessionLimitExemptError(n.has_last_error() ? &n.last_error() : nullptr)) return n.max_retries() > 0;
  return n.retry_session_index() < n.max_retry_sessions();
}

}  // namespace

pb::FailureType Engine::GetFailureType(const pb::ErrorInfo* e) {
  if (e == nullptr) return pb::FAILURE_TYPE_PERMANENT;
  const std::string& code = e->code();
  if (code == "BREL_EXECUTION_ERROR") {
    return ContainsAny(Lower(e->message()), {"material corrupt", "invalid parameter", "invalid argument", "unknown field",
                                             "missing required", "is empty", "unsupported"})
               ? pb::FAILURE_TYPE_PERMANENT
               : pb::FAILURE_TYPE_TRANSIENT;
  }
  static constexpr const char* kTransient[] = {
      "SOURCE_TEMPORARILY_UNAVAILABLE", "BREL_RUNTIME_UNAVAILABLE", "LOST", "STREAM_TIMEOUT", "DISPATCH_REJECTED",
      "BREL_CONNECT_FAILED", "SEND_REQUEST_FAILED", "STREAM_START_FAILED", "DISPATCH_RPC_FAILED", "REPORT_CHUNK_FAILED",
      "NO_COMPATIBLE_WORKER", "RESOURCE_INSUFFICIENT", "BREL_INSTANCE_NOT_FOUND", "STREAM_CLOSED_UNEXPECTEDLY",
      "DISPATCH_CONNECTIVITY_FAILED"};
  for (const char* c : kTransient) {
    if (code == c) return pb::FAILURE_TYPE_TRANSIENT;
  }
  return pb::FAILURE_TYPE_PERMANENT;
}

bool Engine::IsRetrySessionLimitExemptError(const pb::ErrorInfo* e) {
  if (e == nullptr) return false;
  return IsCloudHTTP429(e) || e->code() == "DISPATCH_REJECTED" || e->code() == "RESOURCE_INSUFFICIENT" ||
         e->code() == "DISPATCH_CONNECTIVITY_FAILED";
}

FailureTransitionResult Engine::MarkTaskFailedResult(const std::string& task_id, const pb::ErrorInfo* error,
                                                     std::optional<bool> retryable) {
  std::unique_lock lock(mu_);
  FailureTransitionResult result;
  result.task_id = task_id;
  // A transition of this task whose commit stayed open is settled before anything else.
  if (pending_failures_.count(task_id)) {
    FailureTransitionResult r = ResolvePendingFailureLocked(task_id);
    if (r.disposition != "NOT_COMMITTED") return r;
  }
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) {
    storage::FailureAttemptState state;
    go::Error err = ReadFailureAttempt(task_id, &state);
    if (go::Is(err, storage::ErrNoRows())) {
      result.disposition = "NOT_FOUND";
      return result;
    }
    if (err) {
      result.disposition = "COMMIT_UNKNOWN";
      result.cause = err;
      return result;
    }
    result.workflow_id = state.task.workflow_id();
    result.attempt = state.task.attempt_index();
    const auto s = state.task.status();
    const bool terminal = s == pb::TASK_STATUS_SUCCEEDED || s == pb::TASK_STATUS_FAILED || s == pb::TASK_STATUS_PREEMPTED ||
                          s == pb::TASK_STATUS_CANCELED;
    const bool node_on_it = (state.node.status() == pb::NODE_STATUS_QUEUED || state.node.status() == pb::NODE_STATUS_RUNNING) &&
                            state.node.current_task_id() == task_id;
    if (terminal && !node_on_it && (s == pb::TASK_STATUS_PREEMPTED || state.node.attempt_count() >= state.task.attempt_index())) {
      result.disposition = "ALREADY_APPLIED";
    } else {
      result.disposition = "COMMIT_UNKNOWN";
      result.cause = go::New("durable attempt is not consistently terminal");
    }
    return result;
  }
  pb::Task& task = it->second;
  result.workflow_id = task.workflow_id();
  result.attempt = task.attempt_index();
  if (WorkflowAttemptPendingLocked(task.workflow_id())) {
    result.disposition = "COMMIT_UNKNOWN";
    result.cause = go::New("attempt reconciliation pending");
    return result;
  }
  if (canceling_workflows_.count(task.workflow_id())) {
    result.disposition = "DEFERRED";
    return result;
  }
  const std::string code0 = error ? error->code() : "";
  if (code0 == "APP_SHUTDOWN" || code0 == "PREEMPTED") {
    return MarkTaskPreemptedResultLocked(task_id, code0 == "APP_SHUTDOWN" ? "APP_SHUTDOWN" : error->message());
  }
  if (auto intent = preemption_intents_.find(task_id); intent != preemption_intents_.end()) {
    if (!intent->second.report) {
      TerminalReport held;
      if (error) held.error = *error;
      held.retryable = retryable;
      intent->second.report = held;
    }
    result.disposition = "DEFERRED";
    return result;
  }
  auto wit = workflows_.find(task.workflow_id());
  pb::Node* node = wit == workflows_.end() ? nullptr : FindNode(*wit->second, task.node_id());
  if (node == nullptr) {
    result.disposition = "NOT_FOUND";
    return result;
  }
  WorkflowPtr wf = wit->second;
  const pb::Task before_task = task;
  const pb::Node before_node = *node;
  const auto now = Clock::now();
  const pb::ErrorInfo report = error ? *error : pb::ErrorInfo();
  const std::string code = error ? error->code() : "";
  task.set_status(code == "CANCELED" || code == "KILLED" || code == "ASSET_DELETED" ? pb::TASK_STATUS_CANCELED
                                                                                 : pb::TASK_STATUS_FAILED);
  if (error) *task.mutable_error() = *error;
  *task.mutable_finished_at() = internal::ToTimestamp(now);

  // A node whose budget-exempt failures keep coming back (a poison input reported as a mode
  // change or a runtime fault) would be retried for ever: past a few in a row in this run its
  // failures are charged like any other.
  const std::string exempt_key = wf->workflow_id() + ":" + node->node_id();
  const bool exempt = IsRetryBudgetExempt(error, task.executor()) && exempt_retries_[exempt_key] < kMaxConsecutiveExemptRetries;

  int action = kAdvance;
  std::function<go::Error(storage::Tx&)> node_write;
  const std::string wf_id = wf->workflow_id(), node_id = node->node_id();
  if ((code == "CANCELED" || code == "KILLED") && node->realtime() || code == "ASSET_DELETED") {
    SetNodeStatusLocked(node, pb::NODE_STATUS_CANCELED);
    *node->mutable_last_error() = report;
    *node->mutable_finished_at() = task.finished_at();
    node->set_failure_type(pb::FAILURE_TYPE_UNSPECIFIED);
    node_write = [this, wf_id, node_id, now, report](storage::Tx& tx) {
      return storage::UpdateNodeStatusTx(*storage_, tx, wf_id, node_id, pb::NODE_STATUS_CANCELED, now, &report,
                                         pb::FAILURE_TYPE_UNSPECIFIED);
    };
  } else if (code == "CANCELED" || code == "KILLED" ||
             (IsImmediateRetryable(error, task.executor()) && SessionAttempts(*node) < SessionAllowance(*node))) {
    if (code == "CANCELED" || code == "KILLED") {
      internal::Log(go::Sprintf("[Engine] Non-realtime node %s cancelled. Resetting to READY for reschedule.", node_id));
      action = kReschedule;
    } else {
      internal::Log(go::Sprintf("[Engine] Recoverable error detected for task %s (node=%s, error=%v, attempt=%d). Resetting "
                                "node to READY immediately.",
                                task_id, node_id, report.message(), node->attempt_count()));
      action = kRetry;
    }
    SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
    internal::ResetNodeForRetry(node, report, now);
    node_write = [wf_id, node_id, now, report](storage::Tx& tx) {
      return storage::ResetNodeReadyForRetryTx(tx, wf_id, node_id, now, &report);
    };
  } else if (exempt) {
    internal::Log(go::Sprintf("[Engine] Retry-budget-exempt failure for task %s (node=%s, error=%v). Resetting node to READY "
                              "with retry count reverted.",
                              task_id, node_id, report.message()));
    SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
    internal::ResetNodeForRetry(node, report, now);
    if (node->attempt_count() > 0) node->set_attempt_count(node->attempt_count() - 1);
    if (node->session_attempt_count() > 0) node->set_session_attempt_count(node->session_attempt_count() - 1);
    action = kExemptRetry;
    const pb::Node copy = *node;
    node_write = [copy](storage::Tx& tx) { return storage::SaveNodeTx(tx, copy); };
  } else {
    pb::FailureType type = TaskFailureType(task, error, retryable);
    SetNodeStatusLocked(node, pb::NODE_STATUS_FAILED);
    *node->mutable_finished_at() = task.finished_at();
    *node->mutable_last_error() = report;
    if (IsCloudHTTP429(error)) {
      internal::Log(go::Sprintf("[Engine] Node %s received cloud HTTP 429; waiting for the next app session.", node_id));
      RecordRetrySessionExhaustion(node, report);
    } else if (SessionAttempts(*node) >= SessionAllowance(*node)) {
      if (type == pb::FAILURE_TYPE_TRANSIENT) {
        RecordRetrySessionExhaustion(node, report);
        if (HasFutureRetrySession(*node)) {
          internal::Log(go::Sprintf("[Engine] Node %s exhausted retry session %d/%d (session_attempts=%d, max_retries=%d). "
                                    "Waiting for the next app session.",
                                    node_id, node->retry_session_index(), node->max_retry_sessions(),
                                    node->session_attempt_count(), node->max_retries()));
        } else {
          internal::Log(go::Sprintf("[Engine] Node %s exhausted final retry session %d/%d (session_attempts=%d, "
                                    "max_retries=%d). Forcing failure to PERMANENT.",
                                    node_id, node->retry_session_index(), node->max_retry_sessions(),
                                    node->session_attempt_count(), node->max_retries()));
          type = pb::FAILURE_TYPE_PERMANENT;
        }
      } else {
        internal::Log(go::Sprintf("[Engine] Node %s failed permanently; no retry session will be opened.", node_id));
      }
    }
    node->set_failure_type(type);
    internal::Log(go::Sprintf("[TaskFailureClassified] task_id=%s workflow_id=%s executor=%s source_code=%s failure_type=%s "
                              "lifecycle_reason=none retry_scheduled=%t",
                              task_id, wf_id, pb::EnumName(task.executor()), code, pb::EnumName(type),
                              type == pb::FAILURE_TYPE_TRANSIENT));
    const pb::Node copy = *node;
    node_write = [this, copy, now, report](storage::Tx& tx) -> go::Error {
      if (go::Error e = storage::UpdateNodeStatusTx(*storage_, tx, copy.workflow_id(), copy.node_id(), pb::NODE_STATUS_FAILED,
                                                    now, &report, copy.failure_type())) {
        return e;
      }
      return storage::UpdateNodeRetrySessionStateTx(tx, copy);
    };
  }
  result = PersistFailureLocked(wf, &task, node, before_task, before_node, action, retryable, node_write);
  if (result.disposition == "APPLIED") {
    if (action == kExemptRetry) ++exempt_retries_[exempt_key];
    else if (action != kReschedule) exempt_retries_.erase(exempt_key);
  }
  return result;
}

namespace {

bool SameMessages(const google::protobuf::RepeatedPtrField<pb::RetrySessionExhaustion>& a,
                  const google::protobuf::RepeatedPtrField<pb::RetrySessionExhaustion>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (a[i].SerializeAsString() != b[i].SerializeAsString()) return false;
  }
  return true;
}

}  // namespace

bool Engine::FailureStateMatches(const pb::Task& task, const pb::Node& node, const pb::Task& want_task,
                                 const pb::Node& want_node) {
  return task.task_id() == want_task.task_id() && task.attempt_index() == want_task.attempt_index() &&
         task.status() == want_task.status() && task.error().SerializeAsString() == want_task.error().SerializeAsString() &&
         node.node_id() == want_node.node_id() && node.status() == want_node.status() &&
         node.current_task_id() == want_node.current_task_id() && node.attempt_count() == want_node.attempt_count() &&
         node.session_attempt_count() == want_node.session_attempt_count() &&
         node.retry_session_index() == want_node.retry_session_index() &&
         node.retry_session_id() == want_node.retry_session_id() &&
         node.retry_session_exhausted() == want_node.retry_session_exhausted() &&
         SameMessages(node.retry_session_exhaustions(), want_node.retry_session_exhaustions()) &&
         node.last_error().SerializeAsString() == want_node.last_error().SerializeAsString() &&
         node.failure_type() == want_node.failure_type();
}

go::Error Engine::PersistedFailureStateLocked(const std::string& task_id, const std::string& workflow_id,
                                              const std::string& node_id, storage::FailureAttemptState* state) {
  if (go::Error err = ReadFailureAttempt(task_id, state)) return err;
  auto wit = workflows_.find(workflow_id);
  const go::Error changed = go::New("failure transition workflow state changed during verification");
  if (wit == workflows_.end() || state->task.workflow_id() != workflow_id || state->node.node_id() != node_id) return changed;
  const pb::Workflow& wf = *wit->second;
  if (state->template_version != wf.template_version()) return changed;
  if (state->workflow_status == wf.status()) return nullptr;
  // A preemption that would make the workflow PENDING is exactly the transition under
  // reconciliation while no other task of it is active.
  if (state->task.status() == pb::TASK_STATUS_PREEMPTED && state->workflow_status == pb::WORKFLOW_STATUS_PENDING &&
      wf.status() == pb::WORKFLOW_STATUS_RUNNING) {
    for (const auto& [id, t] : tasks_) {
      if (id != task_id && t.workflow_id() == workflow_id &&
          (t.status() == pb::TASK_STATUS_DISPATCHED || t.status() == pb::TASK_STATUS_RUNNING)) {
        return changed;
      }
    }
    return nullptr;
  }
  return changed;
}

FailureTransitionResult Engine::PersistFailureLocked(const WorkflowPtr& wf, pb::Task* task, pb::Node* node,
                                                     const pb::Task& before_task, const pb::Node& before_node, int action,
                                                     std::optional<bool> retryable,
                                                     const std::function<go::Error(storage::Tx&)>& node_write) {
  FailureTransitionResult result;
  result.task_id = task->task_id();
  result.workflow_id = task->workflow_id();
  result.attempt = task->attempt_index();
  const pb::Task target_task = *task;
  const pb::Node target_node = *node;
  storage::TxFunc write = [target_task, node_write](storage::Tx& tx) -> go::Error {
    bool changed = false;
    const auto finished = internal::FromTimestamp(target_task.finished_at());
    if (go::Error e = storage::UpdateTaskStatusIfActiveTx(tx, target_task.task_id(), target_task.status(), finished,
                                                          target_task.has_error() ? &target_task.error() : nullptr,
                                                          &changed)) {
      return e;
    }
    if (!changed) return go::Errorf("task %s: %w", target_task.task_id(), storage::ErrAttemptStateConflict());
    return node_write(tx);
  };
  storage::WriteMetrics metrics;
  go::Error err = AttemptWrite(write, &metrics);
  if (!err) {
    result.disposition = "APPLIED";
    FinishFailureTransitionLocked(wf, *task, node, action);
    return result;
  }
  auto roll_back = [&] {
    *task = before_task;
    *node = before_node;
    MarkReadyDirtyLocked(wf->workflow_id());
  };
  result.cause = err;
  if (metrics.stage == "commit") {
    storage::FailureAttemptState state;
    go::Error read = PersistedFailureStateLocked(task->task_id(), wf->workflow_id(), node->node_id(), &state);
    if (!read && FailureStateMatches(state.task, state.node, target_task, target_node)) {
      internal::Log(go::Sprintf("[Engine] Confirmed failure transition after commit error task_id=%s: %v", task->task_id(), err));
      result.disposition = "APPLIED";
      result.cause = nullptr;
      FinishFailureTransitionLocked(wf, *task, node, action);
      return result;
    }
    if (read || !FailureStateMatches(state.task, state.node, before_task, before_node)) {
      roll_back();
      auto pending = std::make_shared<PendingFailure>();
      pending->before_task = before_task;
      pending->before_node = before_node;
      pending->target_task = target_task;
      pending->target_node = target_node;
      pending->action = action;
      pending->retryable = retryable;
      if (auto old = pending_failures_.find(task->task_id()); old != pending_failures_.end() && old->second->timer) {
        timers_.Stop(old->second->timer);
      }
      pending_failures_[task->task_id()] = pending;
      ScheduleFailureReconcileLocked(task->task_id());
      result.disposition = "COMMIT_UNKNOWN";
      if (read) result.cause = read;
      return result;
    }
  } else if (go::Is(err, storage::ErrAttemptStateConflict())) {
    // Another path closed the attempt in the store: memory follows the store.
    roll_back();
    if (ReconcileRunningAttemptLocked(task->task_id(), nullptr)) {
      result.disposition = "ALREADY_APPLIED";
      result.cause = nullptr;
      return result;
    }
    ScheduleRunningRetryLocked(task->task_id(), task->assigned_worker_id());
    result.disposition = "COMMIT_UNKNOWN";
    return result;
  }
  roll_back();
  result.disposition = "NOT_COMMITTED";
  ScheduleFailedWriteRetryLocked(task->task_id(), target_task.has_error() ? &target_task.error() : nullptr, retryable);
  return result;
}

FailureTransitionResult Engine::ResolvePendingFailureLocked(const std::string& task_id) {
  std::shared_ptr<PendingFailure> pending = pending_failures_.at(task_id);
  FailureTransitionResult result;
  result.disposition = "COMMIT_UNKNOWN";
  result.task_id = task_id;
  result.workflow_id = pending->before_task.workflow_id();
  result.attempt = pending->before_task.attempt_index();
  storage::FailureAttemptState state;
  if (go::Error err = PersistedFailureStateLocked(task_id, pending->before_task.workflow_id(),
                                                  pending->before_node.node_id(), &state)) {
    result.cause = err;
    ScheduleFailureReconcileLocked(task_id);
    return result;
  }
  if (FailureStateMatches(state.task, state.node, pending->target_task, pending->target_node)) {
    auto wit = workflows_.find(pending->before_task.workflow_id());
    auto tit = tasks_.find(task_id);
    if (wit == workflows_.end() || tit == tasks_.end()) {
      result.cause = go::New("failure transition memory state unavailable");
      ScheduleFailureReconcileLocked(task_id);
      return result;
    }
    pb::Node* node = FindNode(*wit->second, pending->before_node.node_id());
    if (node == nullptr) {
      result.cause = go::New("failure transition node unavailable");
      ScheduleFailureReconcileLocked(task_id);
      return result;
    }
    tit->second = pending->target_task;
    if (node->status() == pb::NODE_STATUS_SUCCEEDED || pending->target_node.status() == pb::NODE_STATUS_SUCCEEDED) {
      InvalidateContextFactsLocked(wit->second->workflow_id());
    }
    *node = pending->target_node;
    MarkReadyDirtyLocked(wit->second->workflow_id());
    ClearPendingFailureLocked(task_id);
    WorkflowPtr wf = wit->second;
    FinishFailureTransitionLocked(wf, pending->target_task, node, pending->action);
    result.disposition = "ALREADY_APPLIED";
    return result;
  }
  if (FailureStateMatches(state.task, state.node, pending->before_task, pending->before_node)) {
    ClearPendingFailureLocked(task_id);
    result.disposition = "NOT_COMMITTED";
    return result;
  }
  result.cause = go::New("durable task/node transition does not match either expected state");
  ScheduleFailureReconcileLocked(task_id);
  return result;
}

void Engine::ClearPendingFailureLocked(const std::string& task_id) {
  auto it = pending_failures_.find(task_id);
  if (it == pending_failures_.end()) return;
  if (it->second->timer) timers_.Stop(it->second->timer);
  pending_failures_.erase(it);
}

void Engine::ScheduleFailureReconcileLocked(const std::string& task_id) {
  auto it = pending_failures_.find(task_id);
  if (it == pending_failures_.end() || it->second->timer || shutting_down_) return;
  std::weak_ptr<PendingFailure> weak = it->second;
  it->second->timer = timers_.After(std::chrono::seconds(1), [this, task_id, weak] {
    pb::ErrorInfo error;
    bool has_error = false;
    std::optional<bool> retryable;
    {
      std::unique_lock lock(mu_);
      auto current = pending_failures_.find(task_id);
      auto record = weak.lock();
      if (shutting_down_ || current == pending_failures_.end() || current->second != record) return;
      record->timer = 0;
      has_error = record->target_task.has_error();
      error = record->target_task.error();
      retryable = record->retryable;
    }
    const FailureTransitionResult r = MarkTaskFailedResult(task_id, has_error ? &error : nullptr, retryable);
    if (r.disposition == "COMMIT_UNKNOWN" || r.disposition == "NOT_COMMITTED") {
      internal::Log(go::Sprintf("[Engine] Failure transition retry task_id=%s disposition=%s error=%v", task_id,
                                r.disposition, r.cause));
    }
  });
}

void Engine::ScheduleFailedWriteRetryLocked(const std::string& task_id, const pb::ErrorInfo* error,
                                            std::optional<bool> retryable) {
  if (shutting_down_ || failure_retry_timers_.count(task_id)) return;
  std::optional<pb::ErrorInfo> copy;
  if (error) copy = *error;
  failure_retry_timers_[task_id] = timers_.After(std::chrono::seconds(2), [this, task_id, copy, retryable] {
    {
      std::unique_lock lock(mu_);
      if (shutting_down_) return;
      failure_retry_timers_.erase(task_id);
    }
    MarkTaskFailedResult(task_id, copy ? &*copy : nullptr, retryable);
  });
}

void Engine::FinishFailureTransitionLocked(const WorkflowPtr& wf, const pb::Task& task, pb::Node* node, int action) {
  const std::string task_id = task.task_id();
  ClearRunningRetryLocked(task_id);
  if (auto it = failure_retry_timers_.find(task_id); it != failure_retry_timers_.end()) {
    timers_.Stop(it->second);
    failure_retry_timers_.erase(it);
  }
  if (action == kPreempted) {
    if (wf->status() == pb::WORKFLOW_STATUS_RUNNING) {
      bool idle = true;
      for (const auto& [id, t] : tasks_) {
        idle = idle && (id == task_id || t.workflow_id() != wf->workflow_id() ||
                        (t.status() != pb::TASK_STATUS_DISPATCHED && t.status() != pb::TASK_STATUS_RUNNING));
      }
      if (idle) {
        wf->set_status(pb::WORKFLOW_STATUS_PENDING);
        *wf->mutable_updated_at() = task.finished_at();
        MarkReadyDirtyLocked(wf->workflow_id());
      }
    }
    preemption_intents_.erase(task_id);
  }
  const pb::Task done = task;
  tasks_.erase(task_id);
  storage_->NotifyNodeStatusChanged(done.workflow_id(), node->node_id(), node->status());
  switch (action) {
    case kReschedule: PostReady(*node); break;
    case kPreempted:
    case kRetry:
      PostTaskComplete(done);
      PostReady(*node);
      break;
    case kExemptRetry:
      PostTaskComplete(done);
      // The node is offered again only after a short pause, so a fault that recurs at once does
      // not spin the dispatcher.
      if (on_ready_ && !shutting_down_) {
        timers_.After(std::chrono::milliseconds(500), [this, fn = on_ready_, copy = *node] {
          callbacks_.Post([fn, copy] { fn(copy); });
        });
      }
      break;
    default:
      if (workflows_.count(wf->workflow_id()) && workflows_.at(wf->workflow_id()) == wf) TryAdvanceWorkflowLocked(wf, nullptr);
      PostTaskComplete(done);
  }
}

bool Engine::PersistenceReconcilePending() const {
  std::shared_lock lock(mu_);
  return !pending_failures_.empty() || !pending_node_failure_timers_.empty() || !pending_advance_timers_.empty();
}

void Engine::MarkNodeFailed(const std::string& workflow_id, const std::string& node_id, const pb::ErrorInfo* error) {
  std::unique_lock lock(mu_);
  std::optional<pb::ErrorInfo> copy;
  if (error) copy = *error;
  MarkNodeFailedLocked(workflow_id, node_id, copy);
}

void Engine::MarkNodeFailedLocked(const std::string& workflow_id, const std::string& node_id,
                                  const std::optional<pb::ErrorInfo>& error) {
  const std::string key = workflow_id + std::string(1, '\0') + node_id;
  auto drop = [&] {
    if (auto it = pending_node_failure_timers_.find(key); it != pending_node_failure_timers_.end()) {
      timers_.Stop(it->second);
      pending_node_failure_timers_.erase(it);
    }
  };
  auto wit = workflows_.find(workflow_id);
  pb::Node* node = wit == workflows_.end() ? nullptr : FindNode(*wit->second, node_id);
  if (node == nullptr) {
    drop();
    return;
  }
  auto retry = [&] {
    auto it = pending_node_failure_timers_.find(key);
    if (shutting_down_ || (it != pending_node_failure_timers_.end() && it->second != 0)) return;
    auto slot = std::make_shared<TimerQueue::Id>(0);
    *slot = timers_.After(std::chrono::seconds(1), [this, key, workflow_id, node_id, error, slot] {
      std::unique_lock relock(mu_);
      auto entry = pending_node_failure_timers_.find(key);
      if (shutting_down_ || entry == pending_node_failure_timers_.end() || entry->second != *slot) return;
      entry->second = 0;
      MarkNodeFailedLocked(workflow_id, node_id, error);
    });
    pending_node_failure_timers_[key] = *slot;
  };
  if (WorkflowAttemptPendingLocked(workflow_id)) {
    retry();
    return;
  }
  const pb::FailureType type = GetFailureType(error ? &*error : nullptr);
  const auto now = Clock::now();
  if (go::Error err = AttemptWrite(
          [&](storage::Tx& tx) {
            return storage::UpdateNodeStatusTx(*storage_, tx, workflow_id, node_id, pb::NODE_STATUS_FAILED, now,
                                               error ? &*error : nullptr, type);
          },
          nullptr)) {
    internal::Log(go::Sprintf("[Engine] Failed to save node failure status: %v", err));
    retry();
    return;
  }
  drop();
  SetNodeStatusLocked(node, pb::NODE_STATUS_FAILED);
  if (error) *node->mutable_last_error() = *error;
  else node->clear_last_error();
  *node->mutable_finished_at() = internal::ToTimestamp(now);
  node->set_failure_type(type);
  WorkflowPtr wf = wit->second;
  TryAdvanceWorkflowLocked(wf, nullptr);
}

}  // namespace norvik::dag
