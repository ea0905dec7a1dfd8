// Searches per second through Backend::search, which dials a new connection, builds the call
// frame and its watcher and decodes strictly on every call, beside a plain generated-stub call
// on one channel kept for the whole run. Both talk to the same scripted fake engine on the same
// unix socket; the ratio of the two is what the per-call frame costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "mcp_server/backend/backend.h"
#include "mcp_server/backend/wire.h"
#include "search_orchestrator.grpc.pb.h"
#include "support/test_support.h"
#include "bench/rate_reporter.h"

namespace {

struct FakeEngine {
  zelkor::testing::TempDir dir;
  std::string socket = dir.file("engine.sock");
  std::unique_ptr<zelkor::testing::Process> process;

  FakeEngine() {
    search_orchestrator::SearchResponse reply;
    auto* complete = reply.mutable_data()->mutable_complete();
    for (int i = 0; i < 10; ++i) {
      auto* clip = complete->add_clips();
      clip->set_asset_id(i);
      clip->set_content("a moment of some length that the engine found for the query " + std::to_string(i));
    }
    std::string bytes = reply.SerializeAsString();
    std::string hex;
    for (unsigned char c : bytes) {
      char two[3];
      std::snprintf(two, sizeof(two), "%02x", c);
      hex += two;
    }
    zelkor::testing::WriteFile(dir.file("script.json"), "{\"calls\": [[{\"send\": \"" + hex + "\"}]]}");
    process = zelkor::testing::Process::Start(zelkor::testing::BinaryPath("mcp_fake_backend"),
                                              {"--listen", "unix:" + socket, "--script", dir.file("script.json")});
    if (!process->WaitForStdout("listening", std::chrono::seconds(20))) std::abort();
  }
};

FakeEngine& Engine() {
  static FakeEngine engine;
  return engine;
}

void BM_BackendSearch(benchmark::State& state) {
  std::string endpoint = "unix://" + Engine().socket;
  zelkor::mcp::backend::RuntimeSlot slot;
  for (auto _ : state) {
    auto clips = zelkor::mcp::backend::Backend::search(slot, endpoint, "dogs", {1, 2, 3}, {9, 7});
    if (clips.size() != 10) state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainStubOnKeptChannel(benchmark::State& state) {
  auto channel = grpc::CreateChannel("unix:" + Engine().socket, grpc::InsecureChannelCredentials());
  auto stub = search_orchestrator::SearchOrchestrator::NewStub(channel);
  search_orchestrator::SearchRequest request;
  *request.mutable_head() = zelkor::mcp::backend::request_head();
  request.mutable_data()->set_query("dogs");
  for (auto _ : state) {
    grpc::ClientContext context;
    auto reader = stub->Search(&context, request);
    search_orchestrator::SearchResponse reply;
    int clips = 0;
    while (reader->Read(&reply)) clips += reply.data().complete().clips_size();
    if (!reader->Finish().ok() || clips != 10) state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainStubOnKeptChannel)->UseRealTime();
BENCHMARK(BM_BackendSearch)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double plain = reporter.rates["BM_PlainStubOnKeptChannel/real_time"];
  double backend = reporter.rates["BM_BackendSearch/real_time"];
  if (plain > 0 && backend > 0) {
    std::printf("calls/s: plain stub %.0f, Backend::search %.0f; ratio Backend::search / plain = %.3f\n", plain,
                backend, backend / plain);
  }
  return 0;
}
