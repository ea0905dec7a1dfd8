// Stage statistics of one template over weighted assets, on real store files.
#include "center/internal/storage/sqlite/stage_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "center/internal/storage/sqlite/panel_test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using testing::InsertPanelNodeTx;
using testing::InsertPanelRebuildTx;
using testing::InsertPanelWorkflowTx;
using testing::PanelWorkflowRow;

constexpr int kNodeRunning = center::NODE_STATUS_RUNNING;
constexpr int kNodeSucceeded = center::NODE_STATUS_SUCCEEDED;
constexpr int kNodeFailed = center::NODE_STATUS_FAILED;
constexpr int kNodeSkipped = center::NODE_STATUS_SKIPPED;

class StageStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }
  void Write(const TxFunc& fn) { ASSERT_FALSE(store_->ExecuteWrite(go::Context::Background(), fn)); }
  // A workflow of the asset-analysis template with its nodes (template node id, status).
  void Workflow(const PanelWorkflowRow& row, const std::vector<std::pair<std::string, int>>& nodes = {}) {
    Write([&](Tx& tx) {
      if (go::Error err = InsertPanelWorkflowTx(tx, row)) return err;
      for (const auto& [id, status] : nodes) {
        if (go::Error err = InsertPanelNodeTx(tx, row.workflow_id, id, status)) return err;
      }
      return go::Error();
    });
  }
  go::Error Aggregate(const std::vector<WeightedAsset>& assets, const std::vector<WorkflowStageDefinition>& stages,
                      std::vector<WorkflowStageStats>* out) {
    return AggregateWorkflowStageStats(*store_, go::Context::Background(), "zelkor_asset_analysis", assets, stages,
                                       out);
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(StageStatsTest, DoneSumsAndCurrentNodesOverWeightedAssets) {
  // Succeeded: done in every stage whatever its nodes.
  Workflow({"succ", "succ", 4, 1000}, {{"asr", kNodeFailed}});
  // A failed asr (rank 0) holds back every ranked stage, not the unranked one.
  Workflow({"asr-fail", "asr-fail", 2, 1000},
           {{"transcode", kNodeSucceeded}, {"asr", kNodeFailed}, {"vlm", kNodeSucceeded}, {"speech_ner", kNodeSucceeded}});
  // A failed node without a rank holds back only the last ranked stage.
  Workflow({"unknown-fail", "unknown-fail", 2, 1000},
           {{"transcode", kNodeSucceeded},
            {"asr", kNodeSkipped},
            {"vlm", kNodeSucceeded},
            {"speech_ner", kNodeSucceeded},
            {"mystery", kNodeFailed}});
  // A failed workflow without failed nodes counts as failing in the last stage.
  Workflow({"wf-fail", "wf-fail", 5, 1000},
           {{"transcode", kNodeSucceeded}, {"asr", kNodeSucceeded}, {"speech_ner", kNodeSucceeded}});
  // Only the newest current workflow counts: not the older succeeded one, not superseded ones.
  Workflow({"newest-old", "newest", 4, 1000});
  Workflow({"newest-cur", "newest", 2, 2000}, {{"asr", kNodeRunning}, {"transcode", kNodeSucceeded}});
  Workflow({"newest-sup", "newest", 8, 3000});
  Workflow({"newest-by", "newest", 4, 4000, nullptr, "zelkor_asset_analysis", "newest-x"});
  // A pending rebuild of the asset hides its workflows; so does being a rebuild source.
  Workflow({"rebuilding", "rebuilding", 4, 1000});
  Workflow({"source", "source", 4, 1000});
  Workflow({"source-new", "source", 2, 500}, {{"vlm", kNodeRunning}});
  Write([](Tx& tx) {
    if (go::Error err = InsertPanelRebuildTx(tx, "rebuilding", "unrelated", 0, "", 0, 0)) return err;
    return InsertPanelRebuildTx(tx, "source", "source", 1, "", 0, 0);
  });
  // Another template, a zero weight and an empty id never count.
  Workflow({"other", "other", 4, 1000, nullptr, "other_template"});
  Workflow({"zero", "zero", 4, 1000});

  const std::vector<WeightedAsset> assets = {
      {"succ", 2},  {"succ", 3},    {"asr-fail", 7},   {"unknown-fail", 11}, {"wf-fail", 13}, {"newest", 17},
      {"rebuilding", 19}, {"source", 23}, {"other", 29}, {"zero", 0}, {"", 31}, {"nobody", 37},
  };
  const std::vector<WorkflowStageDefinition> stages = {
      {"Foundation", {"transcode", "asr"}},
      {"Enhanced", {"vlm"}},
      {"Deep Intelligence", {"speech_ner", "tagging"}},
      {"Custom", {"vlm"}},
      {"Foundation", {"transcode", "asr"}},
  };
  std::vector<WorkflowStageStats> out;
  ASSERT_FALSE(Aggregate(assets, stages, &out));
  ASSERT_EQ(out.size(), 5u);
  const std::vector<std::tuple<std::string, int64_t, std::string>> want = {
      {"Foundation", 0, ""},              // an earlier definition of a repeated key stays empty
      {"Enhanced", 5 + 11, "vlm"},        // "vlm" runs in the source's newest workflow
      {"Deep Intelligence", 5, ""},
      {"Custom", 5 + 7 + 11, "vlm"},
      {"Foundation", 5 + 11 + 13, "asr"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].StageKey, std::get<0>(want[i]));
    EXPECT_EQ(out[i].DoneSum, std::get<1>(want[i]));
    EXPECT_EQ(out[i].CurrentTemplateNodeID, std::get<2>(want[i]));
  }
}

TEST_F(StageStatsTest, NothingToAskAnswersZerosWithoutAQuery) {
  Workflow({"a", "a", 4, 1000});
  // A broken schema shows that no query runs.
  Write([](Tx& tx) { return tx.Exec("DROP INDEX idx_nodes_workflow_status"); });
  std::vector<WorkflowStageStats> out;
  ASSERT_FALSE(Aggregate({}, {{"Foundation", {"asr"}}}, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].DoneSum, 0);
  ASSERT_FALSE(Aggregate({{"a", 1}}, {{"Foundation", {}}, {"Enhanced", {}}}, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].StageKey, "Enhanced");
  ASSERT_FALSE(Aggregate({{"a", 1}}, {}, &out));
  EXPECT_TRUE(out.empty());

  go::Error err = Aggregate({{"a", 1}}, {{"Foundation", {"asr"}}}, &out);
  EXPECT_EQ(err.Text(), "aggregate workflow stage stats: no such index: idx_nodes_workflow_status");
  EXPECT_TRUE(out.empty());
}

TEST_F(StageStatsTest, WeightsBeyondTheIntegerRangeFailClearly) {
  Workflow({"a", "a", 4, 1000});
  std::vector<WorkflowStageStats> out;
  go::Error err = Aggregate({{"a", INT64_MAX}, {"a", 1}}, {{"Foundation", {"asr"}}}, &out);
  EXPECT_EQ(err.Text(), "iterate workflow stage stats: integer overflow");
  EXPECT_TRUE(out.empty());
}

TEST(StageStatsRanksTest, FailureRanksCoverBothTablesAndNewerNames) {
  const auto ranks = nlohmann::json::parse(FailureRanksJson());
  EXPECT_EQ(ranks["probe"], 0);
  EXPECT_EQ(ranks["prepare_title"], 1);
  EXPECT_EQ(ranks["publish_media_ready"], 2);
  EXPECT_EQ(ranks["asr"], 0);
  EXPECT_EQ(ranks["ai_summarize_whole"], 1);
  EXPECT_EQ(ranks["moment_generation"], 0);
  EXPECT_EQ(ranks["refresh_auto_entities"], 2);
  EXPECT_EQ(ranks["record_processing_completion"], 2);
  // 20 error-stage ids; 11, 7 and 13 stage-table ids; 3 newer names.
  EXPECT_EQ(ranks.size(), 20u + 11 + 7 + 13 + 3);
  EXPECT_EQ(StageRank("Deep Intelligence"), 2);
  EXPECT_EQ(StageRank("foundation"), -1);
}

}  // namespace
}  // namespace norvik::storage
