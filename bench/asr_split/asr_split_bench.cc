// split_correct_transcription on a two-hour corrected transcript (about 18 000 words) with the
// deterministic test embedding provider, beside parsing the same snapshot text with nlohmann
// alone: the ratio is the splitter's cost over reading its input. Printed at the end with the
// provider's calls and texts per run.
//
//   build/bench/asr_split_bench
//
// The snapshot is written to $SPLITTER_SNAPSHOT (default /tmp/zelkor_asr_split_2h.json) by
// make_snapshot.py when missing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "reranker/semantic_asr_splitter/split_correction.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"

extern char** environ;

namespace {

using semantic_asr_splitter::testing::FakeEmbedding;

const std::string& SnapshotText() {
  static const std::string text = [] {
    const char* env = std::getenv("SPLITTER_SNAPSHOT");
    const std::string path = env && *env ? env : "/tmp/zelkor_asr_split_2h.json";
    if (access(path.c_str(), R_OK) != 0) {
      std::string python = ZELKOR_SYSTEM_PYTHON, script = SPLITTER_SNAPSHOT_SCRIPT, minutes = "120";
      char* argv[] = {python.data(), script.data(), minutes.data(), const_cast<char*>(path.c_str()), nullptr};
      pid_t pid;
      int status = 0;
      if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
          status != 0)
        throw std::runtime_error("cannot generate the snapshot at " + path);
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return text;
}

double g_parse_seconds = 0, g_split_seconds = 0;
int g_calls = 0;
size_t g_texts = 0, g_segments = 0;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ParseSnapshotText(benchmark::State& state) {
  const std::string& text = SnapshotText();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
    total += Seconds(std::chrono::steady_clock::now() - start);
  }
  g_parse_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SplitCorrectTranscription(benchmark::State& state) {
  const std::string& text = SnapshotText();
  double total = 0;
  for (auto _ : state) {
    FakeEmbedding fake;
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json snapshot = nlohmann::json::parse(text);
    auto result = semantic_asr_splitter::split_correct_transcription(
        snapshot, 8'000'000, {}, [&](const std::vector<std::string>& t) { return fake(t); }, false, nullptr, nullptr,
        false);
    total += Seconds(std::chrono::steady_clock::now() - start);
    g_calls = fake.calls;
    g_texts = fake.texts.size();
    g_segments = result.segments.size();
  }
  g_split_seconds = total / static_cast<double>(state.iterations());
  state.counters["provider_calls"] = g_calls;
  state.counters["provider_texts"] = static_cast<double>(g_texts);
  state.counters["segments"] = static_cast<double>(g_segments);
}

BENCHMARK(BM_ParseSnapshotText)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SplitCorrectTranscription)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_parse_seconds > 0 && g_split_seconds > 0)
    std::printf("splitter / parse ratio: %.2f (split %.1f ms, parse %.1f ms; provider calls %d, texts %zu, segments %zu)\n",
                g_split_seconds / g_parse_seconds, g_split_seconds * 1e3, g_parse_seconds * 1e3, g_calls, g_texts,
                g_segments);
  return 0;
}
