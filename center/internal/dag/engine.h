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
#include "center/internal/dag/hooks.h"
#include "center/internal/dag/metrics.h"
#include "center/internal/dag/views.h"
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
  // The dispatcher's other callbacks: a control signal to a task's worker, a task still
  // DISPATCHED past the acceptance time-out, and a task whose open creating write was confirmed
  // in the store (the dispatcher sends it then). Each may be unset.
  void SetOnControl(std::function<go::Error(const std::string& task_id, const std::string& worker_id,
                                            pb::ControlSignal signal)> fn);
  void SetOnDispatchAcceptanceTimeout(std::function<void(const pb::Task&)> fn);
  void SetOnRecoveredDispatch(std::function<void(const pb::Task&)> fn);
  // The acceptance time-out (30 s until set); a value of 0 or less keeps the one in force.
  void SetDispatchAcceptanceTimeout(std::chrono::milliseconds d);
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
  // The template resolved for the current analysis mode ("local" when none is set).
  go::Error ResolveTemplateForCurrentMode(const pb::WorkflowTemplate& t, pb::WorkflowTemplate* out) const;
  HookExecutor& Hooks() { return hooks_; }

  // ---- submission and advancement ----
  go::Error SubmitWorkflowWithOptions(const std::string& template_id, const std::string& requested_version,
                                      const std::string& asset_id, const std::map<std::string, std::string>& asset_metadata,
                                      const std::string& input_json, int32_t priority, const SubmitWorkflowOptions& options,
                                      std::string* workflow_id, bool* created);
  void TryAdvanceWorkflow(const std::string& workflow_id);
  // Advances the workflow on a fresh context: the entry point after a task succeeded, a retry
  // fired or a context retry came due.
  void AdvanceWorkflowWithFreshContext(const std::string& workflow_id);

  // ---- reads ----
  // A deep copy, from memory or the store; without outputs, node inputs and outputs are dropped.
  go::Error GetWorkflow(const std::string& workflow_id, bool include_outputs, pb::Workflow* out);
  std::vector<pb::Task> GetActiveTasks() const;
  bool IsTaskActive(const std::string& task_id) const;
  // Whether an active task may be sent (again): no attempt transition of its workflow pending,
  // admitted, and still its node's current dispatch in the store.
  go::Error IsTaskSendable(const go::Context& ctx, const std::string& task_id, bool* sendable);
  // Whether an active host task is still its node's current task in the store.
  go::Error IsHostTaskReconcilable(const go::Context& ctx, const std::string& task_id, bool* reconcilable);
  // The policy token of the workflow's current scheduling summary.
  std::optional<SchedulingPolicyToken> SchedulingPolicy(const std::string& workflow_id);
  // The number of the last scheduling change (0 before the first).
  uint64_t ReadySequence() const;

  // ---- the ready index and scheduling views (ready.cc) ----
  // The dispatcher reads its work here and never walks the graph. Every read refreshes the
  // index of the workflows changed since the last one, under the engine lock held exclusively.
  //
  // The admitted READY nodes of every workflow that may run with a fresh context, ordered:
  // realtime first, then green channel, higher effective priority (the workflow's, less 20 per
  // attempt beyond the first), higher node-type priority, older workflow, smaller workflow id,
  // smaller node id. Owned copies, or the shared snapshots.
  std::vector<pb::Node> GetReadyNodes();
  std::vector<NodeSnapshot> GetReadySchedulingNodes();
  // The workflows changed since `cursor` with their ready snapshots and summaries; a reset
  // (cursor 0, ahead of the sequence, more than 1024 behind, or a change of every workflow)
  // lists every resident workflow.
  ReadySchedulingDelta GetReadySchedulingDelta(uint64_t cursor);
  // Ready nodes counted over every workflow that may run (context freshness not consulted).
  ReadySchedulingSummary GetReadySchedulingSummary();
  // Per workflow id (each once; null when not resident): owned views with the states of the
  // named nodes, of every node, or the shared cached summaries without node states.
  std::map<std::string, std::shared_ptr<WorkflowSchedulingSnapshot>> GetWorkflowSchedulingViews(
      const std::vector<std::string>& workflow_ids, const std::vector<SchedulingNodeRef>& refs);
  std::map<std::string, std::shared_ptr<WorkflowSchedulingSnapshot>> GetWorkflowsForScheduling(
      const std::vector<std::string>& workflow_ids);
  std::map<std::string, std::shared_ptr<const WorkflowSchedulingSnapshot>> GetSchedulingWorkflowSummaries(
      const std::vector<std::string>& workflow_ids);
  // A scheduling copy of the workflow with a node per node state; "workflow %s is not active".
  go::Error GetWorkflowForScheduling(const std::string& workflow_id, pb::Workflow* out);
  // Owned copies of the workflow's admitted READY nodes in node order, read without the index.
  go::Error GetReadyNodesForWorkflow(const std::string& workflow_id, std::vector<pb::Node>* out);
  // The node-type priority table: a JSON object of node-type names (as ToString prints them)
  // to integers. A missing file is no error and leaves the table empty.
  go::Error LoadNodeTypePriorities(const std::string& path);
  std::map<std::string, int> GetNodeTypePriorities() const;
  // Context snapshots of the resident workflows among `workflow_ids` (a stale context as stored).
  std::map<std::string, pb::WorkflowContextSnapshot> GetWorkflowContextSnapshots(
      const std::vector<std::string>& workflow_ids) const;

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
  // Fails a node that never got a task (e.g. "NO_COMPATIBLE_WORKER"); the write is retried
  // every second while the workflow is resident.
  void MarkNodeFailed(const std::string& workflow_id, const std::string& node_id, const pb::ErrorInfo* error);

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

  // ---- reruns (rerun.cc) ----
  // Reruns one node that is not QUEUED or RUNNING, with `override_input` as its new input when
  // given and, with `reset_downstream`, everything downstream of it back to PENDING; a finished
  // workflow is RUNNING again. `*task_id` stays empty (the dispatcher creates the task) and
  // `*attempt` is the attempt the next task will carry. A workflow that is not resident is
  // loaded from the store. A failed write leaves memory as it was.
  go::Error RerunNode(const go::Context& ctx, const std::string& workflow_id, const std::string& node_id,
                      const std::optional<std::string>& override_input, bool reset_downstream, std::string* task_id,
                      int32_t* attempt);
  // Reruns every FAILED node with everything downstream of them, with a fresh retry budget;
  // `*ids` are the failed nodes restarted, in workflow order.
  go::Error RerunFailedNodes(const go::Context& ctx, const std::string& workflow_id, std::vector<std::string>* ids);
  // The same within the retry budget the nodes still have: an exhausted retry session opens the
  // next one, and a node without one left refuses the whole rerun.
  go::Error RerunExternalProxy(const go::Context& ctx, const std::string& workflow_id, std::vector<std::string>* ids);
  // "NODE_TYPE_AUDIO_EXTRACT", "node-type-audio-extract" and "audio-extract" all give "audio-extract".
  static std::string NormalizeTaskType(const std::string& text);
  // The set of the debug-tasks option: "['asr', 'vlm']" or "asr,vlm".
  static std::set<std::string> ParseDebugTasks(const std::string& text);
  go::Error GetTaskNodeType(const go::Context& ctx, const std::string& task_id, pb::NodeType* out);
  int GetRunMode() const;
  void SetRunMode(int mode);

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
  // Whether a failure transition, a task-less failure or an advance awaits a durable retry; the
  // dispatcher skips its pass meanwhile.
  bool PersistenceReconcilePending() const;
  bool FailureReconcilePending() const { return PersistenceReconcilePending(); }
  // Puts every active attempt of a node that is not realtime back to READY (refunded), e.g.
  // after the broker's service mode changed; returns the task ids rescheduled.
  go::Error RescheduleActiveNonRealtimeTasks(const std::string& reason, std::vector<std::string>* task_ids);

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

  // ---- the ready index (ready.cc) ----
  // Every status change of a node goes through SetNodeStatusLocked; an operation that changes
  // what the dispatcher sees without a status change (a node replaced from a stored copy,
  // attempt count, current task, input) calls MarkReadyDirtyLocked. Workflows become resident
  // and leave only through RegisterWorkflowLocked and RemoveWorkflowLocked.
  struct BoundaryIndex;
  using Boundaries = std::map<const pb::WorkflowTemplate*, BoundaryIndex>;
  void SetNodeStatusLocked(pb::Node* node, pb::NodeStatus status);
  void RecordSchedulingChangeLocked(const std::string& workflow_id);
  void InvalidateSchedulingSummaryLocked(const std::string& workflow_id);
  void MarkReadyDirtyLocked(const std::string& workflow_id);
  void RegisterWorkflowLocked(const std::string& workflow_id, const WorkflowPtr& wf);
  void RemoveWorkflowLocked(const std::string& workflow_id);
  void RefreshReadyIndexLocked();
  NodeSnapshot ReadySchedulingSnapshotLocked(const std::string& workflow_id, const pb::Node& node);
  std::shared_ptr<const WorkflowSchedulingSnapshot> SchedulingSummaryLocked(const WorkflowPtr& wf, Boundaries* boundaries);
  bool SchedulingPolicyCurrentLocked(const pb::Workflow& wf, const SchedulingPolicyToken* token) const;
  std::vector<NodeSnapshot> ReadySchedulingNodes(std::vector<std::pair<NodeSnapshot, int>>* priorities);
  std::map<std::string, std::shared_ptr<WorkflowSchedulingSnapshot>> SchedulingViews(
      const std::vector<std::string>& workflow_ids, bool all_nodes, const std::vector<SchedulingNodeRef>& refs);
  const storage::WorkflowSchedulingFocus* SchedulingFocusLocked(const std::string& template_id) const;
  int NodeTypePriorityLocked(pb::NodeType type) const;
  // Whether the admission window lets the node be dispatched (always, without a window).
  bool NodeAdmissionAllowedLocked(const pb::Workflow& wf, const pb::Node& node) const;
  // Whether the workflow may run now: active, no pending attempt write, its analysis mode
  // agreeing with the engine's, not being cancelled.
  bool WorkflowAllowsExecutionLocked(const pb::Workflow& wf) const;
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
  void MarkContextSynchronizedLocked(const std::string& workflow_id, ContextFacts* facts, uint64_t generation,
                                     uint64_t template_generation);
  // Asks for the workflow's context to be synchronized again soon: 200 ms after a first failure,
  // doubling to 5 s, served by one 200 ms retry pass of at most 8 workflows.
  void ScheduleContextRetryLocked(const WorkflowPtr& wf);
  void RetryWorkflowContexts();
  static bool IsRetiredWorkflow(pb::WorkflowStatus s);

  // ---- advancement (advance.cc) ----
  void TryAdvanceWorkflowLocked(const WorkflowPtr& wf, cel::EvaluationBatch* batch);
  void ScheduleAdvanceRetryLocked(const std::string& workflow_id);
  // What advancement decides with besides the workflow: its template, the analysis mode and the
  // application session id; the engine's own under the lock, or a dry run's private copies.
  struct Planner {
    const pb::WorkflowTemplate* t = nullptr;
    std::string mode, session_id;
  };
  Planner PlannerLocked(const pb::Workflow& wf) const { return {PinnedTemplateLocked(wf), AnalysisModeLocked(), app_session_id_}; }
  go::Error EvaluateNodePromotion(const Planner& p, const pb::Workflow& wf, const pb::Node& node, cel::EvaluationBatch* batch,
                                  std::string* action) const;
  go::Error EvalNodeInput(const Planner& p, pb::Workflow& wf, const pb::Node& node, cel::EvaluationBatch* batch,
                          std::string* input);
  go::Error EvaluateWorkflowExpression(const pb::Workflow& wf, const cel::ProgramRef& program, cel::EvaluationBatch* batch,
                                       std::string* json) const;
  std::vector<pb::Node> ComputeMaterialization(const pb::Workflow& wf, const Planner& p) const;
  pb::Node NewRuntimeNode(const pb::Workflow& wf, const pb::WorkflowTemplate& t, const std::string& session_id,
                          const pb::NodeTemplate& n,
                          const google::protobuf::Timestamp& now) const;
  static std::vector<const pb::NodeTemplate*> ComputeS0(const pb::WorkflowTemplate& t);
  bool CheckWorkflowCompletionLocked(const WorkflowPtr& wf, cel::EvaluationBatch* batch);
  bool EnsureTransientRetryLocked(const pb::Workflow& wf, const pb::Node& node);
  bool FailWorkflowCompletionLocked(const WorkflowPtr& wf, const pb::ErrorInfo& error);
  void FinishWorkflowLocked(const WorkflowPtr& wf);
  static void RecordRetrySessionExhaustion(pb::Node* node, const pb::ErrorInfo& error);

  // ---- advancement owners (owners.cc) ----
  struct AdvancementOwner;
  void AdvanceWithFreshContext(const WorkflowPtr& wf);
  void AdvanceWorkflowOwner(const WorkflowPtr& wf);
  // The dry run: materialisation, promotions, inputs and completion expressions evaluated on a
  // private copy into `batch`, outside the engine lock, with the planner's private template.
  void PrepareAdvancement(const Planner& planner, pb::Workflow* wf, cel::EvaluationBatch* batch);
  static bool SameAdvancementFacts(const pb::Workflow& live, const pb::Workflow& snapshot);
  bool RegisteredLocked(const WorkflowPtr& wf) const;
  void AcquireContextSlot();
  void ReleaseContextSlot();
  void EndOwnerLocked();
  // Task-completion callbacks are withheld per workflow until its next advancement, its
  // replacement or removal.
  void WithholdCompletionLocked(const pb::Task& task);
  void PublishContextCompletionsLocked(const std::string& workflow_id);

  // ---- attempts (tasks.cc) ----
  void ScheduleAttemptReconcileLocked(const std::string& task_id);
  void ReconcileAttemptLocked(const std::string& task_id);
  // Whether the stored state shows the pending write applied (`*applied`); an error when it
  // cannot be read.
  go::Error InspectAttemptLocked(const PendingAttempt& pending, bool* applied, bool* before);
  void FinishSucceededAttemptLocked(const pb::Task& task);
  // The running-state reconciliation of an attempt whose RUNNING write or failure write met a
  // stored state that differs from memory. True when the attempt needs no further work (it left
  // memory, or memory now follows the store).
  bool ReconcileRunningAttemptLocked(const std::string& task_id, const storage::FailureAttemptState* given);
  void ScheduleRunningRetryLocked(const std::string& task_id, const std::string& worker_id);
  void ClearRunningRetryLocked(const std::string& task_id);
  void MarkTaskRunningLocked(const std::string& task_id, const std::string& worker_id);

  // ---- reruns (rerun.cc) ----
  static std::vector<pb::Node*> DownstreamNodes(pb::Workflow& wf, const std::vector<std::string>& start);
  go::Error RerunTargetLocked(const std::string& workflow_id, WorkflowPtr* out);
  bool ReviveWorkflowLocked(pb::Workflow* wf);
  void ResetRerunNodeLocked(pb::Node* node, Clock::time_point ready_at, bool fresh_session);
  void ResetDownstreamNodeLocked(pb::Node* node);
  // One write: the workflow revived when finished, `reset_starts`, then the downstream nodes;
  // memory returns to `before` when it fails.
  go::Error WriteRerunLocked(const go::Context& ctx, const WorkflowPtr& wf, const pb::Workflow& before,
                             const std::vector<pb::Node*>& downstream,
                             const std::function<go::Error(storage::Tx&)>& reset_starts);
  go::Error RerunFailedNodesWithBudget(const go::Context& ctx, const std::string& workflow_id, bool preserve_retry_budget,
                                       std::vector<std::string>* ids);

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
  go::Error RescheduleActiveTask(const std::string& task_id, const std::string& reason, bool* rescheduled);

  // ---- failures (failure.cc) ----
  // Memory already holds the target; the write runs, and a write that did not land rolls memory
  // back (repeating the report after 2 s), a commit of unknown outcome is confirmed from the
  // store or held as a PendingFailure reconciled every second.
  struct PendingFailure;
  FailureTransitionResult PersistFailureLocked(const WorkflowPtr& wf, pb::Task* task, pb::Node* node,
                                               const pb::Task& before_task, const pb::Node& before_node, int action,
                                               std::optional<bool> retryable,
                                               const std::function<go::Error(storage::Tx&)>& node_write);
  void MarkNodeFailedLocked(const std::string& workflow_id, const std::string& node_id,
                            const std::optional<pb::ErrorInfo>& error);
  FailureTransitionResult ResolvePendingFailureLocked(const std::string& task_id);
  void ClearPendingFailureLocked(const std::string& task_id);
  void ScheduleFailureReconcileLocked(const std::string& task_id);
  void ScheduleFailedWriteRetryLocked(const std::string& task_id, const pb::ErrorInfo* error, std::optional<bool> retryable);
  void FinishFailureTransitionLocked(const WorkflowPtr& wf, const pb::Task& task, pb::Node* node, int action);
  go::Error PersistedFailureStateLocked(const std::string& task_id, const std::string& workflow_id,
                                        const std::string& node_id, storage::FailureAttemptState* state);
  static bool FailureStateMatches(const pb::Task& task, const pb::Node& node, const pb::Task& want_task,
                                  const pb::Node& want_node);

  std::shared_ptr<cel::Evaluator> evaluator_;
  storage::Storage* storage_;
  std::shared_ptr<FailureStore> failure_store_;
  HookExecutor hooks_;

  mutable std::shared_mutex mu_;
  EngineMetrics metrics_;
  bool shutting_down_ = false;
  std::string app_session_id_;
  std::string analysis_mode_;
  std::chrono::milliseconds transient_retry_delay_{5000};
  int run_mode_ = 2;

  std::unordered_map<std::string, WorkflowPtr> workflows_;
  std::unordered_map<std::string, pb::Task> tasks_;
  std::map<std::string, pb::WorkflowTemplate> templates_;
  std::map<std::string, std::string> invalid_templates_;
  std::map<std::string, std::map<std::string, std::string>> mode_template_versions_;
  uint64_t template_generation_ = 0;

  // The scheduling-change ring: the change numbered s at s % 1024; an empty id is every workflow.
  static constexpr size_t kReadyRing = 1024;
  uint64_t ready_sequence_ = 0;
  std::vector<std::pair<uint64_t, std::string>> ready_changes_;
  // The ready index, built on the first read and then recomputed per dirty workflow: positions
  // of admitted READY nodes in their workflow's node list, with their summary.
  bool ready_index_built_ = false;
  std::unordered_map<std::string, std::vector<int>> ready_by_workflow_;
  std::unordered_map<std::string, ReadySchedulingSummary> ready_types_by_workflow_;
  std::set<std::string> ready_dirty_;
  // The snapshot last handed out per ready node, kept while the node is unchanged.
  std::unordered_map<std::string, std::unordered_map<std::string, NodeSnapshot>> ready_snapshots_;
  struct CachedSummary {
    std::weak_ptr<const pb::Workflow> owner;
    std::shared_ptr<const WorkflowSchedulingSnapshot> value;
  };
  std::unordered_map<std::string, CachedSummary> scheduling_summaries_;
  std::map<std::string, storage::WorkflowSchedulingFocus> scheduling_focuses_;
  std::map<std::string, int> node_type_priorities_;

  std::map<std::string, TimerQueue::Id> pending_advance_timers_;
  std::map<std::string, TimerQueue::Id> retry_timers_;
  std::map<std::string, std::unique_ptr<PendingAttempt>> pending_attempts_;
  std::map<std::string, std::shared_ptr<PendingFailure>> pending_failures_;
  std::map<std::string, TimerQueue::Id> failure_retry_timers_;
  // Task-less node failures awaiting their write, keyed workflow id, "\0", node id; an entry
  // whose timer is running (0) still counts.
  std::map<std::string, TimerQueue::Id> pending_node_failure_timers_;
  std::map<std::string, TimerQueue::Id> running_retry_timers_;
  std::map<std::string, int> running_retry_counts_;
  std::set<std::string> canceling_workflows_;
  std::map<std::string, PreemptionIntent> preemption_intents_;
  std::map<std::string, ContextPrograms> context_programs_;
  std::map<std::string, std::unique_ptr<ContextFacts>> context_facts_;
  std::map<std::string, std::shared_ptr<std::shared_future<go::Error>>> context_owners_;
  std::function<void()> context_compute_hook_;
  TimerQueue::Id context_retry_timer_ = 0;
  std::mutex context_slots_mu_;
  std::condition_variable context_slots_cv_;
  int context_slots_free_ = 2;
  // Callers inside the slow path of a context synchronization (further ones wait).
  std::mutex context_queue_mu_;
  std::condition_variable context_queue_cv_;
  int context_queue_free_ = 128;
  // Advancement owners, at most 128 (taken without waiting; beyond, the 1 s advance retry).
  std::map<std::string, std::shared_ptr<AdvancementOwner>> advance_owners_;
  int advance_slots_free_ = 128;
  // Context and advancement owners running; Quiesce waits until none is.
  int owners_running_ = 0;
  std::condition_variable_any owners_cv_;
  std::map<std::string, std::vector<pb::Task>> context_completions_;
  // Consecutive budget-exempt retries per workflow and node, for this center run.
  std::map<std::string, int> exempt_retries_;

  std::function<void(const pb::Node&)> on_ready_;
  std::function<void(const pb::Task&)> on_task_complete_;
  std::function<go::Error(const std::string&, const std::string&, pb::ControlSignal)> on_control_;
  std::function<void(const pb::Task&)> on_acceptance_timeout_;
  std::function<void(const pb::Task&)> on_recovered_dispatch_;
  std::chrono::milliseconds dispatch_acceptance_timeout_{30000};

  // Declared last: destroyed first, so no timer or callback outlives the state above.
  CallbackRunner callbacks_;
  TimerQueue timers_;
};

}  // namespace norvik::dag
