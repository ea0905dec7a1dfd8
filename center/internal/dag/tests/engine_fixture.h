// A real store in a temporary folder, the center's evaluator and an engine over both, with the
// test as the dispatcher: ready nodes are collected, tasks created and reported by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "center/internal/dag/engine.h"
#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/tasks.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "center/internal/template/loader.h"
#include "center/internal/template/validator.h"
#include "tests/support/test_support.h"

namespace norvik::dag {

// Reaches the engine's locked internals for table tests of single decisions.
class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& e) : e_(e) {}
  std::string Promotion(const pb::Workflow& wf, const pb::Node& node) {
    std::unique_lock lock(e_.mu_);
    std::string action;
    if (go::Error err = e_.EvaluateNodePromotion(e_.PlannerLocked(wf), wf, node, nullptr, &action)) return "ERROR: " + err.Text();
    return action;
  }
  // Registers `wf` and runs the completion check on it.
  bool Complete(const std::shared_ptr<pb::Workflow>& wf) {
    std::unique_lock lock(e_.mu_);
    e_.workflows_[wf->workflow_id()] = wf;
    return e_.CheckWorkflowCompletionLocked(wf, nullptr);
  }
  bool Resident(const std::string& id) {
    std::shared_lock lock(e_.mu_);
    return e_.workflows_.count(id) > 0;
  }
  size_t RetryTimers() {
    std::shared_lock lock(e_.mu_);
    return e_.retry_timers_.size();
  }
  size_t PendingAttempts() {
    std::shared_lock lock(e_.mu_);
    return e_.pending_attempts_.size();
  }
  void InvalidateContext(const std::string& id) {
    std::unique_lock lock(e_.mu_);
    e_.InvalidateContextFactsLocked(id);
  }
  void RecordChange(const std::string& id) {
    std::unique_lock lock(e_.mu_);
    e_.RecordSchedulingChangeLocked(id);
  }
  // Whether a caller asked the workflow's running advancement owner for another pass.
  bool AdvanceAgainRequested(const std::string& id) {
    std::shared_lock lock(e_.mu_);
    auto it = e_.advance_owners_.find(id);
    return it != e_.advance_owners_.end() && it->second->again;
  }
    static void Exhaust(pb::Node* n) { Engine::RecordRetrySessionExhaustion(n, pb::ErrorInfo()); }
  pb::Workflow Memory(const std::string& id) {
    std::shared_lock lock(e_.mu_);
    return *e_.workflows_.at(id);
  }

 private:
  Engine& e_;
};

// Templates several tests share: one node with two retries, and a → b beside c.
inline constexpr const char* kOneTemplate = R"(
template_id: one
template_version: '1'
nodes:
  - {node_id: a, node_type: echo, policy: {max_retries: 2}}
)";
inline constexpr const char* kABTemplate = R"(
template_id: ab
template_version: '1'
nodes:
  - {node_id: a, node_type: echo}
  - {node_id: b, node_type: echo, depends_on: [a], input_mapping: "{'y': nodes.a.output.y}"}
  - {node_id: c, node_type: echo}
)";

// One node whose workflow keeps a context computed from its input.
inline constexpr const char* kContextTemplate = R"(
template_id: ctx
template_version: '1'
context_mapping: {v: workflow.input.v}
nodes:
  - {node_id: a, node_type: echo}
)";

class EngineTest : public ::testing::Test {
 protected:
  using Fault = storage::Storage::CommitFault;

  void SetUp() override {
    ASSERT_FALSE(storage::Storage::Open(dir_.path(), &store_));
    ASSERT_FALSE(cel::Evaluator::New(&evaluator_));
    engine_ = std::make_unique<Engine>(evaluator_, store_.get());
    engine_->SetOnReady([this](const pb::Node& n) {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back(n);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    engine_.reset();
    store_->Close();
  }

  // Loads, validates and registers one template written in YAML.
  void Register(const std::string& yaml) {
    templates::YAMLWorkflowTemplate decoded;
    ASSERT_FALSE(templates::DecodeTemplateYAML(yaml, &decoded));
    pb::WorkflowTemplate t;
    ASSERT_FALSE(templates::ConvertToProto(decoded, &t));
    go::Error invalid = templates::Validator(evaluator_).Validate(t);
    ASSERT_FALSE(invalid) << invalid.Text();
    templates::TemplateSet set;
    set[t.template_id()][t.template_version()] = t;
    engine_->RegisterTemplates(set);
  }

  std::string Submit(const std::string& template_id, const std::string& input = R"({"v":1})") {
    std::string id;
    bool created = false;
    go::Error err = engine_->SubmitWorkflowWithOptions(template_id, "", "asset-1", {{"k", "v"}}, input, 0, {}, &id, &created);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(created);
    return id;
  }

  // Makes the store fail the commit of the next write started on the test's own thread (not a
  // background writer's) as `next_fault_` says, once.
  void InjectCommitFaults() {
    store_->SetCommitFaultHookForTesting([this, test_thread = std::this_thread::get_id()] {
      return std::this_thread::get_id() == test_thread ? next_fault_.exchange(Fault::kNone) : Fault::kNone;
    });
  }

  // Waits (polling, at most 15 s) until `done` holds.
  template <typename Pred>
  bool Eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  }

  pb::Node NodeByTemplate(const std::string& workflow_id, const std::string& template_node) {
    pb::Workflow wf;
    EXPECT_FALSE(engine_->GetWorkflow(workflow_id, true, &wf));
    for (const auto& n : wf.nodes()) {
      if (n.template_node_id() == template_node) return n;
    }
    return pb::Node();
  }

  pb::Workflow Stored(const std::string& workflow_id) {
    pb::Workflow wf;
    EXPECT_FALSE(storage::GetWorkflow(*store_, go::Context::Background(), workflow_id, &wf));
    std::vector<pb::Node> nodes;
    EXPECT_FALSE(storage::GetNodes(*store_, go::Context::Background(), workflow_id, true, &nodes));
    for (auto& n : nodes) *wf.add_nodes() = n;
    return wf;
  }

  // Creates, starts and finishes the task of one READY node.
  pb::Task Run(const std::string& workflow_id, const std::string& template_node) {
    pb::Node n = NodeByTemplate(workflow_id, template_node);
    pb::Task task;
    go::Error err = engine_->CreateTask(workflow_id, n.node_id(), n.attempt_count() + 1, "worker-1", &task);
    EXPECT_FALSE(err) << err.Text();
    engine_->MarkTaskRunning(task.task_id(), "worker-1");
    return task;
  }

  zelkor::testing::TempDir dir_;
  std::atomic<Fault> next_fault_{Fault::kNone};
  std::unique_ptr<storage::Storage> store_;
  std::shared_ptr<cel::Evaluator> evaluator_;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pb::Node> ready_;
};

}  // namespace norvik::dag
