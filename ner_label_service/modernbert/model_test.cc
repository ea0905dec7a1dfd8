// The ModernBERT encoder against the float64 numpy forward of tests/models/mmbert.py: batches with
// padding on the dense path and past 1024 tokens on the block-local path, in float32 and with the
// weights narrowed to float16 and bfloat16; and the checks of its inputs and blocks.
#include "ner_label_service/modernbert/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ner_label_service/modernbert/block_local_attention.h"
#include "ner_label_service/test_fixtures.h"
#include "vez/core/json.h"
#include "vez/weights/affine_quantized_cache.h"

namespace vez::modernbert {
namespace {

namespace mx = mlx::core;

using mmbert::testing::ErrorOf;

class ModernBertModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new mmbert::testing::FixtureCache("encoder", "encoder.vez"); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  static mx::array Tensor(const std::string& name, mx::Dtype dtype = mx::float32) {
    std::optional<mx::array> a = fixture_->cache.LoadDenseArray(name);
    EXPECT_TRUE(a.has_value()) << name;
    return a->dtype() == dtype ? *a : mx::astype(*a, dtype);
  }

  static Config EncoderConfig() {
    const core::json::Value blob = core::json::Parse(*fixture_->cache.LoadTextBlob("mmbert/config.json"));
    return ParseConfig(blob.AsObject(), "mmbert/config.json");
  }

  // The fixture's encoder with every weight in `dtype`.
  static Model Build(mx::Dtype dtype) {
    const Config config = EncoderConfig();
    const auto norm = [&](const std::string& name) { return nn::LayerNorm(Tensor(name, dtype), std::nullopt, config.norm_eps); };
    const auto linear = [&](const std::string& name) { return nn::LinearProjection(Tensor(name, dtype), std::nullopt, name); };
    std::vector<Layer> layers;
    for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
      const std::string q = "model.layers." + std::to_string(i) + ".";
      std::optional<nn::LayerNorm> attn_norm;
      if (i > 0) attn_norm = norm(q + "attn_norm.weight");
      layers.emplace_back(std::move(attn_norm),
                          SelfAttention(linear(q + "attn.Wqkv.weight"), linear(q + "attn.Wo.weight"),
                                        config.num_attention_heads, config.HeadDim()),
                          norm(q + "mlp_norm.weight"),
                          Mlp(linear(q + "mlp.Wi.weight"), linear(q + "mlp.Wo.weight"), config.intermediate_size),
                          IsSlidingLayerType(config.layer_types[i]));
    }
    return Model(config, nn::TokenEmbedding(Tensor("model.embeddings.tok_embeddings.weight", dtype)),
                 norm("model.embeddings.norm.weight"), std::move(layers), norm("model.final_norm.weight"));
  }

  // The largest difference from numpy over the tokens the mask keeps.
  static double WorstError(const Model& model, int index) {
    const std::string c = "case." + std::to_string(index) + ".";
    const mx::array ids = Tensor(c + "ids", mx::int32);
    const mx::array mask = Tensor(c + "mask", mx::int32);
    mx::array out = model.Forward({ids, mask});
    out = mx::astype(out, mx::float32);
    mx::eval(out);
    const mx::array want = Tensor(c + "out");
    EXPECT_EQ(out.shape(), want.shape());
    const std::vector<float> got = out.to_vector<float>();
    const std::vector<float> ref = want.to_vector<float>();
    const std::vector<int32_t> keep = mask.to_vector<int32_t>();
    const size_t width = static_cast<size_t>(want.shape(2));
    double worst = 0;
    for (size_t t = 0; t < keep.size(); ++t) {
      if (keep[t] == 0) continue;
      for (size_t k = 0; k < width; ++k) {
        const double diff = std::fabs(static_cast<double>(got[t * width + k]) - ref[t * width + k]);
        worst = std::isnan(diff) ? INFINITY : std::max(worst, diff);
      }
    }
    return worst;
  }

  static mmbert::testing::FixtureCache* fixture_;
};

mmbert::testing::FixtureCache* ModernBertModelTest::fixture_ = nullptr;

// Cases of the fixture: [2, 9] padded, [1, 1024], [2, 1025] padded, [1, 1500], [1, 2100] padded.
TEST_F(ModernBertModelTest, EveryRealTokenEqualsNumpyOnBothAttentionPaths) {
  const Model model = Build(mx::float32);
  for (int index = 0; index < 5; ++index) EXPECT_LT(WorstError(model, index), 2e-4) << "case " << index;
}

TEST_F(ModernBertModelTest, HalfPrecisionWeightsStayFiniteAndClose) {
  // float16 activations cannot hold −1e9: the biases must still give kept keys exactly 0.
  const Model half = Build(mx::float16);
  for (int index : {0, 2}) EXPECT_LT(WorstError(half, index), 0.05) << "float16 case " << index;
  const Model brain = Build(mx::bfloat16);
  for (int index : {0, 2}) EXPECT_LT(WorstError(brain, index), 0.3) << "bfloat16 case " << index;
}

TEST_F(ModernBertModelTest, RefusesMalformedInputsAndBlocks) {
  const Model model = Build(mx::float32);
  const mx::array ids = mx::zeros({2, 5}, mx::int32);
  EXPECT_EQ(ErrorOf([&] { model.Forward({mx::zeros({5}, mx::int32), std::nullopt}); }),
            "ModernBERT input_ids must be rank-2 [batch, seq]");
  EXPECT_EQ(ErrorOf([&] { model.Forward({mx::zeros({2, 5}, mx::float32), std::nullopt}); }),
            "ModernBERT input_ids must use int32 or int64 dtype");
  for (const mx::Shape& shape : {mx::Shape{2, 6}, mx::Shape{2, 5, 1}}) {
    EXPECT_EQ(ErrorOf([&] { model.Forward({ids, mx::ones(shape, mx::int32)}); }),
              "ModernBERT attention_mask shape must match input_ids");
  }
  EXPECT_EQ(ErrorOf([] { IsSlidingLayerType("Sliding_attention"); }),
            "Unsupported ModernBERT layer type: Sliding_attention");

  // A sliding layer needs a window; a model of global layers only does not.
  Model zero_window = Build(mx::float32);
  zero_window.config.local_attention = 0;
  EXPECT_EQ(ErrorOf([&] { zero_window.Forward({ids, std::nullopt}); }), "ModernBERT local_attention must be positive");
  for (Layer& layer : zero_window.layers) layer.sliding = false;
  const mx::array out = zero_window.Forward({ids, std::nullopt});
  EXPECT_EQ(out.shape(), (mx::Shape{2, 5, 32}));

  const auto projection = [](int rows, int cols) {
    return nn::LinearProjection(mx::zeros({rows, cols}, mx::float32), std::nullopt, "w");
  };
  EXPECT_EQ(ErrorOf([&] { SelfAttention(projection(96, 32), projection(32, 32), 0, 8); }),
            "ModernBERT attention head config must be non-empty");
  EXPECT_EQ(ErrorOf([&] { SelfAttention(projection(95, 32), projection(32, 32), 4, 8); }),
            "ModernBERT Wqkv output features mismatch");
  EXPECT_EQ(ErrorOf([&] { SelfAttention(projection(96, 32), projection(32, 31), 4, 8); }),
            "ModernBERT Wo input features mismatch");
  EXPECT_EQ(ErrorOf([&] { Mlp(projection(95, 32), projection(32, 48), 48); }), "ModernBERT Wi output features mismatch");
  EXPECT_EQ(ErrorOf([&] { Mlp(projection(96, 32), projection(32, 47), 48); }),
            "ModernBERT MLP Wo input features mismatch");
  EXPECT_EQ(SelfAttention(projection(3 * 64, 64), projection(64, 64), 1, 64).scale, 0.125f);
  EXPECT_EQ(SelfAttention(projection(3 * 96, 96), projection(96, 96), 1, 96).scale,
            static_cast<float>(1.0 / std::sqrt(96.0)));
}

TEST(ModernBertBlockLocalTest, GeometryBiasAndTables) {
  struct Case {
    uint64_t length, local;
    LocalAttentionGeometry want;
  };
  const Case cases[] = {
      {1025, 128, {128, 64, 256, 9, 1152, 127, 1280}},
      {1152, 128, {128, 64, 256, 9, 1152, 0, 1280}},
      {1025, 127, {127, 63, 253, 9, 1143, 118, 1269}},
      {5, 1, {1, 0, 1, 5, 5, 0, 5}},
      {10, 64, {64, 32, 128, 1, 64, 54, 128}},
  };
  for (const Case& c : cases) {
    const LocalAttentionGeometry g = MakeLocalAttentionGeometry(c.length, c.local);
    EXPECT_EQ((std::vector<uint64_t>{g.block, g.half_window, g.window, g.num_blocks, g.padded_length, g.right_padding,
                                     g.halo_length}),
              (std::vector<uint64_t>{c.want.block, c.want.half_window, c.want.window, c.want.num_blocks,
                                     c.want.padded_length, c.want.right_padding, c.want.halo_length}))
        << c.length << " " << c.local;
  }
  EXPECT_EQ(ErrorOf([] { MakeLocalAttentionGeometry(0, 0); }), "ModernBERT local_attention must be positive");
  EXPECT_EQ(ErrorOf([] { MakeLocalAttentionGeometry(0, 8); }), "ModernBERT local attention requires a non-empty sequence");

  // Block 0 of a 10-token sequence with local_attention 4 (window 8: keys −2..5): query 0 sees
  // keys 0..2, the masked key 1 never.
  mx::array mask = mx::ones({1, 10}, mx::int32);
  mask = mx::where(mx::equal(mx::arange(0, 10, 1, mx::int32), mx::array(1)), mx::array(0), mask);
  const mx::array bias = BuildBlockLocalAttentionBias(mask, 1, 10, 4, mx::float32);
  ASSERT_EQ(bias.shape(), (mx::Shape{3, 1, 4, 8}));
  const std::vector<float> row0 = mx::slice(bias, {0, 0, 0, 0}, {1, 1, 1, 8}).to_vector<float>();
  EXPECT_EQ(row0, (std::vector<float>{-1e9f, -1e9f, 0, -1e9f, 0, -1e9f, -1e9f, -1e9f}));
  // The last block's keys at or past the end are masked: block 2 covers queries 8..11 and keys
  // 6..13, so query 9 sees keys 7..9 only.
  const std::vector<float> last = mx::slice(bias, {2, 0, 1, 0}, {3, 1, 2, 8}).to_vector<float>();
  EXPECT_EQ(last, (std::vector<float>{-1e9f, 0, 0, 0, -1e9f, -1e9f, -1e9f, -1e9f}));
  EXPECT_EQ(ErrorOf([&] { BuildBlockLocalAttentionBias(mx::ones({1, 11}, mx::int32), 1, 10, 4, mx::float32); }),
            "ModernBERT local attention_mask must match [batch, sequence]");
  // A bias made for another length (four blocks, not three) or another dtype is refused.
  const mx::array q = mx::zeros({1, 1, 13, 8}, mx::float32);
  EXPECT_EQ(ErrorOf([&] { BlockLocalScaledDotProductAttention(q, q, q, 1, 13, bias, 4, 1.0f); }),
            "ModernBERT block attention bias shape or dtype mismatch");
  const mx::array q10 = mx::zeros({1, 1, 10, 8}, mx::float16);
  EXPECT_EQ(ErrorOf([&] { BlockLocalScaledDotProductAttention(q10, q10, q10, 1, 10, bias, 4, 1.0f); }),
            "ModernBERT block attention bias shape or dtype mismatch");
  EXPECT_EQ(MaskedBiasValue(mx::float16), -30000.0f);

  // D = 4, theta 10000: frequencies 1 and 0.01; position 0 has cos 1 and sin 0.
  const auto [cos, sin] = BuildRotaryTables(3, 4, 10000.0f, mx::float32);
  ASSERT_EQ(cos.shape(), (mx::Shape{1, 3, 4}));
  const std::vector<float> c = cos.to_vector<float>();
  const std::vector<float> s = sin.to_vector<float>();
  EXPECT_EQ(std::vector<float>(c.begin(), c.begin() + 4), std::vector<float>(4, 1.0f));
  EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + 4), std::vector<float>(4, 0.0f));
  EXPECT_FLOAT_EQ(s[4 + 0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(s[4 + 1], std::sin(0.01f));
  EXPECT_FLOAT_EQ(s[4 + 2], std::sin(1.0f));
}

}  // namespace
}  // namespace vez::modernbert
