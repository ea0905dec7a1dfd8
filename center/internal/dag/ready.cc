// The ready index and the scheduling views: how the dispatcher reads its work without walking
// the graph. Node snapshots and workflow summaries are cached and never changed once made, so a
// node left unchanged yields the same snapshot object read after read and the dispatcher's
// comparisons stay cheap; a change makes a new object.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

#include "center/genpb/node_type.h"
#include "center/internal/cel/evaluator.h"
#include "center/internal/cel/value.h"
#include "center/internal/dag/internal.h"
#include "go/format.h"

namespace norvik::dag {

using google::protobuf::util::MessageDifferencer;

// Template node positions and heavy-lane flags, built once per template per read.
struct Engine::BoundaryIndex {
  std::map<std::string, std::pair<int, bool>> nodes;  // template node id → (position, heavy)
  bool has_heavy = false;
};

namespace {

bool SameIdentity(const std::weak_ptr<const pb::Workflow>& a, const std::shared_ptr<const pb::Workflow>& b) {
  return !a.owner_before(b) && !b.owner_before(a) && b != nullptr;
}

template <class M>
bool MessagesEqual(bool has_a, const M& a, bool has_b, const M& b) {
  if (has_a != has_b) return false;
  return !has_a || MessageDifferencer::Equals(a, b);
}

}  // namespace

// ---- copies ----

pb::Node CloneSchedulingNode(const pb::Node& n) {
  pb::Node c;
  c.set_workflow_id(n.workflow_id());
  c.set_node_id(n.node_id());
  c.set_template_node_id(n.template_node_id());
  c.set_node_type(n.node_type());
  c.set_kind(n.kind());
  c.set_status(n.status());
  c.set_attempt_count(n.attempt_count());
  c.set_current_task_id(n.current_task_id());
  c.set_executor(n.executor());
  c.set_max_concurrency(n.max_concurrency());
  c.set_realtime(n.realtime());
  c.set_cloud_execution(n.cloud_execution());
  c.set_priority(n.priority());
  c.set_workload_class(n.workload_class());
  *c.mutable_scheduling_labels() = n.scheduling_labels();
  if (n.has_input()) {
    c.mutable_input()->set_json(n.input().json());
    c.mutable_input()->set_schema_ref(n.input().schema_ref());
  }
  if (n.has_ready_at()) *c.mutable_ready_at() = n.ready_at();
  if (n.has_requested_resources()) *c.mutable_requested_resources() = n.requested_resources();
  if (n.has_heavy_lane()) *c.mutable_heavy_lane() = n.heavy_lane();
  return c;
}

pb::Workflow CloneSchedulingWorkflow(const pb::Workflow& wf) {
  pb::Workflow c;
  c.set_workflow_id(wf.workflow_id());
  c.set_template_id(wf.template_id());
  c.set_template_version(wf.template_version());
  c.set_status(wf.status());
  c.set_green_channel(wf.green_channel());
  c.set_priority(wf.priority());
  c.set_context_version(wf.context_version());
  if (wf.has_created_at()) *c.mutable_created_at() = wf.created_at();
  if (wf.has_context()) {
    c.mutable_context()->set_json(wf.context().json());
    c.mutable_context()->set_schema_ref(wf.context().schema_ref());
  }
  if (wf.has_scheduling_context()) *c.mutable_scheduling_context() = wf.scheduling_context();
  return c;
}

bool SchedulingNodeInputsEqual(const pb::Node* a, const pb::Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->workflow_id() == b->workflow_id() && a->node_id() == b->node_id() &&
         a->template_node_id() == b->template_node_id() && a->node_type() == b->node_type() && a->kind() == b->kind() &&
         a->status() == b->status() && a->attempt_count() == b->attempt_count() &&
         a->current_task_id() == b->current_task_id() && a->executor() == b->executor() &&
         a->cloud_execution() == b->cloud_execution() && a->max_concurrency() == b->max_concurrency() &&
         a->realtime() == b->realtime() && a->priority() == b->priority() &&
         std::equal(a->scheduling_labels().begin(), a->scheduling_labels().end(), b->scheduling_labels().begin(),
                    b->scheduling_labels().end()) &&
         MessagesEqual(a->has_input(), a->input(), b->has_input(), b->input()) &&
         MessagesEqual(a->has_ready_at(), a->ready_at(), b->has_ready_at(), b->ready_at()) &&
         MessagesEqual(a->has_requested_resources(), a->requested_resources(), b->has_requested_resources(),
                       b->requested_resources());
}

std::vector<std::string> SettledJoinDependencies(const std::vector<std::string>& deps,
                                                 const google::protobuf::RepeatedPtrField<pb::NodeTemplate>& nodes) {
  std::map<std::string, const pb::NodeTemplate*> by_id;
  for (const auto& n : nodes) by_id.emplace(n.node_id(), &n);
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::deque<std::string> queue(deps.begin(), deps.end());
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (!seen.insert(id).second) continue;
    out.push_back(id);
    if (auto it = by_id.find(id); it != by_id.end()) {
      for (const auto& d : it->second->depends_on()) queue.push_back(d);
    }
  }
  return out;
}

pb::Node NodeSchedulingState::Node(const std::string& workflow_id) const {
  pb::Node n;
  n.set_workflow_id(workflow_id);
  n.set_node_id(node_id);
  n.set_template_node_id(template_node_id);
  n.set_current_task_id(current_task_id);
  n.set_node_type(node_type);
  n.set_status(status);
  n.set_realtime(realtime);
  n.set_cloud_execution(cloud_execution);
  for (const auto& l : labels) n.add_scheduling_labels(l);
  return n;
}

bool WorkflowSchedulingSnapshot::Node(const std::string& node_id, pb::Node* out) const {
  for (const auto& s : nodes) {
    if (s.node_id != node_id) continue;
    *out = s.Node(workflow.workflow_id());
    return true;
  }
  return false;
}

namespace {

NodeSchedulingState StateOf(const pb::Node& n) {
  NodeSchedulingState s;
  s.node_id = n.node_id();
  s.template_node_id = n.template_node_id();
  s.current_task_id = n.current_task_id();
  s.node_type = n.node_type();
  s.status = n.status();
  s.realtime = n.realtime();
  s.cloud_execution = n.cloud_execution();
  s.labels.assign(n.scheduling_labels().begin(), n.scheduling_labels().end());
  return s;
}

pb::WorkflowContextSnapshot ContextSnapshotOf(const pb::Workflow& wf, bool focused) {
  pb::WorkflowContextSnapshot s;
  s.set_workflow_id(wf.workflow_id());
  s.set_template_id(wf.template_id());
  s.set_context_version(wf.context_version());
  s.set_green_channel(wf.green_channel());
  s.set_priority(wf.priority());
  if (wf.has_created_at()) *s.mutable_created_at() = wf.created_at();
  if (wf.has_scheduling_context()) *s.mutable_scheduling_context() = wf.scheduling_context();
  if (wf.has_context()) *s.mutable_context() = wf.context();
  s.set_scheduling_focused(focused);
  return s;
}

}  // namespace

// ---- recording changes ----

void Engine::RecordSchedulingChangeLocked(const std::string& workflow_id) {
  if (ready_changes_.empty()) ready_changes_.resize(kReadyRing);
  ++ready_sequence_;
  ready_changes_[ready_sequence_ & (kReadyRing - 1)] = {ready_sequence_, workflow_id};
}

void Engine::InvalidateSchedulingSummaryLocked(const std::string& workflow_id) {
  if (workflow_id.empty()) scheduling_summaries_.clear();
  else scheduling_summaries_.erase(workflow_id);
}

void Engine::MarkReadyDirtyLocked(const std::string& workflow_id) {
  RecordSchedulingChangeLocked(workflow_id);
  InvalidateSchedulingSummaryLocked(workflow_id);
  if (workflow_id.empty()) {
    ready_index_built_ = false;
    ready_by_workflow_.clear();
    ready_types_by_workflow_.clear();
    ready_dirty_.clear();
    ready_snapshots_.clear();
  } else if (ready_index_built_) {
    ready_dirty_.insert(workflow_id);
  }
}

void Engine::SetNodeStatusLocked(pb::Node* node, pb::NodeStatus status) {
  const pb::NodeStatus old = node->status();
  if (old == status) return;
  const std::string& id = node->workflow_id();
  // A node entering or leaving SUCCEEDED changes what the workflow context is computed from.
  if (old == pb::NODE_STATUS_SUCCEEDED || status == pb::NODE_STATUS_SUCCEEDED) InvalidateContextFactsLocked(id);
  RecordSchedulingChangeLocked(id);
  InvalidateSchedulingSummaryLocked(id);
  node->set_status(status);
  if (old == pb::NODE_STATUS_READY || status == pb::NODE_STATUS_READY) MarkReadyDirtyLocked(id);
}

void Engine::RegisterWorkflowLocked(const std::string& workflow_id, const WorkflowPtr& wf) {
  if (auto it = workflows_.find(workflow_id); it != workflows_.end() && it->second != wf) {
    PublishContextCompletionsLocked(workflow_id);
  }
  workflows_[workflow_id] = wf;
  context_facts_.erase(workflow_id);
  context_programs_.erase(workflow_id);
  ready_snapshots_.erase(workflow_id);
  scheduling_summaries_.erase(workflow_id);
  MarkReadyDirtyLocked(workflow_id);
}

void Engine::RemoveWorkflowLocked(const std::string& workflow_id) {
  RecordSchedulingChangeLocked(workflow_id);
  PublishContextCompletionsLocked(workflow_id);
  workflows_.erase(workflow_id);
  context_facts_.erase(workflow_id);
  context_programs_.erase(workflow_id);
  ready_snapshots_.erase(workflow_id);
  scheduling_summaries_.erase(workflow_id);
  ready_by_workflow_.erase(workflow_id);
  ready_dirty_.erase(workflow_id);
  ready_types_by_workflow_.erase(workflow_id);
}

// ---- predicates ----

bool Engine::NodeAdmissionAllowedLocked(const pb::Workflow&, const pb::Node&) const { return true; }

bool Engine::WorkflowAllowsExecutionLocked(const pb::Workflow& wf) const {
  if (wf.status() != pb::WORKFLOW_STATUS_PENDING && wf.status() != pb::WORKFLOW_STATUS_RUNNING) return false;
  if (WorkflowAttemptPendingLocked(wf.workflow_id()) || canceling_workflows_.count(wf.workflow_id())) return false;
  return wf.analysis_mode().empty() || (AnalysisModeLocked() == "cloud") == (wf.analysis_mode() == "cloud");
}

const storage::WorkflowSchedulingFocus* Engine::SchedulingFocusLocked(const std::string& template_id) const {
  auto it = scheduling_focuses_.find(template_id);
  return it == scheduling_focuses_.end() ? nullptr : &it->second;
}

int Engine::NodeTypePriorityLocked(pb::NodeType type) const {
  auto it = node_type_priorities_.find(std::string(pb::ToString(type)));
  return it == node_type_priorities_.end() ? 0 : it->second;
}

// ---- the index ----

void Engine::RefreshReadyIndexLocked() {
  if (!ready_index_built_) {
    ready_index_built_ = true;
    ready_by_workflow_.clear();
    ready_types_by_workflow_.clear();
    ready_dirty_.clear();
    for (const auto& [id, wf] : workflows_) ready_dirty_.insert(id);
  }
  for (const auto& id : ready_dirty_) {
    if (canceling_workflows_.count(id)) {
      ready_by_workflow_.erase(id);
      ready_snapshots_.erase(id);
      ready_types_by_workflow_.erase(id);
      continue;
    }
    std::vector<int>& list = ready_by_workflow_[id];
    if (list.capacity() > 4096) std::vector<int>().swap(list);
    list.clear();
    ReadySchedulingSummary summary;
    auto wit = workflows_.find(id);
    if (wit != workflows_.end()) {
      const pb::Workflow& wf = *wit->second;
      for (int i = 0; i < wf.nodes_size(); ++i) {
        const pb::Node& n = wf.nodes(i);
        if (n.status() != pb::NODE_STATUS_READY || !NodeAdmissionAllowedLocked(wf, n)) continue;
        list.push_back(i);
        ++summary.types[n.node_type()];
        ++summary.count;
        summary.local_script = summary.local_script || n.executor() == pb::EXECUTOR_TYPE_SCRIPT;
        summary.urgent = summary.urgent || n.realtime();
      }
    }
    if (list.empty()) {
      ready_by_workflow_.erase(id);
      ready_types_by_workflow_.erase(id);
      ready_snapshots_.erase(id);
      continue;
    }
    ready_types_by_workflow_[id] = std::move(summary);
    if (auto snaps = ready_snapshots_.find(id); snaps != ready_snapshots_.end()) {
      std::set<std::string> listed;
      for (int i : list) listed.insert(wit->second->nodes(i).node_id());
      for (auto it = snaps->second.begin(); it != snaps->second.end();) {
        it = listed.count(it->first) ? std::next(it) : snaps->second.erase(it);
      }
    }
  }
  ready_dirty_.clear();
}

NodeSnapshot Engine::ReadySchedulingSnapshotLocked(const std::string& workflow_id, const pb::Node& node) {
  NodeSnapshot& slot = ready_snapshots_[workflow_id][node.node_id()];
  if (slot && SchedulingNodeInputsEqual(slot.get(), &node) && slot->workload_class() == node.workload_class() &&
      MessagesEqual(slot->has_heavy_lane(), slot->heavy_lane(), node.has_heavy_lane(), node.heavy_lane())) {
    return slot;
  }
  slot = std::make_shared<const pb::Node>(CloneSchedulingNode(node));
  metrics_.ready_snapshot_builds.fetch_add(1);
  return slot;
}

// ---- summaries and tokens ----

bool Engine::SchedulingPolicyCurrentLocked(const pb::Workflow& wf, const SchedulingPolicyToken* token) const {
  if (token == nullptr) return true;
  auto it = workflows_.find(wf.workflow_id());
  if (it == workflows_.end() || it->second.get() != &wf || !SameIdentity(token->owner, it->second)) return false;
  const storage::WorkflowSchedulingFocus* focus = SchedulingFocusLocked(wf.template_id());
  const storage::WorkflowSchedulingFocus none;
  if (focus == nullptr) focus = &none;
  return token->template_generation == template_generation_ && token->context_version == wf.context_version() &&
         token->context_json == wf.context().json() && token->priority == wf.priority() &&
         token->green_channel == wf.green_channel() &&
         MessageDifferencer::Equals(token->scheduling, wf.scheduling_context()) &&
         token->focus.group_id == focus->group_id && token->focus.focus_order == focus->focus_order;
}

std::shared_ptr<const WorkflowSchedulingSnapshot> Engine::SchedulingSummaryLocked(const WorkflowPtr& wf,
                                                                                  Boundaries* boundaries) {
  if (auto it = scheduling_summaries_.find(wf->workflow_id()); it != scheduling_summaries_.end()) {
    const auto& cached = it->second;
    const pb::Workflow& copy = cached.value->workflow;
    if (SameIdentity(cached.owner, wf) && SchedulingPolicyCurrentLocked(*wf, &cached.value->policy) &&
        copy.status() == wf->status() && copy.template_id() == wf->template_id() &&
        copy.template_version() == wf->template_version() &&
        MessagesEqual(copy.has_created_at(), copy.created_at(), wf->has_created_at(), wf->created_at()) &&
        MessagesEqual(copy.has_context(), copy.context(), wf->has_context(), wf->context())) {
      return cached.value;
    }
  }
  auto summary = std::make_shared<WorkflowSchedulingSnapshot>();
  summary->workflow = CloneSchedulingWorkflow(*wf);
  const pb::WorkflowTemplate* t = PinnedTemplateLocked(*wf);
  if (t == nullptr) t = internal::NewestTemplate(templates_, wf->template_id());
  if (t != nullptr) {
    auto [bit, fresh] = boundaries->try_emplace(t);
    BoundaryIndex& index = bit->second;
    if (fresh) {
      for (int i = 0; i < t->nodes_size(); ++i) {
        const bool heavy = t->nodes(i).has_heavy_lane();
        index.has_heavy = index.has_heavy || heavy;
        index.nodes.try_emplace(t->nodes(i).node_id(), i, heavy);
      }
    }
    if (index.has_heavy) {
      for (const auto& n : wf->nodes()) {
        if (n.status() != pb::NODE_STATUS_QUEUED && n.status() != pb::NODE_STATUS_RUNNING &&
            n.status() != pb::NODE_STATUS_SUCCEEDED) {
          continue;
        }
        const std::pair<int, bool>* entry = nullptr;
        if (auto e = index.nodes.find(n.template_node_id()); e != index.nodes.end()) entry = &e->second;
        if (auto own = index.nodes.find(n.node_id());
            own != index.nodes.end() && (entry == nullptr || own->second.first < entry->first)) {
          entry = &own->second;
        }
        if (entry != nullptr && entry->second) {
          summary->capacity_boundary_reached = true;
          break;
        }
      }
    }
  }
  const storage::WorkflowSchedulingFocus* focus = SchedulingFocusLocked(wf->template_id());
  SchedulingPolicyToken& token = summary->policy;
  token.owner = wf;
  token.owner_workflow_id = wf->workflow_id();
  token.template_generation = template_generation_;
  token.context_version = wf->context_version();
  token.context_json = wf->context().json();
  token.priority = wf->priority();
  token.green_channel = wf->green_channel();
  token.scheduling = summary->workflow.scheduling_context();
  if (focus != nullptr) token.focus = *focus;
  const bool focused =
      wf->has_scheduling_context() && focus != nullptr && focus->group_id == wf->scheduling_context().group_id();
  summary->context = ContextSnapshotOf(summary->workflow, focused);
  scheduling_summaries_[wf->workflow_id()] = {wf, summary};
  metrics_.scheduling_summary_builds.fetch_add(1);
  return summary;
}

std::optional<SchedulingPolicyToken> Engine::SchedulingPolicy(const std::string& workflow_id) {
  ObservedLock lock(mu_, metrics_, EngineOperation::kMetadata);
  auto it = workflows_.find(workflow_id);
  if (it == workflows_.end()) return std::nullopt;
  Boundaries boundaries;
  return SchedulingSummaryLocked(it->second, &boundaries)->policy;
}

// ---- reads ----

std::vector<NodeSnapshot> Engine::ReadySchedulingNodes(std::vector<std::pair<NodeSnapshot, int>>* priorities) {
  struct Entry {
    NodeSnapshot node;
    bool green;
    int32_t priority;
    int type_priority;
    int64_t created;
  };
  std::vector<Entry> entries;
  {
    ObservedLock lock(mu_, metrics_, EngineOperation::kReady);
    RefreshReadyIndexLocked();
    for (const auto& [id, positions] : ready_by_workflow_) {
      auto wit = workflows_.find(id);
      if (wit == workflows_.end() || !wit->second) {
        internal::Log(go::Sprintf("[Engine] WARNING: workflow %s is nil in e.workflows!", id));
        continue;
      }
      const WorkflowPtr& wf = wit->second;
      if (!WorkflowAllowsExecutionLocked(*wf)) continue;
      if (!WorkflowContextFreshLocked(wf)) {
        ScheduleContextRetryLocked(wf);
        continue;
      }
      const auto created = internal::FromTimestamp(wf->created_at()).time_since_epoch().count();
      for (int i : positions) {
        if (i >= wf->nodes_size()) {
          internal::Log(go::Sprintf("[Engine] WARNING: node in workflow %s is nil!", id));
          continue;
        }
        const pb::Node& n = wf->nodes(i);
        if (n.status() != pb::NODE_STATUS_READY) continue;
        entries.push_back({ReadySchedulingSnapshotLocked(id, n), wf->green_channel(), wf->priority(),
                           NodeTypePriorityLocked(n.node_type()), created});
      }
    }
  }
  auto effective = [](const Entry& e) {
    const int32_t extra = std::max(0, e.node->attempt_count() - 1);
    return static_cast<int64_t>(e.priority) - 20 * static_cast<int64_t>(extra);
  };
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.node->realtime() != b.node->realtime()) return a.node->realtime();
    if (a.green != b.green) return a.green;
    if (effective(a) != effective(b)) return effective(a) > effective(b);
    if (a.type_priority != b.type_priority) return a.type_priority > b.type_priority;
    if (a.created != b.created) return a.created < b.created;
    if (a.node->workflow_id() != b.node->workflow_id()) return a.node->workflow_id() < b.node->workflow_id();
    return a.node->node_id() < b.node->node_id();
  });
  std::vector<NodeSnapshot> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (priorities != nullptr) priorities->emplace_back(e.node, e.type_priority);
    out.push_back(std::move(e.node));
  }
  return out;
}

std::vector<NodeSnapshot> Engine::GetReadySchedulingNodes() { return ReadySchedulingNodes(nullptr); }

std::vector<pb::Node> Engine::GetReadyNodes() {
  std::vector<pb::Node> out;
  for (const auto& n : ReadySchedulingNodes(nullptr)) out.push_back(CloneSchedulingNode(*n));
  return out;
}

uint64_t Engine::ReadySequence() const {
  std::shared_lock lock(mu_);
  return ready_sequence_;
}

ReadySchedulingDelta Engine::GetReadySchedulingDelta(uint64_t cursor) {
  ObservedLock lock(mu_, metrics_, EngineOperation::kReady);
  if (ready_sequence_ == 0) RecordSchedulingChangeLocked("");
  ReadySchedulingDelta delta;
  std::set<std::string> changed;
  delta.reset = cursor == 0 || cursor > ready_sequence_ || ready_sequence_ - cursor > kReadyRing;
  for (uint64_t s = cursor + 1; !delta.reset && s <= ready_sequence_; ++s) {
    const auto& [seq, id] = ready_changes_[s & (kReadyRing - 1)];
    if (seq != s || id.empty()) delta.reset = true;
    else changed.insert(id);
  }
  if (delta.reset) {
    changed.clear();
    for (const auto& [id, wf] : workflows_) changed.insert(id);
  }
  delta.cursor = ready_sequence_;
  RefreshReadyIndexLocked();
  Boundaries boundaries;
  for (const auto& id : changed) {
    auto wit = workflows_.find(id);
    if (wit == workflows_.end()) {
      delta.workflows[id] = nullptr;
      continue;
    }
    const WorkflowPtr& wf = wit->second;
    auto entry = std::make_shared<ReadySchedulingWorkflow>();
    entry->summary = SchedulingSummaryLocked(wf, &boundaries);
    const bool fresh = WorkflowContextFreshLocked(wf);
    if (!fresh) ScheduleContextRetryLocked(wf);
    if (fresh && WorkflowAllowsExecutionLocked(*wf)) {
      if (auto positions = ready_by_workflow_.find(id); positions != ready_by_workflow_.end()) {
        for (int i : positions->second) {
          if (i >= wf->nodes_size() || wf->nodes(i).status() != pb::NODE_STATUS_READY) continue;
          entry->nodes.push_back(ReadySchedulingSnapshotLocked(id, wf->nodes(i)));
          delta.node_type_priorities[wf->nodes(i).node_type()] = NodeTypePriorityLocked(wf->nodes(i).node_type());
        }
      }
    }
    delta.workflows[id] = std::move(entry);
  }
  return delta;
}

ReadySchedulingSummary Engine::GetReadySchedulingSummary() {
  ObservedLock lock(mu_, metrics_, EngineOperation::kReady);
  RefreshReadyIndexLocked();
  ReadySchedulingSummary total;
  for (const auto& [id, summary] : ready_types_by_workflow_) {
    auto wit = workflows_.find(id);
    if (wit == workflows_.end() || !WorkflowAllowsExecutionLocked(*wit->second)) continue;
    for (const auto& [type, count] : summary.types) total.types[type] += count;
    total.count += summary.count;
    total.local_script = total.local_script || summary.local_script;
    total.urgent = total.urgent || summary.urgent || wit->second->green_channel();
  }
  return total;
}

std::map<std::string, std::shared_ptr<WorkflowSchedulingSnapshot>> Engine::SchedulingViews(
    const std::vector<std::string>& workflow_ids, bool all_nodes, const std::vector<SchedulingNodeRef>& refs) {
  std::map<std::string, std::set<std::string>> wanted;
  for (const auto& r : refs) wanted[r.workflow_id].insert(r.node_id);
  std::map<std::string, std::shared_ptr<WorkflowSchedulingSnapshot>> out;
  ObservedLock lock(mu_, metrics_, EngineOperation::kMetadata);
  Boundaries boundaries;
  for (const auto& id : workflow_ids) {
    if (out.count(id)) continue;
    auto wit = workflows_.find(id);
    if (wit == workflows_.end()) {
      out[id] = nullptr;
      continue;
    }
    const auto summary = SchedulingSummaryLocked(wit->second, &boundaries);
    auto view = std::make_shared<WorkflowSchedulingSnapshot>();
    view->workflow = CloneSchedulingWorkflow(summary->workflow);
    view->policy = summary->policy;
    view->capacity_boundary_reached = summary->capacity_boundary_reached;
    view->context = ContextSnapshotOf(view->workflow, summary->context.scheduling_focused());
    const std::set<std::string>* names = nullptr;
    if (auto w = wanted.find(id); w != wanted.end()) names = &w->second;
    size_t found = 0;
    for (const auto& n : wit->second->nodes()) {
      if (!all_nodes && (names == nullptr || found == names->size())) break;
      if (!all_nodes && !names->count(n.node_id())) continue;
      view->nodes.push_back(StateOf(n));
      ++found;
    }
    out[id] = std::move(view);
  }
  return out;
}

std::map<std::string, std::shared_ptr<WorkflowSchedulingSnapshot>> Engine::GetWorkflowSchedulingViews(
    const std::vector<std::string>& workflow_ids, const std::vector<SchedulingNodeRef>& refs) {
  return SchedulingViews(workflow_ids, false, refs);
}

std::map<std::string, std::shared_ptr<WorkflowSchedulingSnapshot>> Engine::GetWorkflowsForScheduling(
    const std::vector<std::string>& workflow_ids) {
  return SchedulingViews(workflow_ids, true, {});
}

std::map<std::string, std::shared_ptr<const WorkflowSchedulingSnapshot>> Engine::GetSchedulingWorkflowSummaries(
    const std::vector<std::string>& workflow_ids) {
  std::map<std::string, std::shared_ptr<const WorkflowSchedulingSnapshot>> out;
  ObservedLock lock(mu_, metrics_, EngineOperation::kMetadata);
  Boundaries boundaries;
  for (const auto& id : workflow_ids) {
    if (out.count(id)) continue;
    auto wit = workflows_.find(id);
    out[id] = wit == workflows_.end() ? nullptr : SchedulingSummaryLocked(wit->second, &boundaries);
  }
  return out;
}

go::Error Engine::GetWorkflowForScheduling(const std::string& workflow_id, pb::Workflow* out) {
  auto views = SchedulingViews({workflow_id}, true, {});
  const auto& view = views[workflow_id];
  if (!view) return go::Errorf("workflow %s is not active", workflow_id);
  *out = view->workflow;
  for (const auto& s : view->nodes) *out->add_nodes() = s.Node(workflow_id);
  return nullptr;
}

go::Error Engine::GetReadyNodesForWorkflow(const std::string& workflow_id, std::vector<pb::Node>* out) {
  out->clear();
  ObservedLock lock(mu_, metrics_, EngineOperation::kReady);
  auto wit = workflows_.find(workflow_id);
  if (wit == workflows_.end()) return go::Errorf("workflow %s is not active", workflow_id);
  const WorkflowPtr& wf = wit->second;
  if (!WorkflowAllowsExecutionLocked(*wf)) {
    return go::Errorf("workflow %s is not dispatchable (status: %s)", workflow_id, pb::EnumName(wf->status()));
  }
  if (!WorkflowContextFreshLocked(wf)) {
    ScheduleContextRetryLocked(wf);
    return go::Errorf("workflow %s context is awaiting synchronization", workflow_id);
  }
  for (const auto& n : wf->nodes()) {
    if (n.status() == pb::NODE_STATUS_READY && NodeAdmissionAllowedLocked(*wf, n)) out->push_back(CloneSchedulingNode(n));
  }
  return nullptr;
}

std::map<std::string, pb::WorkflowContextSnapshot> Engine::GetWorkflowContextSnapshots(
    const std::vector<std::string>& workflow_ids) const {
  std::map<std::string, pb::WorkflowContextSnapshot> out;
  std::shared_lock lock(mu_);
  for (const auto& id : workflow_ids) {
    auto wit = workflows_.find(id);
    if (wit == workflows_.end() || out.count(id)) continue;
    const pb::Workflow& wf = *wit->second;
    const storage::WorkflowSchedulingFocus* focus = SchedulingFocusLocked(wf.template_id());
    const bool focused = wf.has_scheduling_context() && focus != nullptr &&
                         focus->group_id == wf.scheduling_context().group_id();
    out[id] = ContextSnapshotOf(wf, focused);
  }
  return out;
}

// ---- node-type priorities ----

go::Error Engine::LoadNodeTypePriorities(const std::string& path) {
  std::unique_lock lock(mu_);
  node_type_priorities_.clear();
  RecordSchedulingChangeLocked("");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return nullptr;
    return go::Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cel::Value v;
  if (go::Error err = cel::ParseJsonValue(text, &v)) return err;
  if (v.kind() != cel::Value::Kind::kMap) return go::New("node type priorities: not a JSON object");
  for (const auto& [key, entry] : v.map().entries()) {
    const cel::Value& value = entry.second;
    int64_t priority = 0;
    if (value.kind() == cel::Value::Kind::kInt) priority = value.int_value();
    else if (value.kind() == cel::Value::Kind::kUint) priority = static_cast<int64_t>(value.uint_value());
    else if (value.kind() == cel::Value::Kind::kDouble && value.double_value() == static_cast<int64_t>(value.double_value()))
      priority = static_cast<int64_t>(value.double_value());
    else return go::Errorf("node type priorities: %q is not an integer", key.text);
    node_type_priorities_[key.text] = static_cast<int>(priority);
  }
  return nullptr;
}

std::map<std::string, int> Engine::GetNodeTypePriorities() const {
  std::shared_lock lock(mu_);
  return node_type_priorities_;
}

}  // namespace norvik::dag
