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
    node->set_status(pb::NODE_STATUS_CANCELED);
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
    internal::ResetNodeForRetry(node, report, now);
    node_write = [wf_id, node_id, now, report](storage::Tx& tx) {
      return storage::ResetNodeReadyForRetryTx(tx, wf_id, node_id, now, &report);
    };
  } else if (exempt) {
    internal::Log(go::Sprintf("[Engine] Retry-budget-exempt failure for task %s (node=%s, error=%v). Resetting node to READY "
                              "with retry count reverted.",
                              task_id, node_id, report.message()));
    internal::ResetNodeForRetry(node, report, now);
    if (node->attempt_count() > 0) node->set_attempt_count(node->attempt_count() - 1);
    if (node->session_attempt_count() > 0) node->set_session_attempt_count(node->session_attempt_count() - 1);
    action = kExemptRetry;
    const pb::Node copy = *node;
    node_write = [copy](storage::Tx& tx) { return storage::SaveNodeTx(tx, copy); };
  } else {
    pb::FailureType type = TaskFailureType(task, error, retryable);
    node->set_status(pb::NODE_STATUS_FAILED);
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
  result = PersistFailureLocked(wf, &task, node, before_task, before_node, action, node_write);
  if (result.disposition == "APPLIED") {
    if (action == kExemptRetry) ++exempt_retries_[exempt_key];
    else if (action != kReschedule) exempt_retries_.erase(exempt_key);
  }
  return result;
}

FailureTransitionResult Engine::PersistFailureLocked(const WorkflowPtr& wf, pb::Task* task, pb::Node* node,
                                                     const pb::Task& before_task, const pb::Node& before_node, int action,
                                                     const std::function<go::Error(storage::Tx&)>& node_write) {
  FailureTransitionResult result;
  result.task_id = task->task_id();
  result.workflow_id = task->workflow_id();
  result.attempt = task->attempt_index();
  const pb::Task closed = *task;
  storage::TxFunc write = [closed, node_write](storage::Tx& tx) -> go::Error {
    bool changed = false;
    const auto finished = internal::FromTimestamp(closed.finished_at());
    if (go::Error e = storage::UpdateTaskStatusIfActiveTx(tx, closed.task_id(), closed.status(), finished,
                                                          closed.has_error() ? &closed.error() : nullptr, &changed)) {
      return e;
    }
    if (!changed) return go::Errorf("task %s: %w", closed.task_id(), storage::ErrAttemptStateConflict());
    return node_write(tx);
  };
  storage::WriteMetrics metrics;
  go::Error err = AttemptWrite(write, &metrics);
  if (err) {
    bool applied = false;
    go::Error inspect;
    if (metrics.stage == "commit" || go::Is(err, storage::ErrAttemptStateConflict())) {
      storage::FailureAttemptState state;
      inspect = ReadFailureAttempt(task->task_id(), &state);
      applied = !inspect && state.task.status() == closed.status() && state.node.status() == node->status();
    }
    if (!applied) {
      *task = before_task;
      *node = before_node;
      RecordSchedulingChangeLocked(wf->workflow_id());
      result.disposition = inspect ? "COMMIT_UNKNOWN" : "NOT_COMMITTED";
      result.cause = inspect ? inspect : err;
      return result;
    }
  }
  result.disposition = "APPLIED";
  RecordSchedulingChangeLocked(wf->workflow_id());
  const pb::Task done = *task;
  tasks_.erase(done.task_id());
  storage_->NotifyNodeStatusChanged(done.workflow_id(), node->node_id(), node->status());
  switch (action) {
    case kReschedule: PostReady(*node); break;
    case kPreempted:
      preemption_intents_.erase(done.task_id());
      if (wf->status() == pb::WORKFLOW_STATUS_RUNNING) {
        bool idle = true;
        for (const auto& [id, t] : tasks_) idle = idle && t.workflow_id() != wf->workflow_id();
        if (idle) wf->set_status(pb::WORKFLOW_STATUS_PENDING);
      }
      PostTaskComplete(done);
      PostReady(*node);
      break;
    case kRetry:
    case kExemptRetry:
      PostTaskComplete(done);
      PostReady(*node);
      break;
    default:
      PostTaskComplete(done);
      TryAdvanceWorkflowLocked(wf, nullptr);
  }
  return result;
}

}  // namespace norvik::dag
