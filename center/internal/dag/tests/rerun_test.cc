// Reruns of one node or of the failed nodes of a workflow, over a real store, and the
// task-type name helpers.
#include <atomic>

#include "center/internal/dag/tests/engine_fixture.h"

namespace norvik::dag {
namespace {

constexpr const char* kChain = R"(
template_id: chain
template_version: '1'
nodes:
  - {node_id: a, node_type: echo}
  - {node_id: b, node_type: echo, depends_on: [a], input_mapping: "{'y': nodes.a.output.y}", policy: {max_retries: 0}}
  - {node_id: c, node_type: echo, depends_on: [b]}
)";

class RerunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Register(kChain);
    InjectCommitFaults();
  }
  void Succeed(const std::string& id, const std::string& node, const std::string& output = R"({"y":1})") {
    pb::Task task = Run(id, node);
    ASSERT_FALSE(engine_->MarkTaskSucceeded(task.task_id(), output));
  }
  void FailFinally(const std::string& id, const std::string& node) {
    pb::Task task = Run(id, node);
    pb::ErrorInfo e;
    e.set_code("BREL_CONNECT_FAILED");  // transient, but the only attempt of the only session
    ASSERT_EQ(engine_->MarkTaskFailedResult(task.task_id(), &e, std::nullopt).disposition, "APPLIED");
  }
};

TEST_F(RerunTest, RerunNodeRevivesWorkflowAndKeepsOrResetsDownstream) {
  const std::string id = Submit("chain");
  Succeed(id, "a");
  Succeed(id, "b");
  Succeed(id, "c");
  ASSERT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_SUCCEEDED);
  ASSERT_FALSE(EngineTestPeer(*engine_).Resident(id));

  // A finished workflow is loaded back; without downstream reset the later nodes keep their state.
  const pb::Node b = NodeByTemplate(id, "b");
  std::string task_id = "x";
  int32_t attempt = 0;
  ASSERT_FALSE(engine_->RerunNode(go::Context::Background(), id, b.node_id(), R"({"y":9})", false, &task_id, &attempt));
  EXPECT_EQ(task_id, "");
  EXPECT_EQ(attempt, 2);
  pb::Workflow stored = Stored(id);
  EXPECT_EQ(stored.status(), pb::WORKFLOW_STATUS_RUNNING);
  EXPECT_FALSE(stored.has_finished_at());
  EXPECT_EQ(NodeByTemplate(id, "b").status(), pb::NODE_STATUS_READY);
  EXPECT_EQ(NodeByTemplate(id, "b").input().json(), R"({"y":9})");
  EXPECT_EQ(NodeByTemplate(id, "c").status(), pb::NODE_STATUS_SUCCEEDED);
  EXPECT_EQ(engine_->GetReadyNodes().size(), 1u);

  // An active node cannot be rerun.
  pb::Task task = Run(id, "b");
  EXPECT_EQ(engine_->RerunNode(go::Context::Background(), id, b.node_id(), std::nullopt, true, &task_id, &attempt).Text(),
            "node " + b.node_id() + " is currently active (status: NODE_STATUS_RUNNING), cannot rerun");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(task.task_id(), R"({"y":2})"));
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_SUCCEEDED);

  // With downstream reset, c goes back to PENDING and is evaluated again after b.
  const pb::Node a = NodeByTemplate(id, "a");
  ASSERT_FALSE(engine_->RerunNode(go::Context::Background(), id, a.node_id(), std::nullopt, true, &task_id, &attempt));
  EXPECT_EQ(NodeByTemplate(id, "b").status(), pb::NODE_STATUS_PENDING);
  EXPECT_EQ(NodeByTemplate(id, "c").status(), pb::NODE_STATUS_PENDING);
  EXPECT_FALSE(NodeByTemplate(id, "b").has_output());
  Succeed(id, "a", R"({"y":3})");
  EXPECT_EQ(NodeByTemplate(id, "b").input().json(), R"({"y":3})");

  // Bad requests.
  EXPECT_EQ(engine_->RerunNode(go::Context::Background(), id, "n-x", std::nullopt, false, &task_id, &attempt).Text(),
            "node n-x not found in workflow " + id);
  EXPECT_EQ(engine_->RerunNode(go::Context::Background(), id, a.node_id(), "[1]", false, &task_id, &attempt).Text(),
            "invalid override input: not a JSON object");
  EXPECT_EQ(engine_->RerunNode(go::Context::Background(), "wf-none", a.node_id(), std::nullopt, false, &task_id, &attempt)
                .Text()
                .rfind("workflow wf-none not found in DB: ", 0),
            0u);
}

TEST_F(RerunTest, RerunFailedNodesWithFreshOrPreservedBudget) {
  const std::string id = Submit("chain");
  std::vector<std::string> ids;
  ASSERT_FALSE(engine_->RerunFailedNodes(go::Context::Background(), id, &ids));
  EXPECT_TRUE(ids.empty());  // nothing failed: nothing written

  Succeed(id, "a");
  FailFinally(id, "b");
  ASSERT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_FAILED);
  const pb::Node b = NodeByTemplate(id, "b");

  // A failed write changes nothing, in the store or in memory.
  next_fault_ = Fault::kLost;
  EXPECT_TRUE(engine_->RerunFailedNodes(go::Context::Background(), id, &ids));
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(EngineTestPeer(*engine_).Memory(id).status(), pb::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(NodeByTemplate(id, "b").status(), pb::NODE_STATUS_FAILED);

  // The final failure exhausted the only retry session: within the budget it cannot run again.
  EXPECT_EQ(engine_->RerunExternalProxy(go::Context::Background(), id, &ids).Text(),
            "retry budget exhausted for node " + b.node_id());
  ASSERT_FALSE(engine_->RerunFailedNodes(go::Context::Background(), id, &ids));
  EXPECT_EQ(ids, std::vector<std::string>{b.node_id()});
  const pb::Workflow stored = Stored(id);
  EXPECT_EQ(stored.status(), pb::WORKFLOW_STATUS_RUNNING);
  EXPECT_EQ(NodeByTemplate(id, "b").status(), pb::NODE_STATUS_READY);
  EXPECT_FALSE(NodeByTemplate(id, "b").retry_session_exhausted());
  EXPECT_EQ(NodeByTemplate(id, "c").status(), pb::NODE_STATUS_PENDING);
  Succeed(id, "b");
  Succeed(id, "c");
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_SUCCEEDED);
}

TEST(Hooks, NoHookRunsAndPayloadsPassThrough) {
  HookExecutor hooks;
  hooks.SetHooksDir("/nonexistent/hooks");
  EXPECT_EQ(hooks.DetectHooks("/nonexistent/hooks", "a", pb::NODE_TYPE_ASR), std::make_pair(false, false));
  pb::Task task;
  task.mutable_input()->set_json(R"({"in":1})");
  task.mutable_output()->set_json(R"({"out":2})");
  pb::JsonPayload payload;
  ASSERT_FALSE(hooks.ExecuteHook(go::Context::Background(), task, "pre", &payload));
  EXPECT_EQ(payload.json(), R"({"in":1})");
  ASSERT_FALSE(hooks.ExecuteHook(go::Context::Background(), task, "post", &payload));
  EXPECT_EQ(payload.json(), R"({"out":2})");
}

TEST(TaskTypeNames, NormalizeAndParse) {
  const std::pair<const char*, const char*> cases[] = {
      {"NODE_TYPE_AUDIO_EXTRACT", "audio-extract"}, {"node-type-audio-extract", "audio-extract"},
      {" audio-extract ", "audio-extract"},         {"NODE_TYPE_ASR", "asr"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Engine::NormalizeTaskType(in), want) << in;
  EXPECT_TRUE(Engine::ParseDebugTasks("").empty());
  EXPECT_EQ(Engine::ParseDebugTasks("['asr', \"NODE_TYPE_VLM\",,]"), (std::set<std::string>{"asr", "vlm"}));
  EXPECT_EQ(Engine::ParseDebugTasks("asr,vlm"), (std::set<std::string>{"asr", "vlm"}));
}

}  // namespace
}  // namespace norvik::dag
