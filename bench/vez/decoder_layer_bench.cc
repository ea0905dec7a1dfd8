// Decoding speed of the inference layers against the machine's limits, measured in the same run:
//  - the anchor: an 8-thread streaming read of 1 GiB (past the last-level cache), in GB/s;
//  - one decode step of a full-attention decoder layer (hidden 2048, 16 query and 4 key/value
//    heads of 256, MLP 6144, 4-bit affine weights) at 256, 1,024 and 4,096 cached positions,
//    cycling over enough layers (~512 MB) that no step finds its weights in cache; its counter
//    "of_bandwidth" is (bytes the step reads / time) / the anchor's bandwidth;
//  - one decode step of a linear-attention decoder layer (hidden 2048, 16 key and 32 value heads
//    of 128, kernel 4, MLP 6144, 4-bit affine weights, float32 recurrent state), cycling over
//    layers the same way; "of_bandwidth" counts the weights plus the states read and written;
//  - the gated delta recurrence over a 2,048-token prefill (32 heads of 128, float32): the
//    chunked prefill against the step kernel, and the chunked path's GFLOP/s beside cblas_sgemm
//    on [64 × 128] · [128 × 64] products batched as the chunks use them;
//  - QuantizedLinearProjection on a 4096×4096 matrix that ggml quantised to q4_0 (loaded in mode
//    "source_k_affine"), 1 and 512 tokens, beside ggml's own CPU product on the same blocks with
//    the same number of threads; its counter "vs_ggml" is our time / ggml's time.
// Run with OMP_NUM_THREADS=8 so both sides use eight threads. On a machine that other work keeps
// busy add OMP_WAIT_POLICY=passive: spinning worker threads then wait for time slices at every
// parallel region, and a decode step (a few hundred small regions) measures the scheduler.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <omp.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "cblas.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "mlx/mlx.h"
#include "vez/nn/full_attention.h"
#include "vez/nn/gated_delta_kernels.h"
#include "vez/nn/linear_attention_decoder_layer.h"
#include "vez/weights/gguf_matrix_loaders.h"
#include "vez/weights/gguf_model.h"
#include "full_attention_layer.h"

namespace mx = mlx::core;
using namespace vez::nn;

namespace {

using namespace bench_layers;

constexpr int kThreads = 8;

// ---- anchor: streaming read ----

void BM_StreamingRead(benchmark::State& state) {
  static std::vector<uint64_t> buffer = [] {
    std::vector<uint64_t> b((size_t{1} << 30) / 8);
#pragma omp parallel for num_threads(kThreads)
    for (size_t i = 0; i < b.size(); ++i) b[i] = i;
    return b;
  }();
  uint64_t sink = 0;
  for (auto _ : state) {
    uint64_t total = 0;
#pragma omp parallel for num_threads(kThreads) reduction(+ : total) schedule(static)
    for (size_t i = 0; i < buffer.size(); ++i) total += buffer[i];
    sink += total;
  }
  benchmark::DoNotOptimize(sink);
  const double bytes = static_cast<double>(buffer.size() * 8);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- decode step of a decoder layer ----

size_t Bytes(const std::vector<mx::array>& arrays) {
  size_t n = 0;
  for (const mx::array& a : arrays) n += a.nbytes();
  return n;
}

// The bytes a decode step must read: the projections it runs, the norms and the cached keys and
// values.
size_t StepBytes(const FullAttentionDecoderLayer& layer, int positions) {
  const AttentionInputProjection& in = layer.attention_block().input_projection();
  size_t n = Bytes(in.q_proj().ParameterArrays()) + Bytes(in.kv_proj().ParameterArrays());
  n += Bytes(layer.attention_block().output_projection().o_proj().ParameterArrays());
  const GatedMlp& mlp = layer.feed_forward().mlp();
  n += Bytes(mlp.gate().ParameterArrays()) + Bytes(mlp.up().ParameterArrays()) + Bytes(mlp.down().ParameterArrays());
  n += static_cast<size_t>(positions) * kKvHeads * kHeadDim * 2 * 2;
  return n;
}

struct DecodeSetup {
  std::vector<FullAttentionDecoderLayer> layers;
  size_t layer_bytes = 0;
};

DecodeSetup& Layers() {
  static DecodeSetup* setup = [] {
    auto* s = new DecodeSetup();
    s->layers.push_back(MakeLayer(100));
    s->layer_bytes = StepBytes(s->layers[0], 0);
    const size_t count = std::max<size_t>(2, (size_t{512} << 20) / s->layer_bytes + 1);
    for (size_t i = 1; i < count; ++i) s->layers.push_back(MakeLayer(100 + 10 * static_cast<int>(i)));
    return s;
  }();
  return *setup;
}

void BM_DecoderLayerDecodeStep(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  DecodeSetup& s = Layers();
  std::vector<KeyValueCache> caches(s.layers.size());
  for (size_t i = 0; i < caches.size(); ++i) {
    const mx::array kv = mx::random::normal({1, kKvHeads, positions, kHeadDim}, mx::bfloat16, 0, 1, mx::random::key(7 + i));
    caches[i].UpdateAndFetch(kv, kv);
    caches[i].EnsureCapacity(positions + 1);
  }
  const mx::array x = mx::random::normal({1, 1, kHidden}, mx::bfloat16, 0, 1, mx::random::key(3));
  size_t i = 0;
  for (auto _ : state) {
    const size_t l = i++ % s.layers.size();
    FastRotaryEmbedding rope{kHeadDim / 4, false, 10000000.0f, 1.0f, positions};
    const FullAttentionDecoderLayerOutput out = s.layers[l].Forward(x, rope, std::nullopt, &caches[l], false);
    benchmark::DoNotOptimize(out.output.data<void>());
    caches[l].Truncate(static_cast<uint64_t>(positions));
  }
  const double bytes = static_cast<double>(StepBytes(s.layers[0], positions));
  state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["layers"] = static_cast<double>(s.layers.size());
  state.counters["MB/step"] = bytes / 1e6;
}

// ---- decode step of a linear-attention decoder layer ----

constexpr int kKeyHeads = 16, kValueHeads = 32, kLinearHeadDim = 128, kConvKernel = 4;
constexpr int kConvChannels = 2 * kKeyHeads * kLinearHeadDim + kValueHeads * kLinearHeadDim;

LinearAttentionDecoderLayer MakeLinearLayer(int seed) {
  const LinearAttentionInputProjectionConfig heads{kKeyHeads, kValueHeads, kLinearHeadDim, kLinearHeadDim};
  LinearAttentionInputProjection input(Quantized(kConvChannels, kHidden, seed), Quantized(kValueHeads * kLinearHeadDim, kHidden, seed + 1),
                                       Quantized(kValueHeads, kHidden, seed + 2), Quantized(kValueHeads, kHidden, seed + 3), heads);
  const mx::array taps = mx::copy(mx::random::normal({kConvChannels, kConvKernel, 1}, mx::bfloat16, 0, 0.3f, mx::random::key(seed)));
  LinearAttentionConvolution conv(CausalDepthwiseConv1d(Conv1d(taps, std::nullopt, 1, 0, 1, kConvChannels), ActivationKind::Silu),
                                  {kKeyHeads, kValueHeads, kLinearHeadDim, kLinearHeadDim});
  GatedDeltaStateUpdate update(mx::random::uniform({kValueHeads}, mx::random::key(seed + 4)), mx::zeros({kValueHeads}));
  LinearAttentionBlock block(std::move(input), std::move(conv), LinearAttentionQueryKeyPreparation(1e-6f), std::move(update),
                             GatedRmsNorm(RmsNorm(mx::ones({kLinearHeadDim}), 1e-6f), ActivationKind::Silu),
                             Quantized(kHidden, kValueHeads * kLinearHeadDim, seed + 5));
  DecoderFeedForward ff(Norm(kHidden), GatedMlp(Quantized(kInter, kHidden, seed + 6), Quantized(kInter, kHidden, seed + 7),
                                                Quantized(kHidden, kInter, seed + 8), ActivationKind::Silu));
  return LinearAttentionDecoderLayer(Norm(kHidden), std::move(block), std::move(ff));
}

// The weights a decode step reads, plus the recurrent state (float32) and convolution state
// (bfloat16) it reads and writes.
size_t LinearStepBytes(LinearAttentionDecoderLayer& layer) {
  size_t n = 0;
  layer.VisitLinearProjections([&](LinearProjection& p) { n += Bytes(p.ParameterArrays()); });
  n += Bytes(layer.attention_block().convolution().conv().ParameterArrays());
  n += 2 * size_t{kValueHeads} * kLinearHeadDim * kLinearHeadDim * 4;
  n += 2 * size_t{kConvKernel - 1} * kConvChannels * 2;
  return n;
}

void BM_LinearAttentionDecodeStep(benchmark::State& state) {
  static std::vector<LinearAttentionDecoderLayer>* layers = [] {
    auto* v = new std::vector<LinearAttentionDecoderLayer>();
    v->push_back(MakeLinearLayer(500));
    const size_t count = std::max<size_t>(2, (size_t{512} << 20) / LinearStepBytes(v->front()) + 1);
    for (size_t i = 1; i < count; ++i) v->push_back(MakeLinearLayer(500 + 10 * static_cast<int>(i)));
    return v;
  }();
  std::vector<mx::array> conv_states, recurrent_states;
  for (size_t i = 0; i < layers->size(); ++i) {
    conv_states.push_back(mx::random::normal({1, kConvKernel - 1, kConvChannels}, mx::bfloat16, 0, 1, mx::random::key(900 + i)));
    recurrent_states.push_back(mx::zeros({1, kValueHeads, kLinearHeadDim, kLinearHeadDim}, mx::float32));
  }
  const mx::array x = mx::random::normal({1, 1, kHidden}, mx::bfloat16, 0, 1, mx::random::key(3));
  size_t i = 0;
  for (auto _ : state) {
    const size_t l = i++ % layers->size();
    const auto out = (*layers)[l].Forward(x, conv_states[l], recurrent_states[l], std::nullopt, false, false);
    mx::eval({out.output, out.recurrent_state, *out.conv_state});
    benchmark::DoNotOptimize(out.output.data<void>());
  }
  const double bytes = static_cast<double>(LinearStepBytes(layers->front()));
  state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["layers"] = static_cast<double>(layers->size());
  state.counters["MB/step"] = bytes / 1e6;
}

// ---- gated delta prefill: chunks against the step kernel ----

constexpr int kPrefillTokens = 2048;

struct PrefillInputs {
  mx::array q, k, v, decay, beta, state;
};

const PrefillInputs& Prefill() {
  static const PrefillInputs* p = [] {
    const mx::Shape shape{1, kPrefillTokens, kValueHeads, kLinearHeadDim};
    const auto unit = [](const mx::array& a) {
      return mx::divide(a, mx::sqrt(mx::sum(mx::square(a), -1, true)));
    };
    auto* in = new PrefillInputs{unit(mx::random::normal(shape, mx::float32, 0, 1, mx::random::key(1))),
                                 unit(mx::random::normal(shape, mx::float32, 0, 1, mx::random::key(2))),
                                 mx::random::normal(shape, mx::float32, 0, 1, mx::random::key(3)),
                                 mx::random::uniform(mx::array(0.8f), mx::array(1.0f), {1, kPrefillTokens, kValueHeads}, mx::float32, mx::random::key(4)),
                                 mx::random::uniform({1, kPrefillTokens, kValueHeads}, mx::random::key(5)),
                                 mx::zeros({1, kValueHeads, kLinearHeadDim, kLinearHeadDim}, mx::float32)};
    mx::eval({in->q, in->k, in->v, in->decay, in->beta, in->state});
    return in;
  }();
  return *p;
}

// Floating-point operations of the chunked path per chunk and head: the five 64×128 products
// with 64 or 128 columns (K·Kᵀ, S·Kᵀ, S·Qᵀ, Q·Kᵀ, the state update) and the output sum.
double ChunkedFlops() {
  const double cs = 64, d = kLinearHeadDim, chunks = kPrefillTokens / 64.0, pairs = kValueHeads;
  return pairs * chunks * (2 * cs * cs * d * 3 + 2 * d * d * cs * 3);
}

void BM_GatedDeltaPrefillChunked(benchmark::State& state) {
  const PrefillInputs& p = Prefill();
  for (auto _ : state) {
    auto out = vez::nn::gated_delta::RunChunkedPreparedPrefillKernel(p.q, p.k, p.v, p.decay, p.beta, p.state);
    mx::eval({out.output, out.state});
  }
  state.counters["GFLOP/s"] = benchmark::Counter(ChunkedFlops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GatedDeltaPrefillStepKernel(benchmark::State& state) {
  const PrefillInputs& p = Prefill();
  for (auto _ : state) {
    auto out = vez::nn::gated_delta::RunMetalKernel(p.q, p.k, p.v, p.decay, p.beta, p.state, std::nullopt, false);
    mx::eval({out.output, out.state});
  }
}

// cblas_sgemm on the chunked path's product sizes, as many as one prefill forms: per chunk and
// head three [64 × 128] · [128 × 64] and three [128 × 128] · [128 × 64] products.
void BM_SgemmChunkProducts(benchmark::State& state) {
  std::vector<float> a(64 * kLinearHeadDim, 0.5f), b(kLinearHeadDim * kLinearHeadDim, 0.25f);
  std::vector<float> c(kValueHeads * kLinearHeadDim * kLinearHeadDim);
  for (auto _ : state) {
    for (int chunk = 0; chunk < kPrefillTokens / 64; ++chunk) {
#pragma omp parallel for num_threads(kThreads) schedule(static)
      for (int h = 0; h < kValueHeads; ++h) {
        float* out = c.data() + static_cast<size_t>(h) * kLinearHeadDim * kLinearHeadDim;
        for (int r = 0; r < 3; ++r) {
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 64, 64, kLinearHeadDim, 1.0f, a.data(), kLinearHeadDim,
                      a.data(), kLinearHeadDim, 0.0f, out, 64);
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kLinearHeadDim, 64, kLinearHeadDim, 1.0f, b.data(),
                      kLinearHeadDim, a.data(), kLinearHeadDim, 0.0f, out, 64);
        }
      }
    }
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(ChunkedFlops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- q4_0 projection against ggml ----

constexpr int kN = 4096, kK = 4096;

struct Q4Matrix {
  std::vector<float> weights;
  std::vector<uint8_t> blocks;
  std::string gguf_path;
};

const Q4Matrix& Q4() {
  static Q4Matrix* m = [] {
    auto* q = new Q4Matrix();
    const mx::array w = mx::random::normal({kN, kK}, mx::float32, 0, 0.02f, mx::random::key(11));
    q->weights = w.to_vector<float>();
    q->blocks.resize(static_cast<size_t>(kN) * kK / 32 * 18);
    ggml_quantize_chunk(GGML_TYPE_Q4_0, q->weights.data(), q->blocks.data(), 0, kN, kK, nullptr);
    // The same blocks in a GGUF file for the library's loader.
    ggml_init_params params{static_cast<size_t>(q->blocks.size() + (1 << 20)), nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kK, kN);
    ggml_set_name(t, "blk.0.attn_q.weight");
    std::memcpy(t->data, q->blocks.data(), q->blocks.size());
    gguf_context* g = gguf_init_empty();
    gguf_add_tensor(g, t);
    q->gguf_path = (std::filesystem::temp_directory_path() / ("vez_bench_q4_" + std::to_string(getpid()) + ".gguf")).string();
    gguf_write_to_file(g, q->gguf_path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return q;
  }();
  return *m;
}

using ComputeFn = ggml_status (*)(ggml_context*, ggml_cgraph*, int);

// ggml's CPU product from the best-scoring variant library of the npm package.
ComputeFn GgmlCompute() {
  static ComputeFn fn = [] {
    const std::filesystem::path dir = std::filesystem::path(ZELKOR_DEPS_DIR) / "ggml-bin/bins/linux-x64";
    int best = -1;
    void* chosen = nullptr;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("libggml-cpu-", 0) != 0) continue;
      void* lib = dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) continue;
      auto score = reinterpret_cast<int (*)()>(dlsym(lib, "ggml_backend_score"));
      const int s = score != nullptr ? score() : 0;
      if (s > best) {
        best = s;
        chosen = lib;
      }
    }
    if (chosen == nullptr) throw std::runtime_error("no usable libggml-cpu variant");
    return reinterpret_cast<ComputeFn>(dlsym(chosen, "ggml_graph_compute_with_ctx"));
  }();
  return fn;
}

void BM_GgmlQ4_0MulMat(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  const Q4Matrix& q = Q4();
  ComputeFn compute = GgmlCompute();
  ggml_init_params params{q.blocks.size() + static_cast<size_t>(tokens) * (kK + kN) * 4 * 2 + (64 << 20), nullptr, false};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kK, kN);
  std::memcpy(a->data, q.blocks.data(), q.blocks.size());
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, tokens);
  const mx::array x = mx::random::normal({tokens, kK}, mx::float32, 0, 1, mx::random::key(12));
  std::memcpy(b->data, x.data<float>(), x.nbytes());
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, c);
  for (auto _ : state) {
    compute(ctx, graph, kThreads);
    benchmark::DoNotOptimize(c->data);
  }
  ggml_free(ctx);
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * tokens * kK * kN * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_QuantizedLinearProjectionQ4_0(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  const vez::weights::GgufModel model(Q4().gguf_path);
  const LinearProjection p(vez::weights::LoadSourceAwareKFamilyAffineQuantizedMatrix(model, "blk.0.attn_q.weight", nullptr),
                           std::nullopt, "blk.0.attn_q.weight");
  const mx::array x = mx::random::normal({tokens, kK}, mx::float32, 0, 1, mx::random::key(12));
  for (auto _ : state) benchmark::DoNotOptimize(p.Forward(x).data<void>());
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * tokens * kK * kN * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_StreamingRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecoderLayerDecodeStep)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LinearAttentionDecodeStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GatedDeltaPrefillChunked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatedDeltaPrefillStepKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SgemmChunkProducts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GgmlQ4_0MulMat)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedLinearProjectionQ4_0)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios need the anchors' results: a reporter keeps them and adds the ratios to later rows.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (Run& r : out) {
      const std::string name = r.benchmark_name();
      const double seconds = r.GetAdjustedRealTime() / 1e3;  // milliseconds
      if (name.rfind("BM_StreamingRead", 0) == 0) {
        stream_gbps_ = r.counters["GB/s"];
      } else if (name.rfind("BM_DecoderLayerDecodeStep", 0) == 0 && stream_gbps_ > 0) {
        r.counters["of_bandwidth"] = r.counters["GB/s"] / stream_gbps_;
      } else if (name.rfind("BM_GgmlQ4_0MulMat/", 0) == 0) {
        ggml_seconds_[name.substr(std::string("BM_GgmlQ4_0MulMat/").size())] = seconds;
      } else if (name.rfind("BM_QuantizedLinearProjectionQ4_0/", 0) == 0) {
        const auto it = ggml_seconds_.find(name.substr(std::string("BM_QuantizedLinearProjectionQ4_0/").size()));
        if (it != ggml_seconds_.end()) r.counters["vs_ggml"] = seconds / it->second;
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

 private:
  double stream_gbps_ = 0;
  std::map<std::string, double> ggml_seconds_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::error_code ec;
  std::filesystem::remove(Q4().gguf_path, ec);
  return 0;
}
