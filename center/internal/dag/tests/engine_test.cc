// The engine over a real store: a workflow from submission to success, promotion and
// completion decisions, failure classes and budgets, and writes that fail at their commit.
#include "center/internal/dag/tests/engine_fixture.h"

namespace norvik::dag {
namespace {

constexpr const char* kAB = R"(
template_id: ab
template_version: '1.0.0'
nodes:
  - node_id: a
    node_type: echo
    input_mapping: "{'x': workflow.input.v}"
    policy: {max_retries: 2}
  - node_id: b
    node_type: echo
    depends_on: [a]
    input_mapping: "{'from_a': nodes.a.output.y}"
)";

TEST_F(EngineTest, WorkflowFromSubmissionToSuccess) {
  Register(kAB);
  const std::string id = Submit("ab");
  engine_->DrainCallbacks();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(ready_.size(), 1u);
    EXPECT_EQ(ready_[0].template_node_id(), "a");
    EXPECT_EQ(ready_[0].input().json(), R"({"x":1})");
  }
  pb::Node a = NodeByTemplate(id, "a");
  EXPECT_EQ(a.status(), pb::NODE_STATUS_READY);
  EXPECT_EQ(NodeByTemplate(id, "b").status(), pb::NODE_STATUS_PENDING);
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_PENDING);

  // The dispatcher's views: a stale policy token or selection is refused and changes nothing.
  std::optional<SchedulingPolicyToken> token = engine_->SchedulingPolicy(id);
  ASSERT_TRUE(token);
  SchedulingPolicyToken stale = *token;
  stale.priority = 9;
  pb::Task task;
  EXPECT_EQ(engine_->CreateTaskWithSchedulingPolicy(id, a.node_id(), 1, "w", nullptr, &a, &stale, &task).Text(),
            "stale scheduling policy for workflow " + id);
  pb::Node old = a;
  old.mutable_input()->set_json("{}");
  EXPECT_EQ(engine_->CreateTaskWithSchedulingPolicy(id, a.node_id(), 1, "w", nullptr, &old, &*token, &task).Text(),
            "stale dispatch selection for node " + a.node_id());
  EXPECT_EQ(engine_->CreateTaskWithSchedulingPolicy(id, a.node_id(), 2, "w", nullptr, &a, &*token, &task).Text(),
            "stale dispatch selection for node " + a.node_id());
  ASSERT_FALSE(engine_->CreateTaskWithSchedulingPolicy(id, a.node_id(), 1, "w", nullptr, &a, &*token, &task));
  EXPECT_EQ(task.status(), pb::TASK_STATUS_DISPATCHED);
  EXPECT_EQ(task.input().json(), R"({"x":1})");
  EXPECT_EQ(NodeByTemplate(id, "a").status(), pb::NODE_STATUS_QUEUED);
  EXPECT_EQ(engine_->CreateTask(id, a.node_id(), 2, "w", &task).Text().rfind("node " + a.node_id() + " is not in READY status", 0),
            0u);

  engine_->MarkTaskRunning(task.task_id(), "w");
  EXPECT_EQ(Stored(id).status(), pb::WORKFLOW_STATUS_RUNNING);
  EXPECT_EQ(NodeByTemplate(id, "a").status(), pb::NODE_STATUS_RUNNING);

  // The final chunk is stored by the worker's report; the success assembles it.
  ASSERT_FALSE(storage::SaveTaskChunk(*store_, go::Context::Background(), task.task_id(), 0, R"({"y":5})", true, 7));
  ASSERT_FALSE(engine_->MarkTaskSucceeded(task.task_id(), ""));
  pb::Node b = NodeByTemplate(id, "b");
  EXPECT_EQ(NodeByTemplate(id, "a").status(), pb::NODE_STATUS_SUCCEEDED);
  EXPECT_EQ(b.status(), pb::NODE_STATUS_READY);
  EXPECT_EQ(b.input().json(), R"({"from_a":5})");

  pb::Task tb;
  ASSERT_FALSE(engine_->CreateTask(id, b.node_id(), 1, "w", &tb));
  engine_->MarkTaskRunning(tb.task_id(), "w");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(tb.task_id(), R"({"done":true,"z":"<&>"})"));

  const pb::Workflow stored = Stored(id);
  EXPECT_EQ(stored.status(), pb::WORKFLOW_STATUS_SUCCEEDED);
  EXPECT_EQ(stored.output().json(), R"({"b":{"done":true,"z":"\u003c\u0026\u003e"}})");
  EXPECT_FALSE(EngineTestPeer(*engine_).Resident(id));
  EXPECT_TRUE(engine_->GetActiveTasks().empty());
  // A repeated final report for a stored success is accepted and changes nothing.
  EXPECT_FALSE(engine_->MarkTaskSucceeded(tb.task_id(), ""));
}

TEST_F(EngineTest, SubmissionRefusesWhatItCannotRun) {
  Register(kAB);
  std::string id, again;
  bool created = false;
  SubmitWorkflowOptions options;
  options.idempotency_key = " key-1 ";
  ASSERT_FALSE(engine_->SubmitWorkflowWithOptions("ab", "", "asset", {}, "{}", 0, options, &id, &created));
  EXPECT_TRUE(created);
  options.idempotency_key = "key-1";
  ASSERT_FALSE(engine_->SubmitWorkflowWithOptions("ab", "", "asset", {}, "{}", 0, options, &again, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(again, id);

  EXPECT_EQ(engine_->SubmitWorkflowWithOptions("nope", "", "asset", {}, "{}", 0, {}, &id, &created).Text(),
            "template nope: not found");
  engine_->RegisterInvalidTemplate("broken", "2", go::New("cycle detected in template dependencies"));
  EXPECT_EQ(engine_->SubmitWorkflowWithOptions("broken", "", "asset", {}, "{}", 0, {}, &id, &created).Text(),
            "template broken: is invalid: cycle detected in template dependencies");

  // A workflow input that is an array fails its first node with the mapping error; the other
  // workflows go on.
  const std::string bad = Submit("ab", "[1]");
  const pb::Node a = NodeByTemplate(bad, "a");
  EXPECT_EQ(a.status(), pb::NODE_STATUS_FAILED);
  EXPECT_EQ(a.last_error().code(), "INPUT_MAPPING_ERROR");
  EXPECT_NE(a.last_error().message().find("failed to parse workflow input: "), std::string::npos) << a.last_error().message();
  const pb::Workflow failed = Stored(bad);
  EXPECT_EQ(failed.status(), pb::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(failed.error().code(), "INPUT_MAPPING_ERROR");
  EXPECT_EQ(NodeByTemplate(Submit("ab"), "a").status(), pb::NODE_STATUS_READY);

  engine_->Quiesce();
  EXPECT_EQ(engine_->SubmitWorkflowWithOptions("ab", "", "asset", {}, "{}", 0, {}, &id, &created).Text(), "engine is quiescing");
  EXPECT_EQ(engine_->Quiesce(), 0);
}

TEST(EngineVersions, NewerTemplateVersion) {
  const struct {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.0", true}, {"1.9.0", "1.10.0", false}, {"v1.2.0", "1.2.0", true}, {"1.2.0", "v1.2.0", false},
      {"beta", "alpha", true},   {"1.0.0", "beta", true},    {"2", "1.9", true},        {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0+b2", "1.0.0+b1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Engine::NewerTemplateVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// ---- promotion ----

pb::Node RuntimeNode(const std::string& id, pb::NodeStatus status, std::vector<std::string> deps = {},
                     pb::FailureType failure = pb::FAILURE_TYPE_UNSPECIFIED) {
  pb::Node n;
  n.set_workflow_id("wf");
  n.set_node_id("n-" + id);
  n.set_template_node_id(id);
  n.set_status(status);
  n.set_failure_type(failure);
  for (auto& d : deps) n.add_depends_on(d);
  return n;
}

TEST_F(EngineTest, PromotionDecisions) {
  templates::YAMLWorkflowTemplate decoded;
  ASSERT_FALSE(templates::DecodeTemplateYAML(R"(
template_id: p
template_version: '1'
nodes:
  - {node_id: b, node_type: echo}
  - {node_id: c, node_type: echo}
  - {node_id: opt, node_type: echo, optional: true}
  - {node_id: d, node_type: echo, depends_on: [b, c]}
  - {node_id: ds, node_type: echo, depends_on: [b, c], allow_skipped_dependencies: true}
  - {node_id: dopt, node_type: echo, depends_on: [b, opt]}
  - {node_id: donly, node_type: echo, depends_on: [opt]}
  - {node_id: dc, node_type: echo, depends_on: [c]}
  - {node_id: dcs, node_type: echo, depends_on: [c], allow_skipped_dependencies: true}
  - {node_id: hyb, node_type: echo, skip_in_hybrid: true}
  - {node_id: off, node_type: echo, disabled: true}
  - {node_id: w, node_type: echo, when: "workflow.input.go"}
  - {node_id: wyes, node_type: echo, when: "'yes'"}
  - {node_id: wnull, node_type: echo, when: "null"}
  - {node_id: r, node_type: echo, kind: agentic, candidates: [x, y], route_expression: "['x']"}
  - {node_id: x, node_type: echo, depends_on: [r]}
  - {node_id: y, node_type: echo, depends_on: [r]}
  - {node_id: z, node_type: echo, depends_on: [y]}
)",
                                             &decoded));
  auto wf = std::make_shared<pb::Workflow>();
  ASSERT_FALSE(templates::ConvertToProto(decoded, wf->mutable_resolved_template()));
  wf->set_workflow_id("wf");
  wf->mutable_input()->set_json(R"({"go":false})");
  using S = pb::NodeStatus;
  const struct {
    std::vector<std::pair<std::string, S>> deps;  // dependency template id → status
    pb::FailureType dep_failure;
    std::string node;
    std::string want;
  } cases[] = {
      {{{"b", S::NODE_STATUS_SUCCEEDED}, {"c", S::NODE_STATUS_PENDING}}, {}, "d", "WAIT"},
      {{{"b", S::NODE_STATUS_SUCCEEDED}, {"c", S::NODE_STATUS_SKIPPED}}, {}, "d", "SKIP_CASCADE"},
      {{{"b", S::NODE_STATUS_SUCCEEDED}, {"c", S::NODE_STATUS_SKIPPED}}, {}, "ds", "READY"},
      {{{"c", S::NODE_STATUS_CANCELED}}, {}, "dc", "SKIP_ALL_INCOMING_DEAD"},
      {{{"c", S::NODE_STATUS_CANCELED}}, {}, "dcs", "SKIP_CASCADE"},
      {{{"b", S::NODE_STATUS_SUCCEEDED}, {"c", S::NODE_STATUS_CANCELED}}, {}, "d", "READY"},
      {{{"b", S::NODE_STATUS_SUCCEEDED}, {"opt", S::NODE_STATUS_FAILED}}, pb::FAILURE_TYPE_PERMANENT, "dopt", "READY"},
      {{{"opt", S::NODE_STATUS_FAILED}}, pb::FAILURE_TYPE_PERMANENT, "donly", "SKIP_ALL_INCOMING_DEAD"},
      {{{"c", S::NODE_STATUS_FAILED}}, pb::FAILURE_TYPE_PERMANENT, "dc", "SKIP_CASCADE"},
      {{{"c", S::NODE_STATUS_FAILED}}, pb::FAILURE_TYPE_TRANSIENT, "dc", "WAIT"},
      {{}, {}, "hyb", "READY"},
      {{}, {}, "off", "SKIP_MODE"},
      {{}, {}, "w", "SKIP_WHEN_FALSE"},
      {{}, {}, "wnull", "SKIP_WHEN_FALSE"},
      {{}, {}, "wyes", "ERROR: failed to evaluate when expression: result is not a boolean: \"yes\" ("},
  };
  EngineTestPeer peer(*engine_);
  for (const auto& c : cases) {
    wf->clear_nodes();
    std::vector<std::string> dep_ids;
    for (const auto& [dep, status] : c.deps) {
      *wf->add_nodes() = RuntimeNode(dep, status, {}, status == S::NODE_STATUS_FAILED ? c.dep_failure : pb::FAILURE_TYPE_UNSPECIFIED);
      dep_ids.push_back(dep);
    }
    const pb::Node node = RuntimeNode(c.node, S::NODE_STATUS_PENDING, dep_ids);
    *wf->add_nodes() = node;
    const std::string got = peer.Promotion(*wf, node);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.node << ": " << got;
  }
  // Routing: r chose x; y (materialised) has no live input; z behind the excluded y cascades.
  wf->clear_nodes();
  pb::Node r = RuntimeNode("r", S::NODE_STATUS_SUCCEEDED);
  r.set_kind(pb::NODE_KIND_AGENTIC);
  r.add_routed_to("x");
  *wf->add_nodes() = r;
  const pb::Node x = RuntimeNode("x", S::NODE_STATUS_PENDING, {"r"});
  const pb::Node y = RuntimeNode("y", S::NODE_STATUS_PENDING, {"r"});
  *wf->add_nodes() = x;
  *wf->add_nodes() = y;
  EXPECT_EQ(peer.Promotion(*wf, x), "READY");
  EXPECT_EQ(peer.Promotion(*wf, y), "SKIP_ALL_INCOMING_DEAD");
  wf->mutable_nodes()->RemoveLast();
  EXPECT_EQ(peer.Promotion(*wf, RuntimeNode("z", S::NODE_STATUS_PENDING, {"y"})), "SKIP_CASCADE");
  // In hybrid mode the skip_in_hybrid node is skipped; an empty dependency list skips the check.
  ASSERT_FALSE(engine_->SetAnalysisMode("hybrid"));
  EXPECT_EQ(peer.Promotion(*wf, RuntimeNode("hyb", S::NODE_STATUS_PENDING)), "SKIP_MODE");
  EXPECT_EQ(peer.Promotion(*wf, RuntimeNode("dc", S::NODE_STATUS_PENDING)), "READY");
}

// ---- completion ----

TEST_F(EngineTest, CompletionDecisions) {
  EngineTestPeer peer(*engine_);
  engine_->SetTransientRetryDelay(std::chrono::milliseconds(0));  // 0 means the 5 s default
  using S = pb::NodeStatus;
  auto workflow = [](const std::string& id, std::vector<pb::Node> nodes) {
    auto wf = std::make_shared<pb::Workflow>();
    wf->set_workflow_id(id);
    wf->set_status(pb::WORKFLOW_STATUS_RUNNING);
    for (auto& n : nodes) {
      n.set_workflow_id(id);
      *wf->add_nodes() = n;
    }
    return wf;
  };
  auto with_output = [](pb::Node n, const std::string& json) {
    n.mutable_output()->set_json(json);
    return n;
  };
  auto with_error = [](pb::Node n, const std::string& code) {
    n.mutable_last_error()->set_code(code);
    return n;
  };

  // Leaves a → b, a → c, skipped d: the output holds b and c.
  auto ok = workflow("w1", {with_output(RuntimeNode("a", S::NODE_STATUS_SUCCEEDED), R"({"a":1})"),
                            with_output(RuntimeNode("b", S::NODE_STATUS_SUCCEEDED, {"a"}), R"({"b":2})"),
                            with_output(RuntimeNode("c", S::NODE_STATUS_SUCCEEDED, {"a"}), "not json"),
                            RuntimeNode("d", S::NODE_STATUS_SKIPPED, {"a"})});
  EXPECT_TRUE(peer.Complete(ok));
  EXPECT_EQ(ok->status(), pb::WORKFLOW_STATUS_SUCCEEDED);
  EXPECT_EQ(ok->output().json(), R"({"b":{"b":2},"c":null})");
  EXPECT_FALSE(peer.Resident("w1"));

  // A permanent failure waits for the running node, then fails the workflow with its error.
  auto failing = workflow("w2", {with_error(RuntimeNode("a", S::NODE_STATUS_FAILED, {}, pb::FAILURE_TYPE_PERMANENT), "BOOM"),
                                 RuntimeNode("b", S::NODE_STATUS_RUNNING)});
  EXPECT_TRUE(peer.Complete(failing));
  EXPECT_EQ(failing->status(), pb::WORKFLOW_STATUS_RUNNING);
  failing->mutable_nodes(1)->set_status(S::NODE_STATUS_SUCCEEDED);
  EXPECT_TRUE(peer.Complete(failing));
  EXPECT_EQ(failing->status(), pb::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(failing->error().code(), "BOOM");
  auto plain = workflow("w3", {RuntimeNode("a", S::NODE_STATUS_FAILED, {}, pb::FAILURE_TYPE_PERMANENT)});
  EXPECT_TRUE(peer.Complete(plain));
  EXPECT_EQ(plain->error().code(), "NODE_FAILED");
  EXPECT_EQ(plain->error().message(), "One or more nodes failed in the workflow");

  // A canceled node without failures never completes the workflow.
  auto canceled = workflow("w4", {RuntimeNode("a", S::NODE_STATUS_CANCELED)});
  EXPECT_TRUE(peer.Complete(canceled));
  EXPECT_EQ(canceled->status(), pb::WORKFLOW_STATUS_RUNNING);

  // Transient failure: one retry timer however often the check runs; the workflow stays open.
  auto transient = workflow("w5", {RuntimeNode("a", S::NODE_STATUS_FAILED, {}, pb::FAILURE_TYPE_TRANSIENT),
                                   RuntimeNode("b", S::NODE_STATUS_SUCCEEDED)});
  EXPECT_TRUE(peer.Complete(transient));
  EXPECT_TRUE(peer.Complete(transient));
  EXPECT_EQ(peer.RetryTimers(), 1u);
  EXPECT_EQ(transient->status(), pb::WORKFLOW_STATUS_RUNNING);

  // Parking: an exhausted session with a later session to come parks; in the last session the
  // node only waits; an exempt error parks only with retries configured.
  const struct {
    int32_t session, sessions, max_retries;
    std::string code;
    pb::WorkflowStatus want;
  } parks[] = {
      {1, 2, 0, "BOOM", pb::WORKFLOW_STATUS_PARKED},
      {2, 2, 0, "BOOM", pb::WORKFLOW_STATUS_RUNNING},
      {1, 1, 0, "DISPATCH_REJECTED", pb::WORKFLOW_STATUS_RUNNING},
      {1, 1, 2, "DISPATCH_REJECTED", pb::WORKFLOW_STATUS_PARKED},
  };
  int k = 0;
  for (const auto& p : parks) {
    pb::Node n = with_error(RuntimeNode("a", S::NODE_STATUS_FAILED, {}, pb::FAILURE_TYPE_TRANSIENT), p.code);
    n.set_retry_session_exhausted(true);
    n.set_retry_session_index(p.session);
    n.set_max_retry_sessions(p.sessions);
    n.set_max_retries(p.max_retries);
    auto wf = workflow("park-" + std::to_string(k++), {n});
    EXPECT_TRUE(peer.Complete(wf));
    EXPECT_EQ(wf->status(), p.want) << p.session << "/" << p.sessions << " " << p.code;
  }

  // An output aggregation that does not compile fails the workflow, which stays resident.
  auto agg = workflow("w6", {with_output(RuntimeNode("a", S::NODE_STATUS_SUCCEEDED), "{}")});
  agg->mutable_resolved_template()->mutable_output_aggregation()->set_json("1 +");
  EXPECT_TRUE(peer.Complete(agg));
  EXPECT_EQ(agg->status(), pb::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(agg->error().code(), "OUTPUT_AGGREGATION_COMPILE_ERROR");
  EXPECT_TRUE(peer.Resident("w6"));

  // Retry-session exhaustion counts the retries used by session.
  pb::Node n = RuntimeNode("a", S::NODE_STATUS_FAILED);
  n.set_retry_session_index(1);
  n.set_session_attempt_count(3);
  n.set_max_retries(5);
  pb::Node second = n;
  second.set_retry_session_index(2);
  pb::Node none = n;
  none.set_session_attempt_count(0);
  for (auto [node, used] : {std::pair{&n, 2}, {&second, 3}, {&none, 5}}) {
    EngineTestPeer::Exhaust(node);
    ASSERT_EQ(node->retry_session_exhaustions_size(), 1);
    EXPECT_EQ(node->retry_session_exhaustions(0).retries_used(), used);
    EngineTestPeer::Exhaust(node);
    EXPECT_EQ(node->retry_session_exhaustions_size(), 1);
  }
}

}  // namespace
}  // namespace norvik::dag

namespace norvik::dag {
namespace {

TEST_F(EngineTest, ModesPickTemplateVersions) {
  for (const char* v : {"1.0.0", "1.1.0", "2.0.0"}) {
    Register(std::string("template_id: m\ntemplate_version: '") + v + "'\nnodes: [{node_id: a, node_type: echo}]\n");
  }
  std::string version;
  ASSERT_FALSE(engine_->SelectTemplateVersion("m", "", &version));
  EXPECT_EQ(version, "");  // no per-mode versions: the request stands
  EXPECT_EQ(engine_->GetTemplate("m")->template_version(), "2.0.0");

  EXPECT_EQ(engine_->SetTemplateVersionsByMode({{"m", {{"local", "1.0.0"}, {"hybrid", "1.1.0"}}}}).Text(),
            "template m requires local, hybrid and cloud versions");
  EXPECT_EQ(engine_->SetTemplateVersionsByMode({{"m", {{"local", "1.0.0"}, {"hybrid", "1.1.0"}, {"cloud", "1.0.0"}}}}).Text(),
            "template m requires a distinct Cloud graph version");
  EXPECT_EQ(engine_->SetTemplateVersionsByMode({{"m", {{"local", "1.0.0"}, {"hybrid", "9"}, {"cloud", "2.0.0"}}}}).Text(),
            "template m: installed hybrid version \"9\" is not loaded");
  ASSERT_FALSE(engine_->SetTemplateVersionsByMode({{"m", {{"local", "1.0.0"}, {"hybrid", "1.1.0"}, {"cloud", "2.0.0"}}}}));

  ASSERT_FALSE(engine_->SelectTemplateVersion("m", "", &version));
  EXPECT_EQ(version, "1.0.0");  // no mode set counts as local
  EXPECT_EQ(engine_->GetTemplate("m")->template_version(), "1.0.0");
  EXPECT_EQ(engine_->SelectTemplateVersion("m", "1.1.0", &version).Text(),
            "template m:1.1.0 does not match installed local version 1.0.0");
  ASSERT_FALSE(engine_->SetAnalysisMode("hybrid"));
  EXPECT_EQ(engine_->SetAnalysisMode("Cloud").Text(), "invalid analysis mode \"Cloud\"");
  const std::string id = Submit("m");
  pb::Workflow wf;
  ASSERT_FALSE(engine_->GetWorkflow(id, false, &wf));
  EXPECT_EQ(wf.template_version(), "1.1.0");
  EXPECT_EQ(wf.analysis_mode(), "hybrid");
}

}  // namespace
}  // namespace norvik::dag

namespace norvik::dag {
namespace {

TEST(EngineMetricsTest, BucketsSnapshotsAndLogCadence) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const struct {
    std::chrono::nanoseconds d;
    int bucket;
  } cases[] = {{microseconds(10), 0}, {microseconds(11), 1}, {milliseconds(1), 2}, {microseconds(150), 2},
               {milliseconds(2), 3},  {std::chrono::seconds(10), 6}, {std::chrono::seconds(11), 7}};
  for (const auto& c : cases) EXPECT_EQ(DurationBucket(c.d), c.bucket) << c.d.count();

  EngineMetrics m;
  auto& create = m.locks[static_cast<int>(EngineOperation::kCreate)];
  create.wait.Record(milliseconds(2));
  create.hold.Record(microseconds(150));
  create.segments.fetch_add(1);
  const EnginePerformanceSnapshot s = m.Snapshot();
  EXPECT_EQ(s.locks[2].operation, "create");
  EXPECT_EQ(s.locks[2].segments, 1u);
  EXPECT_EQ(s.locks[2].wait.total, milliseconds(2));
  EXPECT_EQ(s.locks[2].wait.buckets[3], 1u);
  EXPECT_EQ(s.locks[2].hold.buckets[2], 1u);
  EXPECT_EQ(s.locks[7].operation, "cancel_batch");
  EXPECT_EQ(s.locks[7].segments, 0u);

  const auto t0 = std::chrono::system_clock::now();
  EXPECT_TRUE(m.LogPerformance(t0));  // the first call logs
  EXPECT_FALSE(m.LogPerformance(t0 + std::chrono::seconds(29)));
  EXPECT_TRUE(m.LogPerformance(t0 + std::chrono::seconds(30)));
}

TEST_F(EngineTest, ObservedOperationsAreCounted) {
  Register("template_id: one\ntemplate_version: '1'\nnodes: [{node_id: a, node_type: echo}]\n");
  const std::string id = Submit("one");
  const pb::Task task = Run(id, "a");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(task.task_id(), "{}"));
  const EnginePerformanceSnapshot s = engine_->PerformanceSnapshot();
  // The success is one segment; the advancement that follows it takes the lock three times
  // under the same label (its checks, its snapshot, its commit).
  for (auto [op, segments] : {std::pair{EngineOperation::kCreate, 1u}, std::pair{EngineOperation::kRunning, 1u},
                              std::pair{EngineOperation::kSucceeded, 4u}}) {
    EXPECT_EQ(s.locks[static_cast<int>(op)].segments, segments) << OperationName(op);
    EXPECT_GT(s.locks[static_cast<int>(op)].hold.total.count(), 0) << OperationName(op);
  }
  EXPECT_EQ(s.locks[static_cast<int>(EngineOperation::kProgress)].segments, 0u);
}

}  // namespace
}  // namespace norvik::dag

namespace norvik::dag {
namespace {

TEST_F(EngineTest, WorkflowContextFollowsFactsAndOwnersCommitOnlyUnchanged) {
  Register(R"(
template_id: ctx
template_version: '1'
context_mapping: {first: "workflow.input.v", from_a: "nodes.a.output.y", broken: "nodes.a.output.nope"}
nodes:
  - {node_id: a, node_type: echo}
  - {node_id: b, node_type: echo, depends_on: [a]}
)");
  const std::string id = Submit("ctx");
  EngineTestPeer peer(*engine_);
  EXPECT_EQ(peer.Memory(id).context().json(), R"({"first":1})");
  EXPECT_EQ(peer.Memory(id).context_version(), 1u);
  const pb::Task ta = Run(id, "a");
  ASSERT_FALSE(engine_->MarkTaskSucceeded(ta.task_id(), R"({"y":5})"));
  EXPECT_EQ(peer.Memory(id).context().json(), R"({"first":1,"from_a":5})");
  EXPECT_EQ(Stored(id).context().json(), R"({"first":1,"from_a":5})");
  EXPECT_EQ(Stored(id).context_version(), 2u);

  // A stale context holds task creation back until it is synchronised.
  const pb::Node b = NodeByTemplate(id, "b");
  peer.InvalidateContext(id);
  pb::Task task;
  EXPECT_EQ(engine_->CreateTask(id, b.node_id(), 1, "w", &task).Text(), "workflow " + id + " context is awaiting synchronization");

  // The owner's first computation meets a change of its facts and is thrown away; the second
  // commits.
  int computations = 0;
  engine_->SetContextComputeHook([&] {
    if (++computations == 1) peer.InvalidateContext(id);
  });
  EXPECT_FALSE(engine_->SynchronizeWorkflowContext(id));
  EXPECT_EQ(computations, 2);
  ASSERT_FALSE(engine_->CreateTask(id, b.node_id(), 1, "w", &task));

  // Facts that change during every computation give up after eight attempts.
  peer.InvalidateContext(id);
  computations = 0;
  engine_->SetContextComputeHook([&] {
    ++computations;
    peer.InvalidateContext(id);
  });
  EXPECT_EQ(engine_->SynchronizeWorkflowContext(id).Text(), "workflow context changed during evaluation");
  EXPECT_EQ(computations, 8);
}

}  // namespace
}  // namespace norvik::dag
