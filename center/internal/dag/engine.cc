#include "center/internal/dag/engine.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/admission.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/rebuild.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "center/internal/template/validator.h"
#include "engine/utils/uuid.h"
#include "go/format.h"

namespace norvik::dag {

std::string TaskCreationError::Text() const {
  return go::Sprintf("task creation %s task_id=%s workflow_id=%s: %v", disposition_, task_id_, workflow_id_, cause_);
}

Engine::Engine(std::shared_ptr<cel::Evaluator> evaluator, storage::Storage* storage)
    : evaluator_(std::move(evaluator)), storage_(storage), app_session_id_("center-" + engine::utils::GetUUID()) {
  std::vector<storage::WorkflowSchedulingFocus> focuses;
  if (go::Error err = storage::ListWorkflowSchedulingFocuses(*storage_, go::Context::Background(), &focuses)) {
    internal::Log(go::Sprintf("[Engine] Failed to restore workflow scheduling focuses: %v", err));
  }
  for (auto& f : focuses) scheduling_focuses_[f.template_id] = std::move(f);
}

Engine::~Engine() { Quiesce(); }

void Engine::SetAppSessionID(const std::string& id) {
  std::unique_lock lock(mu_);
  if (id.find_first_not_of(" \t\r\n") != std::string::npos) app_session_id_ = id;
}

std::string Engine::AppSessionID() const {
  std::shared_lock lock(mu_);
  return app_session_id_;
}

go::Error Engine::SetAnalysisMode(const std::string& mode) {
  if (mode != "local" && mode != "hybrid" && mode != "cloud") return go::Errorf("invalid analysis mode %q", mode);
  std::unique_lock lock(mu_);
  analysis_mode_ = mode;
  for (auto& [id, wf] : workflows_) {
    for (auto& node : *wf->mutable_nodes()) {
      if (node.status() != pb::NODE_STATUS_READY) continue;
      node.set_cloud_execution(ShouldUseCloudBrelLocked(*wf, node));
      MarkReadyDirtyLocked(id);
    }
  }
  return nullptr;
}

void Engine::SetOnReady(std::function<void(const pb::Node&)> fn) {
  std::unique_lock lock(mu_);
  on_ready_ = std::move(fn);
}

void Engine::SetOnTaskComplete(std::function<void(const pb::Task&)> fn) {
  std::unique_lock lock(mu_);
  on_task_complete_ = std::move(fn);
}

void Engine::SetOnControl(
    std::function<go::Error(const std::string&, const std::string&, pb::ControlSignal)> fn) {
  std::unique_lock lock(mu_);
  on_control_ = std::move(fn);
}

void Engine::SetOnDispatchAcceptanceTimeout(std::function<void(const pb::Task&)> fn) {
  std::unique_lock lock(mu_);
  on_acceptance_timeout_ = std::move(fn);
}

void Engine::SetOnRecoveredDispatch(std::function<void(const pb::Task&)> fn) {
  std::unique_lock lock(mu_);
  on_recovered_dispatch_ = std::move(fn);
}

void Engine::SetDispatchAcceptanceTimeout(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  if (d.count() > 0) dispatch_acceptance_timeout_ = d;
}

void Engine::SetTransientRetryDelay(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  transient_retry_delay_ = d;
}

void Engine::SetFailureStore(std::shared_ptr<FailureStore> store) {
  std::unique_lock lock(mu_);
  failure_store_ = std::move(store);
}

void Engine::DrainCallbacks() { callbacks_.Drain(); }

int Engine::Quiesce() {
  std::unique_lock lock(mu_);
  if (shutting_down_) {
    owners_cv_.wait(lock, [&] { return owners_running_ == 0; });
    return 0;
  }
  shutting_down_ = true;
  context_completions_.clear();
  int stopped = 0;
  auto stop_all = [&](std::map<std::string, TimerQueue::Id>& timers) {
    for (auto& [key, id] : timers) stopped += timers_.Stop(id) ? 1 : 0;
    timers.clear();
  };
  for (auto& [id, pending] : pending_attempts_) stopped += pending->timer && timers_.Stop(pending->timer) ? 1 : 0;
  pending_attempts_.clear();
  for (auto& [id, pending] : pending_failures_) stopped += pending->timer && timers_.Stop(pending->timer) ? 1 : 0;
  pending_failures_.clear();
  stop_all(failure_retry_timers_);
  stop_all(pending_node_failure_timers_);
  stop_all(running_retry_timers_);
  running_retry_counts_.clear();
  stop_all(pending_advance_timers_);
  stop_all(retry_timers_);
  if (context_retry_timer_ != 0) stopped += timers_.Stop(context_retry_timer_) ? 1 : 0;
  context_retry_timer_ = 0;
  owners_cv_.wait(lock, [&] { return owners_running_ == 0; });
  return stopped;
}

// ---- templates ----

std::string Engine::TemplateKey(const std::string& id, const std::string& version) { return id + ":" + version; }

void Engine::RegisterTemplates(const templates::TemplateSet& set) {
  std::unique_lock lock(mu_);
  ++template_generation_;
  RecordSchedulingChangeLocked("");
  context_programs_.clear();
  for (const auto& [id, versions] : set) {
    for (const auto& [version, t] : versions) templates_[TemplateKey(t.template_id(), t.template_version())] = t;
  }
}

void Engine::RegisterInvalidTemplate(const std::string& template_id, const std::string& version, const go::Error& err) {
  std::unique_lock lock(mu_);
  invalid_templates_[TemplateKey(template_id, version)] = err.Text();
}

std::string Engine::GetInvalidTemplateError(const std::string& template_id, const std::string& version) const {
  std::shared_lock lock(mu_);
  return internal::InvalidTemplateError(invalid_templates_, template_id, version);
}

go::Error Engine::SetTemplateVersionsByMode(const std::map<std::string, std::map<std::string, std::string>>& versions) {
  std::unique_lock lock(mu_);
  for (const auto& [id, modes] : versions) {
    if (modes.size() != 3 || !modes.count("local") || !modes.count("hybrid") || !modes.count("cloud")) {
      return go::Errorf("template %s requires local, hybrid and cloud versions", id);
    }
    for (const char* mode : {"local", "hybrid", "cloud"}) {
      const std::string& version = modes.at(mode);
      auto it = templates_.find(TemplateKey(id, version));
      if (version.empty() || it == templates_.end()) {
        return go::Errorf("template %s: installed %s version %q is not loaded", id, mode, version);
      }
      pb::WorkflowTemplate resolved;
      if (go::Error err = templates::ResolveMode(it->second, mode, &resolved)) return err;
      if (go::Error err = templates::Validator(evaluator_).Validate(resolved)) return err;
    }
    if (modes.at("cloud") == modes.at("local") || modes.at("cloud") == modes.at("hybrid")) {
      return go::Errorf("template %s requires a distinct Cloud graph version", id);
    }
  }
  mode_template_versions_ = versions;
  return nullptr;
}

go::Error Engine::SelectTemplateVersion(const std::string& template_id, const std::string& requested,
                                        std::string* version) const {
  std::shared_lock lock(mu_);
  return SelectTemplateVersionLocked(template_id, requested, version);
}

go::Error Engine::SelectTemplateVersionLocked(const std::string& template_id, const std::string& requested,
                                              std::string* version) const {
  auto it = mode_template_versions_.find(template_id);
  if (it == mode_template_versions_.end()) {
    *version = requested;
    return nullptr;
  }
  const std::string mode = AnalysisModeLocked();
  auto installed = it->second.find(mode);
  const std::string pinned = installed == it->second.end() ? "" : installed->second;
  if (pinned.empty() || (!requested.empty() && requested != pinned)) {
    return go::Errorf("template %s:%s does not match installed %s version %s", template_id, requested, mode, pinned);
  }
  *version = pinned;
  return nullptr;
}

go::Error Engine::ResolveTemplateForCurrentMode(const pb::WorkflowTemplate& t, pb::WorkflowTemplate* out) const {
  std::shared_lock lock(mu_);
  return templates::ResolveMode(t, AnalysisModeLocked(), out);
}

std::optional<pb::WorkflowTemplate> Engine::GetTemplate(const std::string& template_id) const {
  std::shared_lock lock(mu_);
  std::string version;
  if (SelectTemplateVersionLocked(template_id, "", &version)) return std::nullopt;
  if (!version.empty()) {
    auto it = templates_.find(TemplateKey(template_id, version));
    if (it == templates_.end()) return std::nullopt;
    return it->second;
  }
  const pb::WorkflowTemplate* t = internal::NewestTemplate(templates_, template_id);
  if (t == nullptr) return std::nullopt;
  return *t;
}

std::optional<pb::WorkflowTemplate> Engine::GetTemplateVersion(const std::string& template_id,
                                                               const std::string& version) const {
  std::shared_lock lock(mu_);
  auto it = templates_.find(TemplateKey(template_id, version));
  if (it == templates_.end()) return std::nullopt;
  return it->second;
}

namespace {

// A version as its numbers and pre-release identifiers; false when it is no valid version.
struct SemVer {
  uint64_t num[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

bool ParseSemVer(std::string text, SemVer* out) {
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  if (auto plus = text.find('+'); plus != std::string::npos) text.resize(plus);
  std::string pre;
  if (auto dash = text.find('-'); dash != std::string::npos) {
    pre = text.substr(dash + 1);
    text.resize(dash);
    if (pre.empty()) return false;
  }
  size_t part = 0, i = 0;
  while (true) {
    if (part > 2 || i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j - i > 1 && text[i] == '0') return false;  // no leading zeros
    if (j - i > 18) return false;
    out->num[part++] = std::stoull(text.substr(i, j - i));
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  size_t start = 0;
  while (!pre.empty()) {
    const size_t dot = pre.find('.', start);
    std::string id = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (id.empty()) return false;
    out->pre.push_back(id);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  for (int k = 0; k < 3; ++k) {
    if (a.num[k] != b.num[k]) return a.num[k] < b.num[k] ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t k = 0; k < std::min(a.pre.size(), b.pre.size()); ++k) {
    const std::string &x = a.pre[k], &y = b.pre[k];
    const bool xn = std::all_of(x.begin(), x.end(), ::isdigit), yn = std::all_of(y.begin(), y.end(), ::isdigit);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace

bool Engine::NewerTemplateVersion(const std::string& candidate, const std::string& current) {
  SemVer a, b;
  const bool va = ParseSemVer(candidate, &a), vb = ParseSemVer(current, &b);
  int c = 0;
  if (va && vb) c = CompareSemVer(a, b);
  else if (va != vb) c = va ? 1 : -1;
  if (c != 0) return c > 0;
  return candidate > current;
}

namespace internal {

const pb::WorkflowTemplate* NewestTemplate(const std::map<std::string, pb::WorkflowTemplate>& templates,
                                           const std::string& template_id) {
  const pb::WorkflowTemplate* best = nullptr;
  for (auto it = templates.lower_bound(template_id + ":"); it != templates.end(); ++it) {
    if (it->first.compare(0, template_id.size() + 1, template_id + ":") != 0) break;
    if (it->second.template_id() != template_id) continue;
    if (best == nullptr || Engine::NewerTemplateVersion(it->second.template_version(), best->template_version())) {
      best = &it->second;
    }
  }
  return best;
}

std::string InvalidTemplateError(const std::map<std::string, std::string>& invalid, const std::string& template_id,
                                 const std::string& version) {
  if (!version.empty()) {
    auto it = invalid.find(template_id + ":" + version);
    return it == invalid.end() ? "" : it->second;
  }
  std::string best_version, text;
  bool found = false;
  for (const auto& [key, err] : invalid) {
    const auto colon = key.find(':');
    if (colon == std::string::npos || key.substr(0, colon) != template_id) continue;
    const std::string v = key.substr(colon + 1);
    if (!found || Engine::NewerTemplateVersion(v, best_version)) {
      best_version = v;
      text = err;
      found = true;
    }
  }
  return text;
}

google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp ts;
  ts.set_seconds(ns / 1'000'000'000);
  ts.set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  return ts;
}

std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.seconds()) +
                                                                      std::chrono::nanoseconds(ts.nanos())));
}

void Log(const std::string& line) { std::cerr << line << "\n"; }

}  // namespace internal

// ---- lookups ----

const pb::WorkflowTemplate* Engine::PinnedTemplateLocked(const pb::Workflow& wf) const {
  if (wf.has_resolved_template()) return &wf.resolved_template();
  auto it = templates_.find(TemplateKey(wf.template_id(), wf.template_version()));
  return it == templates_.end() ? nullptr : &it->second;
}

const pb::NodeTemplate* Engine::TemplateNodeLocked(const pb::Workflow& wf, const pb::Node& node) const {
  const pb::WorkflowTemplate* t = PinnedTemplateLocked(wf);
  if (t == nullptr) return nullptr;
  for (const auto& n : t->nodes()) {
    if (n.node_id() == node.template_node_id()) return &n;
  }
  return nullptr;
}

pb::Node* Engine::FindNode(pb::Workflow& wf, const std::string& node_id) {
  for (auto& n : *wf.mutable_nodes()) {
    if (n.node_id() == node_id) return &n;
  }
  return nullptr;
}

bool Engine::ShouldUseCloudBrelLocked(const pb::Workflow& wf, const pb::Node& node) const {
  if (analysis_mode_ != "hybrid" && analysis_mode_ != "cloud") return false;
  if (node.executor() != pb::EXECUTOR_TYPE_BREL) return false;
  const pb::NodeTemplate* t = TemplateNodeLocked(wf, node);
  return t != nullptr && t->hybrid();
}

std::map<std::string, std::string> Engine::SucceededOutputs(const pb::Workflow& wf) const {
  std::map<std::string, std::string> out;
  for (const auto& n : wf.nodes()) {
    if (n.status() != pb::NODE_STATUS_SUCCEEDED || !n.has_output()) continue;
    out[n.template_node_id()] = n.output().json();
    if (n.template_node_id().find('-') != std::string::npos) {
      std::string alias = n.template_node_id();
      std::replace(alias.begin(), alias.end(), '-', '_');
      out[alias] = n.output().json();
    }
  }
  return out;
}

// ---- callbacks ----

void Engine::PostReady(const pb::Node& node) {
  if (!on_ready_) return;
  callbacks_.Post([fn = on_ready_, copy = node] { fn(copy); });
}

void Engine::PostTaskComplete(const pb::Task& task) {
  if (!on_task_complete_) return;
  callbacks_.Post([fn = on_task_complete_, copy = task] { fn(copy); });
}

// ---- store access ----

go::Error Engine::Write(const go::Context& ctx, storage::TxFunc fn, storage::WriteMetrics* metrics) {
  storage::WriteMetrics unused;
  return storage_->ExecuteWriteMeasured(ctx, std::move(fn), metrics ? metrics : &unused);
}

go::Error Engine::AttemptWrite(storage::TxFunc fn, storage::WriteMetrics* metrics) {
  storage::WriteMetrics unused;
  if (metrics == nullptr) metrics = &unused;
  if (failure_store_) return failure_store_->ExecuteWriteMeasured(go::Context::Background(), std::move(fn), metrics);
  return storage_->ExecuteWriteMeasured(go::Context::Background(), std::move(fn), metrics);
}

go::Error Engine::ReadFailureAttempt(const std::string& task_id, storage::FailureAttemptState* state) {
  if (failure_store_) return failure_store_->GetFailureAttemptState(go::Context::Background(), task_id, state);
  return storage::GetFailureAttemptState(*storage_, go::Context::Background(), task_id, state);
}

// ---- reads ----

go::Error Engine::GetWorkflow(const std::string& workflow_id, bool include_outputs, pb::Workflow* out) {
  bool found = false;
  {
    std::shared_lock lock(mu_);
    auto it = workflows_.find(workflow_id);
    if (it != workflows_.end()) {
      *out = *it->second;
      found = true;
    }
  }
  if (!found) {
    if (go::Error err = storage::GetWorkflow(*storage_, go::Context::Background(), workflow_id, out)) return err;
    std::vector<pb::Node> nodes;
    if (go::Error err = storage::GetNodes(*storage_, go::Context::Background(), workflow_id, include_outputs, &nodes)) {
      return err;
    }
    out->clear_nodes();
    for (auto& n : nodes) *out->add_nodes() = std::move(n);
  } else if (!include_outputs) {
    for (auto& n : *out->mutable_nodes()) {
      n.clear_input();
      n.clear_output();
    }
  }
  bool source = false;
  if (go::Error err = storage::IsWorkflowRebuildSource(*storage_, go::Context::Background(), workflow_id, &source)) {
    return err;
  }
  if (source) {
    out->clear_nodes();
    out->clear_output();
    out->clear_metadata();
    out->clear_context();
    return nullptr;
  }
  for (auto& n : *out->mutable_nodes()) {
    n.set_has_pre_hook(false);
    n.set_has_post_hook(false);
  }
  return nullptr;
}

std::vector<pb::Task> Engine::GetActiveTasks() const {
  std::shared_lock lock(mu_);
  std::vector<pb::Task> out;
  out.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) out.push_back(t);
  return out;
}

bool Engine::IsTaskActive(const std::string& task_id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  const pb::Task& t = it->second;
  if (canceling_workflows_.count(t.workflow_id())) return false;
  auto wf = workflows_.find(t.workflow_id());
  if (wf == workflows_.end()) return false;
  if ((analysis_mode_ == "cloud") != (wf->second->analysis_mode() == "cloud")) return false;
  return t.status() == pb::TASK_STATUS_DISPATCHED || t.status() == pb::TASK_STATUS_RUNNING;
}

}  // namespace norvik::dag
