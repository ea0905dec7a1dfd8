// normalize_moment_generation_request + align_moment_generation in process on a two-hour
// video's request (about 12 000 words and 1 450 keyframes, descriptions embedded by the
// deterministic test provider), beside parsing the same request text with nlohmann alone. The
// ratio is the in-process cost of moment generation over reading its input; the service path
// (zudivi, vorn_r0, vorn_r5) is measured beside it once vorn_r5 exists.
//
//   build/bench/moments_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "reranker/moment_alignment/moment_alignment.h"
#include "reranker/moment_generation_task/moment_generation_task.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"

extern char** environ;

namespace {

using nlohmann::json;
using semantic_asr_splitter::testing::FakeEmbedding;

const std::string& RequestText() {
  static const std::string text = [] {
    const std::string path = "/tmp/zelkor_moments_2h.json";
    if (access(path.c_str(), R_OK) != 0) {
      std::string python = ZELKOR_SYSTEM_PYTHON, script = MOMENT_FIXTURE_SCRIPT, minutes = "120";
      char* argv[] = {python.data(), script.data(), const_cast<char*>(path.c_str()), minutes.data(), nullptr};
      pid_t pid;
      int status = 0;
      if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 || status != 0)
        throw std::runtime_error("cannot generate the request at " + path);
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    json request = json::parse(ss.str());
    for (json& e : request["visual_events"]) e["description_embedding"] = FakeEmbedding::vector_for(e["description"]);
    return request.dump();
  }();
  return text;
}

double g_parse = 0, g_align = 0;
size_t g_segments = 0;

void BM_ParseRequest(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    json j = json::parse(RequestText());
    benchmark::DoNotOptimize(j);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_parse = total / static_cast<double>(state.iterations());
}

void BM_NormalizeAndAlign(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    FakeEmbedding fake;
    const auto start = std::chrono::steady_clock::now();
    const json request = normalize_moment_generation_request(json::parse(RequestText()));
    const json result = moment_alignment::align_moment_generation(
        request, moment_alignment::MomentGenerationConfig{}, nullptr,
        [&](const std::vector<std::string>& t) { return fake(t); }, nullptr);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_segments = result["segments"].size();
  }
  g_align = total / static_cast<double>(state.iterations());
  state.counters["segments"] = static_cast<double>(g_segments);
}

BENCHMARK(BM_ParseRequest)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_NormalizeAndAlign)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_parse > 0 && g_align > 0)
    std::printf("moment generation / parse ratio: %.2f (normalise+align %.1f ms, parse %.1f ms, %zu moments)\n",
                g_align / g_parse, g_align * 1e3, g_parse * 1e3, g_segments);
  return 0;
}
