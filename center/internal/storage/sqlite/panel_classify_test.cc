// Classification of one asset-analysis workflow into three stages and a panel class.
#include "center/internal/storage/sqlite/panel_classify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvik::storage {
namespace {

using center::TaskPanelClassification;
using center::TaskPanelStageStatus;

constexpr int kPending = center::WORKFLOW_STATUS_PENDING;
constexpr int kRunning = center::WORKFLOW_STATUS_RUNNING;
constexpr int kSucceeded = center::WORKFLOW_STATUS_SUCCEEDED;
constexpr int kFailed = center::WORKFLOW_STATUS_FAILED;
constexpr int kParked = center::WORKFLOW_STATUS_PARKED;

constexpr int nRunning = center::NODE_STATUS_RUNNING;
constexpr int nQueued = center::NODE_STATUS_QUEUED;
constexpr int nSucceeded = center::NODE_STATUS_SUCCEEDED;
constexpr int nFailed = center::NODE_STATUS_FAILED;
constexpr int nSkipped = center::NODE_STATUS_SKIPPED;

constexpr auto W = center::TASK_PANEL_STAGE_STATUS_WAIT;
constexpr auto P = center::TASK_PANEL_STAGE_STATUS_PROCESSING;
constexpr auto E = center::TASK_PANEL_STAGE_STATUS_ERROR;
constexpr auto D = center::TASK_PANEL_STAGE_STATUS_DONE;
constexpr auto S = center::TASK_PANEL_STAGE_STATUS_SKIPPED;

struct Expected {
  TaskPanelStageStatus status;
  uint32_t progress;
};

struct Case {
  const char* name;
  std::string asset_type;
  int workflow_status;
  std::map<std::string, panelNode> nodes;
  uint32_t version;
  std::array<Expected, 3> stages;
  TaskPanelClassification classification;
};

// Every entry of `stage` in `status`.
std::map<std::string, panelNode> AllOfStage(int stage, int status) {
  std::map<std::string, panelNode> nodes;
  for (const PanelSlot& slot : panelSlots()[stage]) nodes[slot.ids.front()] = {status, 0};
  return nodes;
}

// `a` with the entries of `b` added or replacing.
std::map<std::string, panelNode> Merge(std::map<std::string, panelNode> a, const std::map<std::string, panelNode>& b) {
  for (const auto& [id, node] : b) a[id] = node;
  return a;
}

TEST(PanelClassifyTest, TablesAreConsistent) {
  for (int stage = 0; stage < 3; ++stage) {
    double sum = 0;
    for (const PanelSlot& slot : panelSlots()[stage]) sum += slot.weight;
    EXPECT_NEAR(sum, 1.0, 1e-9) << "stage " << stage;
  }
  EXPECT_EQ(panelErrorStages().size(), 20u);
  EXPECT_EQ(panelFailureStage("probe", 2), 0);
  EXPECT_EQ(panelFailureStage("prepare_title", 1), 1);
  EXPECT_EQ(panelFailureStage("tagging", 1), 2);
  EXPECT_EQ(panelFailureStage("moment_generation", 2), 0);
  EXPECT_EQ(panelFailureStage("moment_generation", 1), -1);
  EXPECT_EQ(panelFailureStage("unknown_node", 2), -1);
}

TEST(PanelClassifyTest, NodeStateCases) {
  const auto inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"nothing loaded while running waits everywhere", "video", kRunning, {}, 2,
       {{{W, 0}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"audio skips stage 1", "audio", kRunning, {{"asr", {nRunning, 0.5}}}, 2,
       {{{P, 17}, {S, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"text skips stage 0", "text", kRunning, {{"speech_ner", {nRunning, 40}}}, 2,
       {{{S, 0}, {W, 0}, {P, 10}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"a skipped stage still shows its failure", "audio", kRunning, {{"vlm", {nFailed, 0.5}}}, 2,
       {{{W, 0}, {E, 41}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ERROR},
      {"the earliest failed stage is the error stage", "video", kRunning,
       {{"asr", {nFailed, 0}}, {"speech_ner", {nFailed, 0}}, {"transcode", {nSucceeded, 0}}}, 2,
       {{{E, 10}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ERROR},
      {"processing before the error stage decides", "video", kRunning,
       {{"asr", {nRunning, 0.2}}, {"prepare_title", {nFailed, 0}}}, 2,
       {{{P, 7}, {E, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"a failed workflow without a known failed node blames stage 2", "video", kFailed,
       {{"some_other_node", {nFailed, 0}}, {"transcode", {nSucceeded, 0}}}, 2,
       {{{W, 10}, {W, 0}, {E, 0}}}, center::TASK_PANEL_CLASSIFICATION_ERROR},
      {"fraction, percentage and cap", "video", kRunning,
       {{"vlm", {nRunning, 0.5}}, {"asr", {nRunning, 50}}, {"speech_ner", {nRunning, 250}}}, 2,
       {{{P, 17}, {P, 41}, {P, 25}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"nonsense progress reads as 0", "video", kRunning,
       {{"asr", {nQueued, std::nan("")}}, {"vlm", {nQueued, -3}}, {"speech_ner", {nQueued, inf}}}, 2,
       {{{W, 0}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"a nearly finished stage shows 99, never 100", "video", kRunning,
       Merge(AllOfStage(1, nSucceeded), {{"title_generation", {nRunning, 0.9}}}), 2,
       {{{W, 0}, {P, 99}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"progress without a running node still processes", "video", kRunning, {{"asr", {nQueued, 0.4}}}, 2,
       {{{P, 14}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"finished entries while others wait are not a finished stage", "video", kRunning,
       {{"transcode", {nSucceeded, 0}}, {"face", {nSkipped, 0}}}, 2,
       {{{P, 20}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"every entry finished is done", "video", kRunning, AllOfStage(0, nSucceeded), 2,
       {{{D, 100}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"only skipped entries with a type: done", "video", kRunning, AllOfStage(1, nSkipped), 2,
       {{{W, 0}, {D, 100}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"only skipped entries without a type: skipped", "", kRunning, AllOfStage(1, nSkipped), 2,
       {{{W, 0}, {S, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"stage skipped after an earlier failure waits", "video", kRunning,
       Merge(AllOfStage(2, nSkipped), {{"probe", {nFailed, 0}}}), 2,
       {{{E, 0}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ERROR},
      {"version 1 shows that stage as done", "video", kRunning,
       Merge(AllOfStage(2, nSkipped), {{"probe", {nFailed, 0}}}), 1,
       {{{E, 0}, {W, 0}, {D, 100}}}, center::TASK_PANEL_CLASSIFICATION_ERROR},
      {"a succeeded workflow is done whatever its nodes", "audio", kSucceeded,
       {{"asr", {nFailed, 0}}, {"vlm", {nRunning, 0.1}}}, 2,
       {{{D, 100}, {S, 0}, {D, 100}}}, center::TASK_PANEL_CLASSIFICATION_DONE},
      {"pending workflow with a running node: version 1 processes", "video", kPending,
       {{"asr", {nRunning, 0.5}}}, 1, {{{P, 17}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"pending workflow with a running node: version 2 waits", "video", kPending,
       {{"asr", {nRunning, 0.5}}}, 2, {{{W, 17}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"parked counts as queued", "video", kParked, {{"asr", {nRunning, 0.5}}}, 2,
       {{{W, 17}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"failed workflow with progress waits in version 2", "video", kFailed,
       {{"asr", {nQueued, 0.5}}, {"speech_ner", {nFailed, 0}}}, 2,
       {{{W, 17}, {W, 0}, {E, 0}}}, center::TASK_PANEL_CLASSIFICATION_ERROR},
      {"failed workflow with progress processes in version 1", "video", kFailed,
       {{"asr", {nQueued, 0.5}}, {"speech_ner", {nFailed, 0}}}, 1,
       {{{P, 17}, {W, 0}, {E, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"aliases count in version 2", "video", kRunning,
       Merge(AllOfStage(0, nSucceeded), {{"moment_generation", {nRunning, 0.5}}}), 2,
       {{{P, 95}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_ANALYZING},
      {"aliases are unknown to version 1", "video", kRunning,
       Merge(AllOfStage(0, nSucceeded), {{"moment_generation", {nRunning, 0.5}}}), 1,
       {{{D, 100}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"an alias failure is charged in version 2 only", "video", kRunning,
       {{"record_processing_completion", {nFailed, 0}}}, 2,
       {{{W, 0}, {W, 0}, {E, 0}}}, center::TASK_PANEL_CLASSIFICATION_ERROR},
      {"an unknown failure changes nothing in version 1", "video", kRunning,
       {{"record_processing_completion", {nFailed, 0}}}, 1,
       {{{W, 0}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"the preferred id wins over the fallback id", "video", kRunning,
       {{"segment_summary", {center::NODE_STATUS_PENDING, 0}}, {"ai_summarize_seg", {nSucceeded, 0}}}, 2,
       {{{W, 0}, {W, 0}, {W, 0}}}, center::TASK_PANEL_CLASSIFICATION_QUEUEING},
      {"all stages finished from nodes is done", "video", kRunning,
       Merge(Merge(AllOfStage(0, nSucceeded), AllOfStage(1, nSucceeded)), AllOfStage(2, nSkipped)), 2,
       {{{D, 100}, {D, 100}, {D, 100}}}, center::TASK_PANEL_CLASSIFICATION_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PanelClassification got = classifyPanelVersion(c.asset_type, c.workflow_status, c.nodes, c.version);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got.stages[i].status(), c.stages[i].status) << "stage " << i;
      EXPECT_EQ(got.stages[i].progress(), c.stages[i].progress) << "stage " << i;
    }
    EXPECT_EQ(got.classification, c.classification);
  }
}

}  // namespace
}  // namespace norvik::storage
