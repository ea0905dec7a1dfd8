#include "center/internal/storage/sqlite/stage_stats.h"

#include <map>

#include <nlohmann/json.hpp>

#include "center/internal/storage/sqlite/panel_classify.h"
#include "go/format.h"

namespace norvik::storage {

namespace {

// Each asset's newest current workflow, evaluated per stage key. A failed node that no rank
// names holds back the last ranked stage only.
constexpr const char* kStageStatsQuery = R"(WITH input_values(asset_id, weight) AS (VALUES %s),
input_assets AS (
  SELECT asset_id, SUM(weight) AS weight FROM input_values
  WHERE asset_id IS NOT NULL AND asset_id<>'' AND weight>0 GROUP BY asset_id),
stage_nodes(stage_key, template_node_id, stage_rank) AS (VALUES %s),
failure_nodes AS (SELECT key AS template_node_id, value AS stage_rank FROM json_each(?)),
ranked_workflows AS (
  SELECT a.asset_id, a.weight, w.workflow_id, w.status,
    ROW_NUMBER() OVER (PARTITION BY a.asset_id ORDER BY w.created_at DESC, w.workflow_id DESC) AS position
  FROM input_assets a
  JOIN workflows w ON w.template_id=? AND w.asset_id=a.asset_id
  WHERE w.status<>? AND COALESCE(w.superseded_by_workflow_id,'')=''
    AND NOT EXISTS (SELECT 1 FROM workflow_rebuild_sources s WHERE s.workflow_id=w.workflow_id)
    AND NOT EXISTS (SELECT 1 FROM workflow_rebuilds b
                    WHERE b.template_id=w.template_id AND b.asset_id=w.asset_id AND b.completed=0)),
latest_workflows AS (SELECT asset_id, weight, workflow_id, status FROM ranked_workflows WHERE position=1),
workflow_failures AS (
  SELECT l.workflow_id, MIN(COALESCE(f.stage_rank, 2)) AS failure_rank
  FROM latest_workflows l
  JOIN nodes n INDEXED BY idx_nodes_workflow_status ON n.workflow_id=l.workflow_id AND n.status=7
  LEFT JOIN failure_nodes f ON f.template_node_id=n.template_node_id
  GROUP BY l.workflow_id),
stage_keys AS (SELECT stage_key, MAX(stage_rank) AS stage_rank FROM stage_nodes GROUP BY stage_key),
stage_evaluation AS (
  SELECT l.weight, l.status, k.stage_key, k.stage_rank,
    COALESCE(f.failure_rank, CASE WHEN l.status=5 THEN 2 ELSE 3 END) AS failure_rank,
    (SELECT COUNT(*) FROM nodes n WHERE n.workflow_id=l.workflow_id
       AND n.template_node_id IN (SELECT s.template_node_id FROM stage_nodes s WHERE s.stage_key=k.stage_key))
      AS stage_node_count,
    (SELECT COUNT(*) FROM nodes n WHERE n.workflow_id=l.workflow_id AND n.status NOT IN (6,9)
       AND n.template_node_id IN (SELECT s.template_node_id FROM stage_nodes s WHERE s.stage_key=k.stage_key))
      AS incomplete_count,
    (SELECT COALESCE(MAX(n.template_node_id),'') FROM nodes n WHERE n.workflow_id=l.workflow_id AND n.status=4
       AND n.template_node_id IN (SELECT s.template_node_id FROM stage_nodes s WHERE s.stage_key=k.stage_key))
      AS current_node
  FROM latest_workflows l
  CROSS JOIN stage_keys k
  LEFT JOIN workflow_failures f ON f.workflow_id=l.workflow_id)
SELECT stage_key,
  COALESCE(SUM(CASE WHEN status=4 OR (stage_node_count>0 AND incomplete_count=0
                                      AND (stage_rank<0 OR stage_rank<failure_rank))
                    THEN weight ELSE 0 END), 0) AS done_sum,
  COALESCE(MAX(NULLIF(current_node,'')), '') AS current_node
FROM stage_evaluation
GROUP BY stage_key)";

std::string JoinRepeated(const char* item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

int StageRank(const std::string& stage_key) {
  if (stage_key == "Foundation") return 0;
  if (stage_key == "Enhanced") return 1;
  if (stage_key == "Deep Intelligence") return 2;
  return -1;
}

std::string FailureRanksJson() {
  std::map<std::string, int> ranks = panelErrorStages();
  const auto& slots = panelSlots();
  for (int stage = 0; stage < 3; ++stage) {
    for (const PanelSlot& slot : slots[stage]) {
      // Version 2 lists every id of the entry, the newer name included.
      for (const std::string& id : panelSlotIDs(slot, 2)) ranks[id] = stage;
    }
  }
  return nlohmann::json(ranks).dump();
}

go::Error AggregateWorkflowStageStats(Storage& store, const go::Context& ctx, const std::string& template_id,
                                      const std::vector<WeightedAsset>& assets,
                                      const std::vector<WorkflowStageDefinition>& stages,
                                      std::vector<WorkflowStageStats>* out) {
  out->clear();
  // The last definition of a key receives its values.
  std::map<std::string, size_t> by_key;
  size_t stage_values = 0;
  for (const WorkflowStageDefinition& stage : stages) {
    by_key[stage.StageKey] = out->size();
    out->push_back(WorkflowStageStats{stage.StageKey, 0, ""});
    stage_values += stage.TemplateNodeIDs.size();
  }
  if (assets.empty() || stages.empty() || stage_values == 0) return nullptr;

  const std::string sql =
      go::Sprintf(kStageStatsQuery, JoinRepeated("(?, ?)", assets.size()), JoinRepeated("(?, ?, ?)", stage_values));
  const std::string failure_ranks = FailureRanksJson();
  std::vector<WorkflowStageStats> rows;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(sql, &e);
    if (e) return go::Errorf("aggregate workflow stage stats: %w", e);
    int i = 0;
    for (const WeightedAsset& asset : assets) {
      stmt.Bind(++i, asset.AssetID);
      stmt.Bind(++i, asset.Weight);
    }
    for (const WorkflowStageDefinition& stage : stages) {
      const int rank = StageRank(stage.StageKey);
      for (const std::string& node : stage.TemplateNodeIDs) {
        stmt.Bind(++i, stage.StageKey);
        stmt.Bind(++i, node);
        stmt.Bind(++i, rank);
      }
    }
    stmt.Bind(++i, failure_ranks);
    stmt.Bind(++i, template_id);
    stmt.Bind(++i, static_cast<int>(center::WORKFLOW_STATUS_SUPERSEDED));
    while (stmt.Step(&e)) rows.push_back(WorkflowStageStats{stmt.Text(0), stmt.Int(1), stmt.Text(2)});
    if (e) return go::Errorf("iterate workflow stage stats: %w", e);
    return go::Error();
  });
  if (err) {
    out->clear();  // no partial answer
    return err;
  }
  for (const WorkflowStageStats& row : rows) {
    auto it = by_key.find(row.StageKey);
    if (it == by_key.end()) continue;
    (*out)[it->second].DoneSum = row.DoneSum;
    (*out)[it->second].CurrentTemplateNodeID = row.CurrentTemplateNodeID;
  }
  return nullptr;
}

}  // namespace norvik::storage
