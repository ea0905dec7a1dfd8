// The task panel's asset query over real store files: which workflow represents an asset, where
// its generation and asset type come from, how rebuild sources show, the error-candidate forms
// and the query's metrics.
#include "center/internal/storage/sqlite/panel_queries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "center/internal/storage/sqlite/panel_test_rows.h"
#include "go/format.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using testing::InsertPanelInputTx;
using testing::InsertPanelNodeTx;
using testing::InsertPanelRebuildTx;
using testing::InsertPanelWorkflowTx;
using testing::PanelWorkflowRow;

class PanelQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }
  void Write(const TxFunc& fn) { ASSERT_FALSE(store_->ExecuteWrite(go::Context::Background(), fn)); }
  void Workflow(const PanelWorkflowRow& row) {
    Write([&](Tx& tx) { return InsertPanelWorkflowTx(tx, row); });
  }
  void Node(const std::string& workflow_id, const std::string& template_node_id, int status, double progress = 0) {
    Write([&](Tx& tx) { return InsertPanelNodeTx(tx, workflow_id, template_node_id, status, progress); });
  }
  void Input(const std::string& workflow_id, const std::string& json) {
    Write([&](Tx& tx) { return InsertPanelInputTx(tx, workflow_id, json); });
  }

  center::GetTaskPanelSnapshotResponse Panel(uint32_t version = 2) {
    center::GetTaskPanelSnapshotResponse out;
    EXPECT_FALSE(ReadTaskPanel(*store_, go::Context::Background(), cache_, {version}, &out, &metrics_));
    return out;
  }
  center::GetTaskPanelSnapshotResponse Candidates(const std::vector<std::string>* ids) {
    center::GetTaskPanelSnapshotResponse out;
    EXPECT_FALSE(ReadAssetAnalysisErrorCandidates(*store_, go::Context::Background(), ids, &out, &metrics_));
    return out;
  }
  static const center::TaskPanelAsset* Find(const center::GetTaskPanelSnapshotResponse& r, const std::string& asset) {
    for (const auto& a : r.assets()) {
      if (a.asset_id() == asset) return &a;
    }
    return nullptr;
  }
  static std::vector<std::string> AssetIds(const center::GetTaskPanelSnapshotResponse& r) {
    std::vector<std::string> ids;
    for (const auto& a : r.assets()) ids.push_back(a.asset_id());
    return ids;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
  PanelGenerationCache cache_;
  PanelQueryMetrics metrics_;
};

TEST(PanelContextTest, GenerationAndAssetType) {
  struct Case {
    const char* text;
    uint64_t generation;
    const char* asset_type;
  };
  const Case cases[] = {
      {R"({"generation":7,"asset_type":"video"})", 7, "video"},
      {R"({"generation":" 7 ","asset_type":"audio"})", 7, "audio"},
      {R"({"generation":"7x"})", 0, ""},
      {R"({"generation":7.0})", 7, ""},
      {R"({"generation":7.5})", 0, ""},
      {R"({"generation":0})", 0, ""},
      {R"({"generation":-1})", 0, ""},
      {R"({"generation":9007199254740991})", 9007199254740991u, ""},
      {R"({"generation":9007199254740992})", 0, ""},
      {R"({"generation":"9007199254740992"})", 0, ""},
      {R"({"generation":1e300})", 0, ""},
      {R"({"generation":true,"asset_type":5})", 0, ""},
      {R"({"asset_type":"text"})", 0, "text"},
      {R"([{"generation":7}])", 0, ""},
      {R"("{\"generation\":7}")", 0, ""},
      {"{\"generation\":7", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PanelGeneration g = panelContext(c.text);
    EXPECT_EQ(g.Generation, c.generation);
    EXPECT_EQ(g.AssetType, c.asset_type);
  }
}

TEST_F(PanelQueriesTest, OneWorkflowPerAssetByGenerationThenCreation) {
  // a1: the older workflow has the higher generation and wins.
  Workflow({"a1-new", "a1", 2, 2000, R"({"generation":2,"asset_type":"video"})"});
  Workflow({"a1-old", "a1", 2, 1000, R"({"generation":3,"asset_type":"video"})"});
  // a2: equal generations, the later creation wins.
  Workflow({"a2-old", "a2", 2, 1000, R"({"generation":5,"asset_type":"video"})"});
  Workflow({"a2-new", "a2", 1, 3000, R"({"generation":5,"asset_type":"video"})"});
  // a3: only a succeeded workflow; a4: only superseded and canceled ones; both absent.
  Workflow({"a3-done", "a3", 4, 1000, R"({"generation":1,"asset_type":"video"})"});
  Workflow({"a4-sup", "a4", 8, 1000, R"({"generation":1,"asset_type":"video"})"});
  Workflow({"a4-can", "a4", 6, 1000, R"({"generation":1,"asset_type":"video"})"});
  // Another template's workflows never show.
  Workflow({"other", "a5", 2, 1000, R"({"generation":1,"asset_type":"video"})", "other_template"});
  // The chosen workflow of a1 is failing in stage 0; the other one would be done.
  Node("a1-old", "asr", center::NODE_STATUS_FAILED);
  Node("a1-new", "transcode", center::NODE_STATUS_SUCCEEDED);

  const auto panel = Panel();
  EXPECT_EQ(AssetIds(panel), (std::vector<std::string>{"a1", "a2"}));
  const auto* a1 = Find(panel, "a1");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->workflow_id(), "a1-old");
  EXPECT_EQ(a1->generation(), 3u);
  EXPECT_EQ(a1->created_at_ms(), 1000);
  EXPECT_EQ(a1->workflow_status(), 2);
  EXPECT_EQ(a1->asset_type(), "video");
  EXPECT_EQ(a1->classification(), center::TASK_PANEL_CLASSIFICATION_ERROR);
  ASSERT_EQ(a1->stages_size(), 3);
  EXPECT_EQ(a1->stages(0).status(), center::TASK_PANEL_STAGE_STATUS_ERROR);
  const auto* a2 = Find(panel, "a2");
  ASSERT_NE(a2, nullptr);
  EXPECT_EQ(a2->workflow_id(), "a2-new");
  EXPECT_EQ(a2->classification(), center::TASK_PANEL_CLASSIFICATION_QUEUEING);
  EXPECT_EQ(panel.error(), 1u);
  EXPECT_EQ(panel.queueing(), 1u);
  EXPECT_EQ(panel.analyzing(), 0u);
  EXPECT_EQ(panel.classification_version(), 2u);
  EXPECT_GT(panel.sampled_at_ms(), 0);
  EXPECT_TRUE(panel.snapshot_id().empty());
  EXPECT_EQ(metrics_.Phase, "complete");
  EXPECT_EQ(metrics_.Workflows, 4);  // a1 x2, a2 x2
  EXPECT_EQ(metrics_.Nodes, 1);      // only the chosen workflows' nodes are read
}

TEST_F(PanelQueriesTest, RebuildSourceShowsQueuedWithItsDeferral) {
  Workflow({"r1-src", "r1", 2, 1000, R"({"generation":9,"asset_type":"video"})"});
  Workflow({"r1-new", "r1", 2, 2000, R"({"generation":10,"asset_type":"video"})"});
  Workflow({"r2-src", "r2", 3, 1000, R"({"generation":1,"asset_type":"video"})"});
  Workflow({"r3-src", "r3", 2, 1000, R"({"generation":1,"asset_type":"video"})"});
  Write([](Tx& tx) {
    if (go::Error err = InsertPanelRebuildTx(tx, "r1", "r1-src", 0, "capacity", 3, 12345)) return err;
    if (go::Error err = InsertPanelRebuildTx(tx, "r2", "r2-src", 0, "", 0, 0)) return err;
    return InsertPanelRebuildTx(tx, "r3", "r3-src", 1, "old reason", 7, 99);
  });
  // A failed node of a source is never looked at.
  Node("r1-src", "asr", center::NODE_STATUS_FAILED);
  Node("r1-new", "asr", center::NODE_STATUS_RUNNING, 0.5);

  const auto panel = Panel();
  ASSERT_EQ(AssetIds(panel), (std::vector<std::string>{"r1", "r2", "r3"}));
  const auto& r1 = panel.assets(0);
  EXPECT_EQ(r1.workflow_id(), "r1-src");
  EXPECT_EQ(r1.workflow_status(), 1);  // running source shows as pending
  EXPECT_EQ(r1.generation(), 0u);      // its context is not read
  EXPECT_EQ(r1.asset_type(), "");
  EXPECT_EQ(r1.classification(), center::TASK_PANEL_CLASSIFICATION_QUEUEING);
  EXPECT_EQ(r1.rebuild_deferred_reason(), "capacity");
  EXPECT_EQ(r1.rebuild_deferred_attempts(), 3);
  EXPECT_EQ(r1.rebuild_next_retry_at_ms(), 12345);
  for (const auto& stage : r1.stages()) EXPECT_EQ(stage.status(), center::TASK_PANEL_STAGE_STATUS_WAIT);
  EXPECT_EQ(panel.assets(1).workflow_status(), 3);  // paused source stays paused
  // A completed rebuild leaves its source retired but carries no deferral.
  EXPECT_EQ(panel.assets(2).workflow_status(), 1);
  EXPECT_EQ(panel.assets(2).rebuild_deferred_reason(), "");
  EXPECT_EQ(panel.assets(2).rebuild_deferred_attempts(), 0);
  EXPECT_EQ(panel.queueing(), 3u);
  EXPECT_EQ(panel.unclassified(), 0u);
  EXPECT_EQ(metrics_.Nodes, 0);
  EXPECT_EQ(metrics_.GenerationFallback, 0);
}

TEST_F(PanelQueriesTest, GenerationFromInputWhenContextLacksIt) {
  // g1: no context at all; the input names generation and type.
  Workflow({"g1", "g1", 2, 1000, nullptr});
  Input("g1", R"({"generation":4,"asset_type":"audio"})");
  // g2: the context has a type but a bad generation; the input's type does not replace it.
  Workflow({"g2", "g2", 2, 1000, R"({"generation":7.5,"asset_type":"video"})"});
  Input("g2", R"({"generation":" 6 ","asset_type":"audio"})");
  // g3: damaged context and no input row.
  Workflow({"g3", "g3", 2, 1000, "{not json"});
  // g4: a context that is JSON but no object, and a damaged input.
  Workflow({"g4", "g4", 2, 1000, "[1,2]"});
  Input("g4", "\x01garbage");
  // g5: generation in the context, no input lookup.
  Workflow({"g5", "g5", 2, 1000, R"({"generation":"  12 ","asset_type":"image"})"});
  Node("g3", "asr", center::NODE_STATUS_RUNNING, 0.5);

  auto panel = Panel();
  ASSERT_EQ(AssetIds(panel), (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5"}));
  EXPECT_EQ(panel.assets(0).generation(), 4u);
  EXPECT_EQ(panel.assets(0).asset_type(), "audio");
  EXPECT_EQ(panel.assets(0).stages(1).status(), center::TASK_PANEL_STAGE_STATUS_SKIPPED);
  EXPECT_EQ(panel.assets(1).generation(), 6u);
  EXPECT_EQ(panel.assets(1).asset_type(), "video");
  EXPECT_EQ(panel.assets(4).generation(), 12u);
  // Without an asset type: unclassified, but the stages are still computed.
  for (int i : {2, 3}) {
    EXPECT_EQ(panel.assets(i).generation(), 0u);
    EXPECT_EQ(panel.assets(i).asset_type(), "");
    EXPECT_EQ(panel.assets(i).classification(), center::TASK_PANEL_CLASSIFICATION_UNSPECIFIED);
  }
  EXPECT_EQ(panel.assets(2).stages(0).status(), center::TASK_PANEL_STAGE_STATUS_PROCESSING);
  EXPECT_EQ(panel.assets(2).stages(0).progress(), 17u);
  EXPECT_EQ(panel.unclassified(), 2u);
  EXPECT_EQ(panel.analyzing(), 0u);
  EXPECT_EQ(metrics_.GenerationFallback, 4);
  ASSERT_EQ(cache_.size(), 4u);
  EXPECT_EQ(cache_.at("g1").Generation, 4u);
  EXPECT_EQ(cache_.at("g2").AssetType, "audio");  // the input's own values
  EXPECT_EQ(cache_.at("g3").Generation, 0u);

  // The cache spares the input lookup next time; entries of workflows no longer read go.
  cache_["gone"] = PanelGeneration{99, "video"};
  panel = Panel();
  EXPECT_EQ(metrics_.GenerationFallback, 0);
  EXPECT_EQ(panel.assets(0).generation(), 4u);
  EXPECT_EQ(panel.assets(0).asset_type(), "audio");
  EXPECT_EQ(panel.assets(1).asset_type(), "video");
  EXPECT_EQ(cache_.count("gone"), 0u);
  EXPECT_EQ(cache_.size(), 4u);
}

TEST_F(PanelQueriesTest, OnlyNodesThatCanChangeTheClassificationAreRead) {
  Workflow({"n1", "n1", 2, 1000, R"({"generation":1,"asset_type":"video"})"});
  Node("n1", "transcode", center::NODE_STATUS_SUCCEEDED);
  Node("n1", "asr", center::NODE_STATUS_QUEUED, 0.3);
  Node("n1", "vlm", center::NODE_STATUS_READY);                 // not read
  Node("n1", "segment_summary", center::NODE_STATUS_PENDING);   // read: masks its fallback
  Node("n1", "ai_summarize_seg", center::NODE_STATUS_SKIPPED);  // read, but the preferred id wins
  Node("n1", "", center::NODE_STATUS_RUNNING);                  // read, without an id: ignored
  for (const char* id : {"vlm_description_embedding", "whole_summary", "title_generation"}) {
    Node("n1", id, center::NODE_STATUS_SUCCEEDED);
  }
  const auto panel = Panel();
  EXPECT_EQ(metrics_.Nodes, 8);
  ASSERT_EQ(panel.assets_size(), 1);
  EXPECT_EQ(panel.assets(0).stages(0).status(), center::TASK_PANEL_STAGE_STATUS_PROCESSING);
  EXPECT_EQ(panel.assets(0).stages(0).progress(), 20u);  // 10 + 0.35 * 30
  // Every loaded node of stage 1 is finished, yet the unread vlm and the pending summary keep
  // it from being done.
  EXPECT_EQ(panel.assets(0).stages(1).status(), center::TASK_PANEL_STAGE_STATUS_PROCESSING);
  EXPECT_EQ(panel.assets(0).stages(1).progress(), 10u);
}

TEST_F(PanelQueriesTest, ReadTaskPanelDefaultsToVersionOne) {
  Workflow({"v1", "v1", 1, 1000, R"({"generation":1,"asset_type":"video"})"});
  Node("v1", "asr", center::NODE_STATUS_RUNNING, 0.5);
  center::GetTaskPanelSnapshotResponse out;
  ASSERT_FALSE(ReadTaskPanel(*store_, go::Context::Background(), cache_, {}, &out, &metrics_));
  EXPECT_EQ(out.classification_version(), 1u);
  ASSERT_EQ(out.assets_size(), 1);
  // A pending workflow with a running node analyzes under the first rules and queues under the
  // current ones.
  EXPECT_EQ(out.assets(0).classification(), center::TASK_PANEL_CLASSIFICATION_ANALYZING);
  EXPECT_EQ(out.analyzing(), 1u);
  ASSERT_FALSE(ReadTaskPanel(*store_, go::Context::Background(), cache_, {2, 1}, &out, &metrics_));
  EXPECT_EQ(out.classification_version(), 2u);
  EXPECT_EQ(out.assets(0).classification(), center::TASK_PANEL_CLASSIFICATION_QUEUEING);
  EXPECT_EQ(out.analyzing(), 0u);
}

TEST_F(PanelQueriesTest, ErrorCandidates) {
  const char* ctx = R"({"generation":1,"asset_type":"video"})";
  Workflow({"f-wf", "failed", 5, 1000, ctx});                  // failed workflow
  Workflow({"fn-wf", "failed-node", 2, 1000, ctx});            // active, with a failed node
  Node("fn-wf", "speech_ner", center::NODE_STATUS_FAILED);
  Workflow({"ok-wf", "healthy", 2, 1000, ctx});                // active, nothing failed
  Node("ok-wf", "asr", center::NODE_STATUS_RUNNING, 0.5);
  Workflow({"done-wf", "done", 4, 1000, ctx});                 // succeeded only
  Workflow({"can-wf", "canceled-node", 6, 1000, ctx});         // failed node in an inactive one
  Node("can-wf", "asr", center::NODE_STATUS_FAILED);

  auto all = Candidates(nullptr);
  EXPECT_EQ(AssetIds(all), (std::vector<std::string>{"failed", "failed-node"}));
  EXPECT_EQ(all.classification_version(), 2u);
  EXPECT_EQ(all.error(), 2u);
  EXPECT_EQ(all.assets(1).stages(2).status(), center::TASK_PANEL_STAGE_STATUS_ERROR);

  const std::vector<std::string> none;
  auto empty = Candidates(&none);
  EXPECT_EQ(empty.assets_size(), 0);
  EXPECT_EQ(empty.classification_version(), 2u);
  EXPECT_GT(empty.sampled_at_ms(), 0);

  // A listed asset whose only workflow succeeded is present, done; other assets are not read.
  const std::vector<std::string> listed = {"done", "healthy", "missing"};
  auto some = Candidates(&listed);
  ASSERT_EQ(AssetIds(some), (std::vector<std::string>{"done", "healthy"}));
  EXPECT_EQ(some.assets(0).classification(), center::TASK_PANEL_CLASSIFICATION_DONE);
  EXPECT_EQ(some.assets(1).classification(), center::TASK_PANEL_CLASSIFICATION_ANALYZING);
  EXPECT_EQ(metrics_.Workflows, 2);
}

TEST_F(PanelQueriesTest, ManyAssetsSpanSeveralLookupGroups) {
  // More workflows than one input or node statement binds.
  Write([](Tx& tx) {
    for (int i = 0; i < 1203; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "m%04d", i);
      if (go::Error err = InsertPanelWorkflowTx(tx, {id, id, 2, 1000 + i, nullptr})) return err;
      if (go::Error err = InsertPanelInputTx(tx, id, R"({"generation":2,"asset_type":"video"})")) return err;
      if (go::Error err = InsertPanelNodeTx(tx, id, "asr", center::NODE_STATUS_RUNNING, 0.5)) return err;
    }
    return go::Error();
  });
  const auto panel = Panel();
  ASSERT_EQ(panel.assets_size(), 1203);
  EXPECT_EQ(panel.assets(0).asset_id(), "m0000");
  EXPECT_EQ(panel.assets(1202).asset_id(), "m1202");
  EXPECT_EQ(panel.analyzing(), 1203u);
  EXPECT_EQ(metrics_.GenerationFallback, 1203);
  EXPECT_EQ(metrics_.Nodes, 1203);
  for (const auto& a : panel.assets()) ASSERT_EQ(a.generation(), 2u) << a.asset_id();
}

TEST_F(PanelQueriesTest, FailuresKeepTheirErrorAndPhase) {
  Workflow({"x", "x", 2, 1000, R"({"generation":1,"asset_type":"video"})"});
  // An ended request context: nothing is read.
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  center::GetTaskPanelSnapshotResponse out;
  go::Error err = ReadTaskPanel(*store_, ctx, cache_, {2}, &out, &metrics_);
  EXPECT_TRUE(go::Is(err, go::Canceled())) << err.Text();
  EXPECT_EQ(metrics_.Phase, "connection");

  // A database error is returned unchanged, with the phase where the query stopped; the
  // connection goes back to the pool.
  Write([](Tx& tx) { return tx.Exec("DROP INDEX idx_workflows_status"); });
  err = ReadTaskPanel(*store_, go::Context::Background(), cache_, {2}, &out, &metrics_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no such index: idx_workflows_status");
  EXPECT_EQ(metrics_.Phase, "workflows");
  EXPECT_EQ(metrics_.PoolInUse, 0);
  EXPECT_GE(metrics_.PoolOpen, 1);
  const auto j = nlohmann::json::parse(metrics_.Json());
  EXPECT_EQ(j["phase"], "workflows");

  // The error-candidate and asset-list forms use the other index and still answer.
  const std::vector<std::string> ids = {"x"};
  EXPECT_EQ(Candidates(&ids).assets_size(), 1);
}

TEST(PanelQueryMetricsTest, JsonKeysInOrder) {
  PanelQueryMetrics m;
  m.Phase = "nodes";
  m.Workflows = 3;
  m.GenerationFallback = 1;
  EXPECT_EQ(m.Json(),
            R"({"phase":"nodes","connectionMs":0,"beginMs":0,"poolInUse":0,"poolOpen":0,"poolWaitCount":0,)"
            R"("poolWaitMs":0,"workflowsMs":0,"generationMs":0,"nodesMs":0,"classifyMs":0,"workflows":3,"nodes":0,)"
            R"("generationFallback":1})");
  m.DatabaseCode = 11;
  EXPECT_NE(m.Json().find(R"("phase":"nodes","databaseCode":11,"connectionMs")"), std::string::npos);
}

TEST(PanelProjectionCapacityTest, FixedErrorValue) {
  EXPECT_EQ(ErrPanelProjectionCapacity().Text(), "projection sync capacity exceeded");
  EXPECT_TRUE(go::Is(go::Errorf("sync: %w", ErrPanelProjectionCapacity()), ErrPanelProjectionCapacity()));
}

}  // namespace
}  // namespace norvik::storage
