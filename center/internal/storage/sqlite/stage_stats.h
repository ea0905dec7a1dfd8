// How far a set of assets has come through the analysis stages of one template: for each stage
// the summed weight of the assets for which it is done, and a node of it that is running now.
// One query answers any number of assets and stages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

struct WeightedAsset {
  std::string AssetID;
  int64_t Weight = 0;
};

struct WorkflowStageDefinition {
  std::string StageKey;
  std::vector<std::string> TemplateNodeIDs;
};

struct WorkflowStageStats {
  std::string StageKey;
  int64_t DoneSum = 0;
  std::string CurrentTemplateNodeID;  // empty when none of the stage's nodes runs
};

// The rank of a stage key in the analysis order ("Foundation" 0, "Enhanced" 1,
// "Deep Intelligence" 2); -1 for any other key, which no failure holds back.
int StageRank(const std::string& stage_key);

// Template node id -> the stage rank its failure holds back, as a JSON object: the panel's
// error stages, overridden by the stage table's ids (with the newer templates' names).
std::string FailureRanksJson();

// One result per definition, in definition order. For each asset (weights of repeated ids add
// up; empty ids and weights of 0 or less are ignored) only the newest current workflow of
// `template_id` counts: not superseded, not a rebuild source, and no rebuild of the asset
// pending. A stage is done for the asset when that workflow succeeded, or when it has nodes of
// the stage, all succeeded or skipped, and no failed node holds back this stage or an earlier
// one. Definitions sharing a key: the last one gets the values, the others stay at zero. On an
// error `out` is left empty.
go::Error AggregateWorkflowStageStats(Storage& store, const go::Context& ctx, const std::string& template_id,
                                      const std::vector<WeightedAsset>& assets,
                                      const std::vector<WorkflowStageDefinition>& stages,
                                      std::vector<WorkflowStageStats>* out);

}  // namespace norvik::storage
