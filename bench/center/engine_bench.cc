// The workflow engine in-process: workflows a → b completed per second with this benchmark as
// dispatcher and worker, with the store writes each workflow costs, to be read beside the
// store's own acknowledged chunk writes per second (BM_AcknowledgedChunkWrites, built into the
// same program) as (workflows/s × writes per workflow) ÷ raw writes/s. And input mappings
// evaluated per second in one evaluation batch against a fresh evaluation each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "center/internal/cel/evaluator.h"
#include "center/internal/dag/engine.h"
#include "center/internal/template/loader.h"

namespace {

namespace pb = norvik::center;
using norvik::dag::Engine;

constexpr const char* kTemplate = R"(
template_id: ab
template_version: '1'
nodes:
  - {node_id: a, node_type: echo, input_mapping: "{'x': workflow.input.v}"}
  - {node_id: b, node_type: echo, depends_on: [a], input_mapping: "{'from_a': nodes.a.output.y}"}
)";

// Plays dispatcher and worker for every node the engine announced READY, until none is left.
void RunReadyNodes(Engine& engine, std::mutex& mu, std::vector<pb::Node>& ready, benchmark::State& state) {
  while (true) {
    engine.DrainCallbacks();
    std::vector<pb::Node> batch;
    {
      std::lock_guard<std::mutex> lock(mu);
      batch.swap(ready);
    }
    if (batch.empty()) return;
    // A node may be announced more than once (the advance that follows a success also hands
    // over its first READY node); a dispatcher takes each once.
    std::set<std::string> seen;
    for (const auto& n : batch) {
      if (!seen.insert(n.node_id()).second) continue;
      pb::Task task;
      if (engine.CreateTask(n.workflow_id(), n.node_id(), n.attempt_count() + 1, "w", &task)) {
        return state.SkipWithError("create failed");
      }
      engine.MarkTaskRunning(task.task_id(), "w");
      if (engine.MarkTaskSucceeded(task.task_id(), R"({"y":1})")) return state.SkipWithError("success failed");
    }
  }
}

void BM_EngineWorkflowsCompleted(benchmark::State& state) {
  char templ[] = "/tmp/zk-bench-XXXXXX";
  const std::string dir = mkdtemp(templ);
  std::unique_ptr<norvik::storage::Storage> store;
  std::shared_ptr<norvik::cel::Evaluator> evaluator;
  if (norvik::storage::Storage::Open(dir, &store) || norvik::cel::Evaluator::New(&evaluator)) {
    return state.SkipWithError("setup failed");
  }
  std::atomic<int64_t> writes{0};
  store->SetCommitFaultHookForTesting([&] {
    writes.fetch_add(1, std::memory_order_relaxed);
    return norvik::storage::Storage::CommitFault::kNone;
  });
  {
    Engine engine(evaluator, store.get());
    norvik::templates::YAMLWorkflowTemplate decoded;
    pb::WorkflowTemplate t;
    if (norvik::templates::DecodeTemplateYAML(kTemplate, &decoded) || norvik::templates::ConvertToProto(decoded, &t)) {
      return state.SkipWithError("template");
    }
    engine.RegisterTemplates({{"ab", {{"1", t}}}});
    std::mutex mu;
    std::vector<pb::Node> ready;
    engine.SetOnReady([&](const pb::Node& n) {
      std::lock_guard<std::mutex> lock(mu);
      ready.push_back(n);
    });
    for (auto _ : state) {
      std::string id;
      bool created = false;
      if (engine.SubmitWorkflowWithOptions("ab", "", "asset", {}, R"({"v":1})", 0, {}, &id, &created)) {
        return state.SkipWithError("submit failed");
      }
      RunReadyNodes(engine, mu, ready, state);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["writes_per_workflow"] =
        static_cast<double>(writes.load()) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  }
  store->SetCommitFaultHookForTesting(nullptr);
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineWorkflowsCompleted)->UseRealTime();

// Eight succeeded nodes with outputs of about 4 KiB; eight mappings, each reading one or two.
struct MappingFixture {
  std::shared_ptr<norvik::cel::Evaluator> evaluator;
  std::map<std::string, std::string> outputs;
  std::vector<norvik::cel::ProgramRef> programs;

  MappingFixture() {
    norvik::cel::Evaluator::New(&evaluator);
    for (int i = 0; i < 8; ++i) {
      std::string items;
      for (int k = 0; k < 60; ++k) items += (k ? "," : "") + std::string(R"({"start":)") + std::to_string(k) + R"(,"text":"segment text"})";
      outputs["n" + std::to_string(i)] = R"({"score":)" + std::to_string(i) + R"(,"items":[)" + items + "]}";
    }
    for (int i = 0; i < 8; ++i) {
      const std::string a = "n" + std::to_string(i), b = "n" + std::to_string((i + 1) % 8);
      norvik::cel::ProgramRef p;
      evaluator->Compile("{'first': nodes." + a + ".output.items[0], 'sum': nodes." + a + ".output.score + nodes." + b +
                             ".output.score}",
                         &p);
      programs.push_back(p);
    }
  }
};

void BM_InputMappingsOneBatch(benchmark::State& state) {
  MappingFixture f;
  for (auto _ : state) {
    norvik::cel::EvaluationBatch batch;
    f.evaluator->NewEvaluationBatch(R"({"v":1})", "asset", {}, f.outputs, "{}", &batch);
    for (const auto& p : f.programs) {
      std::string json;
      if (batch.Evaluate(p, &json)) state.SkipWithError("evaluation failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.programs.size()));
}
BENCHMARK(BM_InputMappingsOneBatch);

void BM_InputMappingsFreshEach(benchmark::State& state) {
  MappingFixture f;
  for (auto _ : state) {
    for (const auto& p : f.programs) {
      // A fresh evaluation prepares every offered node, as an evaluation without a batch must.
      norvik::cel::PreparedEvaluation prepared;
      std::string json;
      if (f.evaluator->PrepareEvaluation(R"({"v":1})", "asset", {}, f.outputs, "{}", &prepared) ||
          f.evaluator->EvaluatePrepared(p, &prepared, &json)) {
        state.SkipWithError("evaluation failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.programs.size()));
}
BENCHMARK(BM_InputMappingsFreshEach);

}  // namespace
