// The reads behind the task panel: one row per asset for its current asset-analysis workflow,
// classified stage by stage. The full panel snapshot, the rows of assets whose analysis failed
// and the panel projection's batch read all run the same asset query, each on one read-only
// transaction, so every answer reflects one consistent state of the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "center/internal/storage/sqlite/panel_classify.h"
#include "center/internal/storage/sqlite/read_pool.h"
#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// What a workflow's context (or, failing that, its input) says about its place in the panel.
struct PanelGeneration {
  uint64_t Generation = 0;  // 0 when absent or not a whole number from 1 to 2^53-1
  std::string AssetType;
};

// Workflow id -> what its input said, so that the input need not be read again for workflows
// whose context carries no generation. Owned by the caller; not safe for two queries at once.
using PanelGenerationCache = std::unordered_map<std::string, PanelGeneration>;

// Reads a context (or input) JSON text: "generation" as a number or a text holding one (spaces
// around allowed) and "asset_type" as a text. Text that is not a JSON object gives nothing.
PanelGeneration panelContext(const std::string& text);

// One workflow row of the asset query.
struct panelWorkflow {
  bool retired = false;  // the source of a pending rebuild
  center::TaskPanelAsset asset;
  std::string assetType;
  std::map<std::string, panelNode> nodes;
};

// The cost of one asset query: how far it came, and where the time went. Durations are whole
// milliseconds; pool figures are the read pool's state at the end and its waits during the
// query.
struct PanelQueryMetrics {
  // "connection", "begin", "workflows", "generation", "nodes", "commit", "classification" or
  // "complete": the last phase reached.
  std::string Phase;
  int64_t DatabaseCode = 0;  // left for callers to fill from an SQLite error
  int64_t ConnectionMs = 0;
  int64_t BeginMs = 0;
  int64_t PoolInUse = 0;
  int64_t PoolOpen = 0;
  int64_t PoolWaitCount = 0;
  int64_t PoolWaitMs = 0;
  int64_t WorkflowsMs = 0;
  int64_t GenerationMs = 0;
  int64_t NodesMs = 0;
  int64_t ClassifyMs = 0;
  int64_t Workflows = 0;           // workflow rows read
  int64_t Nodes = 0;               // node rows read
  int64_t GenerationFallback = 0;  // workflows whose generation was looked up in their input

  // One-line JSON object; "databaseCode" only when not 0.
  std::string Json() const;
};

// "projection sync capacity exceeded": the projection feed would not fit the caller's budget.
// Test for it by identity.
const go::Error& ErrPanelProjectionCapacity();

// The shared asset query against `pool`. `asset_ids` null means every asset; an empty list
// answers at once with an empty response. `error_candidates` widens a listed query to
// succeeded workflows and narrows an unlisted one to assets with a failure. `metrics` is filled
// on every way out; database errors come back unchanged. `out` holds the classified assets in
// asset id order, with `classification_version` and `sampled_at_ms` set and `snapshot_id`
// empty.
go::Error readTaskPanelAssetsFrom(const go::Context& ctx, ReadPool& pool, PanelGenerationCache& cache,
                                  const std::vector<std::string>* asset_ids, uint32_t version, bool error_candidates,
                                  PanelQueryMetrics* metrics, center::GetTaskPanelSnapshotResponse* out);

// The panel of every asset on the shared read pool, classified with the first of `versions`
// (1 when none is given), using and refreshing the caller's generation cache.
go::Error ReadTaskPanel(Storage& store, const go::Context& ctx, PanelGenerationCache& cache,
                        const std::vector<uint32_t>& versions, center::GetTaskPanelSnapshotResponse* out,
                        PanelQueryMetrics* metrics);

// The panel rows of assets whose analysis failed, classified with version 2. Without a list
// (nullptr): every asset with a failed asset-analysis workflow or a failed node in an active
// one. With a list: exactly those assets, succeeded workflows included; an empty list answers
// nothing.
go::Error ReadAssetAnalysisErrorCandidates(Storage& store, const go::Context& ctx,
                                           const std::vector<std::string>* asset_ids,
                                           center::GetTaskPanelSnapshotResponse* out, PanelQueryMetrics* metrics);

}  // namespace norvik::storage
