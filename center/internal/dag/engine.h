// The workflow graph engine: the in-memory owner of every active workflow of the center. It
// turns a submitted workflow into runtime nodes from its pinned template, promotes nodes whose
// dependencies have settled (deciding with the template's expressions), creates one task per
// node attempt at the dispatcher's request, records the running, success and failure of tasks
// and completes workflows.
//
// Persist first: every change is written to the store in one write transaction while the engine
// lock is held, and memory changes only after the write succeeded (or is restored from copies
// when it failed). A write whose outcome stayed open (it failed at commit) is never guessed at:
// the stored state is inspected, and when that cannot settle it the attempt is held as pending
// and reconciled on a 1, 2, 4, 8, 16, then 30 s timer; until then the workflow is neither
// advanced nor dispatched.
//
// Callbacks to the dispatcher (onReady, onTaskComplete) never run under the engine lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "center/internal/cel/evaluator.h"
#include "center/internal/dag/background.h"
#include "center/internal/dag/metrics.h"
#include "center/internal/storage/sqlite/storage.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "center/internal/template/loader.h"
#include "center/service.pb.h"
#include "go/context.h"
#include "go/error.h"

namespace norvik::dag {

namespace pb = norvik::center;

struct SubmitWorkflowOptions {
  go::Context context = go::Context::Background();
  std::string idempotency_key;
  bool green_channel = false;
  std::optional<pb::WorkflowSchedulingContext> scheduling_context;
};

// The dispatcher's snapshot of what decides a workflow's scheduling; task creation refuses a
// snapshot that no longer matches the workflow.
struct SchedulingPolicyToken {
  std::string owner_workflow_id;
  uint64_t template_generation = 0;
  uint64_t context_version = 0;
  std::string context_json;
  int32_t priority = 0;
  bool green_channel = false;
};

// A capacity-pool admission the dispatcher obtained for one dispatch.
struct CapacityAdmission {
  std::string pool_key;
  int32_t limit = 0;
  pb::WorkloadClass workload_class = pb::WorkloadClass{};
  bool borrowed = false;
};

// Why a task-creation write failed and how far it got: "NOT_COMMITTED" (the store holds the
// state before it), "COMMIT_UNKNOWN" (not settled yet; reconciled in the background) or
// "CONFLICT" (the store holds another attempt).
class TaskCreationError : public go::ErrorValue {
 public:
  TaskCreationError(std::string disposition, std::string task_id, std::string workflow_id, go::Error cause)
      : disposition_(std::move(disposition)), task_id_(std::move(task_id)), workflow_id_(std::move(workflow_id)),
        cause_(std::move(cause)) {}
  std::string Text() const override;
  go::Error Unwrap() const override { return cause_; }
  const std::string& disposition() const { return disposition_; }
  const std::string& task_id() const { return task_id_; }

 private:
  std::string disposition_, task_id_, workflow_id_;
  go::Error cause_;
};

// The outcome of a failure report: "APPLIED", "ALREADY_APPLIED", "NOT_COMMITTED",
// "COMMIT_UNKNOWN", "DEFERRED" or "NOT_FOUND".
struct FailureTransitionResult {
  std::string disposition;
  std::string task_id;
  std::string workflow_id;
  int32_t attempt = 0;
  go::Error cause;
};

// The write and the failure-attempt read that task creation, success and failure go through;
// tests substitute them to fail a write at its commit.
class FailureStore {
 public:
  virtual ~FailureStore() = default;
  virtual go::Error ExecuteWriteMeasured(const go::Context& ctx, storage::TxFunc fn, storage::WriteMetrics* metrics) = 0;
  virtual go::Error GetFailureAttemptState(const go::Context& ctx, const std::string& task_id,
                                           storage::FailureAttemptState* state) = 0;
};

class Engine {
 public:
  Engine(std::shared_ptr<cel::Evaluator> evaluator, storage::Storage* storage);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- session, settings and callbacks ----
  void SetAppSessionID(const std::string& id);
  std::string AppSessionID() const;
  go::Error SetAnalysisMode(const std::string& mode);
  void SetOnReady(std::function<void(const pb::Node&)> fn);
  void SetOnTaskComplete(std::function<void(const pb::Task&)> fn);
  void SetTransientRetryDelay(std::chrono::milliseconds d);
  void SetFailureStore(std::shared_ptr<FailureStore> store);
  // Stops every timer and refuses new submissions and tasks; returns the timers that were still
  // pending. A second call returns 0.
  int Quiesce();
  // Waits until every callback posted so far has run.
  void DrainCallbacks();

  // ---- templates ----
  void RegisterTemplates(const templates::TemplateSet& templates);
  void RegisterInvalidTemplate(const std::string& template_id, const std::string& version, const go::Error& err);
  std::string GetInvalidTemplateError(const std::string& template_id, const std::string& version) const;
  std::optional<pb::WorkflowTemplate> GetTemplate(const std::string& template_id) const;
  std::optional<pb::WorkflowTemplate> GetTemplateVersion(const std::string& template_id, const std::string& version) const;
  // The installed version of each template per analysis mode: exactly "local", "hybrid" and
  // "cloud", each registered, resolvable and valid for its mode, the cloud one distinct.
  go::Error SetTemplateVersionsByMode(const std::map<std::string, std::map<std::string, std::string>>& versions);
  // The version new work of the template must use (empty: the newest registered).
  go::Error SelectTemplateVersion(const std::string& template_id, const std::string& requested, std::string* version) const;
  // Whether `candidate` is the newer version: semantic-version precedence ("v" optional, short
  // forms allowed, build metadata ignored, invalid texts lowest), then byte order.
  static bool NewerTemplateVersion(const std::string& candidate, const std::string& current);

  // ---- submission and advancement ----
  go::Error SubmitWorkflowWithOptions(const std::string& template_id, const std::string& requested_version,
                                      const std::string& asset_id, const std::map<std::string, std::string>& asset_metadata,
                                      const std::string& input_json, int32_t priority, const SubmitWorkflowOptions& options,
                                      std::string* workflow_id, bool* created);
  void TryAdvanceWorkflow(const std::string& workflow_id);

  // ---- reads ----
  // A deep copy, from memory or the store; without outputs, node inputs and outputs are dropped.
  go::Error GetWorkflow(const std::string& workflow_id, bool include_outputs, pb::Workflow* out);
  std::vector<pb::Task> GetActiveTasks() const;
  bool IsTaskActive(const std::string& task_id) const;
  std::optional<SchedulingPolicyToken> SchedulingPolicy(const std::string& workflow_id) const;
  // The scheduling-change ring: the current sequence, and the workflows changed after `cursor`
  // (*full is set when the cursor is zero, ahead, or more than 1024 changes behind, or a change
  // named every workflow: the reader must then look at everything).
  uint64_t ReadySequence() const;
  std::vector<std::string> ReadyChangesSince(uint64_t cursor, bool* full) const;

  // ---- tasks ----
  go::Error CreateTask(const std::string& workflow_id, const std::string& node_id, int32_t attempt,
                       const std::string& worker_id, pb::Task* out);
  go::Error CreateTaskWithSchedulingPolicy(const std::string& workflow_id, const std::string& node_id, int32_t attempt,
                                           const std::string& worker_id, const CapacityAdmission* admission,
                                           const pb::Node* selection, const SchedulingPolicyToken* token, pb::Task* out);
  void MarkTaskRunning(const std::string& task_id, const std::string& worker_id);
  go::Error MarkTaskSucceeded(const std::string& task_id, const std::string& output_json);
  FailureTransitionResult MarkTaskFailedResult(const std::string& task_id, const pb::ErrorInfo* error,
                                               std::optional<bool> retryable);

  // Closes an attempt lost while the center was down or its dispatch went unanswered: the node
  // is READY again while its retry session has attempts left, else FAILED (or READY in a new
  // retry session when the attempt belonged to an earlier application session).
  struct LostTaskRecoveryResult {
    bool persisted = false;
    bool ready_for_retry = false;
  };
  LostTaskRecoveryResult MarkTaskLostForRecoveryResult(const std::string& task_id, const pb::ErrorInfo* error);

  struct TaskProgressUpdate {
    std::string task_id;
    float progress = 0;
    std::string message;
  };
  // Progress of RUNNING tasks: memory first, then one write of the nodes that changed.
  go::Error UpdateTaskProgressBatch(const go::Context& ctx, const std::vector<TaskProgressUpdate>& updates);

  // Shutdown: waits until no task is active (false when `ctx` ends first), and preempts every
  // task still active with `reason`, returning (finalised, failed).
  bool WaitForNoActiveTasks(const go::Context& ctx);
  std::pair<int, int> FinalizeActiveTasksForShutdown(const std::string& reason);

  // Two-phase preemption: an intent first (the attempt's own terminal reports are held back
  // meanwhile), then the durable preemption or an abort that replays what was held back.
  go::Error BeginTaskPreemption(const std::string& task_id, const std::string& reason);
  void AbortTaskPreemption(const std::string& task_id);
  // Ends an active attempt as PREEMPTED and puts its node back to READY with the attempt
  // refunded; "task preemption %s: %v" when that transition was not applied.
  go::Error MarkTaskPreempted(const std::string& task_id, const std::string& reason);

  // Brings the workflow's context up to date through its context owner: the computation runs
  // outside the engine lock (two at a time at most) and is committed only when nothing it
  // depended on changed meanwhile; "workflow context changed during evaluation" after eight
  // attempts that all met a change.
  go::Error SynchronizeWorkflowContext(const std::string& workflow_id);
  // Runs beside every context computation, outside the engine lock (tests use it to change the
  // workflow while a computation is under way).
  void SetContextComputeHook(std::function<void()> hook);

  // The lock and computation counters, each read once without the engine lock.
  EnginePerformanceSnapshot PerformanceSnapshot() const { return metrics_.Snapshot(); }
  // Logs the counters when the last log is 30 s old or older.
  void LogPerformance(std::chrono::system_clock::time_point now) { metrics_.LogPerformance(now); }

  // The failure type of an error code alone.
  static pb::FailureType GetFailureType(const pb::ErrorInfo* error);
  static bool IsRetrySessionLimitExemptError(const pb::ErrorInfo* error);

  // Consecutive budget-exempt retries a node may take in one center run before its failures
  // are charged like any other.
  static constexpr int kMaxConsecutiveExemptRetries = 3;

 private:
  friend class EngineTestPeer;
  struct PendingAttempt;
  using Clock = std::chrono::system_clock;
  using WorkflowPtr = std::shared_ptr<pb::Workflow>;

  // ---- helpers (engine.cc) ----
  static std::string TemplateKey(const std::string& id, const std::string& version);
  const pb::WorkflowTemplate* PinnedTemplateLocked(const pb::Workflow& wf) const;
  const pb::NodeTemplate* TemplateNodeLocked(const pb::Workflow& wf, const pb::Node& node) const;
  static pb::Node* FindNode(pb::Workflow& wf, const std::string& node_id);
  void RecordSchedulingChangeLocked(const std::string& workflow_id);
  void PostReady(const pb::Node& node);
  void PostTaskComplete(const pb::Task& task);
  go::Error Write(const go::Context& ctx, storage::TxFunc fn, storage::WriteMetrics* metrics = nullptr);
  go::Error AttemptWrite(storage::TxFunc fn, storage::WriteMetrics* metrics);
  go::Error ReadFailureAttempt(const std::string& task_id, storage::FailureAttemptState* state);
  bool WorkflowAttemptPendingLocked(const std::string& workflow_id) const;
  std::string AnalysisModeLocked() const { return analysis_mode_.empty() ? "local" : analysis_mode_; }
  bool ShouldUseCloudBrelLocked(const pb::Workflow& wf, const pb::Node& node) const;
  std::map<std::string, std::string> SucceededOutputs(const pb::Workflow& wf) const;

  go::Error SelectTemplateVersionLocked(const std::string& template_id, const std::string& requested,
                                        std::string* version) const;

  // ---- workflow context (context.cc) ----
  struct ContextFacts;
  struct ContextComputation;
  using ContextPrograms = std::vector<std::pair<std::string, cel::ProgramRef>>;
  bool ContextTemplateLocked(const pb::Workflow& wf, std::string* key, const pb::WorkflowTemplate** t) const;
  ContextFacts* ContextFactsLocked(const WorkflowPtr& wf, const std::string& key);
  const ContextPrograms& ContextProgramsLocked(const std::string& key, const pb::WorkflowTemplate& t);
  bool WorkflowContextFreshLocked(const WorkflowPtr& wf);
  void InvalidateContextFactsLocked(const std::string& workflow_id);
  // 0: no context applies; 1: the context is current; 2: computing or storing it failed.
  int RefreshWorkflowContextLocked(const WorkflowPtr& wf);
  ContextComputation CaptureContextLocked(const pb::Workflow& wf, const ContextPrograms& programs) const;
  go::Error ComputeContext(const ContextComputation& c, std::string* json);
  go::Error StoreContextLocked(const WorkflowPtr& wf, const std::string& json);

  // ---- advancement (advance.cc) ----
  void TryAdvanceWorkflowLocked(const WorkflowPtr& wf, cel::EvaluationBatch* batch);
  void ScheduleAdvanceRetryLocked(const std::string& workflow_id);
  go::Error EvaluateNodePromotion(const pb::Workflow& wf, const pb::Node& node, cel::EvaluationBatch* batch,
                                  std::string* action) const;
  go::Error EvalNodeInput(pb::Workflow& wf, const pb::Node& node, cel::EvaluationBatch* batch, std::string* input);
  go::Error EvaluateWorkflowExpression(const pb::Workflow& wf, const cel::ProgramRef& program, cel::EvaluationBatch* batch,
                                       std::string* json) const;
  std::vector<pb::Node> ComputeMaterialization(const pb::Workflow& wf, const pb::WorkflowTemplate& t) const;
  pb::Node NewRuntimeNode(const pb::Workflow& wf, const pb::WorkflowTemplate& t, const pb::NodeTemplate& n,
                          const google::protobuf::Timestamp& now) const;
  static std::vector<const pb::NodeTemplate*> ComputeS0(const pb::WorkflowTemplate& t);
  bool CheckWorkflowCompletionLocked(const WorkflowPtr& wf, cel::EvaluationBatch* batch);
  bool EnsureTransientRetryLocked(const pb::Workflow& wf, const pb::Node& node);
  bool FailWorkflowCompletionLocked(const WorkflowPtr& wf, const pb::ErrorInfo& error);
  void FinishWorkflowLocked(const WorkflowPtr& wf);
  static void RecordRetrySessionExhaustion(pb::Node* node, const pb::ErrorInfo& error);

  // ---- attempts (tasks.cc) ----
  void ScheduleAttemptReconcileLocked(const std::string& task_id);
  void ReconcileAttemptLocked(const std::string& task_id);
  // Whether the stored state shows the pending write applied (`*applied`); an error when it
  // cannot be read.
  go::Error InspectAttemptLocked(const PendingAttempt& pending, bool* applied, bool* before);
  void FinishSucceededAttemptLocked(const pb::Task& task);

  // ---- preemption (preempt.cc) ----
  struct TerminalReport {
    bool succeeded = false;
    std::string output_json;
    std::optional<pb::ErrorInfo> error;
    std::optional<bool> retryable;
  };
  struct PreemptionIntent {
    std::string reason;
    std::optional<TerminalReport> report;
  };
  FailureTransitionResult MarkTaskPreemptedResultLocked(const std::string& task_id, const std::string& reason);

  // ---- failures (failure.cc) ----
  FailureTransitionResult PersistFailureLocked(const WorkflowPtr& wf, pb::Task* task, pb::Node* node,
                                               const pb::Task& before_task, const pb::Node& before_node, int action,
                                               const std::function<go::Error(storage::Tx&)>& node_write);

  std::shared_ptr<cel::Evaluator> evaluator_;
  storage::Storage* storage_;
  std::shared_ptr<FailureStore> failure_store_;

  mutable std::shared_mutex mu_;
  EngineMetrics metrics_;
  bool shutting_down_ = false;
  std::string app_session_id_;
  std::string analysis_mode_;
  std::chrono::milliseconds transient_retry_delay_{5000};

  std::unordered_map<std::string, WorkflowPtr> workflows_;
  std::unordered_map<std::string, pb::Task> tasks_;
  std::map<std::string, pb::WorkflowTemplate> templates_;
  std::map<std::string, std::string> invalid_templates_;
  std::map<std::string, std::map<std::string, std::string>> mode_template_versions_;
  uint64_t template_generation_ = 0;

  // The scheduling-change ring.
  static constexpr size_t kReadyRing = 1024;
  uint64_t ready_sequence_ = 0;
  std::vector<std::pair<uint64_t, std::string>> ready_changes_;

  std::map<std::string, TimerQueue::Id> pending_advance_timers_;
  std::map<std::string, TimerQueue::Id> retry_timers_;
  std::map<std::string, std::unique_ptr<PendingAttempt>> pending_attempts_;
  std::map<std::string, TimerQueue::Id> running_retry_timers_;
  std::map<std::string, int> running_retry_counts_;
  std::set<std::string> canceling_workflows_;
  std::map<std::string, PreemptionIntent> preemption_intents_;
  std::map<std::string, ContextPrograms> context_programs_;
  std::map<std::string, std::unique_ptr<ContextFacts>> context_facts_;
  std::map<std::string, std::shared_ptr<std::shared_future<go::Error>>> context_owners_;
  std::function<void()> context_compute_hook_;
  std::mutex context_slots_mu_;
  std::condition_variable context_slots_cv_;
  int context_slots_free_ = 2;
  // Consecutive budget-exempt retries per workflow and node, for this center run.
  std::map<std::string, int> exempt_retries_;

  std::function<void(const pb::Node&)> on_ready_;
  std::function<void(const pb::Task&)> on_task_complete_;

  // Declared last: destroyed first, so no timer or callback outlives the state above.
  CallbackRunner callbacks_;
  TimerQueue timers_;
};

}  // namespace norvik::dag
