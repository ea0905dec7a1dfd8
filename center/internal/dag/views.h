// What the dispatcher reads of the engine: the ready work and small scheduling copies of
// workflows and nodes, with the policy token that lets task creation refuse a decision taken on
// data that has changed since.
//
// Shared results (node snapshots, cached workflow summaries) are never changed after the engine
// made them: a change makes a new object. Readers may keep them after the call and compare them
// by identity, but must not modify them. Owned results are fresh copies the caller may change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/admission.h"
#include "center/service.pb.h"

namespace norvik::dag {

namespace pb = norvik::center;

using NodeSnapshot = std::shared_ptr<const pb::Node>;

// The dispatcher's snapshot of what decides a workflow's scheduling; task creation refuses a
// token that no longer matches the resident workflow.
struct SchedulingPolicyToken {
  // The resident workflow object the token was made from, compared by identity: a workflow made
  // resident again under the same id is another object.
  std::weak_ptr<const pb::Workflow> owner;
  std::string owner_workflow_id;
  uint64_t template_generation = 0;
  uint64_t context_version = 0;
  std::string context_json;
  int32_t priority = 0;
  bool green_channel = false;
  pb::WorkflowSchedulingContext scheduling;
  storage::WorkflowSchedulingFocus focus;
};

// Ready nodes counted per node type.
struct ReadySchedulingSummary {
  std::map<pb::NodeType, int> types;
  int count = 0;
  bool local_script = false;  // a ready node runs a local script
  bool urgent = false;        // a ready node is realtime (engine-wide: or its workflow is green)
};

struct NodeSchedulingState {
  std::string node_id, template_node_id, current_task_id;
  pb::NodeType node_type = pb::NodeType{};
  pb::NodeStatus status = pb::NodeStatus{};
  bool realtime = false, cloud_execution = false;
  std::vector<std::string> labels;
  // The state as a node of `workflow_id`.
  pb::Node Node(const std::string& workflow_id) const;
};

struct WorkflowSchedulingSnapshot {
  pb::Workflow workflow;  // a scheduling copy: no nodes (see CloneSchedulingWorkflow)
  pb::WorkflowContextSnapshot context;
  std::vector<NodeSchedulingState> nodes;
  bool capacity_boundary_reached = false;  // a heavy-lane node is queued, running or done
  SchedulingPolicyToken policy;
  // The first state with `node_id` as a node of this workflow; false when there is none.
  bool Node(const std::string& node_id, pb::Node* out) const;
};

struct SchedulingNodeRef {
  std::string workflow_id, node_id;
};

struct ReadySchedulingWorkflow {
  std::vector<NodeSnapshot> nodes;
  std::shared_ptr<const WorkflowSchedulingSnapshot> summary;
};

// The workflows changed since a cursor. A null entry is a workflow no longer resident; on a
// reset the reader discards what it holds and takes the entries as everything there is.
struct ReadySchedulingDelta {
  uint64_t cursor = 0;
  bool reset = false;
  std::map<std::string, std::shared_ptr<const ReadySchedulingWorkflow>> workflows;
  std::map<pb::NodeType, int> node_type_priorities;
};

// A node's scheduling fields only (no dependencies, output, errors or retry bookkeeping).
pb::Node CloneSchedulingNode(const pb::Node& node);
// A workflow's scheduling fields only, without nodes.
pb::Workflow CloneSchedulingWorkflow(const pb::Workflow& wf);
// Whether two nodes agree on every field a dispatch decision reads.
bool SchedulingNodeInputsEqual(const pb::Node* a, const pb::Node* b);
// Every direct and indirect upstream template node id of `deps`, once, breadth first; an id
// without a template stays but is not expanded.
std::vector<std::string> SettledJoinDependencies(const std::vector<std::string>& deps,
                                                 const google::protobuf::RepeatedPtrField<pb::NodeTemplate>& nodes);

}  // namespace norvik::dag
