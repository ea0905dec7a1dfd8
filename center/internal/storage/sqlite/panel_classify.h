// The task panel's view of one asset-analysis workflow: from the states of its nodes, how far
// each of the three analysis stages has come and what the asset is doing overall (analyzing,
// queueing, failed or done). Pure functions over plain values; the panel queries and the panel
// projection call them for every row they produce.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "center/service.pb.h"

namespace norvik::storage {

// The state of one workflow node as the panel sees it.
struct panelNode {
  int Status = 0;         // a NodeStatus number
  double Progress = 0;    // a fraction in (0, 1] or a percentage
};

// One weighted entry of a stage: the template node ids that can stand for it, in lookup order
// (the first present one counts). The weights of one stage add up to 1.
struct PanelSlot {
  std::vector<std::string> ids;
  double weight = 0;
};

// The three stages (0, 1, 2) and their entries, as the first classification rules know them;
// `panelSlotIDs` adds the names newer templates use.
const std::array<std::vector<PanelSlot>, 3>& panelSlots();

// The ids to look up for `slot` under classification `version`: from version 2 on, the
// entries asr_correction, stage_generation and finalize_generation first try the nodes that
// replaced them (moment_generation, refresh_auto_entities, record_processing_completion).
std::vector<std::string> panelSlotIDs(const PanelSlot& slot, uint32_t version);

// Template node ids outside the stage table whose failure is charged to a stage.
const std::map<std::string, int>& panelErrorStages();

// The stage a failure of `template_node_id` is charged to under `version`: a stage-table entry
// wins over the error-stage table; -1 when neither knows the node.
int panelFailureStage(const std::string& template_node_id, uint32_t version);

struct PanelClassification {
  std::array<center::TaskPanelStage, 3> stages;
  center::TaskPanelClassification classification = center::TASK_PANEL_CLASSIFICATION_UNSPECIFIED;
};

// Classifies a workflow of `asset_type` ("audio" skips stage 1, "text" stage 0) in status
// `workflow_status` (a WorkflowStatus number) whose nodes are `nodes` (template node id ->
// state), under classification `version` (1 for the first rules, 2 and above for the current
// ones).
PanelClassification classifyPanelVersion(const std::string& asset_type, int workflow_status,
                                         const std::map<std::string, panelNode>& nodes, uint32_t version);

}  // namespace norvik::storage
