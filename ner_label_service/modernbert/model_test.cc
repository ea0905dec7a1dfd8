// The ModernBERT encoder and the multi-task model over it against the float64 numpy forward of
// tests/models/mmbert.py: batches with padding on the dense path and past 1024 tokens on the
// block-local path, in float32 and with the weights narrowed to float16 and bfloat16; the heads'
// outputs; the checks of inputs, blocks and loaded tensors.
#include "ner_label_service/modernbert/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "ner_label_service/mmbert/multi_task_model.h"
#include "ner_label_service/modernbert/block_local_attention.h"
#include "ner_label_service/test_fixtures.h"
#include "vez/core/json.h"
#include "vez/runtime/engine_runtime.h"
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
    const auto norm = [&](const std::string& name) {
      return nn::LayerNorm(Tensor(name, dtype), std::nullopt, config.norm_eps);
    };
    const auto linear = [&](const std::string& name) {
      return nn::LinearProjection(Tensor(name, dtype), std::nullopt, name);
    };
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

TEST_F(ModernBertModelTest, AffineQuantisedWeightsEqualNumpyOverTheirDequantisedValues) {
  // Loaded through the multi-task loader: the embedding and every matrix stay quantised.
  for (const char* file : {"affine4.vez", "affine8.vez"}) {
    const mmbert::MultiTaskModel model = mmbert::LoadMultiTaskModelFromVez(fixture_->dir->file(file));
    weights::AffineQuantizedCache refs(fixture_->dir->file(file), false);
    for (int index : {0, 2}) {
      const std::string c = "case." + std::to_string(index) + ".";
      const mx::array mask = mx::astype(*refs.LoadDenseArray(c + "mask"), mx::int32);
      const mmbert::UnifiedOutput out =
          model.PredictAll({mx::astype(*refs.LoadDenseArray(c + "ids"), mx::int32), mask}, true);
      mx::array got = mx::astype(*out.hidden_states, mx::float32);
      mx::eval(got);
      const std::vector<float> g = got.to_vector<float>();
      const std::vector<float> want = refs.LoadDenseArray(c + "out")->to_vector<float>();
      const std::vector<int32_t> keep = mask.to_vector<int32_t>();
      double worst = 0;
      for (size_t k = 0; k < want.size(); ++k) {
        if (keep[k / 32] != 0) worst = std::max<double>(worst, std::isnan(g[k]) ? INFINITY : std::fabs(g[k] - want[k]));
      }
      EXPECT_LT(worst, 0.05) << file << " case " << index;
    }
  }
}

TEST_F(ModernBertModelTest, RefusesMalformedInputsAndBlocks) {
  const Model model = Build(mx::float32);
  const mx::array ids = mx::zeros({2, 5}, mx::int32);
  EXPECT_EQ(ErrorOf([&] {
              model.Forward({mx::zeros({5}, mx::int32), std::nullopt});
            }),
            "ModernBERT input_ids must be rank-2 [batch, seq]");
  EXPECT_EQ(ErrorOf([&] {
              model.Forward({mx::zeros({2, 5}, mx::float32), std::nullopt});
            }),
            "ModernBERT input_ids must use int32 or int64 dtype");
  for (const mx::Shape& shape : {mx::Shape{2, 6}, mx::Shape{2, 5, 1}}) {
    EXPECT_EQ(ErrorOf([&] {
                model.Forward({ids, mx::ones(shape, mx::int32)});
              }),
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
  EXPECT_EQ(ErrorOf([&] { Mlp(projection(95, 32), projection(32, 48), 48); }),
            "ModernBERT Wi output features mismatch");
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
      {1025, 128, {128, 64, 256, 9, 1152, 127, 1280}}, {1152, 128, {128, 64, 256, 9, 1152, 0, 1280}},
      {1025, 127, {127, 63, 253, 9, 1143, 118, 1269}}, {5, 1, {1, 0, 1, 5, 5, 0, 5}},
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
  EXPECT_EQ(ErrorOf([] { MakeLocalAttentionGeometry(0, 8); }),
            "ModernBERT local attention requires a non-empty sequence");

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
  EXPECT_EQ(ErrorOf([&] {
              BuildBlockLocalAttentionBias(mx::ones({1, 11}, mx::int32), 1, 10, 4, mx::float32);
            }),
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

namespace vez::mmbert {
namespace {

namespace mx = mlx::core;
using testing::ErrorOf;

class MultiTaskModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = testing::WriteFixture("encoder").release(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<float> Floats(const mx::array& a) {
    mx::array f = mx::astype(a, mx::float32);
    mx::eval(f);
    return f.to_vector<float>();
  }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* MultiTaskModelTest::dir_ = nullptr;

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], tolerance) << k;
}

TEST_F(MultiTaskModelTest, PredictAllEqualsNumpyAcrossThreadsAndCancels) {
  // Loading closes the cache; the model's arrays keep the mapping alive.
  const MultiTaskModel model = LoadMultiTaskModelFromVez(dir_->file("encoder.vez"));
  weights::AffineQuantizedCache refs(dir_->file("encoder.vez"), false);
  const auto ref = [&](const std::string& name) { return Floats(*refs.LoadDenseArray(name)); };
  const Inputs inputs{mx::astype(*refs.LoadDenseArray("case.0.ids"), mx::int32),
                      mx::astype(*refs.LoadDenseArray("case.0.mask"), mx::int32)};
  const std::vector<int32_t> keep = mx::astype(*inputs.attention_mask, mx::int32).to_vector<int32_t>();
  const auto check = [&](const UnifiedOutput& out) {
    std::vector<float> logits = Floats(out.token_logits);
    std::vector<float> want = ref("case.0.token_logits");
    for (size_t t = 0; t < keep.size(); ++t) {
      if (keep[t] == 0) std::fill_n(logits.begin() + t * 5, 5, 0.0f), std::fill_n(want.begin() + t * 5, 5, 0.0f);
    }
    ExpectNear(logits, want, 2e-4);
    // Tasks come in name order, a before b, whatever the file's order.
    ASSERT_EQ(out.classifications.size(), 2u);
    EXPECT_EQ(out.classifications[0].name, "a");
    EXPECT_EQ(out.classifications[1].name, "b");
    ExpectNear(Floats(out.classifications[0].probabilities), ref("case.0.task.a"), 2e-4);
    ExpectNear(Floats(out.classifications[1].probabilities), ref("case.0.task.b"), 2e-4);
  };
  const UnifiedOutput out = model.PredictAll(inputs, true);
  check(out);
  EXPECT_EQ(out.token_label_ids.dtype(), mx::uint32);
  EXPECT_EQ(out.token_probabilities.shape(), (mx::Shape{2, 9, 5}));
  EXPECT_EQ(out.token_confidences.shape(), (mx::Shape{2, 9}));
  ASSERT_TRUE(out.hidden_states.has_value());
  std::vector<float> hidden = Floats(*out.hidden_states);
  std::vector<float> hidden_ref = ref("case.0.out");
  for (size_t k = 0; k < hidden.size(); ++k) {
    if (keep[k / 32] != 0) EXPECT_NEAR(hidden[k], hidden_ref[k], 2e-4) << k;
  }
  const UnifiedOutput without = model.PredictAll(inputs, false);
  EXPECT_FALSE(without.hidden_states.has_value());
  EXPECT_EQ(Floats(without.token_logits), Floats(out.token_logits));

  // Eight threads sharing the model get the single-thread results.
  const std::vector<float> single = Floats(out.token_logits);
  std::vector<std::vector<float>> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = Floats(model.PredictAll(inputs, false).token_logits); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, single);

  // A cancel seen at each check in turn ends the call with "CANCELLED"; the model still predicts.
  int cancelled = 0;
  for (int at = 1; at < 40; ++at) {
    int polls = 0;  // the scope itself polls once when it is installed
    runtime::TaskScope scope(runtime::TaskToken(), [&] { return ++polls == at + 1; });
    const std::string error = ErrorOf([&] { model.PredictAll(inputs, false); });
    if (error == "(no error)") break;
    EXPECT_EQ(error, "CANCELLED");
    ++cancelled;
  }
  EXPECT_GE(cancelled, 11);  // encoder: start, 4 layers, end; model: start, after it, 2 heads, end
  check(model.PredictAll(inputs, false));

  EXPECT_EQ(ErrorOf([&] {
              model.PredictAll({mx::zeros({1, 0}, mx::int32), std::nullopt}, false);
            }),
            "mmBERT input_ids must be non-empty rank-2 [batch, sequence]");
  MultiTaskModel moved = LoadMultiTaskModelFromVez(dir_->file("encoder.vez"));
  MultiTaskModel taker = std::move(moved);
  EXPECT_EQ(ErrorOf([&] { moved.PredictAll(inputs, false); }), "mmBERT MultiTaskModel is empty");
  EXPECT_EQ(ErrorOf([&] { moved.config(); }), "mmBERT MultiTaskModel is empty");
  EXPECT_EQ(taker.config().id2label.size(), 5u);
}

TEST_F(MultiTaskModelTest, LoadRefusalsNameTheTensor) {
  const std::pair<const char*, std::string> cases[] = {
      {"no_config", "mmBERT VEZ is missing config blob: mmbert/config.json"},
      {"no_embedding", "mmBERT embedding tensor not found in VEZ: model.embeddings.tok_embeddings.weight"},
      {"short_vocab", "mmBERT token embedding shape does not match config"},
      {"no_head", "mmBERT dense tensor not found in VEZ: head.bias"},
      {"transposed_wqkv", "model.layers.0.attn.Wqkv.weight has shape [32, 96]; expected [96, 32]"},
      {"short_norm", "model.layers.1.attn_norm.weight size does not match mmBERT hidden size"},
      {"norm_bias", "mmBERT dense tensor not found in VEZ: model.embeddings.norm.bias"},
      {"classifier_bias", "mmBERT dense tensor not found in VEZ: head.pred.dense.bias"},
      {"no_wi", "mmBERT linear tensor not found in VEZ: model.layers.2.mlp.Wi.weight"},
      {"zero_eps", "LayerNorm eps must be positive"},
      {"layer_type", "Unsupported ModernBERT layer type: Sliding_attention"},
      {"four_labels", "head.weight has shape [5, 32]; expected [4, 32]"},
      {"no_task_bias", "mmBERT dense tensor not found in VEZ: heads.b.bias"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { LoadMultiTaskModelFromVez(dir_->file(std::string("broken_") + name + ".vez")); }), message)
        << name;
  }
}

// Its own CTest entry: the variables are set once per process, MLX_MAX_OPS_PER_BUFFER given as
// an empty string.
TEST_F(MultiTaskModelTest, GpuBufferDefaultsKeepWhatIsSet) {
  if (std::getenv("ZELKOR_TEST_GPU_DEFAULTS") == nullptr) GTEST_SKIP() << "run through its CTest entry";
  LoadMultiTaskModelFromVez(dir_->file("encoder.vez"));
  ASSERT_NE(std::getenv("MLX_MAX_OPS_PER_BUFFER"), nullptr);
  EXPECT_STREQ(std::getenv("MLX_MAX_OPS_PER_BUFFER"), "");
  ASSERT_NE(std::getenv("MLX_MAX_MB_PER_BUFFER"), nullptr);
  EXPECT_STREQ(std::getenv("MLX_MAX_MB_PER_BUFFER"), "1");
}

}  // namespace
}  // namespace vez::mmbert
