// The ready index and scheduling views as the dispatcher reads them: ordering, snapshot reuse,
// the change delta, views and summaries, and workflows held back by a stale context.
#include <chrono>
#include <fstream>

#include "center/internal/dag/tests/engine_fixture.h"

namespace norvik::dag {
namespace {

constexpr const char* kTemplates[] = {R"(
template_id: fan
template_version: '1'
nodes:
  - {node_id: a, node_type: echo, scheduling_labels: [x, y]}
  - {node_id: b, node_type: asr, policy: {max_retries: 5}}
  - {node_id: c, node_type: echo, depends_on: [a]}
)",
                                      R"(
template_id: rt
template_version: '1'
nodes:
  - {node_id: a, node_type: echo, realtime: true}
)",
                                      R"(
template_id: heavy
template_version: '1'
nodes:
  - {node_id: a, node_type: echo}
  - {node_id: h, node_type: echo, depends_on: [a], max_concurrency: 2, heavy_lane: {concurrency_when_contended: 1, match_any: [{has_video: true}]}}
)",
                                      kContextTemplate};

class ReadyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* t : kTemplates) Register(t);
  }
  std::string SubmitWith(const std::string& template_id, int32_t priority) {
    std::string id;
    bool created = false;
    EXPECT_FALSE(engine_->SubmitWorkflowWithOptions(template_id, "", "asset", {}, R"({"v":1})", priority, {}, &id, &created));
    return id;
  }
  // workflow id / template node id of each ready snapshot, in order.
  std::vector<std::string> Order() {
    std::vector<std::string> out;
    for (const auto& n : engine_->GetReadySchedulingNodes()) {
      out.push_back(n->workflow_id() + "/" + n->template_node_id());
    }
    return out;
  }

};

TEST_F(ReadyTest, OrderedListKeepsSnapshotsOfUnchangedNodes) {
  const std::string low = SubmitWith("fan", 10);
  const std::string high = SubmitWith("fan", 50);
  const std::string urgent = SubmitWith("rt", 0);
  // Realtime first, then the higher priority; within a workflow the node-type priority decides.
  const std::string path = dir_.path() + "/priorities.json";
  {
    std::ofstream(path) << R"({"asr": 7})";
  }
  ASSERT_FALSE(engine_->LoadNodeTypePriorities(path));
  EXPECT_EQ(engine_->GetNodeTypePriorities(), (std::map<std::string, int>{{"asr", 7}}));
  EXPECT_EQ(Order(), (std::vector<std::string>{urgent + "/a", high + "/b", high + "/a", low + "/b", low + "/a"}));

  // Two reads of unchanged nodes hand out the very same objects.
  auto first = engine_->GetReadySchedulingNodes();
  const uint64_t builds = engine_->PerformanceSnapshot().ready_snapshot_builds;
  auto second = engine_->GetReadySchedulingNodes();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].get(), second[i].get());
  EXPECT_EQ(engine_->PerformanceSnapshot().ready_snapshot_builds, builds);
  EXPECT_EQ(first[2]->scheduling_labels_size(), 2);
  EXPECT_FALSE(first[2]->has_materialized_at());  // a scheduling copy only

  // Three attempts of high/b cost it 40 points: 50 - 40 ties with low's 10, and the older
  // workflow then comes first.
  for (int i = 0; i < 3; ++i) {
    pb::Task task = Run(high, "b");
    pb::ErrorInfo e;
    e.set_code("BREL_CONNECT_FAILED");
    ASSERT_EQ(engine_->MarkTaskFailedResult(task.task_id(), &e, std::nullopt).disposition, "APPLIED");
  }
  auto third = engine_->GetReadySchedulingNodes();
  EXPECT_EQ(Order(), (std::vector<std::string>{urgent + "/a", high + "/a", low + "/b", high + "/b", low + "/a"}));
  EXPECT_EQ(third[1].get(), first[2].get());  // high/a untouched
  EXPECT_NE(third[3].get(), first[1].get());  // high/b changed
  EXPECT_EQ(third[3]->attempt_count(), 3);

  // An owned read is a copy. The ring records READY → QUEUED twice and QUEUED → RUNNING once
  // (once more when the start promotes the workflow to RUNNING).
  EXPECT_EQ(engine_->GetReadyNodes().size(), 5u);
  uint64_t before = engine_->ReadySequence();
  pb::Task task;
  ASSERT_FALSE(engine_->CreateTask(low, NodeByTemplate(low, "a").node_id(), 1, "w", &task));
  EXPECT_EQ(engine_->ReadySequence() - before, 2u);
  engine_->MarkTaskRunning(task.task_id(), "w");
  EXPECT_EQ(engine_->ReadySequence() - before, 4u);
  before = engine_->ReadySequence();
  ASSERT_FALSE(engine_->CreateTask(low, NodeByTemplate(low, "b").node_id(), 1, "w", &task));
  engine_->MarkTaskRunning(task.task_id(), "w");
  EXPECT_EQ(engine_->ReadySequence() - before, 3u);
  EXPECT_EQ(Order().size(), 3u);

  EXPECT_FALSE(engine_->LoadNodeTypePriorities(dir_.path() + "/absent.json"));
  EXPECT_TRUE(engine_->GetNodeTypePriorities().empty());
}

TEST_F(ReadyTest, DeltaViewsAndSummaries) {
  const std::string one = SubmitWith("fan", 0);
  const std::string two = SubmitWith("heavy", 3);

  ReadySchedulingDelta reset = engine_->GetReadySchedulingDelta(0);
  EXPECT_TRUE(reset.reset);
  ASSERT_EQ(reset.workflows.size(), 2u);
  ASSERT_TRUE(reset.workflows.at(one));
  EXPECT_EQ(reset.workflows.at(one)->nodes.size(), 2u);
  EXPECT_EQ(reset.workflows.at(two)->summary->workflow.priority(), 3);
  ReadySchedulingDelta none = engine_->GetReadySchedulingDelta(reset.cursor);
  EXPECT_FALSE(none.reset);
  EXPECT_TRUE(none.workflows.empty());

  // The delta after one task creation names only that workflow; its untouched node keeps its
  // snapshot, and the cached summary is rebuilt only after a change.
  const pb::Node b = NodeByTemplate(one, "b");
  pb::Task task;
  ASSERT_FALSE(engine_->CreateTask(one, b.node_id(), 1, "w", &task));
  ReadySchedulingDelta delta = engine_->GetReadySchedulingDelta(reset.cursor);
  EXPECT_FALSE(delta.reset);
  ASSERT_EQ(delta.workflows.size(), 1u);
  const auto& entry = delta.workflows.at(one);
  ASSERT_EQ(entry->nodes.size(), 1u);
  EXPECT_EQ(entry->nodes[0].get(), reset.workflows.at(one)->nodes[0].get());
  const auto summaries = engine_->GetSchedulingWorkflowSummaries({one, one, "absent"});
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries.at("absent"), nullptr);
  EXPECT_EQ(summaries.at(one).get(), entry->summary.get());
  EXPECT_EQ(engine_->GetSchedulingWorkflowSummaries({two}).at(two).get(), reset.workflows.at(two)->summary.get());

  // Views: a node that does not exist is absent, a non-resident workflow maps to null.
  const pb::Node a = NodeByTemplate(one, "a");
  auto views = engine_->GetWorkflowSchedulingViews({one, "absent"}, {{one, a.node_id()}, {one, "n-missing"}});
  ASSERT_TRUE(views.at(one));
  EXPECT_EQ(views.at("absent"), nullptr);
  ASSERT_EQ(views.at(one)->nodes.size(), 1u);
  EXPECT_EQ(views.at(one)->nodes[0].labels, (std::vector<std::string>{"x", "y"}));
  pb::Node state;
  EXPECT_TRUE(views.at(one)->Node(a.node_id(), &state));
  EXPECT_EQ(state.workflow_id(), one);
  EXPECT_FALSE(views.at(one)->Node("n-missing", &state));
  EXPECT_EQ(engine_->GetWorkflowsForScheduling({one}).at(one)->nodes.size(), 3u);
  pb::Workflow copy;
  ASSERT_FALSE(engine_->GetWorkflowForScheduling(one, &copy));
  EXPECT_EQ(copy.nodes_size(), 3);
  EXPECT_EQ(engine_->GetWorkflowForScheduling("absent", &copy).Text(), "workflow absent is not active");
  std::vector<pb::Node> ready;
  ASSERT_FALSE(engine_->GetReadyNodesForWorkflow(one, &ready));
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_EQ(engine_->GetReadyNodesForWorkflow("absent", &ready).Text(), "workflow absent is not active");

  // The heavy-lane boundary is reached once the heavy node is queued, not before.
  EXPECT_FALSE(engine_->GetWorkflowsForScheduling({two}).at(two)->capacity_boundary_reached);
  EXPECT_FALSE(engine_->GetWorkflowsForScheduling({one}).at(one)->capacity_boundary_reached);
  pb::Task first = Run(two, "a");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(first.task_id(), "{}"));
  const pb::Node h = NodeByTemplate(two, "h");
  ASSERT_FALSE(engine_->CreateTask(two, h.node_id(), 1, "w", &task));
  EXPECT_TRUE(engine_->GetWorkflowsForScheduling({two}).at(two)->capacity_boundary_reached);

  // The engine-wide summary counts ready nodes per type.
  ReadySchedulingSummary total = engine_->GetReadySchedulingSummary();
  EXPECT_EQ(total.count, 1);
  EXPECT_EQ(total.types[pb::NODE_TYPE_MOCK_ECHO], 1);
  EXPECT_FALSE(total.urgent);

  // A token from before a change of the workflow's priority-bearing facts is refused.
  std::optional<SchedulingPolicyToken> token = engine_->SchedulingPolicy(one);
  ASSERT_TRUE(token);
  ASSERT_FALSE(engine_->MarkTaskSucceeded(task.task_id(), "{}"));  // other workflow: token still current
  pb::Task created;
  ASSERT_FALSE(engine_->CreateTaskWithSchedulingPolicy(one, a.node_id(), 1, "w", nullptr, nullptr, &*token, &created));
}

TEST_F(ReadyTest, StaleContextHoldsWorkflowBackUntilItsRetry) {
  const std::string id = SubmitWith("ctx", 0);
  std::vector<pb::Node> ready;
  ASSERT_FALSE(engine_->GetReadyNodesForWorkflow(id, &ready));
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_EQ(engine_->GetWorkflowContextSnapshots({id, id, "absent"}).size(), 1u);
  EXPECT_EQ(engine_->GetWorkflowContextSnapshots({id}).at(id).context().json(), R"({"v":1})");

  EngineTestPeer(*engine_).InvalidateContext(id);
  EXPECT_EQ(engine_->GetReadyNodesForWorkflow(id, &ready).Text(), "workflow " + id + " context is awaiting synchronization");
  EXPECT_TRUE(Order().empty());
  ReadySchedulingDelta delta = engine_->GetReadySchedulingDelta(0);
  ASSERT_TRUE(delta.workflows.at(id));
  EXPECT_TRUE(delta.workflows.at(id)->nodes.empty());
  // The read asked for a context retry; the retry pass brings the workflow back.
  EXPECT_TRUE(Eventually([&] { return Order().size() == 1; }));
}

}  // namespace
}  // namespace norvik::dag
