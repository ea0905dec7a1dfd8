// Reruns of a workflow that has run: one chosen node (optionally with a new input and with
// everything downstream of it), or every failed node with everything downstream of them, with a
// fresh retry budget or within the one the nodes still have. Both reset memory and store in one
// write, bring a finished workflow back to RUNNING and hand the restarted nodes to the
// dispatcher. Also the small helpers of task-type names and the run mode.
#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

#include "center/genpb/node_type.h"
#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "go/format.h"

namespace norvik::dag {

namespace {

bool Revivable(pb::WorkflowStatus s) {
  return s == pb::WORKFLOW_STATUS_SUCCEEDED || s == pb::WORKFLOW_STATUS_FAILED || s == pb::WORKFLOW_STATUS_CANCELED ||
         s == pb::WORKFLOW_STATUS_PARKED;
}

// Whether `dep` (a depends_on entry) names `n`: its template node id, node id, or its node
// type by short or enum name.
bool Names(const std::string& dep, const pb::Node& n) {
  return (!n.template_node_id().empty() && dep == n.template_node_id()) || dep == n.node_id() ||
         dep == pb::ToString(n.node_type()) || dep == pb::EnumName(n.node_type());
}

}  // namespace

std::vector<pb::Node*> Engine::DownstreamNodes(pb::Workflow& wf, const std::vector<std::string>& start) {
  std::set<std::string> found;
  std::deque<std::string> queue(start.begin(), start.end());
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    const pb::Node* taken = FindNode(wf, id);
    if (taken == nullptr) continue;
    for (const auto& n : wf.nodes()) {
      if (found.count(n.node_id())) continue;
      if (std::none_of(n.depends_on().begin(), n.depends_on().end(), [&](const std::string& d) { return Names(d, *taken); })) {
        continue;
      }
      found.insert(n.node_id());
      queue.push_back(n.node_id());
    }
  }
  std::vector<pb::Node*> out;
  for (auto& n : *wf.mutable_nodes()) {
    if (found.count(n.node_id())) out.push_back(&n);
  }
  return out;
}

go::Error Engine::RerunTargetLocked(const std::string& workflow_id, WorkflowPtr* out) {
  if (shutting_down_) return go::New("engine is quiescing");
  if (WorkflowAttemptPendingLocked(workflow_id)) return go::New("workflow persistence reconciliation pending");
  auto it = workflows_.find(workflow_id);
  if (it != workflows_.end()) {
    *out = it->second;
  } else {
    auto wf = std::make_shared<pb::Workflow>();
    if (go::Error err = storage::GetWorkflow(*storage_, go::Context::Background(), workflow_id, wf.get())) {
      return go::Errorf("workflow %s not found in DB: %w", workflow_id, err);
    }
    std::vector<pb::Node> nodes;
    if (go::Error err = storage::GetNodes(*storage_, go::Context::Background(), workflow_id, true, &nodes)) {
      return go::Errorf("failed to load nodes for workflow %s: %w", workflow_id, err);
    }
    wf->clear_nodes();
    for (auto& n : nodes) *wf->add_nodes() = std::move(n);
    RegisterWorkflowLocked(workflow_id, wf);
    *out = wf;
  }
  if ((*out)->status() == pb::WORKFLOW_STATUS_SUPERSEDED) {
    const std::string by = (*out)->superseded_by_workflow_id();
    RemoveWorkflowLocked(workflow_id);
    out->reset();
    return go::Errorf("workflow %s was superseded by %s", workflow_id, by);
  }
  return nullptr;
}

bool Engine::ReviveWorkflowLocked(pb::Workflow* wf) {
  if (!Revivable(wf->status())) return false;
  wf->set_status(pb::WORKFLOW_STATUS_RUNNING);
  wf->clear_finished_at();
  wf->clear_error();
  *wf->mutable_updated_at() = internal::ToTimestamp(Clock::now());
  MarkReadyDirtyLocked(wf->workflow_id());
  return true;
}

namespace {

// What a node keeps of its last run is cleared; with `fresh_session` its retry session restarts
// as the store's reset restarts it, so the next dispatch writes what the store holds.
void ClearRun(pb::Node* node, bool fresh_session) {
  node->clear_started_at();
  node->clear_finished_at();
  node->clear_last_error();
  node->set_progress(0);
  node->clear_progress_message();
  node->clear_current_task_id();
  node->clear_output();
  node->set_failure_type(pb::FAILURE_TYPE_UNSPECIFIED);
  if (!fresh_session) return;
  node->set_retry_session_index(1);
  node->set_session_attempt_count(0);
  node->set_retry_session_exhausted(false);
  node->clear_retry_session_id();
}

}  // namespace

void Engine::ResetRerunNodeLocked(pb::Node* node, Clock::time_point ready_at, bool fresh_session) {
  SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
  *node->mutable_ready_at() = internal::ToTimestamp(ready_at);
  ClearRun(node, fresh_session);
  MarkReadyDirtyLocked(node->workflow_id());
}

void Engine::ResetDownstreamNodeLocked(pb::Node* node) {
  SetNodeStatusLocked(node, pb::NODE_STATUS_PENDING);
  node->clear_ready_at();
  node->clear_input();
  node->clear_routed_to();
  ClearRun(node, true);
  MarkReadyDirtyLocked(node->workflow_id());
}

go::Error Engine::WriteRerunLocked(const go::Context& ctx, const WorkflowPtr& wf, const pb::Workflow& before,
                                   const std::vector<pb::Node*>& downstream,
                                   const std::function<go::Error(storage::Tx&)>& reset_starts) {
  const std::string workflow_id = wf->workflow_id();
  const bool revived = ReviveWorkflowLocked(wf.get());
  go::Error err = Write(ctx, [&](storage::Tx& tx) -> go::Error {
    if (revived) {
      if (go::Error e = storage::UpdateWorkflowStatusTx(*storage_, tx, workflow_id, pb::WORKFLOW_STATUS_RUNNING,
                                                        std::nullopt, nullptr)) {
        return go::Errorf("failed to update workflow status: %w", e);
      }
    }
    if (go::Error e = reset_starts(tx)) return e;
    for (pb::Node* d : downstream) {
      ResetDownstreamNodeLocked(d);
      if (go::Error e = storage::ResetDownstreamNodeTx(tx, workflow_id, d->node_id())) {
        return go::Errorf("failed to reset downstream node %s: %w", d->node_id(), e);
      }
    }
    return nullptr;
  });
  if (err) {
    *wf = before;
    MarkReadyDirtyLocked(workflow_id);
    InvalidateContextFactsLocked(workflow_id);
  }
  return err;
}

go::Error Engine::RerunNode(const go::Context& ctx, const std::string& workflow_id, const std::string& node_id,
                            const std::optional<std::string>& override_input, bool reset_downstream, std::string* task_id,
                            int32_t* attempt) {
  task_id->clear();
  *attempt = 0;
  std::unique_lock lock(mu_);
  WorkflowPtr wf;
  if (go::Error err = RerunTargetLocked(workflow_id, &wf)) return err;
  pb::Node* node = FindNode(*wf, node_id);
  if (node == nullptr) return go::Errorf("node %s not found in workflow %s", node_id, workflow_id);
  if (wf->has_resolved_template()) {
    const pb::NodeTemplate* tn = TemplateNodeLocked(*wf, *node);
    if (tn != nullptr && (tn->disabled() || (tn->skip_in_hybrid() && AnalysisModeLocked() != "local"))) {
      return go::Errorf("node %s is skipped by the workflow's %s template", node_id, wf->analysis_mode());
    }
  }
  if (node->status() == pb::NODE_STATUS_RUNNING || node->status() == pb::NODE_STATUS_QUEUED) {
    return go::Errorf("node %s is currently active (status: %v), cannot rerun", node_id, pb::EnumName(node->status()));
  }
  if (override_input) {
    cel::Value parsed;
    if (go::Error err = cel::ParseJsonValue(*override_input, &parsed)) return go::Errorf("invalid override input: %w", err);
    if (parsed.kind() != cel::Value::Kind::kMap) return go::New("invalid override input: not a JSON object");
  }

  // Memory changes with the write and is restored from this copy when the write fails, so a
  // failed rerun leaves the workflow as it was.
  const pb::Workflow before = *wf;
  const std::vector<pb::Node*> downstream =
      reset_downstream ? DownstreamNodes(*wf, {node_id}) : std::vector<pb::Node*>();
  const bool cloud = ShouldUseCloudBrelLocked(*wf, *node);
  const auto now = Clock::now();
  go::Error err = WriteRerunLocked(ctx, wf, before, downstream, [&](storage::Tx& tx) -> go::Error {
    if (go::Error e = storage::SetNodeCloudExecutionTx(tx, workflow_id, node_id, cloud)) return e;
    node->set_cloud_execution(cloud);
    ResetRerunNodeLocked(node, now, true);
    if (override_input) node->mutable_input()->set_json(*override_input);
    const std::string input = node->has_input() && !node->input().json().empty() ? node->input().json() : "{}";
    if (go::Error e = storage::ResetNodeTx(tx, workflow_id, node_id, input, now)) {
      return go::Errorf("failed to reset target node: %w", e);
    }
    return nullptr;
  });
  if (err) return err;
  RefreshWorkflowContextLocked(wf);
  PostReady(*node);
  *attempt = node->attempt_count() + 1;
  return nullptr;
}

go::Error Engine::RerunFailedNodes(const go::Context& ctx, const std::string& workflow_id, std::vector<std::string>* ids) {
  return RerunFailedNodesWithBudget(ctx, workflow_id, false, ids);
}

go::Error Engine::RerunExternalProxy(const go::Context& ctx, const std::string& workflow_id,
                                     std::vector<std::string>* ids) {
  return RerunFailedNodesWithBudget(ctx, workflow_id, true, ids);
}

go::Error Engine::RerunFailedNodesWithBudget(const go::Context& ctx, const std::string& workflow_id,
                                             bool preserve_retry_budget, std::vector<std::string>* ids) {
  ids->clear();
  std::unique_lock lock(mu_);
  WorkflowPtr wf;
  if (go::Error err = RerunTargetLocked(workflow_id, &wf)) return err;
  std::vector<pb::Node*> failed;
  for (auto& n : *wf->mutable_nodes()) {
    if (n.status() == pb::NODE_STATUS_FAILED) failed.push_back(&n);
  }
  if (failed.empty()) return nullptr;
  if (preserve_retry_budget) {
    for (const pb::Node* n : failed) {
      if (!n->retry_session_exhausted()) continue;
      const bool exempt = IsRetrySessionLimitExemptError(n->has_last_error() ? &n->last_error() : nullptr);
      if (exempt ? n->max_retries() <= 0 : n->retry_session_index() >= n->max_retry_sessions()) {
        return go::Errorf("retry budget exhausted for node %s", n->node_id());
      }
    }
  }
  const pb::Workflow before = *wf;
  if (preserve_retry_budget) {
    for (pb::Node* n : failed) {
      if (!n->retry_session_exhausted()) continue;
      n->set_retry_session_index(n->retry_session_index() + 1);
      n->set_session_attempt_count(0);
      n->set_retry_session_exhausted(false);
      n->set_retry_session_id(app_session_id_);
    }
  }
  std::vector<std::string> start;
  for (const pb::Node* n : failed) start.push_back(n->node_id());
  const std::vector<pb::Node*> downstream = DownstreamNodes(*wf, start);
  const auto now = Clock::now();
  go::Error err = WriteRerunLocked(ctx, wf, before, downstream, [&](storage::Tx& tx) -> go::Error {
    for (pb::Node* n : failed) {
      ResetRerunNodeLocked(n, now, !preserve_retry_budget);
      const std::string input = n->has_input() && !n->input().json().empty() ? n->input().json() : "{}";
      go::Error e = preserve_retry_budget ? storage::ResetNodePreserveRetryBudgetTx(tx, workflow_id, n->node_id(), input, now)
                                          : storage::ResetNodeTx(tx, workflow_id, n->node_id(), input, now);
      if (!e && preserve_retry_budget) e = storage::UpdateNodeRetrySessionStateTx(tx, *n);
      if (e) return go::Errorf("failed to reset failed node %s: %w", n->node_id(), e);
    }
    return nullptr;
  });
  if (err) return err;
  RefreshWorkflowContextLocked(wf);
  for (const pb::Node* n : failed) {
    ids->push_back(n->node_id());
    PostReady(*n);
  }
  return nullptr;
}

// ---- task-type names and the run mode ----

std::string Engine::NormalizeTaskType(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  std::string out = text.substr(b, e - b + 1);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  if (out.rfind("node-type-", 0) == 0) out.erase(0, 10);
  return out;
}

std::set<std::string> Engine::ParseDebugTasks(const std::string& text) {
  std::set<std::string> out;
  std::string cleaned;
  for (char c : text) {
    if (c != '[' && c != ']' && c != '\'' && c != '"') cleaned += c;
  }
  size_t start = 0;
  while (start <= cleaned.size() && !cleaned.empty()) {
    const size_t comma = cleaned.find(',', start);
    const std::string piece = NormalizeTaskType(cleaned.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.insert(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

go::Error Engine::GetTaskNodeType(const go::Context& ctx, const std::string& task_id, pb::NodeType* out) {
  {
    std::shared_lock lock(mu_);
    if (auto it = tasks_.find(task_id); it != tasks_.end()) {
      *out = it->second.node_type();
      return nullptr;
    }
  }
  pb::Task stored;
  if (go::Error err = storage::GetTask(*storage_, ctx, task_id, &stored)) return err;
  *out = stored.node_type();
  return nullptr;
}

int Engine::GetRunMode() const {
  std::shared_lock lock(mu_);
  return run_mode_;
}

void Engine::SetRunMode(int mode) {
  std::unique_lock lock(mu_);
  run_mode_ = mode;
}

}  // namespace norvik::dag
