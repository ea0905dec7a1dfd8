// The full-attention decoder layer against numpy, step by step over a KeyValueCache against its
// one-shot prefill, and the packed prefill of several prompts against each prompt alone.
#include "vez/nn/full_attention.h"

#include <gtest/gtest.h>

#include <thread>

#include "vez/nn/test_fixtures.h"

namespace vez::nn {
namespace {

using testing::ErrorOf;
using testing::ExpectClose;
using testing::Ref;
namespace mx = mlx::core;

FullAttentionDecoderLayerTensorNames Names() {
  FullAttentionDecoderLayerTensorNames n;
  n.input_norm_weight = "input_norm.weight";
  n.attention.input_projection.q_proj_weight = "q_proj.weight";
  n.attention.input_projection.k_proj_weight = "k_proj.weight";
  n.attention.input_projection.v_proj_weight = "v_proj.weight";
  n.attention.input_projection.q_norm_weight = "q_norm.weight";
  n.attention.input_projection.k_norm_weight = "k_norm.weight";
  n.attention.o_proj_weight = "o_proj.weight";
  n.feed_forward.norm_weight = "post_norm.weight";
  n.feed_forward.mlp = {"gate_proj.weight", std::nullopt, "up_proj.weight", std::nullopt, "down_proj.weight",
                        std::nullopt};
  return n;
}

FullAttentionDecoderLayerConfig Config(bool precise = true) {
  FullAttentionDecoderLayerConfig c;
  c.input_norm_eps = 1e-6f;
  c.input_norm_weight_offset = 1.0f;
  c.attention = {4, 2, 32, 32, 32, 1.0f / std::sqrt(32.0f), true, 1e-6f, 1e-6f, 1.0f, 1.0f, 1, precise,
                 ActivationKind::Sigmoid};
  c.feed_forward = {1e-6f, 1.0f, ActivationKind::Silu};
  return c;
}

const FullAttentionDecoderLayer& Layer() {
  static const FullAttentionDecoderLayer layer =
      LoadFullAttentionDecoderLayer(testing::Manifest("decoder/model.safetensors"), Names(), Config());
  return layer;
}

mx::array Batched(const mx::array& a) { return mx::expand_dims(a, 0); }

mx::array Rows(const mx::array& a, int axis, int begin, int end) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[axis] = begin;
  stop[axis] = end;
  return mx::slice(a, start, stop);
}

TEST(FullAttentionDecoderLayerTest, PrefillEqualsNumpyAtEveryStage) {
  const mx::array x = Batched(Ref("decoder", "x"));
  const mx::array cos = Batched(Ref("decoder", "cos")), sin = Batched(Ref("decoder", "sin"));
  for (bool precise : {true, false}) {
    const FullAttentionDecoderLayer layer =
        LoadFullAttentionDecoderLayer(testing::Manifest("decoder/model.safetensors"), Names(), Config(precise));
    KeyValueCache cache;
    const FullAttentionDecoderLayerOutput out = layer.Forward(x, cos, sin, BuildCausalAttentionMask(7, 7, 0, -1e9f, mx::float32), &cache, true);
    for (const char* name : {"normed_input", "attention_output", "attention_residual", "post_attention_normed",
                             "mlp_output", "output"}) {
      const mx::array& got = std::string(name) == "normed_input"            ? out.normed_input
                             : std::string(name) == "attention_output"      ? out.attention_output
                             : std::string(name) == "attention_residual"    ? out.attention_residual
                             : std::string(name) == "post_attention_normed" ? out.post_attention_normed
                             : std::string(name) == "mlp_output"            ? out.mlp_output
                                                                            : out.output;
      ExpectClose(got, Batched(Ref("decoder", name)), 1e-4, 1e-4, name);
    }
    ExpectClose(*out.keys, Batched(Ref("decoder", "keys")), 1e-4, 1e-4, "keys");
    ExpectClose(*out.values, Batched(Ref("decoder", "values")), 1e-4, 1e-4, "values");
    EXPECT_EQ(cache.offset, 7u);
    EXPECT_EQ(cache.capacity, 256u);
  }
}

TEST(FullAttentionDecoderLayerTest, DecodingTokenByTokenEqualsPrefill) {
  const mx::array x = Batched(Ref("decoder", "x"));
  const mx::array cos = Batched(Ref("decoder", "cos")), sin = Batched(Ref("decoder", "sin"));
  const mx::array expected = Batched(Ref("decoder", "output"));
  // Rotary through precomputed tables and through the fused rope (the cache offset as position).
  for (bool fast : {false, true}) {
    KeyValueCache cache;
    std::vector<mx::array> steps;
    for (int t = 0; t < 7; ++t) {
      const mx::array xt = Rows(x, 1, t, t + 1);
      FullAttentionDecoderLayerOutput out =
          fast ? Layer().Forward(xt, FastRotaryEmbedding{32, false, 10000.0f, 1.0f, static_cast<int>(cache.offset)},
                                 std::nullopt, &cache, t == 0)
               : Layer().Forward(xt, Rows(cos, 1, t, t + 1), Rows(sin, 1, t, t + 1), std::nullopt, &cache, t == 0);
      steps.push_back(out.output);
      EXPECT_EQ(out.keys->shape(2), 1);
    }
    ExpectClose(mx::concatenate(steps, 1), expected, 1e-4, 1e-4, fast ? "fast rope" : "tables");
    ExpectClose(cache.Fetch().first, Batched(Ref("decoder", "keys")), 1e-4, 1e-4, "cached keys");
  }
}

TEST(FullAttentionDecoderLayerTest, OutputRowRunsTheFeedForwardOnOnePosition) {
  const mx::array x = Batched(Ref("decoder", "x"));
  const mx::array cos = Batched(Ref("decoder", "cos")), sin = Batched(Ref("decoder", "sin"));
  const FullAttentionDecoderLayerOutput out =
      Layer().ForwardOutputRow(x, cos, sin, 6, BuildCausalAttentionMask(7, 7, 0, -1e9f, mx::float32), nullptr, true);
  EXPECT_EQ(out.output.shape(), (mx::Shape{1, 64}));
  ExpectClose(out.output, Rows(Ref("decoder", "output"), 0, 6, 7), 1e-4, 1e-4);
  EXPECT_EQ(ErrorOf([&] { Layer().ForwardOutputRow(x, cos, sin, 7, std::nullopt, nullptr, false); }),
            "FullAttentionDecoderLayer output row index is out of range");
  EXPECT_EQ(ErrorOf([&] { Layer().ForwardPackedPrefill(x, cos, sin, mx::array({0, 7})); }),
            "FullAttentionDecoderLayer packed prefill expects rank-2 [tokens, hidden] states");
}

TEST(FullAttentionDecoderLayerTest, HalfInputGivesHalfOutputEverywhere) {
  const mx::array x = mx::astype(Batched(Ref("decoder", "x")), mx::bfloat16);
  const mx::array cos = Batched(Ref("decoder", "cos")), sin = Batched(Ref("decoder", "sin"));
  const FullAttentionDecoderLayerOutput out =
      Layer().Forward(x, cos, sin, BuildCausalAttentionMask(7, 7, 0, -1e9f, mx::float32), nullptr, true);
  for (const mx::array* a : {&out.normed_input, &out.attention_output, &out.attention_residual,
                             &out.post_attention_normed, &out.mlp_output, &out.output}) {
    EXPECT_EQ(a->dtype(), mx::bfloat16);
  }
  EXPECT_LT(testing::RelativeError(out.output, Batched(Ref("decoder", "output"))), 0.03);
}

TEST(FullAttentionDecoderLayerTest, PackedPrefillEqualsEachPromptAlone) {
  const mx::array x = Ref("decoder", "packed_x");
  const mx::array cos = Ref("decoder", "packed_cos"), sin = Ref("decoder", "packed_sin");
  const mx::array cu = Ref("decoder", "packed_cu_seqlens");
  if (!mx::gpu::is_available()) {
    EXPECT_EQ(ErrorOf([&] { Layer().ForwardPackedPrefill(x, cos, sin, cu); }),
              "FullAttentionBlock packed attention requires the Metal GPU backend");
    return;
  }
  const FullAttentionDecoderLayerOutput packed = Layer().ForwardPackedPrefill(x, cos, sin, cu);
  ExpectClose(packed.output, Ref("decoder", "packed_output"), 1e-4, 1e-4, "numpy");
  ExpectClose(*packed.keys, Batched(Ref("decoder", "packed_keys")), 1e-4, 1e-4, "keys");
  ExpectClose(*packed.values, Batched(Ref("decoder", "packed_values")), 1e-4, 1e-4, "values");
  const int bounds[] = {0, 1, 18, 58};
  for (int s = 0; s < 3; ++s) {
    const int b = bounds[s], e = bounds[s + 1];
    const FullAttentionDecoderLayerOutput alone = Layer().Forward(
        Batched(Rows(x, 0, b, e)), Batched(Rows(cos, 0, b, e)), Batched(Rows(sin, 0, b, e)),
        BuildCausalAttentionMask(e - b, e - b, 0, -1e9f, mx::float32), nullptr, true);
    ExpectClose(Rows(packed.output, 0, b, e), mx::squeeze(alone.output, 0), 1e-4, 1e-4, "alone");
    ExpectClose(Rows(*packed.keys, 2, b, e), *alone.keys, 1e-4, 1e-4, "alone keys");
  }
  // Half precision through the kernel: the result keeps the type and stays near numpy.
  const FullAttentionDecoderLayerOutput half =
      Layer().ForwardPackedPrefill(mx::astype(x, mx::float16), cos, sin, mx::astype(cu, mx::int64));
  EXPECT_EQ(half.output.dtype(), mx::float16);
  EXPECT_LT(testing::RelativeError(half.output, Ref("decoder", "packed_output")), 0.01);
}

TEST(FullAttentionBlockTest, PackedPrefillRefusesBadSequenceBoundaries) {
  const mx::array x = Ref("decoder", "packed_x");
  const mx::array cos = Ref("decoder", "packed_cos"), sin = Ref("decoder", "packed_sin");
  const FullAttentionBlock& block = Layer().attention_block();
  const std::pair<std::vector<int>, const char*> cases[] = {
      {{0, 18, 18, 58}, "FullAttentionBlock packed cu_seqlens must be strictly increasing"},
      {{1, 58}, "FullAttentionBlock packed cu_seqlens must start with zero"},
      {{0}, "FullAttentionBlock packed cu_seqlens must start with zero"},
      {{0, 57}, "FullAttentionBlock packed cu_seqlens final value must equal total tokens"},
  };
  for (const auto& [cu, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { block.ForwardPackedPrefill(x, cos, sin, mx::array(cu.begin(), {static_cast<int>(cu.size())}, mx::int32)); }),
              message);
  }
  EXPECT_EQ(ErrorOf([&] { block.ForwardPackedPrefill(x, mx::expand_dims(Batched(cos), 0), sin, mx::array({0, 58})); }),
            "FullAttentionBlock packed cos must be rank-2 or rank-3");
}

TEST(FullAttentionBlockTest, GroupedQueryHeadsAndConstructionChecks) {
  const mx::array q = mx::zeros({1, 16, 3, 8});
  const mx::array kv = mx::reshape(mx::arange(4 * 3 * 8, mx::float32), {1, 4, 3, 8});
  const mx::array repeated = RepeatKeyValueHeadsForGroupedQueryAttention(q, kv, "keys");
  EXPECT_EQ(repeated.shape(), (mx::Shape{1, 16, 3, 8}));
  // kv head h serves query heads 4h .. 4h + 3.
  EXPECT_TRUE(mx::array_equal(mx::slice(repeated, {0, 7, 0, 0}, {1, 8, 3, 8}), mx::slice(kv, {0, 1, 0, 0}, {1, 2, 3, 8})));
  EXPECT_EQ(ErrorOf([&] { RepeatKeyValueHeadsForGroupedQueryAttention(q, mx::zeros({1, 5, 3, 8}), "keys"); }),
            "FullAttentionBlock keys head count must divide query heads for grouped-query attention");

  const FullAttentionBlock& block = Layer().attention_block();
  EXPECT_EQ(ErrorOf([&] { FullAttentionBlock(block.input_projection(), block.output_projection(), 0.0f, 1, true); }),
            "FullAttentionBlock scaling must be positive");
  EXPECT_EQ(ErrorOf([&] {
              FullAttentionBlock(block.input_projection(), AttentionOutputProjection(block.output_projection().o_proj(), std::nullopt),
                                 0.5f, 1, true);
            }),
            "FullAttentionBlock output gate configuration mismatch");
}

TEST(FullAttentionDecoderLayerTest, EightThreadsSharingOneLayerGetTheSingleThreadResult) {
  const mx::array x = Batched(Ref("decoder", "x"));
  const mx::array cos = Batched(Ref("decoder", "cos")), sin = Batched(Ref("decoder", "sin"));
  const FullAttentionDecoderLayer layer = Layer();
  auto run = [&] {
    KeyValueCache cache;
    std::vector<mx::array> steps;
    for (int t = 0; t < 7; ++t) {
      steps.push_back(layer.Forward(Rows(x, 1, t, t + 1), Rows(cos, 1, t, t + 1), Rows(sin, 1, t, t + 1),
                                    std::nullopt, &cache, t == 0)
                          .output);
    }
    return mx::concatenate(steps, 1);
  };
  const mx::array single = run();
  std::vector<std::optional<mx::array>> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = run(); });
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(mx::array_equal(*r, single));
}

}  // namespace
}  // namespace vez::nn
