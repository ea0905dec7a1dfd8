// Advancement: materialise the template nodes that may now exist, decide one promotion action
// for every PENDING node, persist each decision before applying it, announce READY nodes, and
// end with the completion check. A failed write ends the pass; the workflow is advanced again
// one second later.
#include <algorithm>
#include <deque>
#include <set>

#include "center/genpb/json_text.h"
#include "center/genpb/node_type.h"
#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "go/format.h"

namespace norvik::dag {

namespace {

bool IsSettledWorkflow(pb::WorkflowStatus s) {
  return s == pb::WORKFLOW_STATUS_SUCCEEDED || s == pb::WORKFLOW_STATUS_FAILED || s == pb::WORKFLOW_STATUS_CANCELED ||
         s == pb::WORKFLOW_STATUS_PARKED || s == pb::WORKFLOW_STATUS_SUPERSEDED;
}

bool IsTerminalNode(pb::NodeStatus s) {
  return s == pb::NODE_STATUS_SUCCEEDED || s == pb::NODE_STATUS_FAILED || s == pb::NODE_STATUS_CANCELED ||
         s == pb::NODE_STATUS_SKIPPED;
}

const pb::NodeTemplate* FindTemplateNode(const pb::WorkflowTemplate* t, const std::string& id) {
  if (t == nullptr) return nullptr;
  for (const auto& n : t->nodes()) {
    if (n.node_id() == id) return &n;
  }
  return nullptr;
}

bool Contains(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

pb::ErrorInfo MakeError(const std::string& code, const std::string& message) {
  pb::ErrorInfo e;
  e.set_code(code);
  e.set_message(message);
  return e;
}

}  // namespace

void Engine::TryAdvanceWorkflow(const std::string& workflow_id) {
  std::unique_lock lock(mu_);
  auto it = workflows_.find(workflow_id);
  if (it == workflows_.end()) return;
  WorkflowPtr wf = it->second;
  TryAdvanceWorkflowLocked(wf, nullptr);
}

void Engine::ScheduleAdvanceRetryLocked(const std::string& workflow_id) {
  // A placeholder (0) marks an advance the timer is running now: a retry asked for meanwhile
  // takes its place, so it is not lost when that advance ends.
  if (auto it = pending_advance_timers_.find(workflow_id); shutting_down_ || (it != pending_advance_timers_.end() && it->second != 0)) {
    return;
  }
  auto slot = std::make_shared<TimerQueue::Id>(0);
  *slot = timers_.After(std::chrono::seconds(1), [this, workflow_id, slot] {
    std::unique_lock lock(mu_);
    auto entry = pending_advance_timers_.find(workflow_id);
    if (entry == pending_advance_timers_.end() || entry->second != *slot) return;
    // An empty placeholder keeps the advance counted as pending while it runs.
    entry->second = 0;
    WorkflowPtr wf;
    if (auto it = workflows_.find(workflow_id); it != workflows_.end() && !shutting_down_) wf = it->second;
    lock.unlock();
    if (wf) AdvanceWithFreshContext(wf);
    lock.lock();
    if (auto again = pending_advance_timers_.find(workflow_id); again != pending_advance_timers_.end() && again->second == 0) {
      pending_advance_timers_.erase(again);
    }
  });
  pending_advance_timers_[workflow_id] = *slot;
}

std::vector<pb::Node> Engine::ComputeMaterialization(const pb::Workflow& wf, const Planner& p) const {
  if (p.t == nullptr) return {};
  const pb::WorkflowTemplate& t = *p.t;
  std::set<std::string> materialized;
  for (const auto& n : wf.nodes()) materialized.insert(n.template_node_id());
  // A finished router and what it chose.
  auto terminal_router_excludes = [&](const std::string& id) {
    for (const auto& n : wf.nodes()) {
      if (n.kind() != pb::NODE_KIND_AGENTIC || !IsTerminalNode(n.status())) continue;
      const pb::NodeTemplate* tn = FindTemplateNode(&t, n.template_node_id());
      if (tn != nullptr && Contains(tn->candidates(), id) && !Contains(n.routed_to(), id)) return true;
    }
    return false;
  };
  const auto now = internal::ToTimestamp(Clock::now());
  std::vector<pb::Node> out;
  bool made = true;
  while (made) {
    made = false;
    for (const auto& tn : t.nodes()) {
      if (materialized.count(tn.node_id())) continue;
      if (terminal_router_excludes(tn.node_id())) continue;
      bool resolved = true;
      for (const auto& d : tn.depends_on()) {
        const pb::NodeTemplate* dep = FindTemplateNode(&t, d);
        if (dep == nullptr) {
          resolved = false;
        } else if (dep->kind() == pb::NODE_KIND_AGENTIC) {
          const pb::Node* first = nullptr;
          for (const auto& n : wf.nodes()) {
            if (n.template_node_id() == d) {
              first = &n;
              break;
            }
          }
          resolved = resolved && first != nullptr && IsTerminalNode(first->status()) &&
                     Contains(first->routed_to(), tn.node_id());
        } else {
          resolved = resolved && (materialized.count(d) || terminal_router_excludes(d));
        }
      }
      if (!resolved) continue;
      out.push_back(NewRuntimeNode(wf, t, p.session_id, tn, now));
      materialized.insert(tn.node_id());
      made = true;
    }
  }
  std::sort(out.begin(), out.end(), [](const pb::Node& a, const pb::Node& b) { return a.node_id() < b.node_id(); });
  return out;
}

go::Error Engine::EvaluateWorkflowExpression(const pb::Workflow& wf, const cel::ProgramRef& program,
                                             cel::EvaluationBatch* batch, std::string* json) const {
  if (batch != nullptr) return batch->Evaluate(program, json);
  const std::map<std::string, std::string> metadata(wf.asset_metadata().begin(), wf.asset_metadata().end());
  return evaluator_->EvaluateAll(program, wf.input().json(), wf.asset_id(), metadata, SucceededOutputs(wf), "{}", json);
}

go::Error Engine::EvaluateNodePromotion(const Planner& p, const pb::Workflow& wf, const pb::Node& node,
                                        cel::EvaluationBatch* batch,
                                        std::string* action) const {
  const pb::WorkflowTemplate* t = p.t;
  const pb::NodeTemplate* tn = FindTemplateNode(t, node.template_node_id());
  if (!node.depends_on().empty()) {
    bool active = false, pending = false, cascade = false;
    std::map<std::string, const pb::Node*> by_template;
    for (const auto& n : wf.nodes()) by_template[n.template_node_id()] = &n;
    if (tn != nullptr) {
      std::vector<std::string> deps(tn->depends_on().begin(), tn->depends_on().end());
      const bool allow_skipped = tn->allow_skipped_dependencies();
      // A join that allows skipped dependencies waits until every upstream node, near or far,
      // has settled.
      if (allow_skipped && t != nullptr) deps = SettledJoinDependencies(deps, t->nodes());
      for (const auto& d : deps) {
        auto it = by_template.find(d);
        if (it == by_template.end()) {
          bool excluded = false;
          for (const auto& n : wf.nodes()) {
            if (n.kind() != pb::NODE_KIND_AGENTIC || !IsTerminalNode(n.status())) continue;
            const pb::NodeTemplate* rt = FindTemplateNode(t, n.template_node_id());
            if (rt != nullptr && Contains(rt->candidates(), d) && !Contains(n.routed_to(), d)) excluded = true;
          }
          (excluded ? cascade : pending) = true;
          continue;
        }
        const pb::Node& dep = *it->second;
        switch (dep.status()) {
          case pb::NODE_STATUS_SUCCEEDED:
            if (allow_skipped || dep.kind() != pb::NODE_KIND_AGENTIC || Contains(dep.routed_to(), node.template_node_id())) {
              active = true;
            }
            break;
          case pb::NODE_STATUS_SKIPPED: (allow_skipped ? active : cascade) = true; break;
          case pb::NODE_STATUS_FAILED:
            if (dep.failure_type() == pb::FAILURE_TYPE_TRANSIENT) {
              pending = true;
            } else if (allow_skipped) {
              cascade = true;
            } else {
              const pb::NodeTemplate* own = FindTemplateNode(t, dep.template_node_id());
              if (dep.template_node_id().empty() || own == nullptr || !own->optional()) cascade = true;
            }
            break;
          case pb::NODE_STATUS_CANCELED:
            if (allow_skipped) cascade = true;
            break;
          default: pending = true;
        }
      }
    } else {
      for (const auto& d : node.depends_on()) {
        const pb::Node* match = nullptr;
        for (const auto& n : wf.nodes()) {
          if (n.template_node_id() == d || n.node_id() == d || pb::EnumName(n.node_type()) == d ||
              pb::ToString(n.node_type()) == d) {
            match = &n;
            break;
          }
        }
        if (match == nullptr) {
          pending = true;
          continue;
        }
        switch (match->status()) {
          case pb::NODE_STATUS_SUCCEEDED: active = true; break;
          case pb::NODE_STATUS_FAILED:
            (match->failure_type() == pb::FAILURE_TYPE_TRANSIENT ? pending : cascade) = true;
            break;
          case pb::NODE_STATUS_CANCELED: break;
          case pb::NODE_STATUS_SKIPPED: cascade = true; break;
          default: pending = true;
        }
      }
    }
    if (cascade) {
      *action = "SKIP_CASCADE";
      return nullptr;
    }
    if (pending) {
      *action = "WAIT";
      return nullptr;
    }
    if (!active) {
      *action = "SKIP_ALL_INCOMING_DEAD";
      return nullptr;
    }
  }
  if (tn != nullptr) {
    if (tn->disabled() || (p.mode != "local" && tn->skip_in_hybrid())) {
      *action = "SKIP_MODE";
      return nullptr;
    }
    if (!tn->when_expression().empty()) {
      cel::ProgramRef program;
      if (go::Error err = evaluator_->Compile(tn->when_expression(), &program)) {
        return go::Errorf("failed to compile when expression: %w", err);
      }
      std::string json;
      go::Error err = EvaluateWorkflowExpression(wf, program, batch, &json);
      bool ok = false;
      if (!err) {
        if (json == "true" || json == "false" || json == "null") {
          ok = json == "true";
        } else {
          err = go::Errorf("result is not a boolean: %s (%w)", json,
                           go::New("json: cannot unmarshal value into Go value of type bool"));
        }
      }
      if (err) return go::Errorf("failed to evaluate when expression: %w", err);
      if (!ok) {
        *action = "SKIP_WHEN_FALSE";
        return nullptr;
      }
    }
  }
  *action = "READY";
  return nullptr;
}

go::Error Engine::EvalNodeInput(const Planner& p, pb::Workflow& wf, const pb::Node& node, cel::EvaluationBatch* batch,
                                std::string* input) {
  const std::string key = TemplateKey(wf.template_id(), wf.template_version());
  const pb::WorkflowTemplate* t = p.t;
  if (t == nullptr) return go::Errorf("pinned template %s is not loaded", key);
  const pb::NodeTemplate* tn = FindTemplateNode(t, node.template_node_id());
  if (tn == nullptr) return go::Errorf("node %s is absent from pinned template %s", node.template_node_id(), key);
  if (!tn->has_input_mapping() || tn->input_mapping().json().empty()) {
    *input = "{}";
    return nullptr;
  }
  if (!wf.has_input()) return go::Errorf("workflow %s is missing persisted input", wf.workflow_id());
  cel::ProgramRef program;
  if (go::Error err = evaluator_->Compile(tn->input_mapping().json(), &program)) {
    return go::Errorf("failed to compile input mapping: %w", err);
  }
  // Outputs collected from memory after a success may be missing (a restart, a trimmed copy):
  // reload the ones this mapping reads, and evaluate in a fresh batch when any came back.
  bool hydrated = false;
  if (storage_ != nullptr && !program->all_nodes && !program->node_ids.empty()) {
    for (auto& n : *wf.mutable_nodes()) {
      std::string alias = n.template_node_id();
      std::replace(alias.begin(), alias.end(), '-', '_');
      const bool named = std::binary_search(program->node_ids.begin(), program->node_ids.end(), n.template_node_id()) ||
                         std::binary_search(program->node_ids.begin(), program->node_ids.end(), alias);
      if (!named || n.status() != pb::NODE_STATUS_SUCCEEDED || n.has_output()) continue;
      std::string output, source;
      if (go::Error err = storage::LoadSucceededNodeOutput(*storage_, go::Context::Background(), wf.workflow_id(),
                                                           n.node_id(), &output, &source)) {
        internal::Log(go::Sprintf("[Engine] hydrate node output failed workflow=%s node=%s template_node=%s error=%v",
                                  wf.workflow_id(), n.node_id(), n.template_node_id(), err));
        continue;
      }
      if (output.find_first_not_of(" \t\r\n") == std::string::npos) {
        internal::Log(go::Sprintf("[Engine] hydrate node output empty workflow=%s node=%s template_node=%s",
                                  wf.workflow_id(), n.node_id(), n.template_node_id()));
        continue;
      }
      n.mutable_output()->set_json(output);
      hydrated = true;
    }
  }
  return EvaluateWorkflowExpression(wf, program, hydrated ? nullptr : batch, input);
}

void Engine::TryAdvanceWorkflowLocked(const WorkflowPtr& wf, cel::EvaluationBatch* given) {
  const std::string& id = wf->workflow_id();
  if (shutting_down_ || WorkflowAttemptPendingLocked(id) || canceling_workflows_.count(id)) return;
  if ((AnalysisModeLocked() == "cloud") != (wf->analysis_mode() == "cloud") && !wf->analysis_mode().empty()) return;

  const int context = RefreshWorkflowContextLocked(wf);
  cel::EvaluationBatch own;
  cel::EvaluationBatch* batch = given;
  if (batch == nullptr && evaluator_) {
    const std::map<std::string, std::string> metadata(wf->asset_metadata().begin(), wf->asset_metadata().end());
    if (!evaluator_->NewEvaluationBatch(wf->input().json(), wf->asset_id(), metadata, SucceededOutputs(*wf), "{}", &own)) {
      batch = &own;
    }
  }
  const Planner planner = PlannerLocked(*wf);
  bool changed = true;
  while (changed) {
    changed = false;
    if (planner.t != nullptr) {
      std::vector<pb::Node> fresh = ComputeMaterialization(*wf, planner);
      if (!fresh.empty()) {
        go::Error err = Write(go::Context::Background(), [&](storage::Tx& tx) -> go::Error {
          for (const auto& n : fresh) {
            if (go::Error e = storage::SaveNodeTx(tx, n)) return e;
          }
          return nullptr;
        });
        if (err) {
          internal::Log(go::Sprintf("[Engine] Failed to save newly materialized nodes: %v", err));
          ScheduleAdvanceRetryLocked(id);
          return;
        }
        for (auto& n : fresh) *wf->add_nodes() = std::move(n);
        MarkReadyDirtyLocked(id);
        changed = true;
      }
    }
    for (int i = 0; i < wf->nodes_size(); ++i) {
      pb::Node* node = wf->mutable_nodes(i);
      if (node->status() != pb::NODE_STATUS_PENDING) continue;
      std::string action;
      go::Error decision = EvaluateNodePromotion(planner, *wf, *node, batch, &action);
      std::string input;
      go::Error input_err;
      const char* code = nullptr;
      if (decision) {
        internal::Log(go::Sprintf("[Engine] input mapping evaluation failed workflow=%s node=%s template_node=%s error=%v",
                                  id, node->node_id(), node->template_node_id(), decision));
        code = "INPUT_MAPPING_EVALUATION_ERROR";
        input_err = decision;
      } else if (action == "READY") {
        input_err = EvalNodeInput(planner, *wf, *node, batch, &input);
        if (input_err) {
          internal::Log(go::Sprintf("[Engine] input mapping failed workflow=%s node=%s template_node=%s error=%v", id,
                                    node->node_id(), node->template_node_id(), input_err));
          code = "INPUT_MAPPING_ERROR";
        }
      }
      if (code != nullptr) {
        const pb::ErrorInfo error = MakeError(code, input_err.Text());
        if (go::Error err = storage::UpdateNodeStatus(*storage_, go::Context::Background(), id, node->node_id(),
                                                      pb::NODE_STATUS_FAILED, std::nullopt, &error,
                                                      pb::FAILURE_TYPE_PERMANENT)) {
          internal::Log(go::Sprintf(decision ? "[Engine] Failed to save input evaluation failure: %v"
                                             : "[Engine] Failed to save input mapping failure: %v",
                                    err));
          ScheduleAdvanceRetryLocked(id);
          return;
        }
        SetNodeStatusLocked(node, pb::NODE_STATUS_FAILED);
        node->set_failure_type(pb::FAILURE_TYPE_PERMANENT);
        *node->mutable_last_error() = error;
        changed = true;
      } else if (action == "READY") {
        const bool cloud = ShouldUseCloudBrelLocked(*wf, *node);
        const auto ready_at = Clock::now();
        go::Error err = Write(go::Context::Background(), [&](storage::Tx& tx) -> go::Error {
          if (go::Error e = storage::SetNodeCloudExecutionTx(tx, id, node->node_id(), cloud)) return e;
          return storage::UpdateNodeStatusReadyTx(*storage_, tx, id, node->node_id(), input, ready_at);
        });
        if (err) {
          internal::Log(go::Sprintf("[Engine] Failed to save node ready status: %v", err));
          ScheduleAdvanceRetryLocked(id);
          return;
        }
        node->set_cloud_execution(cloud);
        node->mutable_input()->set_json(input);
        *node->mutable_ready_at() = internal::ToTimestamp(ready_at);
        SetNodeStatusLocked(node, pb::NODE_STATUS_READY);
        PostReady(*node);
        changed = true;
      } else if (action.rfind("SKIP_", 0) == 0) {
        const auto finished = Clock::now();
        std::optional<pb::ErrorInfo> error;
        if (action == "SKIP_MODE") error = MakeError("SKIP_IN_HYBRID", "Skipped in hybrid mode");
        go::Error err = Write(go::Context::Background(), [&](storage::Tx& tx) -> go::Error {
          return storage::UpdateNodeStatusTx(*storage_, tx, id, node->node_id(), pb::NODE_STATUS_SKIPPED, finished,
                                             error ? &*error : nullptr, pb::FAILURE_TYPE_UNSPECIFIED);
        });
        if (err) {
          internal::Log(go::Sprintf("[Engine] Failed to save skipped node status: %v", err));
          ScheduleAdvanceRetryLocked(id);
          return;
        }
        SetNodeStatusLocked(node, pb::NODE_STATUS_SKIPPED);
        *node->mutable_finished_at() = internal::ToTimestamp(finished);
        if (error) *node->mutable_last_error() = *error;
        else node->clear_last_error();
        PostTaskComplete(pb::Task());
        changed = true;
      }
    }
  }
  if (context == 2) RefreshWorkflowContextLocked(wf);
  if (CheckWorkflowCompletionLocked(wf, batch)) {
    if (auto it = pending_advance_timers_.find(id); it != pending_advance_timers_.end()) {
      timers_.Stop(it->second);
      pending_advance_timers_.erase(it);
    }
  }
}

// ---- completion ----

void Engine::RecordRetrySessionExhaustion(pb::Node* node, const pb::ErrorInfo& error) {
  if (node->retry_session_exhausted()) return;
  if (node->retry_session_index() <= 0) node->set_retry_session_index(1);
  if (node->max_retry_sessions() <= 0) node->set_max_retry_sessions(1);
  int32_t used = node->max_retries();
  if (node->session_attempt_count() > 0) {
    used = node->retry_session_index() == 1 ? std::min(node->max_retries(), node->session_attempt_count() - 1)
                                            : node->session_attempt_count();
  }
  node->set_retry_session_exhausted(true);
  auto* e = node->add_retry_session_exhaustions();
  e->set_session_index(node->retry_session_index());
  e->set_session_id(node->retry_session_id());
  e->set_retries_used(used);
  *e->mutable_exhausted_at() = internal::ToTimestamp(Clock::now());
  *e->mutable_last_error() = error;
}

bool Engine::EnsureTransientRetryLocked(const pb::Workflow& wf, const pb::Node& node) {
  if (node.status() != pb::NODE_STATUS_FAILED || node.failure_type() != pb::FAILURE_TYPE_TRANSIENT) return false;
  if (node.retry_session_exhausted()) {
    internal::Log(go::Sprintf("[Engine] Workflow %s: node %s exhausted retry session %d/%d; waiting for a new app session",
                              wf.workflow_id(), node.node_id(), node.retry_session_index(), node.max_retry_sessions()));
    return true;
  }
  if (shutting_down_ || canceling_workflows_.count(wf.workflow_id())) return true;
  const std::string key = wf.workflow_id() + ":" + node.node_id();
  if (retry_timers_.count(key)) return true;
  const auto delay = transient_retry_delay_.count() > 0 ? transient_retry_delay_ : std::chrono::milliseconds(5000);
  internal::Log(go::Sprintf("[Engine] Workflow %s: node %s has transient failure. Enqueueing delayed retry after %v...",
                            wf.workflow_id(), node.node_id(), std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
  const std::string workflow_id = wf.workflow_id(), node_id = node.node_id();
  retry_timers_[key] = timers_.After(delay, [this, key, workflow_id, node_id] {
    std::unique_lock lock(mu_);
    retry_timers_.erase(key);
    if (shutting_down_ || canceling_workflows_.count(workflow_id)) return;
    auto it = workflows_.find(workflow_id);
    if (it == workflows_.end()) return;
    const auto status = it->second->status();
    if (status == pb::WORKFLOW_STATUS_SUCCEEDED || status == pb::WORKFLOW_STATUS_FAILED ||
        status == pb::WORKFLOW_STATUS_CANCELED) {
      return;
    }
    pb::Node* n = FindNode(*it->second, node_id);
    if (n == nullptr || n->status() != pb::NODE_STATUS_FAILED || n->failure_type() != pb::FAILURE_TYPE_TRANSIENT) return;
    internal::Log(go::Sprintf("[Engine] Triggering delayed retry for node %s in workflow %s...", node_id, workflow_id));
    const auto now = Clock::now();
    *n->mutable_ready_at() = internal::ToTimestamp(now);
    n->set_failure_type(pb::FAILURE_TYPE_UNSPECIFIED);
    n->clear_finished_at();
    n->clear_last_error();
    n->clear_current_task_id();
    n->set_progress(0);
    n->clear_progress_message();
    SetNodeStatusLocked(n, pb::NODE_STATUS_READY);
    Write(go::Context::Background(),
          [&](storage::Tx& tx) { return storage::ResetNodeReadyForRetryTx(tx, workflow_id, node_id, now, nullptr); });
    PostReady(*n);
  });
  return true;
}

bool Engine::FailWorkflowCompletionLocked(const WorkflowPtr& wf, const pb::ErrorInfo& error) {
  const auto now = Clock::now();
  if (go::Error err = storage::UpdateWorkflowStatus(*storage_, go::Context::Background(), wf->workflow_id(),
                                                    pb::WORKFLOW_STATUS_FAILED, now, &error)) {
    internal::Log(go::Sprintf("[Engine] Failed to persist workflow completion error for %s: %v", wf->workflow_id(), err));
    ScheduleAdvanceRetryLocked(wf->workflow_id());
    return false;
  }
  wf->set_status(pb::WORKFLOW_STATUS_FAILED);
  MarkReadyDirtyLocked(wf->workflow_id());
  *wf->mutable_error() = error;
  *wf->mutable_finished_at() = internal::ToTimestamp(now);
  *wf->mutable_updated_at() = internal::ToTimestamp(now);
  return true;
}

void Engine::FinishWorkflowLocked(const WorkflowPtr& wf) { RemoveWorkflowLocked(wf->workflow_id()); }

bool Engine::CheckWorkflowCompletionLocked(const WorkflowPtr& wf, cel::EvaluationBatch* batch) {
  if (IsSettledWorkflow(wf->status())) return true;
  bool all_settled = true, all_succeeded = true, any_failed = false;
  for (const auto& n : wf->nodes()) {
    if (n.status() == pb::NODE_STATUS_FAILED) any_failed = true;
    if (n.status() != pb::NODE_STATUS_SUCCEEDED && n.status() != pb::NODE_STATUS_SKIPPED) all_succeeded = false;
    if (!IsTerminalNode(n.status())) all_settled = false;
  }
  // Template nodes that may still materialise keep the workflow open.
  if (!ComputeMaterialization(*wf, PlannerLocked(*wf)).empty()) {
    all_settled = all_succeeded = false;
  }
  const auto now = Clock::now();
  const std::string& id = wf->workflow_id();
  if (any_failed) {
    bool transient = false, may_park = false;
    for (const auto& n : wf->nodes()) {
      if (!EnsureTransientRetryLocked(*wf, n)) continue;
      transient = true;
      if (n.retry_session_exhausted()) {
        const bool exempt = IsRetrySessionLimitExemptError(n.has_last_error() ? &n.last_error() : nullptr);
        if (exempt ? n.max_retries() > 0 : n.retry_session_index() < n.max_retry_sessions()) may_park = true;
      }
    }
    if (transient && !may_park) return true;
    if (may_park) {
      if (go::Error err = storage::UpdateWorkflowStatus(*storage_, go::Context::Background(), id, pb::WORKFLOW_STATUS_PARKED,
                                                        std::nullopt, nullptr)) {
        internal::Log(go::Sprintf("[Engine] Failed to park workflow %s after retry session exhaustion: %v", id, err));
        ScheduleAdvanceRetryLocked(id);
        return false;
      }
      wf->set_status(pb::WORKFLOW_STATUS_PARKED);
      MarkReadyDirtyLocked(id);
      *wf->mutable_updated_at() = internal::ToTimestamp(now);
      return true;
    }
    if (!all_settled) return true;
    pb::ErrorInfo error;
    if (wf->has_error()) {
      error = wf->error();
    } else {
      bool found = false;
      for (const auto& n : wf->nodes()) {
        if (n.status() == pb::NODE_STATUS_FAILED && n.has_last_error()) {
          error = n.last_error();
          found = true;
          break;
        }
      }
      if (!found) error = MakeError("NODE_FAILED", "One or more nodes failed in the workflow");
    }
    if (go::Error err = storage::UpdateWorkflowStatus(*storage_, go::Context::Background(), id, pb::WORKFLOW_STATUS_FAILED,
                                                      now, &error)) {
      internal::Log(go::Sprintf("[Engine] Failed to complete failed workflow %s: %v", id, err));
      ScheduleAdvanceRetryLocked(id);
      return false;
    }
    wf->set_status(pb::WORKFLOW_STATUS_FAILED);
    MarkReadyDirtyLocked(id);
    *wf->mutable_finished_at() = internal::ToTimestamp(now);
    *wf->mutable_updated_at() = internal::ToTimestamp(now);
    *wf->mutable_error() = error;
    for (const auto& n : wf->nodes()) {
      if (auto it = retry_timers_.find(id + ":" + n.node_id()); it != retry_timers_.end()) {
        timers_.Stop(it->second);
        retry_timers_.erase(it);
      }
    }
    FinishWorkflowLocked(wf);
    return true;
  }
  if (!all_succeeded) return true;
  const pb::WorkflowTemplate* t = PinnedTemplateLocked(*wf);
  std::string output;
  if (t != nullptr && !t->output_aggregation().json().empty()) {
    cel::ProgramRef program;
    if (go::Error err = evaluator_->Compile(t->output_aggregation().json(), &program)) {
      return FailWorkflowCompletionLocked(wf, MakeError("OUTPUT_AGGREGATION_COMPILE_ERROR", err.Text()));
    }
    if (go::Error err = EvaluateWorkflowExpression(*wf, program, batch, &output)) {
      return FailWorkflowCompletionLocked(wf, MakeError("OUTPUT_AGGREGATION_ERROR", err.Text()));
    }
  } else {
    std::set<std::string> upstream;
    for (const auto& n : wf->nodes()) upstream.insert(n.depends_on().begin(), n.depends_on().end());
    auto leaves = std::make_shared<cel::Map>();
    for (const auto& n : wf->nodes()) {
      const std::string key = n.template_node_id().empty() ? n.node_id() : n.template_node_id();
      if (upstream.count(key) || n.status() != pb::NODE_STATUS_SUCCEEDED || !n.has_output()) continue;
      cel::Value v;
      if (cel::ParseJsonValue(n.output().json(), &v)) v = cel::Value();
      leaves->Set(key, v);
    }
    if (go::Error err = cel::WriteJson(cel::Value::MapOf(leaves), &output)) output = "{}";
  }
  std::string metadata;
  if (t != nullptr && !t->metadata_mapping().json().empty()) {
    cel::ProgramRef program;
    if (go::Error err = evaluator_->Compile(t->metadata_mapping().json(), &program)) {
      return FailWorkflowCompletionLocked(wf, MakeError("METADATA_MAPPING_COMPILE_ERROR", err.Text()));
    }
    if (go::Error err = EvaluateWorkflowExpression(*wf, program, batch, &metadata)) {
      return FailWorkflowCompletionLocked(wf, MakeError("METADATA_MAPPING_ERROR", err.Text()));
    }
  }
  if (go::Error err = storage::UpdateWorkflowOutput(*storage_, go::Context::Background(), id, output, metadata, now)) {
    internal::Log(go::Sprintf("[Engine] Failed to persist successful workflow %s: %v", id, err));
    ScheduleAdvanceRetryLocked(id);
    return false;
  }
  if (!metadata.empty()) wf->mutable_metadata()->set_json(metadata);
  wf->mutable_output()->set_json(output);
  wf->set_status(pb::WORKFLOW_STATUS_SUCCEEDED);
  *wf->mutable_finished_at() = internal::ToTimestamp(now);
  *wf->mutable_updated_at() = internal::ToTimestamp(now);
  FinishWorkflowLocked(wf);
  return true;
}

}  // namespace norvik::dag
