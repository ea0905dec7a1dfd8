// A packed vision-transformer block against the matrix products it is made of, in the same run:
//  - the anchor: every product of one block over four images of 1,024 tokens (hidden 1152, 16
//    heads of 72, MLP 4304) run straight through cblas_sgemm: the fused qkv, output, fc1 and fc2
//    products over all 4,096 tokens, and per image and head the scores Q·Kᵀ and the context P·V;
//  - PackedTransformerBlock::ForwardOutput on the same sizes (float32 weights and activations,
//    cu_seqlens [0, 1024, 2048, 3072, 4096], so the four images run as one batched attention).
// The block's counter "of_sgemm_limit" is the anchor's time / the block's time: the share of the
// products' own speed that the whole block (norms, rotary, softmax and residuals included) keeps.
// Run with OMP_NUM_THREADS=8 so both sides use eight threads.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <vector>

#include "mlx/mlx.h"
#include "vez/nn/packed_transformer_block.h"

namespace mx = mlx::core;
using namespace vez::nn;

namespace {

constexpr int kImages = 4, kTokensPerImage = 1024, kTokens = kImages * kTokensPerImage;
constexpr int kHidden = 1152, kHeads = 16, kHeadDim = 72, kInter = 4304;

double BlockFlops() {
  const double linear = 2.0 * kTokens * kHidden * (3.0 * kHidden + kHidden + 2.0 * kInter);
  const double attention = 2.0 * kImages * kHeads * (2.0 * kTokensPerImage * kTokensPerImage * kHeadDim);
  return linear + attention;
}

mx::array Random(const mx::Shape& shape, float scale, int seed) {
  return mx::copy(mx::random::normal(shape, mx::float32, 0, scale, mx::random::key(seed)));
}

LinearProjection Dense(int out, int in, int seed) {
  return LinearProjection(Random({out, in}, 0.03f, seed), Random({out}, 0.01f, seed + 1), "w");
}

const PackedTransformerBlock& Block() {
  static const PackedTransformerBlock* block = new PackedTransformerBlock(
      LayerNorm(mx::ones({kHidden}), mx::zeros({kHidden}), 1e-6f),
      PackedSelfAttention(PackedQkvProjection(Dense(3 * kHidden, kHidden, 1), {kHeads, kHeadDim}),
                          AttentionOutputProjection(Dense(kHidden, kHidden, 3), std::nullopt), 1.0f / 8.4852814f),
      LayerNorm(mx::ones({kHidden}), mx::zeros({kHidden}), 1e-6f),
      DenseMlp(Dense(kInter, kHidden, 5), Dense(kHidden, kInter, 7), ActivationKind::GeluTanh));
  return *block;
}

void BM_SgemmBlockProducts(benchmark::State& state) {
  const std::vector<float> x(static_cast<size_t>(kTokens) * kInter, 0.01f);
  const std::vector<float> w(static_cast<size_t>(kInter) * kHidden, 0.02f);
  std::vector<float> y(static_cast<size_t>(kTokens) * kInter);
  std::vector<float> scores(static_cast<size_t>(kImages) * kHeads * kTokensPerImage * kTokensPerImage);
  const auto product = [&](int n, int k) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kTokens, n, k, 1.0f, x.data(), k, w.data(), k, 0.0f, y.data(), n);
  };
  for (auto _ : state) {
    product(3 * kHidden, kHidden);
    // Per image and head: [1024 × 72] · [72 × 1024] scores, then [1024 × 1024] · [1024 × 72].
#pragma omp parallel for schedule(static)
    for (int p = 0; p < kImages * kHeads; ++p) {
      float* s = scores.data() + static_cast<size_t>(p) * kTokensPerImage * kTokensPerImage;
      const float* q = x.data() + static_cast<size_t>(p % kImages) * kTokensPerImage * kHeadDim;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kTokensPerImage, kTokensPerImage, kHeadDim, 1.0f, q, kHeadDim,
                  q, kHeadDim, 0.0f, s, kTokensPerImage);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kTokensPerImage, kHeadDim, kTokensPerImage, 1.0f, s,
                  kTokensPerImage, w.data(), kHeadDim, 0.0f, y.data() + static_cast<size_t>(p) * kTokensPerImage * kHeadDim,
                  kHeadDim);
    }
    product(kHidden, kHidden);
    product(kInter, kHidden);
    product(kHidden, kInter);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(BlockFlops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PackedTransformerBlock(benchmark::State& state) {
  const mx::array x = Random({kTokens, kHidden}, 1.0f, 11);
  const mx::array freqs = mx::copy(mx::random::uniform(mx::array(0.0f), mx::array(6.0f), {kTokens, kHeadDim / 2},
                                                       mx::float32, mx::random::key(12)));
  const mx::array cu({0, 1024, 2048, 3072, 4096});
  for (auto _ : state) benchmark::DoNotOptimize(Block().ForwardOutput(x, cu, freqs).data<void>());
  state.counters["GFLOP/s"] = benchmark::Counter(BlockFlops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// A warm-up run first: the vision tower runs many blocks of one shape, so the buffers every
// intermediate result needs come from the allocator's cache rather than fresh pages.
BENCHMARK(BM_SgemmBlockProducts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1.0)->MinTime(2.0);
BENCHMARK(BM_PackedTransformerBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1.0)->MinTime(2.0);

// The block's row gets its ratio to the anchor measured before it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (Run& r : out) {
      const std::string name = r.benchmark_name();
      if (name.rfind("BM_SgemmBlockProducts", 0) == 0) {
        anchor_ms_ = r.GetAdjustedRealTime();
      } else if (name.rfind("BM_PackedTransformerBlock", 0) == 0 && anchor_ms_ > 0) {
        r.counters["of_sgemm_limit"] = anchor_ms_ / r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

 private:
  double anchor_ms_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
