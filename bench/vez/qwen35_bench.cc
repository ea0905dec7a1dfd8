// The compact greedy projection of one and four hidden rows over a bfloat16 [151,936, 1024]
// table, beside its anchor in the same run: the full logits (hidden · tableᵀ) with an arg-max.
// Divide the projection's time by the anchor's of the same row count.
#include <benchmark/benchmark.h>

#include "mlx/mlx.h"
#include "vez/qwen35/compact_greedy_projection.h"

namespace {

namespace mx = mlx::core;

constexpr int kVocab = 151936, kHidden = 1024;

const mx::array& Table() {
  static const mx::array table = [] {
    mx::array t = mx::astype(mx::random::normal({kVocab, kHidden}, mx::float32, 0.0f, 0.05f, mx::random::key(1)),
                             mx::bfloat16);
    mx::eval(t);
    return t;
  }();
  return table;
}

mx::array Hidden(int rows) {
  return mx::astype(mx::random::normal({rows, kHidden}, mx::float32, 0.0f, 1.0f, mx::random::key(2)), mx::bfloat16);
}

void BM_FullLogitsArgMax(benchmark::State& state) {
  const mx::array hidden = Hidden(static_cast<int>(state.range(0)));
  Table();  // made outside the timed loop
  for (auto _ : state) {
    mx::array ids = mx::argmax(mx::matmul(hidden, mx::transpose(Table())), -1);
    mx::eval(ids);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_FullLogitsArgMax)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_CompactGreedyProjection(benchmark::State& state) {
  const mx::array hidden = Hidden(static_cast<int>(state.range(0)));
  if (!vez::qwen35::detail::CanUseCompactGreedyProjection(hidden, Table())) {
    state.SkipWithError("the compact projection needs the GPU reported");
    return;
  }
  for (auto _ : state) {
    mx::array ids = vez::qwen35::detail::CompactGreedyProject(hidden, Table());
    mx::eval(ids);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_CompactGreedyProjection)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
