// Environment switches read once per process. Each case runs alone in its own CTest entry with
// its switch set (vez/nn/CMakeLists.txt), so no test changes the environment while threads run.
#include <gtest/gtest.h>

#include "vez/nn/full_attention.h"
#include "vez/nn/kernels.h"
#include "vez/nn/key_value_cache.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/lora_delta_module.h"
#include "vez/nn/mlp.h"
#include "vez/nn/test_fixtures.h"
#include "vez/weights/gguf_model.h"

namespace vez::nn {
namespace {

using testing::ErrorOf;
using testing::ExpectClose;
using weights::GgufTensorLoadMode;
namespace mx = mlx::core;

LinearProjection Gguf(const char* name, GgufTensorLoadMode mode) {
  static const weights::GgufModel model(testing::Fixture("linear/model.gguf"));
  return LoadLinearProjection(model, name, std::nullopt, mode, nullptr, nullptr);
}

// The same message at the first use and at a later one.
template <typename F>
void ExpectFailsTwice(F&& f, const std::string& message) {
  EXPECT_EQ(ErrorOf(f), message);
  EXPECT_EQ(ErrorOf(f), message);
}

TEST(SwitchTest, DenseMatmulDtypeRejectsUpperCase) {
  const LinearProjection p(mx::ones({2, 2}), std::nullopt, "w");
  ExpectFailsTwice([&] { p.Forward(mx::ones({1, 2})); }, "Unsupported MLX_CPP_INFERENCE_DENSE_MATMUL_DTYPE value: BF16");
}

TEST(SwitchTest, DenseMatmulDtypeFloat32WidensAfterRounding) {
  // A float16 weight fed float32 rounds the input to float16 first, then computes in float32.
  const LinearProjection p(mx::ones({1, 1}, mx::float16), std::nullopt, "w");
  const mx::array y = p.Forward(mx::array({1.0001f}, {1, 1}));
  EXPECT_EQ(y.dtype(), mx::float32);
  EXPECT_EQ(y.item<float>(), 1.0f);
}

TEST(SwitchTest, KeyValueCacheDtypeRejectsUnknownWords) {
  KeyValueCache cache;
  ExpectFailsTwice([&] { cache.UpdateAndFetch(mx::ones({1, 1, 1, 2}), mx::ones({1, 1, 1, 2})); },
                   "Unsupported MLX_CPP_INFERENCE_KV_CACHE_DTYPE value: half");
  EXPECT_EQ(cache.offset, 0u);
}

TEST(SwitchTest, KeyValueCacheFloat32StoresEveryInputAlike) {
  KeyValueCache cache;
  cache.UpdateAndFetch(mx::ones({1, 1, 1, 2}, mx::float16), mx::ones({1, 1, 1, 2}, mx::float16));
  const auto [k, v] = cache.UpdateAndFetch(mx::ones({1, 1, 1, 2}, mx::bfloat16), mx::ones({1, 1, 1, 2}, mx::bfloat16));
  EXPECT_EQ(k.dtype(), mx::float32);
  EXPECT_EQ(k.shape(2), 2);
}

TEST(SwitchTest, LoraMatmulDtypeRejectsUpperCase) {
  LoraAdapterSet set;
  set.AddLinearDeltas("w", {LoraLinearDelta{mx::ones({1, 2}), mx::ones({2, 1}), {}, {}, {}, 1.0f, 0, ""}});
  ExpectFailsTwice([&] { ApplyLoraLinearDeltas(mx::ones({1, 2}), mx::zeros({1, 2}), *set.Find("w"), 0); },
                   "Unsupported MLX_CPP_INFERENCE_LORA_MATMUL_DTYPE value: FP32");
}

TEST(SwitchTest, LoraBfloat16ProductsScaleAfterTheSecondProduct) {
  LoraAdapterSet set;
  set.AddLinearDeltas("w", {LoraLinearDelta{mx::ones({1, 2}), mx::ones({2, 1}), {}, {}, {}, 0.5f, 0, ""}});
  ASSERT_TRUE(set.Find("w")->front().b_t_scaled.has_value());  // float32, so not used for bfloat16
  const mx::array y = ApplyLoraLinearDeltas(mx::array({1.0f, 3.0f}, {1, 2}), mx::zeros({1, 2}), *set.Find("w"), 0);
  EXPECT_EQ(y.dtype(), mx::float32);
  EXPECT_EQ(y.to_vector<float>(), (std::vector<float>{2, 2}));
}

TEST(SwitchTest, LoraPrescaleOffLeavesBUnscaled) {
  LoraAdapterSet set;
  set.AddLinearDeltas("w", {LoraLinearDelta{mx::ones({1, 2}), mx::ones({2, 1}), {}, {}, {}, 0.5f, 0, ""}});
  EXPECT_FALSE(set.Find("w")->front().b_t_scaled.has_value());
  EXPECT_EQ(ApplyLoraLinearDeltas(mx::array({1.0f, 3.0f}, {1, 2}), mx::zeros({1, 2}), *set.Find("w"), 0).to_vector<float>(),
            (std::vector<float>{2, 2}));
}

TEST(SwitchTest, CompileGatedMlpRejectsUnknownWords) {
  const GatedMlp mlp(LinearProjection(mx::ones({4, 2}), std::nullopt, ""), LinearProjection(mx::ones({4, 2}), std::nullopt, ""),
                     LinearProjection(mx::ones({2, 4}), std::nullopt, ""), ActivationKind::Silu);
  ExpectFailsTwice([&] { mlp.Forward(mx::ones({1, 2})); }, "Unsupported MLX_CPP_INFERENCE_COMPILE_GATED_MLP value: maybe");
}

TEST(SwitchTest, CompiledGatedMlpEqualsEagerAndFirstCallsMayRace) {
  auto p = [](int out, int in, int seed) {
    return LinearProjection(mx::random::normal({out, in}, mx::float32, 0, 1, mx::random::key(seed)), std::nullopt, "");
  };
  const GatedMlp mlp(p(8, 4, 1), p(8, 4, 2), p(4, 8, 3), ActivationKind::Silu);
  const mx::array x = mx::random::normal({3, 4}, mx::float32, 0, 1, mx::random::key(4));
  const mx::array h = mx::multiply(mx::multiply(mlp.gate().Forward(x), mx::sigmoid(mlp.gate().Forward(x))), mlp.up().Forward(x));
  const mx::array expected = mlp.down().Forward(h);
  // Eight threads make the first compiled call at once; the cache is filled under its lock.
  std::vector<std::optional<mx::array>> out(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { out[i] = mlp.Forward(x); });
  for (std::thread& t : threads) t.join();
  for (const auto& y : out) ExpectClose(*y, expected, 1e-5, 1e-5);
}

TEST(SwitchTest, FusedGatedMlpForwardEqualsTheSplitProducts) {
  auto p = [](int out, int in, int seed) {
    return LinearProjection(mx::random::normal({out, in}, mx::float32, 0, 1, mx::random::key(seed)), std::nullopt, "");
  };
  const GatedMlp mlp(p(8, 4, 1), p(8, 4, 2), p(4, 8, 3), ActivationKind::Sigmoid);
  const mx::array x = mx::random::normal({3, 4}, mx::float32, 0, 1, mx::random::key(4));
  const mx::array expected = mlp.down().Forward(mx::multiply(mx::sigmoid(mlp.gate().Forward(x)), mlp.up().Forward(x)));
  ExpectClose(mlp.Forward(x), expected, 1e-5, 1e-5);
}

TEST(SwitchTest, TailSplitBlockZeroFailsAtTheFirstEligibleCall) {
  const LinearProjection p = Gguf("blk.0.attn_q.weight", GgufTensorLoadMode::MlxAffineQ8);
  const mx::array x = mx::ones({70, 64});
  if (!kernels::GpuKernelsUsable()) {
    EXPECT_EQ(ErrorOf([&] { p.Forward(x); }), "(no error)");
    return;
  }
  ExpectFailsTwice([&] { p.Forward(x); }, "MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TAIL_SPLIT_BLOCK must be non-zero");
}

TEST(SwitchTest, SizeSwitchesMustBeWholeNumbers) {
  const LinearProjection p = Gguf("blk.0.attn_q.weight", GgufTensorLoadMode::MlxAffineQ8);
  ExpectFailsTwice([&] { p.Forward(mx::ones({70, 64})); },
                   "Invalid unsigned integer environment value for MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TAIL_SPLIT_MAX_TAIL");
}

TEST(SwitchTest, TokenChunkedMicroscalingProductEqualsThePlainOne) {
  const LinearProjection p = Gguf("blk.0.attn_q.weight", GgufTensorLoadMode::Mxfp4);
  const mx::array x = mx::astype(mx::random::normal({2, 11, 64}, mx::float32, 0, 1, mx::random::key(5)), mx::bfloat16);
  const weights::AffineQuantizedMatrix& m = p.quantized().matrix();
  const mx::array plain = mx::quantized_matmul(x, m.packed_weight, m.scales, std::nullopt, true, 32, 4, "mxfp4");
  ExpectClose(p.Forward(x), plain, 1e-2, 1e-2);
}

TEST(SwitchTest, TooManyChunkStreamsFailAtTheFirstChunkedCall) {
  const LinearProjection p = Gguf("blk.0.attn_q.weight", GgufTensorLoadMode::Mxfp4);
  const std::string message = std::getenv("MLX_METAL_FAST_SYNCH") != nullptr
                                  ? "MLX_METAL_FAST_SYNCH=1 is disabled for token chunk stream fanout"
                                  : "MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TOKEN_CHUNK_STREAMS must be <= 16";
  ExpectFailsTwice([&] { p.Forward(mx::ones({9, 64}, mx::bfloat16)); }, message);
}

TEST(SwitchTest, MicroscalingWeightsCanRejectFloat32Activations) {
  const LinearProjection p = Gguf("blk.0.attn_q.weight", GgufTensorLoadMode::Mxfp4);
  EXPECT_EQ(ErrorOf([&] { p.Forward(mx::ones({1, 64})); }),
            "MXFP quantized projection received float32 activation before low-precision guard: blk.0.attn_q.weight");
  EXPECT_EQ(p.Forward(mx::ones({1, 64}, mx::bfloat16)).dtype(), mx::bfloat16);
}

TEST(SwitchTest, PreciseSoftmaxOverrideRejectsMixedCase) {
  const mx::array q = mx::ones({1, 1, 1, 32});
  const AttentionInputProjectionConfig c{1, 1, 32, 32, 32, false, 0, 0};
  auto p = [](int out, int in) { return LinearProjection(mx::ones({out, in}), std::nullopt, ""); };
  const FullAttentionBlock block(AttentionInputProjection(p(32, 32), p(32, 32), p(32, 32), c, std::nullopt, std::nullopt),
                                 AttentionOutputProjection(p(32, 32), std::nullopt), 1.0f, 1, true);
  ExpectFailsTwice([&] { block.Forward(mx::ones({1, 1, 32}), mx::ones({1, 1, 32}), mx::zeros({1, 1, 32}), std::nullopt, nullptr, false); },
                   "Unsupported boolean value for MLX_CPP_INFERENCE_FULL_ATTENTION_PRECISE_SOFTMAX: Yes");
}

TEST(SwitchTest, FusedAttentionInBfloat16ReturnsBfloat16) {
  const AttentionInputProjectionConfig c{1, 1, 32, 32, 32, false, 0, 0};
  auto p = [](int out, int in) { return LinearProjection(mx::ones({out, in}), std::nullopt, ""); };
  const FullAttentionBlock block(AttentionInputProjection(p(32, 32), p(32, 32), p(32, 32), c, std::nullopt, std::nullopt),
                                 AttentionOutputProjection(p(32, 32), std::nullopt), 1.0f, 1, false);
  const FullAttentionBlockOutput out =
      block.Forward(mx::ones({1, 2, 32}), mx::ones({1, 2, 32}), mx::zeros({1, 2, 32}), std::nullopt, nullptr, false);
  EXPECT_EQ(out.attention.dtype(), mx::bfloat16);
}

}  // namespace
}  // namespace vez::nn
