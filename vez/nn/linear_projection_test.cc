// Linear projections over dense and quantised weights in every load mode against numpy,
// concatenation of projections, and the checks of construction and input.
#include "vez/nn/linear_projection.h"

#include <gtest/gtest.h>

#include "vez/nn/test_fixtures.h"
#include "vez/weights/affine_cache_export.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/gguf_model.h"

namespace vez::nn {
namespace {

using testing::ErrorOf;
using testing::ExpectClose;
using testing::Ref;
using weights::GgufTensorLoadMode;
namespace mx = mlx::core;

const weights::GgufModel& Gguf() {
  static const weights::GgufModel model(testing::Fixture("linear/model.gguf"));
  return model;
}

TEST(LinearProjectionTest, DenseWeightsOfEachTypeEqualNumpyWithTheirOutputTypes) {
  const weights::SafetensorsManifest& m = testing::Manifest("linear/model.safetensors");
  const mx::array x = Ref("linear", "x");
  struct Case {
    const char* weight;
    std::optional<std::string_view> bias;
    const char* ref;
    mx::Dtype input;
    DenseMatmulExecution execution;
    mx::Dtype output;
    double rtol;
  };
  const Case cases[] = {
      {"dense.weight", "dense.bias", "dense", mx::float32, DenseMatmulExecution::Default, mx::float32, 1e-5},
      // A float16 weight fed float32 computes in float16.
      {"dense_f16.weight", std::nullopt, "dense_f16", mx::float32, DenseMatmulExecution::Default, mx::float16, 1e-2},
      // A bfloat16 weight fed bfloat16 computes in float32 unless the caller keeps the type.
      {"dense_bf16.weight", std::nullopt, "dense_bf16", mx::bfloat16, DenseMatmulExecution::Default, mx::float32, 2e-2},
      {"dense_bf16.weight", std::nullopt, "dense_bf16", mx::bfloat16, DenseMatmulExecution::PreserveActivationDtype,
       mx::bfloat16, 3e-2},
  };
  for (const Case& c : cases) {
    const LinearProjection p = LoadLinearProjection(m, c.weight, c.bias, nullptr);
    const mx::array y = p.Forward(mx::astype(x, c.input), c.execution);
    EXPECT_EQ(y.dtype(), c.output) << c.weight;
    EXPECT_LT(testing::RelativeError(y, Ref("linear", c.ref)), c.rtol) << c.weight;
    EXPECT_EQ(p.lora_bindings().size(), 1u);
    EXPECT_EQ(p.lora_bindings()[0].tensor_name, c.weight);
  }
}

TEST(LinearProjectionTest, GgufWeightsInEveryLoadModeEqualNumpy) {
  const mx::array x = Ref("linear", "x");
  struct Case {
    const char* weight;
    GgufTensorLoadMode mode;
    const char* ref;
    bool quantized;
    const char* matrix_mode;
    size_t bits;
    double bound;  // relative error: rounding for exact forms, quantisation error otherwise
    mx::Dtype out_for_bfloat16 = mx::bfloat16;  // the result type for bfloat16 input
    mx::Dtype out_for_float32 = mx::float32;
  };
  const Case cases[] = {
      {"blk.0.attn_q.weight", GgufTensorLoadMode::DenseDequantized, "q8_0", false, "", 0, 1e-5, mx::float32},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::Q8_0, "q8_0", true, "affine", 8, 1e-5},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::SourceKAffine, "q8_0", true, "affine", 8, 1e-5},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::CanonicalAffine8, "q8_0", true, "affine", 8, 1e-5},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::Q8MlpMxfp4, "q8_0", true, "affine", 8, 1e-5},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::MlxAffineQ8, "q8_0", true, "affine", 8, 0.02},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::MlxAffineQ4, "q8_0", true, "affine", 4, 0.2},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::Mxfp4, "q8_0", true, "mxfp4", 4, 0.25},
      {"blk.0.attn_q.weight", GgufTensorLoadMode::Mxfp8, "q8_0", true, "mxfp8", 8, 0.08},
      {"blk.0.ffn_up.weight", GgufTensorLoadMode::SourceKAffine, "q4_0", true, "affine", 4, 0.1},
      {"blk.0.ffn_up.weight", GgufTensorLoadMode::Q8MlpMxfp4, "q4_0", true, "mxfp4", 4, 0.25},
      {"blk.0.ffn_up.weight", GgufTensorLoadMode::DenseDequantized, "q4_0", false, "", 0, 1e-5, mx::float32},
      // A float16 tensor stays dense whatever the mode.
      {"blk.0.attn_k.weight", GgufTensorLoadMode::Mxfp4, "f16", false, "", 0, 1e-3, mx::float32, mx::float16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.weight) + " " + std::string(weights::GgufTensorLoadModeName(c.mode)));
    const bool with_bias = std::string(c.ref) == "q8_0";
    const LinearProjection p = LoadLinearProjection(
        Gguf(), c.weight, with_bias ? std::optional<std::string_view>("blk.0.attn_q.bias") : std::nullopt, c.mode,
        nullptr, nullptr);
    ASSERT_EQ(p.is_quantized(), c.quantized);
    if (c.quantized) {
      EXPECT_EQ(p.quantized().matrix().mode, c.matrix_mode);
      EXPECT_EQ(p.quantized().matrix().bits, c.bits);
      EXPECT_EQ(p.quantized().name(), c.weight);
    }
    for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
      const mx::array y = p.Forward(mx::astype(x, t));
      // A microscaling weight turns float32 activations into bfloat16.
      const bool mxfp = std::string(c.matrix_mode).rfind("mxfp", 0) == 0;
      EXPECT_EQ(y.dtype(), t == mx::bfloat16 ? c.out_for_bfloat16 : (mxfp ? mx::bfloat16 : c.out_for_float32));
      EXPECT_LT(testing::RelativeError(y, Ref("linear", c.ref)), t == mx::bfloat16 ? std::max(c.bound, 0.02) : c.bound);
    }
  }
  const LinearProjection k_family = LoadLinearProjection(Gguf(), "blk.0.attn_v.weight", std::nullopt,
                                                         GgufTensorLoadMode::SourceKAffine, nullptr, nullptr);
  EXPECT_LT(testing::RelativeError(k_family.Forward(Ref("linear", "xk")), Ref("linear", "q4_K_approx")), 0.15);
}

TEST(LinearProjectionTest, LoadErrorsNameTheTypeOrTensor) {
  EXPECT_EQ(ErrorOf([] { LoadLinearProjection(Gguf(), "blk.0.ffn_up.weight", std::nullopt, GgufTensorLoadMode::Q8_0, nullptr, nullptr); }),
            "Native Q8_0 linear loading does not support GGUF type: q4_0");
  EXPECT_EQ(ErrorOf([] { LoadLinearProjection(Gguf(), "blk.0.attn_v.weight", std::nullopt, GgufTensorLoadMode::Q8MlpMxfp4, nullptr, nullptr); }),
            "Hybrid Q8/MLP-MXFP4 linear loading does not support GGUF type: q4_K");
  EXPECT_EQ(ErrorOf([] { LoadLinearProjection(Gguf(), "missing.weight", std::nullopt, GgufTensorLoadMode::Q8_0, nullptr, nullptr); }),
            "GGUF tensor not found: missing.weight");
  EXPECT_EQ(ErrorOf([] { LoadLinearProjection(Gguf(), "blk.0.attn_q.weight", "missing.bias", GgufTensorLoadMode::Q8_0, nullptr, nullptr); }),
            "GGUF tensor not found: missing.bias");
}

TEST(LinearProjectionTest, ConstructionAndInputChecks) {
  const mx::array w = mx::zeros({4, 3});
  EXPECT_EQ(ErrorOf([&] { LinearProjection(mx::zeros({4}), std::nullopt, "w"); }), "LinearProjection weight must be 2D");
  EXPECT_EQ(ErrorOf([&] { LinearProjection(w, mx::zeros({4, 1}), "w"); }), "LinearProjection bias must be 1D");
  EXPECT_EQ(ErrorOf([&] { LinearProjection(w, mx::zeros({3}), "w"); }), "LinearProjection bias size must match out_features");
  EXPECT_EQ(ErrorOf([&] { LinearProjection(w, std::nullopt, std::vector<LoraLinearBinding>{{"", 0, nullptr}}); }),
            "LoRA binding tensor name must not be empty");
  EXPECT_EQ(ErrorOf([&] { LinearProjection(w, std::nullopt, std::vector<LoraLinearBinding>{{"w", 5, nullptr}}); }),
            "LoRA binding output offset exceeds LinearProjection output width");
  EXPECT_EQ(ErrorOf([&] { LinearProjection(w, std::nullopt, std::vector<LoraLinearBinding>{{"w", 4, nullptr}}); }), "(no error)");
  EXPECT_TRUE(LinearProjection(w, std::nullopt, "").lora_bindings().empty());
  const LinearProjection dense(w, std::nullopt, "w");
  EXPECT_EQ(ErrorOf([&] { dense.Forward(mx::zeros({2, 4})); }), "LinearProjection input hidden size does not match in_features");
  EXPECT_EQ(ErrorOf([&] { dense.Forward(mx::array(1.0f)); }), "LinearProjection input must have at least one dimension");
  EXPECT_EQ(ErrorOf([&] { dense.quantized(); }), "LinearProjection is not quantized");
  const LinearProjection q = LoadLinearProjection(Gguf(), "blk.0.attn_q.weight", std::nullopt, GgufTensorLoadMode::Q8_0, nullptr, nullptr);
  EXPECT_EQ(ErrorOf([&] { q.Forward(mx::zeros({2, 63})); }), "LinearProjection input hidden size does not match in_features");
  // A rank-1 input gives [rows]; rank 3 gives [B, T, rows].
  EXPECT_EQ(q.Forward(mx::zeros({64})).shape(), (mx::Shape{48}));
  EXPECT_EQ(q.Forward(mx::zeros({2, 3, 64})).shape(), (mx::Shape{2, 3, 48}));

  weights::AffineQuantizedMatrix bad = q.quantized().matrix();
  bad.q8_0_blocks->blocks = mx::zeros({48, 2, 33}, mx::uint8);
  EXPECT_EQ(ErrorOf([&] { QuantizedLinearProjection(bad, std::nullopt, "q"); }),
            "QuantizedLinearProjection llama Q8_0 block shape mismatch");
  EXPECT_EQ(ErrorOf([&] { QuantizedLinearProjection(q.quantized().matrix(), mx::zeros({48, 1}), "q"); }),
            "QuantizedLinearProjection output bias shape mismatch");
  bad = q.quantized().matrix();
  bad.scales = mx::zeros({48, 3});
  EXPECT_EQ(ErrorOf([&] { QuantizedLinearProjection(bad, std::nullopt, "q"); }), "QuantizedLinearProjection scales shape mismatch");
}

TEST(LinearProjectionTest, StackedProjectionsProduceBothOutputsInOrder) {
  const mx::array x = Ref("linear", "x");
  auto load = [](const char* name, GgufTensorLoadMode mode) {
    return LoadLinearProjection(Gguf(), name, std::nullopt, mode, nullptr, nullptr);
  };
  struct Case {
    GgufTensorLoadMode a_mode, b_mode;
    bool can_fuse, quantized;
  };
  const Case cases[] = {
      {GgufTensorLoadMode::DenseDequantized, GgufTensorLoadMode::DenseDequantized, true, false},
      {GgufTensorLoadMode::MlxAffineQ8, GgufTensorLoadMode::MlxAffineQ8, true, true},
      {GgufTensorLoadMode::Q8_0, GgufTensorLoadMode::DenseDequantized, false, false},        // mixed: dense result
  };
  for (const Case& c : cases) {
    const LinearProjection a = load("blk.0.attn_q.weight", c.a_mode);
    const LinearProjection b = load("blk.0.ffn_up.weight", c.b_mode);
    EXPECT_EQ(CanFuseLinearProjections(a, b), c.can_fuse);
    const LinearProjection f = FuseLinearProjections(a, b);
    EXPECT_EQ(f.is_quantized(), c.quantized);
    EXPECT_EQ(f.out_features(), 96u);
    ASSERT_EQ(f.lora_bindings().size(), 2u);
    EXPECT_EQ(f.lora_bindings()[1].tensor_name, "blk.0.ffn_up.weight");
    EXPECT_EQ(f.lora_bindings()[1].output_offset, 48u);
    const mx::array y = f.Forward(x);
    ExpectClose(mx::slice(y, {0, 0, 0}, {2, 5, 48}), a.Forward(x), 1e-4, 1e-4, "first");
    ExpectClose(mx::slice(y, {0, 0, 48}, {2, 5, 96}), b.Forward(x), 1e-4, 1e-4, "second");
  }
  const LinearProjection q4 = load("blk.0.attn_q.weight", GgufTensorLoadMode::MlxAffineQ4);
  const LinearProjection fp4 = load("blk.0.ffn_up.weight", GgufTensorLoadMode::Mxfp4);
  EXPECT_EQ(ErrorOf([&] { FuseLinearProjections(q4, fp4); }), "FuseLinearProjections quantized projection mismatch");
  const LinearProjection h(mx::zeros({4, 64}, mx::float16), std::nullopt, "h");
  const LinearProjection bf(mx::zeros({4, 64}, mx::bfloat16), mx::ones({4}, mx::bfloat16), "bf");
  EXPECT_FALSE(CanFuseLinearProjections(h, bf));
  EXPECT_EQ(ErrorOf([&] { FuseLinearProjections(h, bf); }), "FuseLinearProjections weight dtype mismatch");
  // One side without a bias contributes zeros.
  const LinearProjection bf2(mx::zeros({4, 64}, mx::bfloat16), std::nullopt, "bf2");
  const std::vector<float> bias = FuseLinearProjections(bf, bf2).output_bias()->to_vector<float>();
  EXPECT_EQ(bias, (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vez::nn

namespace vez::nn {
namespace {

TEST(LinearProjectionTest, MatricesFromAVezCacheEqualThoseConvertedFromGguf) {
  zelkor::testing::TempDir dir;
  const mx::array x = Ref("linear", "x");
  for (GgufTensorLoadMode mode : {GgufTensorLoadMode::Q8_0, GgufTensorLoadMode::Mxfp4, GgufTensorLoadMode::MlxAffineQ4}) {
    SCOPED_TRACE(std::string(weights::GgufTensorLoadModeName(mode)));
    const std::string path = dir.file(std::string(weights::GgufTensorLoadModeName(mode)) + ".vez");
    weights::ExportAffineQuantizedCacheFromGguf(Gguf(), path, mode, true);
    const weights::AffineQuantizedCache cache(path, true);
    const LinearProjection cached =
        LoadLinearProjection(Gguf(), "blk.0.attn_q.weight", std::nullopt, mode, nullptr, &cache);
    const LinearProjection converted =
        LoadLinearProjection(Gguf(), "blk.0.attn_q.weight", std::nullopt, mode, nullptr, nullptr);
    ASSERT_TRUE(cached.is_quantized());
    const mx::array xb = mx::astype(x, mx::bfloat16);
    EXPECT_TRUE(mx::array_equal(cached.Forward(xb), converted.Forward(xb)));
  }
}

}  // namespace
}  // namespace vez::nn
