// One sampling step on float32 logits of 1 and 8 rows x 152,000 (temperature 0.7, top-k 40,
// top-p 0.95, repetition penalty 1.1 over a 64-token window, a stop batch), on the named-kernel
// road (GPU reported) and on the array-fallback road, beside the floor: an arg-max over the same
// logits (one read of them). Divide a step's time by the arg-max's time of the same row count.
#include <benchmark/benchmark.h>

#include "mlx/mlx.h"
#include "vez/generation/sampling_state.h"
#include "vez/generation/sampling_step.h"

namespace {

namespace mx = mlx::core;
using namespace vez::generation;

constexpr int kVocab = 152000;

mx::array Logits(int rows) { return mx::random::normal({rows, kVocab}, mx::float32, 0.0f, 3.0f, mx::random::key(1)); }

void BM_ArgMax(benchmark::State& state) {
  const mx::array logits = Logits(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mx::argmax(logits, -1));
}
BENCHMARK(BM_ArgMax)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// range(1): 1 = the kernel road, 0 = the fallback road.
void BM_SampleFromLogits(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  mx::set_gpu_available(state.range(1) == 1);
  const mx::array logits = Logits(rows);
  SamplingConfig config;
  config.temperature = 0.7;
  config.top_k = 40;
  config.top_p = 0.95;
  config.repetition_penalty = 1.1;
  config.recent_token_window = 64;
  config.stop_token_ids = {151643, 151645};
  config.seed = 7;
  const mx::array history = mx::random::randint(0, kVocab, {rows, 64}, mx::int32, mx::random::key(2));
  SamplingState start = MakeSamplingState(config, history);
  for (auto _ : state) {
    SamplingState step = start;  // the same window every iteration
    benchmark::DoNotOptimize(SampleFromLogits(logits, step, config, 0).token_ids);
  }
  mx::set_gpu_available(true);
}
BENCHMARK(BM_SampleFromLogits)
    ->ArgNames({"rows", "kernels"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
