// The workflow context: a small JSON object computed from the workflow's input, asset and
// succeeded outputs by the template's context_mapping, stored on the workflow. While it is
// stale, task creation holds the workflow back. A context owner computes it outside the engine
// lock and commits only when the facts it was computed from are unchanged.
#include <algorithm>

#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "go/format.h"

namespace norvik::dag {

void Engine::SetContextComputeHook(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  context_compute_hook_ = std::move(hook);
}

bool Engine::ContextTemplateLocked(const pb::Workflow& wf, std::string* key, const pb::WorkflowTemplate** t) const {
  if (wf.has_resolved_template()) {
    *key = wf.workflow_id();
    *t = &wf.resolved_template();
  } else {
    *key = TemplateKey(wf.template_id(), wf.template_version());
    auto it = templates_.find(*key);
    *t = it == templates_.end() ? nullptr : &it->second;
  }
  return *t != nullptr && !(*t)->context_mapping().empty();
}

const Engine::ContextPrograms& Engine::ContextProgramsLocked(const std::string& key, const pb::WorkflowTemplate& t) {
  auto it = context_programs_.find(key);
  if (it != context_programs_.end()) return it->second;
  ContextPrograms programs;
  std::vector<std::string> fields;
  for (const auto& [field, expr] : t.context_mapping()) fields.push_back(field);
  std::sort(fields.begin(), fields.end());
  for (const auto& field : fields) {
    cel::ProgramRef p;
    if (go::Error err = evaluator_->Compile(t.context_mapping().at(field), &p)) {
      internal::Log(go::Sprintf("[Engine] Failed to compile context_mapping template=%s field=%s: %v", key, field, err));
      continue;
    }
    programs.emplace_back(field, p);
  }
  return context_programs_[key] = std::move(programs);
}

Engine::ContextFacts* Engine::ContextFactsLocked(const WorkflowPtr& wf, const std::string& key) {
  auto reg = workflows_.find(wf->workflow_id());
  if (reg == workflows_.end() || reg->second != wf) return nullptr;
  auto& slot = context_facts_[wf->workflow_id()];
  if (!slot || slot->owner != wf.get()) {
    slot = std::make_unique<ContextFacts>();
    slot->owner = wf.get();
  }
  const std::map<std::string, std::string> metadata(wf->asset_metadata().begin(), wf->asset_metadata().end());
  if (slot->input != wf->input().json() || slot->asset_id != wf->asset_id() || slot->key != key || slot->metadata != metadata) {
    ++slot->generation;
    slot->input = wf->input().json();
    slot->asset_id = wf->asset_id();
    slot->key = key;
    slot->metadata = metadata;
  }
  return slot.get();
}

bool Engine::WorkflowContextFreshLocked(const WorkflowPtr& wf) {
  std::string key;
  const pb::WorkflowTemplate* t = nullptr;
  if (!evaluator_ || storage_ == nullptr || !ContextTemplateLocked(*wf, &key, &t)) return true;
  ContextFacts* facts = ContextFactsLocked(wf, key);
  if (facts == nullptr) return true;
  return facts->generation == facts->synchronized && facts->template_generation == template_generation_;
}

void Engine::InvalidateContextFactsLocked(const std::string& workflow_id) {
  if (workflow_id.empty()) {
    for (auto& [id, facts] : context_facts_) ++facts->generation;
  } else if (auto it = context_facts_.find(workflow_id); it != context_facts_.end()) {
    ++it->second->generation;
  }
}

bool Engine::IsRetiredWorkflow(pb::WorkflowStatus s) {
  return s == pb::WORKFLOW_STATUS_SUCCEEDED || s == pb::WORKFLOW_STATUS_FAILED || s == pb::WORKFLOW_STATUS_CANCELED ||
         s == pb::WORKFLOW_STATUS_SUPERSEDED;
}

void Engine::MarkContextSynchronizedLocked(const std::string& workflow_id, ContextFacts* facts, uint64_t generation,
                                           uint64_t template_generation) {
  facts->synchronized = generation;
  facts->template_generation = template_generation;
  facts->retry_at = {};
  facts->retry_delay = std::chrono::milliseconds(0);
  RecordSchedulingChangeLocked(workflow_id);
}

void Engine::ScheduleContextRetryLocked(const WorkflowPtr& wf) {
  if (shutting_down_ || !wf || IsRetiredWorkflow(wf->status()) || WorkflowContextFreshLocked(wf)) return;
  auto it = context_facts_.find(wf->workflow_id());
  if (it == context_facts_.end()) return;
  ContextFacts& facts = *it->second;
  if (facts.retry_at == std::chrono::steady_clock::time_point{}) {
    using std::chrono::milliseconds;
    facts.retry_delay = facts.retry_delay.count() == 0 ? milliseconds(200) : std::min(facts.retry_delay * 2, milliseconds(5000));
    facts.retry_at = std::chrono::steady_clock::now() + facts.retry_delay;
  }
  if (context_retry_timer_ == 0) {
    context_retry_timer_ = timers_.After(std::chrono::milliseconds(200), [this] { RetryWorkflowContexts(); });
  }
}

void Engine::RetryWorkflowContexts() {
  std::vector<std::string> due;
  {
    std::unique_lock lock(mu_);
    if (shutting_down_) {
      context_retry_timer_ = 0;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, facts] : context_facts_) {
      if (due.size() == 8) break;
      if (facts->retry_at == std::chrono::steady_clock::time_point{} || facts->retry_at > now) continue;
      facts->retry_at = {};
      due.push_back(id);
    }
  }
  for (const auto& id : due) AdvanceWorkflowWithFreshContext(id);
  std::unique_lock lock(mu_);
  context_retry_timer_ = 0;
  if (shutting_down_) return;
  for (const auto& [id, facts] : context_facts_) {
    if (facts->retry_at == std::chrono::steady_clock::time_point{}) continue;
    context_retry_timer_ = timers_.After(std::chrono::milliseconds(200), [this] { RetryWorkflowContexts(); });
    break;
  }
}

Engine::ContextComputation Engine::CaptureContextLocked(const pb::Workflow& wf, const ContextPrograms& programs) const {
  ContextComputation c;
  c.input = wf.input().json().empty() ? "{}" : wf.input().json();
  c.asset_id = wf.asset_id();
  c.metadata = std::map<std::string, std::string>(wf.asset_metadata().begin(), wf.asset_metadata().end());
  c.outputs = SucceededOutputs(wf);
  c.programs = programs;
  return c;
}

go::Error Engine::ComputeContext(const ContextComputation& c, std::string* json) {
  metrics_.context_prepares.fetch_add(1);
  auto members = std::make_shared<cel::Map>();
  cel::EvaluationBatch batch;
  if (!evaluator_->NewEvaluationBatch(c.input, c.asset_id, c.metadata, c.outputs, "{}", &batch)) {
    for (const auto& [field, program] : c.programs) {
      metrics_.context_evaluations.fetch_add(1);
      std::string text;
      cel::Value v;
      if (batch.Evaluate(program, &text) || cel::ParseJsonValue(text, &v)) continue;
      members->Set(field, v);
    }
    metrics_.context_decoded_outputs.fetch_add(static_cast<uint64_t>(batch.DecodedNodeOutputs()));
  }
  return cel::WriteJson(cel::Value::MapOf(members), json);
}

go::Error Engine::StoreContextLocked(const WorkflowPtr& wf, const std::string& json) {
  if (wf->has_context() && wf->context().json() == json) return nullptr;
  InvalidateSchedulingSummaryLocked(wf->workflow_id());
  const auto now = Clock::now();
  const uint64_t version = wf->context_version() + 1;
  if (go::Error err = storage::UpdateWorkflowContext(*storage_, go::Context::Background(), wf->workflow_id(), json, version, now)) {
    return err;
  }
  wf->mutable_context()->set_json(json);
  wf->set_context_version(version);
  *wf->mutable_updated_at() = internal::ToTimestamp(now);
  return nullptr;
}

int Engine::RefreshWorkflowContextLocked(const WorkflowPtr& wf) {
  std::string key;
  const pb::WorkflowTemplate* t = nullptr;
  if (!evaluator_ || storage_ == nullptr || !ContextTemplateLocked(*wf, &key, &t)) return 0;
  metrics_.context_refreshes.fetch_add(1);
  ContextFacts* facts = ContextFactsLocked(wf, key);
  if (facts != nullptr && facts->generation == facts->synchronized && facts->template_generation == template_generation_) {
    return 1;
  }
  std::string json;
  if (ComputeContext(CaptureContextLocked(*wf, ContextProgramsLocked(key, *t)), &json)) return 2;
  if (go::Error err = StoreContextLocked(wf, json)) {
    internal::Log(go::Sprintf("[Engine] Failed to persist workflow context workflow_id=%s: %v", wf->workflow_id(), err));
    return 2;
  }
  if (facts != nullptr) MarkContextSynchronizedLocked(wf->workflow_id(), facts, facts->generation, template_generation_);
  return 1;
}

go::Error Engine::SynchronizeWorkflowContext(const std::string& workflow_id) {
  // Nothing to do, or another owner computing: its result is ours. false when this caller must
  // become the owner.
  auto settled = [&](std::unique_lock<std::shared_mutex>& lock, go::Error* result) {
    auto it = workflows_.find(workflow_id);
    if (shutting_down_ || it == workflows_.end() || IsRetiredWorkflow(it->second->status()) ||
        WorkflowContextFreshLocked(it->second)) {
      *result = nullptr;
      return true;
    }
    if (auto owner = context_owners_.find(workflow_id); owner != context_owners_.end()) {
      auto wait = owner->second;
      lock.unlock();
      *result = wait->get();
      return true;
    }
    return false;
  };
  go::Error early;
  {
    std::unique_lock lock(mu_);
    if (settled(lock, &early)) return early;
  }
  std::unique_lock queue(context_queue_mu_);
  context_queue_cv_.wait(queue, [&] { return context_queue_free_ > 0; });
  --context_queue_free_;
  queue.unlock();
  struct QueueSlot {
    Engine* e;
    ~QueueSlot() {
      {
        std::lock_guard<std::mutex> g(e->context_queue_mu_);
        ++e->context_queue_free_;
      }
      e->context_queue_cv_.notify_one();
    }
  } queue_slot{this};
  auto mine = std::make_shared<std::promise<go::Error>>();
  {
    std::unique_lock lock(mu_);
    if (settled(lock, &early)) return early;
    context_owners_[workflow_id] = std::make_shared<std::shared_future<go::Error>>(mine->get_future().share());
    ++owners_running_;
  }
  AcquireContextSlot();
  go::Error result = go::New("workflow context changed during evaluation");
  for (int attempt = 0; attempt < 8; ++attempt) {
    ContextComputation c;
    WorkflowPtr wf;
    ContextFacts* facts = nullptr;
    uint64_t generation = 0, template_generation = 0;
    pb::WorkflowStatus status;
    std::function<void()> hook;
    {
      ObservedLock lock(mu_, metrics_, EngineOperation::kContext);
      auto it = workflows_.find(workflow_id);
      if (shutting_down_ || it == workflows_.end() || WorkflowContextFreshLocked(it->second)) {
        result = nullptr;
        break;
      }
      wf = it->second;
      std::string key;
      const pb::WorkflowTemplate* t = nullptr;
      ContextTemplateLocked(*wf, &key, &t);
      facts = ContextFactsLocked(wf, key);
      generation = facts->generation;
      template_generation = template_generation_;
      status = wf->status();
      c = CaptureContextLocked(*wf, ContextProgramsLocked(key, *t));
      hook = context_compute_hook_;
      metrics_.context_refreshes.fetch_add(1);
    }
    if (hook) hook();
    std::string json;
    if (go::Error err = ComputeContext(c, &json)) {
      result = err;
      break;
    }
    ObservedLock lock(mu_, metrics_, EngineOperation::kContext);
    auto it = workflows_.find(workflow_id);
    if (shutting_down_ || it == workflows_.end()) {
      result = nullptr;
      break;
    }
    std::string key;
    const pb::WorkflowTemplate* t = nullptr;
    ContextTemplateLocked(*wf, &key, &t);
    const bool unchanged = it->second == wf && wf->status() == status && ContextFactsLocked(wf, key) == facts &&
                           facts->generation == generation && template_generation_ == template_generation;
    if (!unchanged) continue;
    if (go::Error err = StoreContextLocked(wf, json)) {
      internal::Log(go::Sprintf("[Engine] Context owner persistence failed workflow_id=%s: %v", workflow_id, err));
      result = err;
      break;
    }
    MarkContextSynchronizedLocked(workflow_id, facts, generation, template_generation);
    result = nullptr;
    break;
  }
  ReleaseContextSlot();
  {
    std::unique_lock lock(mu_);
    context_owners_.erase(workflow_id);
    EndOwnerLocked();
    if (result) {
      if (auto it = workflows_.find(workflow_id); it != workflows_.end()) ScheduleContextRetryLocked(it->second);
    }
  }
  mine->set_value(result);
  return result;
}

}  // namespace norvik::dag
