#include "center/internal/storage/sqlite/panel_queries.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace norvik::storage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAssetAnalysisTemplate = "zelkor_asset_analysis";
// Input and node lookups bind at most this many workflow ids per statement.
constexpr size_t kLookupGroup = 500;
// The largest whole number a JSON reader keeps exactly.
constexpr uint64_t kMaxGeneration = (uint64_t{1} << 53) - 1;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t GenerationOf(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n >= 1 && n <= kMaxGeneration ? n : 0;
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return n >= 1 && static_cast<uint64_t>(n) <= kMaxGeneration ? static_cast<uint64_t>(n) : 0;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d < 1 || d > static_cast<double>(kMaxGeneration) || std::floor(d) != d) return 0;
    return static_cast<uint64_t>(d);
  }
  if (value.is_string()) {
    // A text counts when it holds exactly one JSON number, blanks around it allowed.
    const nlohmann::json inner = nlohmann::json::parse(value.get<std::string>(), nullptr, /*allow_exceptions=*/false);
    return inner.is_number() ? GenerationOf(inner) : 0;
  }
  return 0;
}

// The statements of the asset query that vary with the request.
std::string WorkflowQuery(const std::vector<std::string>* asset_ids, bool error_candidates) {
  const bool by_asset = asset_ids != nullptr || error_candidates;
  const char* statuses = asset_ids != nullptr && error_candidates ? "1,2,3,4,5,7" : "1,2,3,5,7";
  std::string sql =
      "SELECT w.workflow_id,w.asset_id,\n"
      " CASE WHEN r.workflow_id IS NOT NULL THEN CASE WHEN w.status=3 THEN 3 ELSE 1 END ELSE w.status END,\n"
      " w.created_at,CASE WHEN r.workflow_id IS NOT NULL THEN '' ELSE COALESCE(w.context_json,'') END,"
      "r.workflow_id IS NOT NULL,\n"
      " COALESCE(b.deferred_reason,''),COALESCE(b.deferred_attempts,0),COALESCE(b.next_retry_at,0)\n"
      " FROM workflows w INDEXED BY ";
  sql += by_asset ? "idx_workflows_template_asset_created" : "idx_workflows_status";
  sql +=
      "\n LEFT JOIN workflow_rebuild_sources r ON r.workflow_id=w.workflow_id\n"
      " LEFT JOIN workflow_rebuilds b ON b.id=r.rebuild_id AND b.completed=0\n"
      "\t WHERE w.template_id=?1 AND w.status IN (";
  sql += statuses;
  sql += ")";
  if (asset_ids != nullptr) {
    sql += " AND w.asset_id IN (" + Placeholders(asset_ids->size()) + ")";
  } else if (error_candidates) {
    sql +=
        " AND w.asset_id IN (SELECT f.asset_id FROM workflows f INDEXED BY idx_workflows_status"
        " WHERE f.status=5 AND f.template_id=?1"
        " UNION SELECT a.asset_id FROM workflows a WHERE a.template_id=?1 AND a.status IN (1,2,3,5,7)"
        " AND a.workflow_id IN (SELECT DISTINCT n.workflow_id FROM nodes n INDEXED BY idx_nodes_failed_workflow"
        " WHERE n.status=7))";
  }
  sql += " ORDER BY w.created_at DESC";
  return sql;
}

// Whether `candidate` should be shown for its asset instead of `chosen`: a pending rebuild's
// source stays visible until the rebuild completes; otherwise the highest generation, then the
// newest workflow.
bool Replaces(const panelWorkflow& candidate, const panelWorkflow& chosen) {
  if (candidate.retired != chosen.retired) return candidate.retired;
  if (candidate.asset.generation() != chosen.asset.generation()) {
    return candidate.asset.generation() > chosen.asset.generation();
  }
  return candidate.asset.created_at_ms() > chosen.asset.created_at_ms();
}

// One run of the asset query. Each phase notes its start so that the failing phase can be
// charged with the time it took.
class PanelAssetQuery {
 public:
  PanelAssetQuery(const go::Context& ctx, ReadPool& pool, PanelGenerationCache& cache,
                  const std::vector<std::string>* asset_ids, uint32_t version, bool error_candidates,
                  PanelQueryMetrics* metrics, center::GetTaskPanelSnapshotResponse* out)
      : ctx_(ctx),
        pool_(pool),
        cache_(cache),
        asset_ids_(asset_ids),
        version_(version),
        error_candidates_(error_candidates),
        metrics_(metrics),
        out_(out) {}

  go::Error Run() {
    *metrics_ = PanelQueryMetrics{};
    out_->Clear();
    const ReadPool::Stats before = pool_.stats();
    Enter("connection");
    go::Error err = Query();
    // Rolls back whatever is still open and gives the connection back.
    lease_.Release();
    if (err && ctx_.IsDone()) err = ctx_.Err();
    if (err) Finish();
    const ReadPool::Stats after = pool_.stats();
    metrics_->PoolInUse = after.in_use;
    metrics_->PoolOpen = after.open;
    metrics_->PoolWaitCount = after.wait_count - before.wait_count;
    metrics_->PoolWaitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(after.wait_duration - before.wait_duration).count();
    return err;
  }

 private:
  void Enter(const char* phase) {
    metrics_->Phase = phase;
    phase_start_ = Clock::now();
  }

  // Charges the current phase with its time.
  void Finish() {
    const int64_t ms = MillisSince(phase_start_);
    const std::string& p = metrics_->Phase;
    if (p == "connection") metrics_->ConnectionMs = ms;
    else if (p == "begin") metrics_->BeginMs = ms;
    else if (p == "workflows") metrics_->WorkflowsMs = ms;
    else if (p == "generation") metrics_->GenerationMs = ms;
    else if (p == "nodes") metrics_->NodesMs = ms;
    else if (p == "classification") metrics_->ClassifyMs = ms;
  }

  go::Error Query() {
    out_->set_classification_version(version_);
    if (asset_ids_ != nullptr && asset_ids_->empty()) {
      out_->set_sampled_at_ms(NowUnixMs());
      metrics_->Phase = "complete";
      return nullptr;
    }
    if (go::Error err = pool_.Acquire(ctx_, &lease_)) return err;
    Finish();
    Enter("begin");
    if (go::Error err = lease_.conn().ExecScript("BEGIN")) return err;
    Finish();

    Enter("workflows");
    out_->set_sampled_at_ms(NowUnixMs());
    if (go::Error err = ReadWorkflows()) return err;
    Finish();

    Enter("generation");
    if (go::Error err = ReadGenerations()) return err;
    Finish();

    Choose();

    Enter("nodes");
    if (go::Error err = ReadNodes()) return err;
    Finish();

    Enter("commit");
    if (go::Error err = lease_.conn().ExecScript("COMMIT")) return err;
    lease_.Release();

    Enter("classification");
    if (go::Error err = Classify()) return err;
    Finish();
    metrics_->Phase = "complete";
    return nullptr;
  }

  go::Error ReadWorkflows() {
    go::Error err;
    Stmt stmt = lease_.conn().Prepare(WorkflowQuery(asset_ids_, error_candidates_), &err);
    if (err) return err;
    stmt.Bind(1, kAssetAnalysisTemplate);
    if (asset_ids_ != nullptr) {
      for (size_t i = 0; i < asset_ids_->size(); ++i) stmt.Bind(static_cast<int>(i) + 2, (*asset_ids_)[i]);
    }
    while (stmt.Step(&err)) {
      panelWorkflow wf;
      wf.asset.set_workflow_id(stmt.Text(0));
      wf.asset.set_asset_id(stmt.Text(1));
      wf.asset.set_workflow_status(static_cast<int32_t>(stmt.Int(2)));
      wf.asset.set_created_at_ms(stmt.Int(3));
      wf.retired = stmt.Int(5) != 0;
      wf.asset.set_rebuild_deferred_reason(stmt.Text(6));
      wf.asset.set_rebuild_deferred_attempts(static_cast<int32_t>(stmt.Int(7)));
      wf.asset.set_rebuild_next_retry_at_ms(stmt.Int(8));
      const PanelGeneration context = panelContext(stmt.Text(4));
      wf.asset.set_generation(context.Generation);
      wf.assetType = context.AssetType;
      seen_.insert(wf.asset.workflow_id());
      if (context.Generation == 0 && !wf.retired) {
        auto cached = cache_.find(wf.asset.workflow_id());
        if (cached != cache_.end()) {
          wf.asset.set_generation(cached->second.Generation);
          if (wf.assetType.empty()) wf.assetType = cached->second.AssetType;
        } else {
          fallback_.push_back(candidates_.size());
        }
      }
      candidates_.push_back(std::move(wf));
    }
    metrics_->Workflows = static_cast<int64_t>(candidates_.size());
    return err;
  }

  // Workflows whose context carries no generation take it from their input.
  go::Error ReadGenerations() {
    metrics_->GenerationFallback = static_cast<int64_t>(fallback_.size());
    go::Error err = LookupInGroups(
        candidates_, fallback_, "SELECT workflow_id,COALESCE(input_json,'') FROM io.workflows_io WHERE workflow_id IN (",
        [&](Stmt& row, panelWorkflow& wf) {
          const PanelGeneration input = panelContext(row.Text(1));
          wf.asset.set_generation(input.Generation);
          if (wf.assetType.empty()) wf.assetType = input.AssetType;
          cache_[wf.asset.workflow_id()] = input;
        },
        [&](panelWorkflow& wf) {
          cache_[wf.asset.workflow_id()] = PanelGeneration{wf.asset.generation(), wf.assetType};
        });
    if (err) return err;
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = seen_.count(it->first) != 0 ? std::next(it) : cache_.erase(it);
    }
    return nullptr;
  }

  // One workflow per asset, then in asset id order.
  void Choose() {
    std::unordered_map<std::string, size_t> by_asset;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      auto [it, inserted] = by_asset.emplace(candidates_[i].asset.asset_id(), i);
      if (!inserted && Replaces(candidates_[i], candidates_[it->second])) it->second = i;
    }
    chosen_.reserve(by_asset.size());
    for (const auto& [asset, index] : by_asset) chosen_.push_back(std::move(candidates_[index]));
    candidates_.clear();
    std::sort(chosen_.begin(), chosen_.end(), [](const panelWorkflow& a, const panelWorkflow& b) {
      return a.asset.asset_id() < b.asset.asset_id();
    });
  }

  // Loads only the nodes that can change a classification; a rebuild source shows as waiting
  // and needs none.
  go::Error ReadNodes() {
    std::vector<size_t> active;
    for (size_t i = 0; i < chosen_.size(); ++i) {
      if (!chosen_[i].retired) active.push_back(i);
    }
    return LookupInGroups(
        chosen_, active,
        "SELECT workflow_id,template_node_id,status,COALESCE(progress,0) FROM nodes\n"
        "        WHERE (status IN (4,6,7,9) OR progress > 0 OR template_node_id IN ('segment_summary',"
        "'whole_summary','project_tagging','moment_generation','refresh_auto_entities',"
        "'record_processing_completion'))\n"
        "        AND workflow_id IN (",
        [&](Stmt& row, panelWorkflow& wf) {
          ++metrics_->Nodes;
          const std::string template_node_id = row.Text(1);
          if (!template_node_id.empty()) {
            wf.nodes[template_node_id] = panelNode{static_cast<int>(row.Int(2)), row.Double(3)};
          }
        },
        [](panelWorkflow&) {});
  }

  // Runs `sql_prefix` followed by the ids of the workflows `indices` picks from `workflows`, at
  // most 500 per statement. `on_row` gets each row with the workflow its first column names;
  // `on_missing` each workflow of a group that no row named.
  template <typename OnRow, typename OnMissing>
  go::Error LookupInGroups(std::vector<panelWorkflow>& workflows, const std::vector<size_t>& indices,
                           const std::string& sql_prefix, OnRow on_row, OnMissing on_missing) {
    std::vector<bool> named(workflows.size(), false);
    for (size_t begin = 0; begin < indices.size(); begin += kLookupGroup) {
      const size_t end = std::min(indices.size(), begin + kLookupGroup);
      std::unordered_map<std::string, size_t> group;
      go::Error err;
      Stmt stmt = lease_.conn().Prepare(sql_prefix + Placeholders(end - begin) + ")", &err);
      if (err) return err;
      for (size_t i = begin; i < end; ++i) {
        const std::string& id = workflows[indices[i]].asset.workflow_id();
        group.emplace(id, indices[i]);
        stmt.Bind(static_cast<int>(i - begin) + 1, id);
      }
      while (stmt.Step(&err)) {
        auto it = group.find(stmt.Text(0));
        if (it == group.end()) continue;
        named[it->second] = true;
        on_row(stmt, workflows[it->second]);
      }
      if (err) return err;
      for (size_t i = begin; i < end; ++i) {
        if (!named[indices[i]]) on_missing(workflows[indices[i]]);
      }
    }
    return nullptr;
  }

  go::Error Classify() {
    for (panelWorkflow& wf : chosen_) {
      if (ctx_.IsDone()) return ctx_.Err();
      const PanelClassification c =
          classifyPanelVersion(wf.assetType, wf.asset.workflow_status(), wf.nodes, version_);
      for (const auto& stage : c.stages) *wf.asset.add_stages() = stage;
      wf.asset.set_classification(c.classification);
      wf.asset.set_asset_type(wf.assetType);
      if (wf.retired) {
        wf.asset.set_classification(center::TASK_PANEL_CLASSIFICATION_QUEUEING);
      } else if (wf.assetType.empty()) {
        wf.asset.set_classification(center::TASK_PANEL_CLASSIFICATION_UNSPECIFIED);
        out_->set_unclassified(out_->unclassified() + 1);
      }
      switch (wf.asset.classification()) {
        case center::TASK_PANEL_CLASSIFICATION_ANALYZING:
          out_->set_analyzing(out_->analyzing() + 1);
          break;
        case center::TASK_PANEL_CLASSIFICATION_QUEUEING:
          out_->set_queueing(out_->queueing() + 1);
          break;
        case center::TASK_PANEL_CLASSIFICATION_ERROR:
          out_->set_error(out_->error() + 1);
          break;
        default:
          break;
      }
      *out_->add_assets() = std::move(wf.asset);
    }
    return nullptr;
  }

  const go::Context& ctx_;
  ReadPool& pool_;
  PanelGenerationCache& cache_;
  const std::vector<std::string>* asset_ids_;
  const uint32_t version_;
  const bool error_candidates_;
  PanelQueryMetrics* metrics_;
  center::GetTaskPanelSnapshotResponse* out_;

  Clock::time_point phase_start_;
  ReadPool::Lease lease_;
  std::vector<panelWorkflow> candidates_;  // query order: newest first
  std::vector<size_t> fallback_;           // candidates that need their input read
  std::unordered_set<std::string> seen_;
  std::vector<panelWorkflow> chosen_;
};

}  // namespace

PanelGeneration panelContext(const std::string& text) {
  PanelGeneration out;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  if (auto it = j.find("generation"); it != j.end()) out.Generation = GenerationOf(*it);
  if (auto it = j.find("asset_type"); it != j.end() && it->is_string()) out.AssetType = it->get<std::string>();
  return out;
}

std::string PanelQueryMetrics::Json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = Phase;
  if (DatabaseCode != 0) j["databaseCode"] = DatabaseCode;
  j["connectionMs"] = ConnectionMs;
  j["beginMs"] = BeginMs;
  j["poolInUse"] = PoolInUse;
  j["poolOpen"] = PoolOpen;
  j["poolWaitCount"] = PoolWaitCount;
  j["poolWaitMs"] = PoolWaitMs;
  j["workflowsMs"] = WorkflowsMs;
  j["generationMs"] = GenerationMs;
  j["nodesMs"] = NodesMs;
  j["classifyMs"] = ClassifyMs;
  j["workflows"] = Workflows;
  j["nodes"] = Nodes;
  j["generationFallback"] = GenerationFallback;
  return j.dump();
}

const go::Error& ErrPanelProjectionCapacity() {
  static const go::Error err = go::New("projection sync capacity exceeded");
  return err;
}

go::Error readTaskPanelAssetsFrom(const go::Context& ctx, ReadPool& pool, PanelGenerationCache& cache,
                                  const std::vector<std::string>* asset_ids, uint32_t version, bool error_candidates,
                                  PanelQueryMetrics* metrics, center::GetTaskPanelSnapshotResponse* out) {
  return PanelAssetQuery(ctx, pool, cache, asset_ids, version, error_candidates, metrics, out).Run();
}

go::Error ReadTaskPanel(Storage& store, const go::Context& ctx, PanelGenerationCache& cache,
                        const std::vector<uint32_t>& versions, center::GetTaskPanelSnapshotResponse* out,
                        PanelQueryMetrics* metrics) {
  const uint32_t version = versions.empty() ? 1 : versions.front();
  return readTaskPanelAssetsFrom(ctx, store.read_pool(), cache, nullptr, version, false, metrics, out);
}

go::Error ReadAssetAnalysisErrorCandidates(Storage& store, const go::Context& ctx,
                                           const std::vector<std::string>* asset_ids,
                                           center::GetTaskPanelSnapshotResponse* out, PanelQueryMetrics* metrics) {
  PanelGenerationCache fresh;
  return readTaskPanelAssetsFrom(ctx, store.read_pool(), fresh, asset_ids, 2, true, metrics, out);
}

}  // namespace norvik::storage
