// Matrix products of the array layer beside direct OpenBLAS calls, for decode-shaped
// (1×4096 · 4096×4096) and prefill-shaped (512×4096 · 4096×4096) float32 products, and the 4-bit
// quantised product beside dequantising and calling sgemm. Compare the GFLOP/s counters of
// neighbouring rows: layer / sgemm shows the layer's overhead, quantised / dequantise+sgemm the
// quantised kernel's gain.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include "mlx/mlx.h"

namespace mx = mlx::core;

namespace {

constexpr int kK = 4096;
constexpr int kN = 4096;

void SetFlops(benchmark::State& state, int64_t m) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * kK * kN * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

const mx::array& Weight() {
  static const mx::array w = mx::random::normal({kN, kK}, mx::float32, mx::random::key(1));
  return w;
}

const std::vector<mx::array>& Quantized() {
  static const std::vector<mx::array> q = mx::quantize(Weight(), 64, 4);
  return q;
}

mx::array Input(int64_t m) { return mx::random::normal({static_cast<int>(m), kK}, mx::float32, mx::random::key(2)); }

// y = x · Wᵀ through the layer (W stored as [out, in], as the linear layers keep it).
void BM_LayerMatmul(benchmark::State& state) {
  const mx::array x = Input(state.range(0));
  const mx::array wt = mx::transpose(Weight());
  for (auto _ : state) benchmark::DoNotOptimize(mx::matmul(x, wt).data<float>());
  SetFlops(state, state.range(0));
}

// The same with the weight stored as bfloat16 (converted on the fly for few rows, by tiles
// otherwise).
void BM_LayerMatmulBf16Weight(benchmark::State& state) {
  static const mx::array w16 = mx::astype(Weight(), mx::bfloat16);
  const mx::array x = Input(state.range(0));
  const mx::array wt = mx::transpose(w16);
  for (auto _ : state) benchmark::DoNotOptimize(mx::matmul(x, wt).data<float>());
  SetFlops(state, state.range(0));
}

void BM_DirectSgemm(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const mx::array x = Input(m);
  std::vector<float> y(static_cast<size_t>(m) * kN);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, kN, kK, 1.0f, x.data<float>(), kK, Weight().data<float>(),
                kK, 0.0f, y.data(), kN);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, m);
}

void BM_QuantizedMatmul4Bit(benchmark::State& state) {
  const mx::array x = Input(state.range(0));
  const auto& q = Quantized();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4).data<float>());
  }
  SetFlops(state, state.range(0));
}

void BM_DequantizeThenSgemm4Bit(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const mx::array x = Input(m);
  const auto& q = Quantized();
  std::vector<float> y(static_cast<size_t>(m) * kN);
  for (auto _ : state) {
    const mx::array w = mx::dequantize(q[0], q[1], q[2], 64, 4, "affine", std::nullopt, mx::float32);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, kN, kK, 1.0f, x.data<float>(), kK, w.data<float>(), kK,
                0.0f, y.data(), kN);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, m);
}

BENCHMARK(BM_LayerMatmul)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerMatmulBf16Weight)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectSgemm)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatmul4Bit)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DequantizeThenSgemm4Bit)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
