// Latency of one control-plane "status": the engine's Statistics call through vorn_r0 to the
// real vorn_b4, which fans one "status" out to eight live vorn_echo control endpoints at once
// and rolls their resources up. The anchor is one direct REQ "status" to one of those control
// endpoints, in the same run. The fan-out promises about the longest exchange, not the sum of
// eight, so the ratio of the medians should stay near one exchange plus the two router hops.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "engine/functions/zudivi/control.h"
#include "engine/functions/zudivi/router.h"
#include "engine/tools/log/log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using zelkor::testing::BinaryPath;
using zelkor::testing::Process;
using zelkor::testing::WriteFile;

const char* const kTargets[] = {"l2", "r5", "di12", "mc1", "vc13", "a10", "s14", "zi11"};

struct Fixture {
  zelkor::testing::TempDir dir;
  std::unique_ptr<Process> router, b4;
  std::vector<std::unique_ptr<Process>> copies;
  zmq::context_t ctx{1};

  std::string ipc(const std::string& name) const { return "ipc://" + dir.file(name + ".sock"); }

  Fixture() {
    WriteFile(dir.file("r.yaml"),
              "frontend: PREFIX/router.sock\nlog_level: WARN\nservices:\n"
              "  - {serviceID: 4, backend: PREFIX/b4.sock}\n"
              "  - {serviceID: 99, backend: PREFIX/b4c.sock}\n");
    router = Process::Start(BinaryPath("vorn_r0"), {dir.file("r.yaml")});
    if (!router->WaitForStdout("[Router] Ready.", 20s)) throw std::runtime_error("router did not start");
    std::vector<std::string> b4_args = {dir.file("b4.yaml"), "--router-config", dir.file("r.yaml"),
                                        "--router-control-endpoint", ipc("b4c")};
    for (const char* name : kTargets) {
      const std::string program = dir.file(std::string("vorn_") + name);
      std::filesystem::create_symlink(BinaryPath("vorn_echo"), program);
      WriteFile(dir.file(std::string(name) + ".yaml"), "zmq_endpoint: " + ipc(name) +
                                                           "\ndata_dir: " + dir.file(std::string(name) + "data") +
                                                           "\nthread_pool: 2\nlog_level: WARN\n");
      copies.push_back(Process::Start(
          program, {dir.file(std::string(name) + ".yaml"), "--control-endpoint", ipc(std::string(name) + "c")}));
      b4_args.push_back("--vorn-control-endpoint");
      b4_args.push_back(std::string("vorn_") + name + "=" + ipc(std::string(name) + "c"));
    }
    WriteFile(dir.file("b4.yaml"), "zmq_endpoint: " + ipc("b4") + "\ndata_dir: " + dir.file("b4data") +
                                       "\nthread_pool: 2\nlog_level: WARN\n");
    b4 = Process::Start(BinaryPath("vorn_b4"), b4_args);
    for (auto& c : copies) {
      if (!c->WaitForStdout("[CommonLoop] Entering poll loop...", 20s)) throw std::runtime_error("copy did not start");
    }
    if (!b4->WaitForStdout("[CommonLoop] Entering poll loop...", 20s))
      throw std::runtime_error("vorn_b4 did not start");
    engine::log::Engine().SetLevel(engine::log::Level::kError);
    std::shared_ptr<engine::zudivi::Router> r;
    if (engine::zudivi::Router::NewRemote(ipc("router"), &r)) throw std::runtime_error("router record");
    r->SetEndpoints(ipc("router"), {{4, ipc("b4")}, {99, ipc("b4c")}}, {});
    engine::zudivi::SetCurrentRouter(r);
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Per-iteration latencies, reported as median and 95th percentile (milliseconds).
void Report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.SetItemsProcessed(state.iterations());
}

void BM_StatisticsFanOut(benchmark::State& state) {
  Shared();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    engine::zudivi::Stats stats;
    if (go::Error err = engine::zudivi::Statistics(go::Context(), &stats)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(stats.task_resources.size());
  }
  Report(state, ms);
}

// The anchor: one REQ "status" straight to one copy's control endpoint.
void BM_DirectStatus(benchmark::State& state) {
  Fixture& f = Shared();
  zmq::socket_t req(f.ctx, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect(f.ipc("r5c"));
  const std::string body = R"({"action":"status"})";
  std::vector<double> ms;
  zmq::message_t reply;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    req.send(zmq::buffer(body), zmq::send_flags::none);
    (void)req.recv(reply);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, ms);
}

BENCHMARK(BM_DirectStatus)->UseRealTime()->Iterations(400);
BENCHMARK(BM_StatisticsFanOut)->UseRealTime()->Iterations(400);

// Keeps each run's latency counters so that the ratio can be printed after the runs.
class LatencyReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      for (const char* key : {"median_ms", "p95_ms"}) {
        auto it = run.counters.find(key);
        if (it != run.counters.end()) values[run.run_name.function_name][key] = it->second.value;
      }
    }
  }
  std::map<std::string, std::map<std::string, double>> values;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  LatencyReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto fan = reporter.values.find("BM_StatisticsFanOut");
  const auto direct = reporter.values.find("BM_DirectStatus");
  if (fan != reporter.values.end() && direct != reporter.values.end()) {
    for (const char* key : {"median_ms", "p95_ms"}) {
      std::printf("status fan-out to 8 / one direct status, %s: %.2f / %.2f = %.2fx\n", key, fan->second[key],
                  direct->second[key], fan->second[key] / direct->second[key]);
    }
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
