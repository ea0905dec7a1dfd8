// Advancement owners: how a workflow is advanced after a task succeeded or a retry fired. One
// owner per workflow makes sure the context is fresh, runs the expression work as a dry run on a
// private copy outside the engine lock (at most two dry runs and context computations at once),
// and then lets the real advance under the lock reuse the dry run's evaluation batch, only if
// nothing the dry run read has changed meanwhile. Task-completion callbacks of a workflow are
// withheld until the advancement that follows the completion, so the dispatcher hears of a
// finished task only once its successors are decided.
#include "center/internal/dag/internal.h"
#include "go/format.h"

namespace norvik::dag {

namespace {

bool HoldsAdvancement(pb::WorkflowStatus s) {
  return s == pb::WORKFLOW_STATUS_SUCCEEDED || s == pb::WORKFLOW_STATUS_FAILED || s == pb::WORKFLOW_STATUS_CANCELED ||
         s == pb::WORKFLOW_STATUS_SUPERSEDED || s == pb::WORKFLOW_STATUS_PAUSED || s == pb::WORKFLOW_STATUS_PARKED;
}

}  // namespace

void Engine::AcquireContextSlot() {
  std::unique_lock slots(context_slots_mu_);
  context_slots_cv_.wait(slots, [&] { return context_slots_free_ > 0; });
  --context_slots_free_;
}

void Engine::ReleaseContextSlot() {
  {
    std::lock_guard<std::mutex> slots(context_slots_mu_);
    ++context_slots_free_;
  }
  context_slots_cv_.notify_one();
}

void Engine::EndOwnerLocked() {
  --owners_running_;
  owners_cv_.notify_all();
}

bool Engine::RegisteredLocked(const WorkflowPtr& wf) const {
  auto it = workflows_.find(wf->workflow_id());
  return it != workflows_.end() && it->second == wf;
}

void Engine::WithholdCompletionLocked(const pb::Task& task) {
  if (on_task_complete_) context_completions_[task.workflow_id()].push_back(task);
}

void Engine::PublishContextCompletionsLocked(const std::string& workflow_id) {
  auto it = context_completions_.find(workflow_id);
  if (it == context_completions_.end()) return;
  std::vector<pb::Task> tasks = std::move(it->second);
  context_completions_.erase(it);
  for (const auto& t : tasks) PostTaskComplete(t);
}

void Engine::AdvanceWorkflowWithFreshContext(const std::string& workflow_id) {
  WorkflowPtr wf;
  {
    std::shared_lock lock(mu_);
    auto it = workflows_.find(workflow_id);
    if (it == workflows_.end()) return;
    wf = it->second;
  }
  AdvanceWithFreshContext(wf);
}

void Engine::AdvanceWithFreshContext(const WorkflowPtr& wf) {
  const std::string id = wf->workflow_id();
  std::unique_lock lock(mu_);
  if (shutting_down_ || !RegisteredLocked(wf)) return;
  if (auto it = advance_owners_.find(id); it != advance_owners_.end()) {
    // Another caller owns the advancement: ask it for one more pass and wait for it.
    std::shared_ptr<AdvancementOwner> owner = it->second;
    owner->again = true;
    lock.unlock();
    owner->done.wait();
    if (owner->workflow != wf) AdvanceWithFreshContext(wf);
    return;
  }
  if (advance_slots_free_ == 0) {
    ScheduleAdvanceRetryLocked(id);
    return;
  }
  --advance_slots_free_;
  auto owner = std::make_shared<AdvancementOwner>();
  owner->workflow = wf;
  owner->done = owner->finished.get_future().share();
  advance_owners_[id] = owner;
  ++owners_running_;
  lock.unlock();
  while (true) {
    AdvanceWorkflowOwner(wf);
    lock.lock();
    if (!owner->again || shutting_down_ || !RegisteredLocked(wf)) break;
    owner->again = false;
    lock.unlock();
  }
  if (auto it = advance_owners_.find(id); it != advance_owners_.end() && it->second == owner) advance_owners_.erase(it);
  ++advance_slots_free_;
  EndOwnerLocked();
  lock.unlock();
  owner->finished.set_value();
}

void Engine::AdvanceWorkflowOwner(const WorkflowPtr& wf) {
  const std::string id = wf->workflow_id();
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (SynchronizeWorkflowContext(id)) return;  // a context retry is scheduled
    {
      ObservedLock lock(mu_, metrics_, EngineOperation::kSucceeded);
      if (shutting_down_ || !RegisteredLocked(wf)) return;
      if (HoldsAdvancement(wf->status())) {
        PublishContextCompletionsLocked(id);
        return;
      }
      if (!WorkflowContextFreshLocked(wf)) continue;
    }
    AcquireContextSlot();
    pb::Workflow snapshot;
    const pb::WorkflowTemplate* pinned = nullptr;
    std::shared_ptr<const pb::WorkflowTemplate> own_template;
    Planner planner;
    uint64_t template_generation = 0;
    {
      ObservedLock lock(mu_, metrics_, EngineOperation::kSucceeded);
      if (shutting_down_ || !RegisteredLocked(wf) || !WorkflowContextFreshLocked(wf) || HoldsAdvancement(wf->status())) {
        lock.unlock();
        ReleaseContextSlot();
        continue;
      }
      snapshot = *wf;
      if (auto it = advance_owners_.find(id); it != advance_owners_.end() && it->second->workflow == wf) {
        it->second->again = false;  // this pass sees every change made so far
      }
      pinned = PinnedTemplateLocked(*wf);
      if (pinned != nullptr) own_template = std::make_shared<const pb::WorkflowTemplate>(*pinned);
      planner = {own_template.get(), AnalysisModeLocked(), app_session_id_};
      template_generation = template_generation_;
    }

    // The dry run, outside the lock, on private copies.
    metrics_.advancement_prepares.fetch_add(1);
    const auto start = std::chrono::steady_clock::now();
    cel::EvaluationBatch batch;
    const std::map<std::string, std::string> metadata(snapshot.asset_metadata().begin(), snapshot.asset_metadata().end());
    const bool batched = evaluator_ && !evaluator_->NewEvaluationBatch(snapshot.input().json(), snapshot.asset_id(), metadata,
                                                                       SucceededOutputs(snapshot), "{}", &batch);
    if (batched) {
      pb::Workflow copy = snapshot;
      PrepareAdvancement(planner, &copy, &batch);
    }
    metrics_.advancement_compute.Record(std::chrono::steady_clock::now() - start);
    if (batched) metrics_.advancement_decoded_outputs.fetch_add(static_cast<uint64_t>(batch.DecodedNodeOutputs()));

    ObservedLock lock(mu_, metrics_, EngineOperation::kSucceeded);
    const bool changed = shutting_down_ || !RegisteredLocked(wf) || PinnedTemplateLocked(*wf) != pinned ||
                         template_generation_ != template_generation || AnalysisModeLocked() != planner.mode ||
                         !SameAdvancementFacts(*wf, snapshot);
    if (!changed) {
      auto withheld = context_completions_.find(id);
      const bool none_withheld = withheld == context_completions_.end() || withheld->second.empty();
      TryAdvanceWorkflowLocked(wf, batched ? &batch : nullptr);
      PublishContextCompletionsLocked(id);
      if (none_withheld && on_ready_) {
        for (const auto& n : wf->nodes()) {
          if (n.status() != pb::NODE_STATUS_READY) continue;
          PostReady(CloneSchedulingNode(n));
          break;
        }
      }
      lock.unlock();
      ReleaseContextSlot();
      return;
    }
    metrics_.advancement_discarded.fetch_add(1);
    lock.unlock();
    ReleaseContextSlot();
  }
  std::unique_lock lock(mu_);
  if (RegisteredLocked(wf)) ScheduleAdvanceRetryLocked(id);
}

void Engine::PrepareAdvancement(const Planner& planner, pb::Workflow* wf, cel::EvaluationBatch* batch) {
  if (planner.t == nullptr) return;
  bool changed = true;
  while (changed) {
    changed = false;
    for (auto& n : ComputeMaterialization(*wf, planner)) *wf->add_nodes() = std::move(n);
    for (auto& node : *wf->mutable_nodes()) {
      if (node.status() != pb::NODE_STATUS_PENDING) continue;
      std::string action;
      if (EvaluateNodePromotion(planner, *wf, node, batch, &action)) {
        node.set_status(pb::NODE_STATUS_FAILED);
      } else if (action == "READY" && NodeAdmissionAllowedLocked(*wf, node)) {
        std::string input;
        node.set_status(EvalNodeInput(planner, *wf, node, batch, &input) ? pb::NODE_STATUS_FAILED
                                                                            : pb::NODE_STATUS_READY);
      } else if (action.rfind("SKIP_", 0) == 0) {
        node.set_status(pb::NODE_STATUS_SKIPPED);
      }
      changed = changed || node.status() != pb::NODE_STATUS_PENDING;
    }
  }
  for (const auto& n : wf->nodes()) {
    if (n.status() != pb::NODE_STATUS_SUCCEEDED && n.status() != pb::NODE_STATUS_SKIPPED) return;
  }
  if (!ComputeMaterialization(*wf, planner).empty()) return;
  for (const std::string* expr : {&planner.t->output_aggregation().json(), &planner.t->metadata_mapping().json()}) {
    if (expr->empty()) continue;
    cel::ProgramRef program;
    std::string ignored;
    if (!evaluator_->Compile(*expr, &program)) batch->Evaluate(program, &ignored);
  }
}

bool Engine::SameAdvancementFacts(const pb::Workflow& live, const pb::Workflow& snapshot) {
  if (live.status() != snapshot.status() || live.input().json() != snapshot.input().json() ||
      live.asset_id() != snapshot.asset_id() || live.asset_metadata().size() != snapshot.asset_metadata().size() ||
      live.nodes_size() != snapshot.nodes_size()) {
    return false;
  }
  for (const auto& [k, v] : live.asset_metadata()) {
    auto it = snapshot.asset_metadata().find(k);
    if (it == snapshot.asset_metadata().end() || it->second != v) return false;
  }
  for (int i = 0; i < live.nodes_size(); ++i) {
    const pb::Node &a = live.nodes(i), &b = snapshot.nodes(i);
    if (a.node_id() != b.node_id() || a.status() != b.status() || a.current_task_id() != b.current_task_id() ||
        a.failure_type() != b.failure_type() || a.output().json() != b.output().json() ||
        !std::equal(a.routed_to().begin(), a.routed_to().end(), b.routed_to().begin(), b.routed_to().end())) {
      return false;
    }
  }
  return true;
}

}  // namespace norvik::dag
