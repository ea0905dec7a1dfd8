// The multi-task entity model at its base shape (22 layers, hidden 768, 12 heads, intermediate
// 1152, vocabulary 32,768, bfloat16 weights):
//  - PredictAll at 512, 1024 and 4096 tokens beside the same matrix products as bare
//    cblas_sgemm calls (every projection, and the attention products each layer forms: L×L on
//    global layers and on sliding layers up to the dense-window limit, block by block above it).
//    The ratio is what everything but the products costs.
//  - At 4096 tokens, one sliding layer's attention as block-local blocks against the dense
//    [L, L] window bias.
//  - The entity tokenizer over the Gemma3 vocabulary against the Qwen3.5 tokenizer, same text.
// The base model comes from the shared tiny-model generator (tests/models/mmbert.py, "base").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/rate_reporter.h"
#include "cblas.h"
#include "mlx/mlx.h"
#include "ner_label_service/mmbert/multi_task_model.h"
#include "ner_label_service/modernbert/block_local_attention.h"
#include "ner_label_service/modernbert/model.h"
#include "ner_label_service/tokenization/mmbert_tokenizer.h"
#include "support/test_support.h"
#include "vez/tokenization/qwen35_tokenizer.h"

namespace {

namespace mx = mlx::core;

constexpr int kHidden = 768, kHeads = 12, kHeadDim = 64, kInter = 1152, kLayers = 22, kVocab = 32768;
constexpr int kLocal = 128, kEvery = 3;

// Runs one family of the generator into a folder removed at exit.
const zelkor::testing::TempDir& Fixture(const std::string& family, const std::vector<std::string>& extra = {}) {
  static std::map<std::string, std::unique_ptr<zelkor::testing::TempDir>> dirs;
  auto& dir = dirs[family];
  if (!dir) {
    dir = std::make_unique<zelkor::testing::TempDir>();
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    std::vector<std::string> args = {"-m", "tests.models.mmbert", dir->path(), family};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, args, std::chrono::seconds(600), options);
    if (run.status != 0) {
      std::fprintf(stderr, "fixture %s failed: %s\n", family.c_str(), run.err.c_str());
      std::exit(1);
    }
  }
  return *dir;
}

const vez::mmbert::MultiTaskModel& BaseModel() {
  static const auto model = vez::mmbert::LoadMultiTaskModelFromVez(Fixture("base").file("base.vez"));
  return model;
}

void BM_PredictAll(benchmark::State& state) {
  const auto& model = BaseModel();
  const int length = static_cast<int>(state.range(0));
  const mx::array ids = mx::astype(mx::random::randint(1, kVocab, {1, length}), mx::int32);
  const mx::array mask = mx::ones({1, length}, mx::int32);
  for (auto _ : state) {
    auto out = model.PredictAll({ids, mask}, false);
    mx::eval({out.token_label_ids, out.classifications.front().probabilities});
    benchmark::DoNotOptimize(out.token_label_ids.data<uint32_t>());
  }
  state.SetItemsProcessed(state.iterations() * length);
}
BENCHMARK(BM_PredictAll)->Arg(512)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// C[m, n] = A[m, k] · B[n, k]ᵀ, as the projections and the query-key products are formed.
void Gemm(int m, int n, int k, const float* a, const float* b, float* c) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c, n);
}
// C[m, n] = A[m, k] · B[k, n], as probabilities times values.
void GemmNN(int m, int n, int k, const float* a, const float* b, float* c) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, k, b, n, 0.0f, c, n);
}

void BM_SgemmProducts(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const bool block_local = length > vez::modernbert::kDenseWindowLimit;
  const int window = kLocal + 2 * (kLocal / 2);
  const int blocks = (length + kLocal - 1) / kLocal;
  std::vector<float> x(static_cast<size_t>(length) * kInter, 0.5f), y(static_cast<size_t>(length) * 3 * kHidden);
  std::vector<float> wqkv(3 * kHidden * kHidden, 0.01f), wo(kHidden * kHidden, 0.01f);
  std::vector<float> wi(2 * kInter * kHidden, 0.01f), wmo(kHidden * kInter, 0.01f);
  std::vector<float> q(static_cast<size_t>(length) * kHeadDim, 0.1f), k(q), v(q), o(q);
  std::vector<float> scores(static_cast<size_t>(length) * length);
  for (auto _ : state) {
    for (int layer = 0; layer < kLayers; ++layer) {
      Gemm(length, 3 * kHidden, kHidden, x.data(), wqkv.data(), y.data());
      const bool sliding = layer % kEvery != 0;
      for (int h = 0; h < kHeads; ++h) {
        if (sliding && block_local) {
          for (int b = 0; b < blocks; ++b) {
            Gemm(kLocal, window, kHeadDim, q.data(), k.data(), scores.data());
            GemmNN(kLocal, kHeadDim, window, scores.data(), v.data(), o.data());
          }
        } else {
          Gemm(length, length, kHeadDim, q.data(), k.data(), scores.data());
          GemmNN(length, kHeadDim, length, scores.data(), v.data(), o.data());
        }
      }
      Gemm(length, kHidden, kHidden, x.data(), wo.data(), y.data());
      Gemm(length, 2 * kInter, kHidden, x.data(), wi.data(), y.data());
      Gemm(length, kHidden, kInter, x.data(), wmo.data(), y.data());
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * length);
}
BENCHMARK(BM_SgemmProducts)->Arg(512)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sliding layer's attention over rotated queries, keys and values [1, H, L, D] in bfloat16.
struct SlidingAttentionInputs {
  explicit SlidingAttentionInputs(int length)
      : q(mx::random::normal({1, kHeads, length, kHeadDim}, mx::bfloat16)),
        k(mx::random::normal({1, kHeads, length, kHeadDim}, mx::bfloat16)),
        v(mx::random::normal({1, kHeads, length, kHeadDim}, mx::bfloat16)) {}
  mx::array q, k, v;
  float scale = 1.0f / 8.0f;
};

void BM_SlidingAttentionDense(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  SlidingAttentionInputs in(length);
  const mx::array rows = mx::reshape(mx::arange(0, length, 1, mx::int32), {length, 1});
  const mx::array cols = mx::reshape(mx::arange(0, length, 1, mx::int32), {1, length});
  const mx::array inside = mx::less_equal(mx::abs(mx::subtract(rows, cols)), mx::array(kLocal / 2, mx::int32));
  const mx::array bias = mx::reshape(
      mx::where(inside, mx::array(0.0f, mx::bfloat16),
                mx::array(vez::modernbert::MaskedBiasValue(mx::bfloat16), mx::bfloat16)),
      {1, 1, length, length});
  for (auto _ : state) {
    mx::array out = mx::fast::scaled_dot_product_attention(in.q, in.k, in.v, in.scale, "", bias);
    benchmark::DoNotOptimize(out.data<void>());
  }
  state.SetItemsProcessed(state.iterations() * length);
}
BENCHMARK(BM_SlidingAttentionDense)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlidingAttentionBlockLocal(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  SlidingAttentionInputs in(length);
  const mx::array bias = vez::modernbert::BuildBlockLocalAttentionBias(std::nullopt, 1, length, kLocal, mx::bfloat16);
  for (auto _ : state) {
    mx::array out =
        vez::modernbert::BlockLocalScaledDotProductAttention(in.q, in.k, in.v, 1, length, bias, kLocal, in.scale);
    benchmark::DoNotOptimize(out.data<void>());
  }
  state.SetItemsProcessed(state.iterations() * length);
}
BENCHMARK(BM_SlidingAttentionBlockLocal)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mixed prose, code and CJK, the same bytes for both tokenizers.
const std::string& TokenizerText() {
  static const std::string text = [] {
    std::string one =
        "The quick brown fox doesn't jump over 2024 lazy dogs; it walks, instead, around them.\n"
        "for (int i = 0; i < n; ++i) { total += values[i] * 2; }\n"
        "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C Z\xC3\xBCrich Stra\xC3\x9F" "e caf\xC3\xA9 na\xC3\xAFve\n";
    std::string out;
    for (int i = 0; i < 40; ++i) out += one;
    return out;
  }();
  return text;
}

void BM_TokenizeGemma3(benchmark::State& state) {
  static const auto tokenizer = [] {
    const auto& dir = Fixture("gemma", {std::string(ZELKOR_DEPS_DIR) + "/tokenizer-gemma3"});
    return vez::tokenization::MmBertTokenizer::LoadFromText(zelkor::testing::ReadFile(dir.file("gemma_tokenizer.json")),
                                                            std::nullopt);
  }();
  const std::string& text = TokenizerText();
  vez::tokenization::MmBertEncodeOptions options;
  options.max_length = 1u << 20;
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.Encode(text, options));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizeGemma3);

void BM_TokenizeQwen35(benchmark::State& state) {
  static const auto tokenizer =
      vez::tokenization::Qwen35Tokenizer::Load(std::string(ZELKOR_DEPS_DIR) + "/tokenizer-qwen3/models");
  const std::string& text = TokenizerText();
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.Encode(text, false, true));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizeQwen35);

double Ratio(const RateReporter& r, const std::string& slow, const std::string& fast) {
  const auto a = r.rates.find(slow), b = r.rates.find(fast);
  if (a == r.rates.end() || b == r.rates.end() || a->second <= 0) return 0;
  return b->second / a->second;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* length : {"512", "1024", "4096"}) {
    const std::string suffix = std::string("/") + length + "/real_time";
    const double r = Ratio(reporter, "BM_PredictAll" + suffix, "BM_SgemmProducts" + suffix);
    if (r > 0) std::printf("PredictAll / sgemm products at %s tokens: %.2fx the time\n", length, r);
  }
  const double local = Ratio(reporter, "BM_SlidingAttentionBlockLocal/4096/real_time",
                             "BM_SlidingAttentionDense/4096/real_time");
  if (local > 0) std::printf("block-local / dense window at 4096 tokens: %.2fx the time\n", local);
  const auto gemma = reporter.rates.find("BM_TokenizeGemma3"), qwen = reporter.rates.find("BM_TokenizeQwen35");
  if (gemma != reporter.rates.end() && qwen != reporter.rates.end())
    std::printf("Gemma3 entity tokenizer / Qwen3.5 tokenizer throughput: %.2fx\n", gemma->second / qwen->second);
  return 0;
}
