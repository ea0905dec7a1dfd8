// process() on a generated two-hour transcript (about 18 000 words) with a deterministic
// 1024-wide embedding callback of negligible cost, beside the similarity matrix of the same
// vectors by one OpenBLAS call (the floor of any embedding-graph splitter). Prints the time
// ratio and the peak resident memory over the size of the vectors.
//
//   build/bench/graph_split_bench
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/common_log.h"
#include "reranker/graph_splitter_service/graph_split.h"

namespace {

constexpr int kDim = 1024;
const char* const kTopics[][6] = {
    {"cook", "pasta", "sauce", "garlic", "oven", "recipe"}, {"goal", "team", "match", "ball", "coach", "score"},
    {"song", "guitar", "band", "melody", "concert", "drum"}, {"rain", "storm", "wind", "cloud", "weather", "snow"},
    {"train", "ticket", "map", "travel", "hotel", "flight"}};
const char* const kFill[] = {"we", "then", "really", "and", "so", "it", "was", "very", "that", "the"};

const std::string& Transcript() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    std::string s;
    int words = 0;
    for (int topic = 0; words < 18000; topic = (topic + 1) % 5)
      for (int sentence = 0; sentence < 40 && words < 18000; ++sentence) {
        const int n = 8 + static_cast<int>(rng() % 10);
        for (int w = 0; w < n; ++w, ++words) {
          s += rng() % 2 ? kTopics[topic][rng() % 6] : kFill[rng() % 10];
          s += w + 1 < n ? " " : ". ";
        }
      }
    return s;
  }();
  return text;
}

std::vector<float> VectorFor(const std::string& text) {
  std::vector<float> v(kDim, 0.0f);
  for (int t = 0; t < 5; ++t)
    for (const char* w : kTopics[t])
      for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) v[t * 64] += 1.0f;
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  for (int k = 0; k < kDim; ++k) v[k] += 0.01f * static_cast<float>((h >> (k % 24)) & 7);
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

size_t g_chunks = 0;
double g_process_s = 0, g_floor_s = 0;
std::vector<std::vector<float>> g_vectors;

void BM_Process(benchmark::State& state) {
  GraphSplitterState s;
  s.embedding_callback = [](const std::vector<std::string>& texts) {
    GraphSplitterEmbeddingResult r;
    r.ok = true;
    for (const std::string& t : texts) r.embeddings.push_back(VectorFor(t));
    if (g_vectors.empty()) {
      g_vectors = r.embeddings;
      g_chunks = texts.size();
    }
    return r;
  };
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto chunks = process(s, SplitParams{}, Transcript(), nullptr, nullptr, nullptr);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(chunks);
  }
  g_process_s = total / static_cast<double>(state.iterations());
}

void BM_SimilarityFloor(benchmark::State& state) {
  const int n = static_cast<int>(g_vectors.size());
  std::vector<float> x(static_cast<size_t>(n) * kDim), sim(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) std::copy(g_vectors[i].begin(), g_vectors[i].end(), x.begin() + static_cast<size_t>(i) * kDim);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, kDim, 1.0f, x.data(), kDim, x.data(), kDim, 0.0f, sim.data(), n);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(sim.data());
  }
  g_floor_s = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Process)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SimilarityFloor)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  AppConfig quiet;
  quiet.log_level = LogLevel::ERROR;
  CommonLog::init(quiet);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double vectors_mb = static_cast<double>(g_chunks) * kDim * sizeof(float) / 1e6;
  if (g_floor_s > 0)
    std::printf("process / similarity floor: %.1f (process %.1f ms, floor %.3f ms, %zu chunks); peak RSS %.1f MB = %.1f x the "
                "vectors (%.2f MB)\n",
                g_process_s / g_floor_s, g_process_s * 1e3, g_floor_s * 1e3, g_chunks, usage.ru_maxrss / 1e3,
                usage.ru_maxrss / 1e3 / vectors_mb, vectors_mb);
  return 0;
}
