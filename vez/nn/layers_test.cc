// The small layers: activations, norms, rotary embedding, key-value cache, causal mask, MLPs,
// attention projections, token embedding and the embedding injector.
#include <gtest/gtest.h>

#include "vez/multimodal/special_token_embedding_injector.h"
#include "vez/nn/activations.h"
#include "vez/nn/attention_projection.h"
#include "vez/nn/key_value_cache.h"
#include "vez/nn/mlp.h"
#include "vez/nn/norms.h"
#include "vez/nn/rotary.h"
#include "vez/nn/test_fixtures.h"
#include "vez/nn/token_embedding.h"
#include "vez/weights/gguf_model.h"

namespace vez::nn {
namespace {

using testing::ErrorOf;
using testing::ExpectClose;
using testing::Ref;
namespace mx = mlx::core;

TEST(ActivationsTest, KindsAndGatedForms) {
  EXPECT_EQ(ParseActivationKind("tanh"), ActivationKind::GeluTanh);
  EXPECT_EQ(ParseActivationKind("gelu_approx"), ActivationKind::GeluTanh);
  for (const char* bad : {"SiLU", "relu", ""}) {
    EXPECT_EQ(ErrorOf([&] { ParseActivationKind(bad); }), "Unsupported activation kind name") << bad;
  }
  EXPECT_EQ(ErrorOf([] { ToString(static_cast<ActivationKind>(7)); }), "Unsupported activation kind");
  const mx::array x = mx::array({-100.0f, -1.0f, 0.0f, 0.5f, 100.0f}, {5});
  const std::vector<float> silu = ApplyActivation(x, ActivationKind::Silu).to_vector<float>();
  const std::vector<float> gelu = ApplyActivation(x, ActivationKind::Gelu).to_vector<float>();
  const std::vector<float> tanh = ApplyActivation(x, ActivationKind::GeluTanh).to_vector<float>();
  const std::vector<float> v = x.to_vector<float>();
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_NEAR(silu[i], v[i] / (1 + std::exp(-double(v[i]))), 1e-5);
    EXPECT_NEAR(gelu[i], 0.5 * v[i] * (1 + std::erf(v[i] / std::sqrt(2.0))), 1e-5);
    EXPECT_NEAR(tanh[i], 0.5 * v[i] * (1 + std::tanh(0.7978846 * (v[i] + 0.044715 * v[i] * v[i] * v[i]))), 1e-4);
  }
  // Gelu on float16 stays float16.
  EXPECT_EQ(ApplyActivation(mx::astype(x, mx::float16), ActivationKind::Gelu).dtype(), mx::float16);
  // Split form: gate from columns [0, W), value from [W, 2W) of the same row.
  const mx::array fused = mx::reshape(mx::arange(40, mx::float32), {4, 10});
  const mx::array split = ApplySplitGatedActivation(fused, 5, ActivationKind::Sigmoid);
  EXPECT_EQ(split.shape(), (mx::Shape{4, 5}));
  const mx::array expected = mx::multiply(mx::sigmoid(mx::slice(fused, {0, 0}, {4, 5})), mx::slice(fused, {0, 5}, {4, 10}));
  ExpectClose(split, expected, 1e-6, 1e-6);
  EXPECT_EQ(ErrorOf([&] { ApplySplitGatedActivation(fused, 4, ActivationKind::Silu); }),
            "ApplySplitGatedActivation fused width mismatch");
  EXPECT_EQ(ErrorOf([&] { ApplySplitGatedActivation(mx::array(1.0f), 1, ActivationKind::Silu); }),
            "ApplySplitGatedActivation expects rank >= 1");
  // Broadcasting gate and value take the array-operation path.
  const mx::array gate = mx::reshape(mx::arange(6, mx::float32), {2, 3});
  ExpectClose(ApplyGatedActivation(gate, mx::array({1.0f, 2.0f, 3.0f}), ActivationKind::Silu),
              mx::multiply(ApplyActivation(gate, ActivationKind::Silu), mx::array({1.0f, 2.0f, 3.0f})), 1e-6, 1e-6);
}

TEST(NormsTest, ChecksAndTypes) {
  EXPECT_EQ(ErrorOf([] { RmsNorm(mx::ones({2, 2}), 0.0f); }), "RmsNorm weight must be 1D");
  EXPECT_EQ(ErrorOf([] { RmsNorm(mx::ones({4}), -1.0f); }), "RmsNorm eps must be positive");
  const RmsNorm norm(mx::ones({64}), 1e-6f);
  EXPECT_EQ(norm.Forward(mx::ones({2, 7, 64})).shape(), (mx::Shape{2, 7, 64}));
  EXPECT_EQ(ErrorOf([] { RmsNorm(mx::ones({32}), 1e-6f).Forward(mx::ones({2, 64})); }),
            "RmsNorm input hidden size does not match weight size");
  const GatedRmsNorm gated(RmsNorm(mx::ones({64}), 1e-6f), ActivationKind::Silu);
  const mx::array h = mx::astype(mx::ones({2, 7, 64}), mx::bfloat16);
  EXPECT_EQ(gated.Forward(h, mx::ones({2, 7, 64})).dtype(), mx::bfloat16);
  EXPECT_EQ(ErrorOf([&] { gated.Forward(h, mx::ones({1, 7, 64})); }), "GatedRmsNorm gate shape must match hidden_states");
  EXPECT_EQ(LayerNorm(std::nullopt, std::nullopt, 1e-5f).Forward(mx::ones({3, 5})).shape(), (mx::Shape{3, 5}));
  EXPECT_EQ(ErrorOf([] { LayerNorm(mx::ones({8}), mx::ones({6}), 1e-5f); }), "LayerNorm weight and bias must have the same length");
  EXPECT_EQ(ErrorOf([] { LayerNorm(std::nullopt, mx::ones({2, 3}), 1e-5f); }), "LayerNorm bias must be 1D");
  // The weight offset is added once at load.
  const weights::SafetensorsManifest& m = testing::Manifest("decoder/model.safetensors");
  const RmsNorm loaded = LoadRmsNorm(m, "input_norm.weight", 1e-6f, 1.0f);
  ExpectClose(loaded.weight(), mx::add(weights::LoadTensorBuffer(m, "input_norm.weight").ToMlxArray(), mx::array(1.0f)),
              1e-7, 1e-7);
}

TEST(RotaryTest, TablesAndFusedRopeAgreeAndCheckShapes) {
  EXPECT_EQ(RotateHalf(mx::array({1.0f, 2.0f, 3.0f, 4.0f})).to_vector<float>(), (std::vector<float>{-3, -4, 1, 2}));
  EXPECT_EQ(ErrorOf([] { RotateHalf(mx::ones({3})); }), "RotateHalf requires an even positive last dimension");
  const mx::array q = mx::random::normal({1, 16, 5, 128}, mx::float32, 0, 1, mx::random::key(1));
  const mx::array k = mx::random::normal({1, 4, 5, 128}, mx::float32, 0, 1, mx::random::key(2));
  // Tables for rotary dimension 64 at positions 3..7.
  std::vector<float> cos, sin;
  for (int p = 3; p < 8; ++p) {
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < 32; ++i) {
        const double angle = p * std::pow(10000.0, -2.0 * i / 64);
        cos.push_back(static_cast<float>(std::cos(angle)));
        sin.push_back(static_cast<float>(std::sin(angle)));
      }
    }
  }
  const mx::array c(cos.begin(), {1, 5, 64}), s(sin.begin(), {1, 5, 64});
  auto [rq, rk] = ApplyRotaryPositionEmbedding(q, k, c, s, 1);
  EXPECT_EQ(rq.shape(), q.shape());
  EXPECT_EQ(rk.shape(), k.shape());
  EXPECT_TRUE(mx::array_equal(mx::slice(rq, {0, 0, 0, 64}, {1, 16, 5, 128}), mx::slice(q, {0, 0, 0, 64}, {1, 16, 5, 128})));
  auto [fq, fk] = ApplyRotaryPositionEmbeddingFast(q, k, FastRotaryEmbedding{64, false, 10000.0f, 1.0f, 3});
  ExpectClose(rq, fq, 1e-4, 1e-4, "queries");
  ExpectClose(rk, fk, 1e-4, 1e-4, "keys");
  // Separate path (another unsqueeze axis) gives the same as the combined one.
  auto [sq, sk] = ApplyRotaryPositionEmbedding(mx::astype(q, mx::bfloat16), k, c, s, 1);
  ExpectClose(sk, rk, 1e-6, 1e-6, "separate");
  EXPECT_EQ(ErrorOf([&] { ApplyRotaryPositionEmbedding(q, k, c, s, 4); }), "ApplyRotaryPositionEmbedding unsqueeze_dim out of range");
  EXPECT_EQ(ErrorOf([&] { ApplyRotaryPositionEmbedding(q, k, mx::ones({5, 64}), mx::ones({5, 64}), 1); }),
            "ApplyRotaryPositionEmbedding expects cos/sin rank to be one less than q/k");
  EXPECT_EQ(ErrorOf([&] { ApplyRotaryPositionEmbeddingFast(q, k, FastRotaryEmbedding{63}); }),
            "ApplyRotaryPositionEmbeddingFast dims must be positive and even");
  EXPECT_EQ(ErrorOf([&] { ApplyRotaryPositionEmbeddingFast(q, k, FastRotaryEmbedding{256}); }),
            "ApplyRotaryPositionEmbeddingFast dims exceed q/k last dimension");
}

mx::array Positions(int first, int n, int dim = 4, int heads = 2) {
  // Position p holds the value p in every feature, so reads show which positions were kept.
  mx::array p = mx::reshape(mx::arange(first, first + n, 1, mx::float32), {1, 1, n, 1});
  return mx::broadcast_to(p, {1, heads, n, dim});
}

TEST(KeyValueCacheTest, GrowsBy256KeepsThePrefixAndTruncates) {
  KeyValueCache cache;
  auto [k5, v5] = cache.UpdateAndFetch(Positions(0, 5), Positions(0, 5, 8));
  EXPECT_EQ(cache.capacity, 256u);
  EXPECT_EQ(k5.shape(), (mx::Shape{1, 2, 5, 4}));
  EXPECT_EQ(v5.shape(), (mx::Shape{1, 2, 5, 8}));
  cache.UpdateAndFetch(Positions(5, 245), Positions(5, 245, 8));
  auto [k, v] = cache.UpdateAndFetch(Positions(250, 10), Positions(250, 10, 8));
  EXPECT_EQ(cache.capacity, 512u);
  EXPECT_EQ(cache.offset, 260u);
  const std::vector<float> got = mx::slice(k, {0, 1, 0, 3}, {1, 2, 260, 4}).to_vector<float>();
  for (int p = 0; p < 260; ++p) ASSERT_EQ(got[p], p);

  // Arrays handed out earlier never change when the cache writes again.
  const mx::array before = cache.Fetch().first;
  cache.Truncate(100);
  EXPECT_EQ(cache.capacity, 512u);
  auto [k2, v2] = cache.UpdateAndFetch(Positions(1000, 1), Positions(1000, 1, 8));
  EXPECT_EQ(k2.shape(2), 101);
  EXPECT_EQ(mx::slice(k2, {0, 0, 100, 0}, {1, 1, 101, 1}).item<float>(), 1000.0f);
  EXPECT_EQ(mx::slice(before, {0, 0, 100, 0}, {1, 1, 101, 1}).item<float>(), 100.0f);

  EXPECT_EQ(ErrorOf([&] { cache.Truncate(200); }), "KeyValueCache cannot truncate beyond current offset");
  EXPECT_EQ(ErrorOf([&] { cache.UpdateAndFetch(Positions(0, 1, 4, 4), Positions(0, 1, 8, 4)); }),
            "KeyValueCache new keys do not match cached key shape");
  EXPECT_EQ(ErrorOf([&] { cache.UpdateAndFetch(mx::astype(Positions(0, 1), mx::float16), Positions(0, 1, 8)); }),
            "KeyValueCache new keys dtype mismatch");
  EXPECT_EQ(ErrorOf([&] { cache.UpdateAndFetch(Positions(0, 3), Positions(0, 2)); }), "KeyValueCache key/value shape mismatch");
  EXPECT_EQ(ErrorOf([&] { cache.UpdateAndFetch(mx::ones({2, 3, 4}), Positions(0, 2)); }),
            "keys must be rank-4 [batch, heads, seq, dim]");
  EXPECT_EQ(cache.offset, 101u);
  std::vector<mx::array*> arrays;
  cache.AppendArraysForEval(arrays);
  EXPECT_EQ(arrays.size(), 2u);
  cache.Truncate(0);
  EXPECT_EQ(ErrorOf([&] { cache.Fetch(); }), "KeyValueCache is empty");
  arrays.clear();
  cache.AppendArraysForEval(arrays);
  EXPECT_TRUE(arrays.empty());
  // A first update of 256 positions is adopted as the storage.
  const mx::array full = mx::zeros({1, 2, 256, 4});
  EXPECT_EQ(cache.UpdateAndFetch(full, full).first.id(), full.id());
}

TEST(CausalMaskTest, MasksLaterKeys) {
  const std::vector<float> m = BuildCausalAttentionMask(3, 5, 2, -1e9f, mx::float32).to_vector<float>();
  const float X = -1e9f;
  EXPECT_EQ(m, (std::vector<float>{0, 0, 0, X, X, 0, 0, 0, 0, X, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ErrorOf([] { BuildCausalAttentionMask(3, 3, 0, -INFINITY, mx::float32); }), "masked_value must be finite");
  EXPECT_EQ(ErrorOf([] { BuildCausalAttentionMask(0, 3, 0, -1.0f, mx::float32); }), "query_length must be positive");
  EXPECT_EQ(BuildCausalAttentionMask(2, 2, 0, -1e9f, mx::bfloat16).dtype(), mx::bfloat16);
}

TEST(MlpTest, ChecksAndFeedForwardTypes) {
  auto p = [](int out, int in) { return LinearProjection(mx::ones({out, in}), std::nullopt, ""); };
  EXPECT_EQ(ErrorOf([&] { GatedMlp(p(8, 4), p(8, 4), p(5, 8), ActivationKind::Silu); }),
            "GatedMlp down projection output must match input features");
  EXPECT_EQ(ErrorOf([&] { GatedMlp(p(8, 4), p(6, 4), p(4, 8), ActivationKind::Silu); }),
            "GatedMlp gate/up projections must share hidden features");
  EXPECT_EQ(ErrorOf([&] { DenseMlp(p(8, 4), p(4, 8), ActivationKind::Gelu).Forward(mx::array(1.0f)); }),
            "DenseMlp input must have at least one dimension");
  const DecoderFeedForward ff(RmsNorm(mx::ones({4}), 1e-6f), GatedMlp(p(8, 4), p(8, 4), p(4, 8), ActivationKind::Silu));
  const mx::array x = mx::astype(mx::reshape(mx::arange(8, mx::float32), {2, 4}), mx::bfloat16);
  const DecoderFeedForwardOutput out = ff.Forward(x);
  EXPECT_EQ(out.normed.dtype(), mx::bfloat16);
  EXPECT_EQ(out.output.dtype(), mx::bfloat16);
  EXPECT_TRUE(mx::array_equal(out.output, mx::astype(mx::add(x, out.mlp_output), mx::bfloat16)));
}

TEST(AttentionProjectionTest, FusedLayoutsAndChecks) {
  auto p = [](int out, int in, mx::Dtype t = mx::float32) {
    return LinearProjection(mx::random::normal({out, in}, t, 0, 1, mx::random::key(out + in)), std::nullopt, "");
  };
  const AttentionInputProjectionConfig config{2, 1, 8, 8, 8, true, 0, 0};
  const AttentionInputProjection proj(p(32, 16), p(8, 16), p(8, 16), config, std::nullopt, std::nullopt);
  EXPECT_TRUE(proj.has_prefill_qkv_proj());
  const mx::array x = mx::random::normal({1, 3, 16}, mx::float32, 0, 1, mx::random::key(9));
  const AttentionInputProjectionPackedOutput a = proj.ForwardPacked(x);
  const AttentionInputProjectionPackedOutput b = proj.ForwardPrefillPacked(x);
  EXPECT_EQ(a.queries.shape(), (mx::Shape{1, 2, 3, 8}));
  EXPECT_EQ(a.output_gate->shape(), (mx::Shape{1, 3, 2, 8}));
  ExpectClose(a.queries, b.queries, 1e-5, 1e-5);
  ExpectClose(*a.output_gate, *b.output_gate, 1e-5, 1e-5);
  ExpectClose(a.values, b.values, 1e-5, 1e-5);
  // Queries are the first half of each head's block, the gate the second.
  const mx::array q_rows = mx::reshape(proj.q_proj().Forward(x), {1, 3, 2, 16});
  ExpectClose(*a.output_gate, mx::slice(q_rows, {0, 0, 0, 8}, {1, 3, 2, 16}), 1e-5, 1e-5);
  EXPECT_EQ(proj.Forward(x).output_gate->shape(), (mx::Shape{1, 3, 16}));
  EXPECT_EQ(ErrorOf([&] { proj.ForwardPacked(mx::ones({3, 16})); }), "AttentionInputProjection input must be rank-3 [batch, seq, hidden]");
  EXPECT_EQ(ErrorOf([&] {
              AttentionInputProjection(p(32, 16), p(8, 16), p(8, 16), {2, 0, 8, 8, 8, true, 0, 0}, std::nullopt, std::nullopt);
            }),
            "num_key_value_heads must be positive");
  // Dense k with quantised v do not fuse: k_proj and v_proj stay apart.
  const std::vector<mx::array> qv = mx::quantize(mx::random::normal({8, 64}, mx::float32, 0, 1, mx::random::key(3)), 32, 8);
  weights::AffineQuantizedMatrix m{qv[0], qv[1], qv[2]};
  m.rows = 8, m.cols = 64, m.group_size = 32, m.bits = 8, m.mode = "affine";
  const AttentionInputProjection mixed(p(16, 64, mx::float16), p(8, 64, mx::float16), LinearProjection(m, std::nullopt, "v"),
                                       {2, 1, 8, 8, 8, false, 0, 0}, std::nullopt, std::nullopt);
  EXPECT_EQ(ErrorOf([&] { mixed.kv_proj(); }), "AttentionInputProjection kv_proj is not fused for this layer");
  EXPECT_EQ(mixed.v_proj().out_features(), 8u);
  EXPECT_FALSE(mixed.has_prefill_qkv_proj());
  const mx::array xm = mx::random::normal({1, 2, 64}, mx::float32, 0, 1, mx::random::key(4));
  EXPECT_EQ(mixed.ForwardPacked(xm).queries.dtype(), mx::float16);  // the specialised layout casts once
  // The output side.
  const AttentionOutputProjection out(p(16, 16), ActivationKind::Sigmoid);
  const mx::array attention = mx::random::normal({1, 2, 3, 8}, mx::float32, 0, 1, mx::random::key(5));
  const mx::array gate = mx::random::normal({1, 3, 2, 8}, mx::float32, 0, 1, mx::random::key(6));
  const AttentionOutputProjectionOutput packed = out.ForwardPackedGate(attention, gate);
  const AttentionOutputProjectionOutput flat = out.Forward(attention, mx::reshape(gate, {1, 3, 16}));
  ExpectClose(packed.output, flat.output, 1e-5, 1e-5);
  EXPECT_EQ(ErrorOf([&] { out.ForwardPackedGate(attention, mx::ones({1, 3, 1, 16})); }),
            "AttentionOutputProjection packed gate shape mismatch");
  EXPECT_EQ(ErrorOf([&] { AttentionOutputProjection(p(16, 16), std::nullopt).Forward(attention, gate); }),
            "AttentionOutputProjection gate provided without gate_activation");
}

TEST(TokenEmbeddingTest, RowsTypesAndIdRange) {
  const weights::GgufModel model(testing::Fixture("embedding/model.gguf"));
  const TokenEmbedding q8 = LoadTokenEmbedding(model, "token_embd.weight", weights::GgufTensorLoadMode::Q8_0, nullptr);
  const TokenEmbedding f16 =
      LoadTokenEmbedding(model, "token_embd_f16.weight", weights::GgufTensorLoadMode::Q8_0, nullptr);
  EXPECT_TRUE(q8.is_quantized());
  EXPECT_EQ(q8.dense_weight(), nullptr);
  EXPECT_FALSE(f16.is_quantized());
  EXPECT_EQ(q8.ParameterArrays().size(), 4u);
  const mx::array ids = mx::array({3, 99, 0, 42, 7, 7, 1, 2, 3, 4}, {2, 5});
  const mx::array rows = q8.Forward(ids);
  EXPECT_EQ(rows.shape(), (mx::Shape{2, 5, 64}));
  EXPECT_EQ(rows.dtype(), mx::bfloat16);  // exact Q8_0 tables have float32 scales
  ExpectClose(rows, mx::take(Ref("embedding", "q8_0_table"), ids, 0), 1e-2, 1e-2, "q8 rows");
  ExpectClose(f16.Forward(ids), mx::take(Ref("embedding", "f16_table"), ids, 0), 0, 0, "f16 rows");
  ExpectClose(mx::astype(q8.DequantizeWeight(mx::float32), mx::bfloat16),
              q8.Forward(mx::arange(0, 100, 1, mx::int32)), 0, 0, "whole table");
  ExpectClose(q8.AsLinear(Ref("embedding", "hidden")), Ref("embedding", "q8_0_logits"), 2e-2, 2e-2, "logits");
  EXPECT_EQ(q8.AsLinear(mx::astype(Ref("embedding", "hidden"), mx::bfloat16)).dtype(), mx::float16);
  for (int bad : {-1, 100}) {
    EXPECT_EQ(ErrorOf([&] { q8.Forward(mx::array({1, bad})); }),
              "TokenEmbedding token id out of range [0, 100): " + std::to_string(bad));
    EXPECT_EQ(ErrorOf([&] { f16.Forward(mx::array({bad}, mx::int64)); }),
              "TokenEmbedding token id out of range [0, 100): " + std::to_string(bad));
  }
  EXPECT_EQ(ErrorOf([&] { q8.Forward(mx::array({1.0f})); }), "TokenEmbedding token_ids must use int32 or int64 dtype");
  EXPECT_EQ(ErrorOf([&] { q8.Forward(mx::array(1)); }), "TokenEmbedding token_ids must have at least one dimension");
  EXPECT_EQ(ErrorOf([&] {
              LoadTokenEmbedding(weights::GgufModel(testing::Fixture("linear/model.gguf")), "blk.0.attn_v.weight",
                                 weights::GgufTensorLoadMode::Q8_0, nullptr);
            }),
            "Native Q8_0 embedding loading does not support GGUF type: q4_K");
}

TEST(InjectorTest, BlockAndGeneralPathsPlaceRowsInReadingOrder) {
  const multimodal::SpecialTokenEmbeddingInjector injector({9});
  const mx::array injected = mx::reshape(mx::arange(100, 116, 1, mx::float32), {4, 4});
  struct Case {
    std::vector<int> ids;
    int rows;
    std::vector<std::pair<int, int>> placed;  // (flat position, injected row)
  };
  const Case cases[] = {
      {{1, 9, 9, 9, 2}, 1, {{1, 0}, {2, 1}, {3, 2}}},
      {{9, 9, 1, 9, 9, 2}, 2, {{0, 0}, {1, 1}, {3, 2}, {4, 3}}},  // block path
      {{9, 9, 1, 1, 9, 9}, 2, {{0, 0}, {1, 1}, {4, 2}, {5, 3}}},  // different columns
      {{9, 1, 9}, 1, {{0, 0}, {2, 1}}},                            // two blocks in a row
      {{9, 9}, 1, {{0, 0}, {1, 1}}},                               // all placeholders
  };
  for (const Case& c : cases) {
    const int t = static_cast<int>(c.ids.size()) / c.rows;
    const mx::array ids(c.ids.begin(), {c.rows, t}, mx::int32);
    const mx::array embeds = mx::astype(mx::zeros({c.rows, t, 4}), mx::bfloat16);
    const mx::array rows = mx::slice(injected, {0, 0}, {static_cast<int>(c.placed.size()), 4});
    const multimodal::InjectedEmbeddings out = injector.Inject(ids, embeds, rows);
    EXPECT_EQ(out.embeddings.dtype(), mx::bfloat16);
    const std::vector<float> flat = mx::reshape(out.embeddings, {c.rows * t, 4}).to_vector<float>();
    const std::vector<bool> mask = out.special_token_mask.to_vector<bool>();
    for (int pos = 0; pos < c.rows * t; ++pos) {
      float expected = 0;
      for (const auto& [where, row] : c.placed) {
        if (where == pos) expected = 100 + 4 * row;
      }
      EXPECT_EQ(flat[pos * 4], expected) << "position " << pos;
      EXPECT_EQ(mask[pos], c.ids[pos] == 9);
    }
  }
  EXPECT_EQ(ErrorOf([&] { injector.Inject(mx::array({9, 9, 9}, {1, 3}), mx::zeros({1, 3, 4}), mx::zeros({2, 4})); }),
            "SpecialTokenEmbeddingInjector special-token count does not match injected embeddings");
  EXPECT_EQ(ErrorOf([] { multimodal::SpecialTokenEmbeddingInjector({}); }),
            "SpecialTokenEmbeddingInjector requires at least one special token id");
}

}  // namespace
}  // namespace vez::nn
