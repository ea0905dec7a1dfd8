// The linear-attention layers: the input projection's plans, the convolution's head split and
// packed form, the query/key preparation on its kernel and array paths, and the decoder layer
// against numpy (tests/models/linear_attention.py) on its prefill, decode and packed paths.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "mlx/mlx.h"
#include "vez/nn/linear_attention_convolution.h"
#include "vez/nn/linear_attention_decoder_layer.h"
#include "vez/nn/linear_attention_input_projection.h"
#include "vez/nn/test_fixtures.h"

namespace vez::nn {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::ExpectClose;

mx::array Random(const mx::Shape& shape, uint64_t seed) { return mx::random::normal(shape, mx::float32, 0, 1, mx::random::key(seed)); }

// A layer whose activated output is its input (one tap of ones, no activation), so the split is
// plain to see, or a random four-tap SiLU layer.
LinearAttentionConvolution Layer(LinearAttentionConvolutionConfig config, bool identity) {
  const int c = static_cast<int>(2 * config.num_key_heads * config.key_head_dim +
                                 config.num_value_heads * config.value_head_dim);
  if (identity) return LinearAttentionConvolution(CausalDepthwiseConv1d(Conv1d(mx::ones({c, 1, 1}), std::nullopt, 1, 0, 1, c), std::nullopt), config);
  return LinearAttentionConvolution(
      CausalDepthwiseConv1d(Conv1d(Random({c, 4, 1}, 7), Random({c}, 8), 1, 0, 1, c), ActivationKind::Silu), config);
}

// Channels are queries, keys, values, each head-major, for Dk = Dv (one reshape) and Dk ≠ Dv.
TEST(LinearAttentionConvolutionTest, ChannelsSplitIntoHeads) {
  for (const auto& config : {LinearAttentionConvolutionConfig{2, 4, 8, 8}, LinearAttentionConvolutionConfig{1, 2, 4, 6}}) {
    const auto layer = Layer(config, true);
    const int hk = config.num_key_heads, hv = config.num_value_heads, dk = config.key_head_dim, dv = config.value_head_dim;
    const int c = 2 * hk * dk + hv * dv;
    const mx::array x = Random({2, 5, c}, 1);
    const auto out = layer.Forward(x, std::nullopt, std::nullopt, false);
    ExpectClose(out.queries, mx::reshape(mx::slice(x, {0, 0, 0}, {2, 5, hk * dk}), {2, 5, hk, dk}), 0, 0, "queries");
    ExpectClose(out.keys, mx::reshape(mx::slice(x, {0, 0, hk * dk}, {2, 5, 2 * hk * dk}), {2, 5, hk, dk}), 0, 0, "keys");
    ExpectClose(out.values, mx::reshape(mx::slice(x, {0, 0, 2 * hk * dk}, {2, 5, c}), {2, 5, hv, dv}), 0, 0, "values");
    const auto [q, k, v] = layer.UnpackActivated(x);
    ExpectClose(v, out.values, 0, 0, "UnpackActivated");
  }
}

// Sequences of 1, 5 and 70 tokens packed end to end equal each run alone, from given states
// and from none; int64 offsets are accepted; bad offsets and states are refused.
TEST(LinearAttentionConvolutionTest, PackedSequencesEqualEachRunAlone) {
  const LinearAttentionConvolutionConfig config{1, 2, 32, 32};
  const auto layer = Layer(config, false);
  const std::vector<int> lengths{1, 5, 70};
  const mx::array x = Random({76, 128}, 2);
  const mx::array states = Random({3, 3, 128}, 3);
  const std::vector<int64_t> cu{0, 1, 6, 76};
  for (bool with_state : {true, false}) {
    std::optional<mx::array> state;
    if (with_state) state = states;
    const auto packed = layer.ForwardPacked(x, mx::array(cu.data(), {4}, mx::int64), state, true);
    for (int s = 0; s < 3; ++s) {
      std::optional<mx::array> row;
      if (with_state) row = mx::slice(states, {s, 0, 0}, {s + 1, 3, 128});
      const auto alone = layer.Forward(mx::expand_dims(mx::slice(x, {static_cast<int>(cu[s]), 0}, {static_cast<int>(cu[s + 1]), 128}), 0),
                                       row, std::nullopt, true);
      const auto tokens = [&](const mx::array& a) {
        mx::Shape start(a.ndim(), 0), stop = a.shape();
        start[0] = static_cast<int>(cu[s]);
        stop[0] = static_cast<int>(cu[s + 1]);
        return mx::expand_dims(mx::slice(a, start, stop), 0);
      };
      const std::string what = "sequence " + std::to_string(s) + (with_state ? "" : " from zeros");
      ExpectClose(tokens(packed.activated), alone.activated, 0, 0, what);
      ExpectClose(tokens(packed.queries), alone.queries, 0, 0, what);
      ExpectClose(tokens(packed.values), alone.values, 0, 0, what);
      ExpectClose(tokens(*packed.state_history), *alone.state_history, 0, 0, what);
      ExpectClose(mx::slice(*packed.next_state, {s, 0, 0}, {s + 1, 3, 128}), *alone.next_state, 0, 0, what);
    }
  }
  const auto packed_with = [&](std::vector<int32_t> offsets, std::optional<mx::array> state = std::nullopt) {
    return [&layer, &x, offsets, state] {
      layer.ForwardPacked(x, mx::array(offsets.data(), {static_cast<int>(offsets.size())}, mx::int32), state, false);
    };
  };
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { layer.ForwardPacked(mx::expand_dims(x, 0), mx::array({0, 76}), std::nullopt, false); },
       "LinearAttentionConvolution packed input must be rank-2 [tokens, channels]"},
      {[&] { layer.ForwardPacked(mx::ones({76, 127}), mx::array({0, 76}), std::nullopt, false); },
       "LinearAttentionConvolution packed input channels mismatch"},
      {[&] { layer.ForwardPacked(x, mx::array({0, 76}, {1, 2}), std::nullopt, false); },
       "LinearAttentionConvolution packed cu_seqlens must be rank-1"},
      {packed_with({0}), "LinearAttentionConvolution packed cu_seqlens must contain at least two elements"},
      {packed_with({1, 76}), "LinearAttentionConvolution packed cu_seqlens must start at zero"},
      {packed_with({0, 70}), "LinearAttentionConvolution packed cu_seqlens final value must equal total tokens"},
      {packed_with({0, 3, 3, 76}), "LinearAttentionConvolution packed cu_seqlens must be strictly increasing"},
      {packed_with({0, 76}, mx::ones({3, 128})), "LinearAttentionConvolution packed previous_state must be rank-3"},
      {packed_with({0, 76}, mx::ones({2, 3, 128})), "LinearAttentionConvolution packed previous_state batch size mismatch"},
      {packed_with({0, 76}, mx::ones({1, 4, 128})), "CausalDepthwiseConv1d previous_state length mismatch"},
      {[&] { layer.Forward(mx::ones({1, 2, 127}), std::nullopt, std::nullopt, false); },
       "LinearAttentionConvolution input channels mismatch"},
      {[&] { layer.UnpackActivated(mx::ones({2, 128})); },
       "LinearAttentionConvolution activated tensor must be rank-3 [batch, seq, channels]"},
      {[&] { LinearAttentionConvolution(layer.conv(), {0, 2, 32, 32}); }, "num_key_heads must be positive"},
      {[&] { LinearAttentionConvolution(layer.conv(), {1, 2, 32, 0}); }, "value_head_dim must be positive"},
      {[&] { LinearAttentionConvolution(layer.conv(), {1, 1, 32, 32}); }, "LinearAttentionConvolution input channels mismatch"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

// Per head row q / √(mean(q²) + eps) / Dk and k / √(mean(k²) + eps) / √Dk, computed here in
// double, on the kernel route (rank 4, eps 1e-6, Dk a multiple of 32) and every fallback.
TEST(LinearAttentionConvolutionTest, QueryKeyPreparationNormalisesAndScales) {
  struct Route {
    mx::Shape shape;
    float eps;
  };
  for (const Route& route : {Route{{2, 3, 2, 64}, 1e-6f}, Route{{6, 2, 64}, 1e-6f}, Route{{2, 3, 2, 64}, 1e-5f},
                             Route{{2, 3, 2, 48}, 1e-6f}}) {
    const mx::array q = mx::multiply(Random(route.shape, 4), mx::array(0.01f)), k = Random(route.shape, 5);
    const int dk = route.shape.back();
    const auto expected = [&](const mx::array& x, double scale) {
      std::vector<double> v = x.to_vector<double>();
      for (size_t row = 0; row < v.size() / dk; ++row) {
        double sum = 0;
        for (int i = 0; i < dk; ++i) sum += v[row * dk + i] * v[row * dk + i];
        const double r = 1.0 / std::sqrt(sum / dk + route.eps) * scale;
        for (int i = 0; i < dk; ++i) v[row * dk + i] *= r;
      }
      return mx::array(std::vector<float>(v.begin(), v.end()).data(), x.shape(), mx::float32);
    };
    for (bool cpu : {false, true}) {
      std::optional<mx::StreamContext> on_cpu;
      if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
      const auto [pq, pk] = LinearAttentionQueryKeyPreparation(route.eps).Forward(q, k);
      ExpectClose(pq, expected(q, 1.0 / dk), 1e-5, 1e-7, "queries");
      ExpectClose(pk, expected(k, 1.0 / std::sqrt(dk)), 1e-5, 1e-7, "keys");
    }
  }
  const mx::array q = Random({1, 2, 2, 32}, 6);
  const auto [hq, bk] = LinearAttentionQueryKeyPreparation(1e-6f).Forward(mx::astype(q, mx::float16), mx::astype(q, mx::bfloat16));
  EXPECT_EQ(hq.dtype(), mx::float16);
  EXPECT_EQ(bk.dtype(), mx::bfloat16);
  const LinearAttentionQueryKeyPreparation prep(1e-6f);
  EXPECT_EQ(ErrorOf([] { LinearAttentionQueryKeyPreparation(0.0f); }), "LinearAttentionQueryKeyPreparation eps must be positive");
  EXPECT_EQ(ErrorOf([&] { prep.Forward(mx::array(1.0f), mx::array(1.0f)); }),
            "LinearAttentionQueryKeyPreparation inputs must have rank >= 1");
  EXPECT_EQ(ErrorOf([&] { prep.Forward(q, mx::ones({1, 2, 2, 16})); }),
            "LinearAttentionQueryKeyPreparation queries/keys shape mismatch");
  EXPECT_EQ(ErrorOf([&] { prep.Forward(mx::ones({2, 0}), mx::ones({2, 0})); }),
            "LinearAttentionQueryKeyPreparation head_dim must be positive");
}

LinearProjection Dense(int out, int in, mx::Dtype t, uint64_t seed) {
  return LinearProjection(mx::astype(mx::multiply(Random({out, in}, seed), mx::array(0.1f)), t), std::nullopt,
                          "w" + std::to_string(seed));
}

LinearProjection Affine8(int out, int in, int group, uint64_t seed) {
  const std::vector<mx::array> q = mx::quantize(mx::multiply(Random({out, in}, seed), mx::array(0.1f)), group, 8);
  weights::AffineQuantizedMatrix m{q[0], q[1], q[2]};
  m.rows = out, m.cols = in, m.group_size = group, m.bits = 8, m.mode = "affine";
  return LinearProjection(m, std::nullopt, "w" + std::to_string(seed));
}

// Hk = 1, Hv = 2, Dk = Dv = 32 over hidden 64: widths 128, 64, 2 and 2. Each plan's outputs equal
// the four projections run apart (on the input each plan hands them).
TEST(LinearAttentionInputProjectionTest, EveryPlanEqualsTheProjectionsApart) {
  const LinearAttentionInputProjectionConfig config{1, 2, 32, 32};
  struct Setup {
    std::string name;
    std::function<LinearProjection()> head;
    mx::Dtype tail;
    LinearAttentionProjectionPlan plan;
    size_t groups;
    std::optional<mx::Dtype> cast;
  };
  const std::vector<Setup> setups{
      {"dense float16", [] { return Dense(128, 64, mx::float16, 1); }, mx::float16, LinearAttentionProjectionPlan::Fused, 1,
       std::nullopt},
      {"8-bit group 32", [] { return Affine8(128, 64, 32, 1); }, mx::float16, LinearAttentionProjectionPlan::SharedFp16Tail,
       2, mx::float16},
      {"8-bit group 64", [] { return Affine8(128, 64, 64, 1); }, mx::float16, LinearAttentionProjectionPlan::Grouped, 2,
       std::nullopt},
      {"bfloat16 tail", [] { return Affine8(128, 64, 32, 1); }, mx::bfloat16, LinearAttentionProjectionPlan::Grouped, 2,
       std::nullopt},
  };
  const mx::array x = Random({2, 3, 64}, 9);
  for (const auto& s : setups) {
    const LinearProjection apart[4] = {s.head(), Dense(64, 64, s.tail, 2), Dense(2, 64, s.tail, 3),
                                       Dense(2, 64, s.tail, 4)};
    const LinearAttentionInputProjection layer(apart[0], apart[1], apart[2], apart[3], config);
    EXPECT_EQ(layer.plan(), s.plan) << s.name;
    EXPECT_EQ(layer.groups().size(), s.groups) << s.name;
    EXPECT_EQ(layer.activation_dtype(), s.cast) << s.name;
    const mx::array xin = s.cast ? mx::astype(x, *s.cast) : x;
    const auto out = layer.Forward(x);
    ExpectClose(out.mixed_qkv, apart[0].Forward(xin), 1e-3, 1e-3, s.name + " mixed_qkv");
    ExpectClose(out.output_gate, mx::reshape(apart[1].Forward(xin), {2, 3, 2, 32}), 1e-3, 1e-3, s.name + " gate");
    ExpectClose(out.decay_input, apart[2].Forward(xin), 1e-3, 1e-3, s.name + " decay");
    ExpectClose(out.update_gate_input, apart[3].Forward(xin), 1e-3, 1e-3, s.name + " update gate");
    ExpectClose(layer.ForwardPackedGrouped(x).decay_input, layer.ForwardPacked(x).decay_input, 1e-3, 1e-3, s.name);
  }
  // Nothing fuses across types: four groups of one.
  const LinearAttentionInputProjection apart(Dense(128, 64, mx::float32, 1), Dense(64, 64, mx::float16, 2),
                                             Dense(2, 64, mx::float32, 3), Dense(2, 64, mx::float16, 4), config);
  EXPECT_EQ(apart.groups().size(), 4u);
  EXPECT_EQ(apart.ForwardPacked(x).output_gate.shape(), (mx::Shape{2, 3, 64}));
  const auto build = [&](int qkv, int gate, int decay, int update, int hidden_gate) {
    return [=] {
      LinearAttentionInputProjection(Dense(qkv, 64, mx::float32, 1), Dense(gate, hidden_gate, mx::float32, 2),
                                     Dense(decay, 64, mx::float32, 3), Dense(update, 64, mx::float32, 4), config);
    };
  };
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {build(128, 64, 2, 2, 32), "LinearAttentionInputProjection projections must share input features"},
      {build(127, 64, 2, 2, 64), "LinearAttentionInputProjection mixed_qkv_proj out_features mismatch"},
      {build(128, 32, 2, 2, 64), "LinearAttentionInputProjection output_gate_proj out_features mismatch"},
      {build(128, 64, 1, 2, 64), "LinearAttentionInputProjection decay_proj out_features mismatch"},
      {build(128, 64, 2, 3, 64), "LinearAttentionInputProjection update_gate_proj out_features mismatch"},
      {[&] { apart.Forward(mx::ones({3, 64})); }, "LinearAttentionInputProjection input must be rank-3 [batch, seq, hidden]"},
      {[&] { apart.Forward(mx::ones({1, 3, 32})); },
       "LinearAttentionInputProjection input hidden size does not match in_features"},
      {[&] {
         LinearAttentionInputProjection(Dense(128, 64, mx::float32, 1), Dense(64, 64, mx::float32, 2),
                                        Dense(2, 64, mx::float32, 3), Dense(2, 64, mx::float32, 4), {1, 0, 32, 32});
       },
       "num_value_heads must be positive"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

const weights::SafetensorsManifest& DecoderFile(const std::string& name) {
  return testing::ManifestAt(testing::LinearAttentionFixtureDir() + "/decoder/" + name + ".safetensors");
}

mx::array DecoderRef(const std::string& name) { return weights::LoadTensorBuffer(DecoderFile("refs"), name).ToMlxArray(); }

const LinearAttentionDecoderLayer& Decoder() {
  static const auto* layer = new LinearAttentionDecoderLayer(testing::LoadTinyLinearAttentionDecoder(DecoderFile("model")));
  return *layer;
}

mx::array Steps(const mx::array& a, int from, int to) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[1] = from;
  stop[1] = to;
  return mx::slice(a, start, stop);
}

// Prefill (sequence path) and cached (T > 1 takes the same path) equal numpy, states included,
// on the default device and the CPU; the output row form gives the last position.
TEST(LinearAttentionDecoderLayerTest, PrefillEqualsNumpy) {
  const auto& layer = Decoder();
  const mx::array x = DecoderRef("x");
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    for (bool prefill : {true, false}) {
      const std::string what = std::string(cpu ? "cpu" : "default") + (prefill ? " prefill" : " cached");
      const auto out = layer.Forward(x, std::nullopt, std::nullopt, std::nullopt, false, prefill);
      ExpectClose(out.normed_input, DecoderRef("normed_input"), 1e-4, 1e-5, what + " normed input");
      ExpectClose(out.attention_output, DecoderRef("attention_output"), 1e-4, 1e-4, what + " attention");
      ExpectClose(out.output, DecoderRef("output"), 1e-4, 1e-4, what + " output");
      ExpectClose(*out.conv_state, DecoderRef("conv_state"), 1e-4, 1e-5, what + " conv state");
      ExpectClose(out.recurrent_state, DecoderRef("recurrent_state"), 1e-4, 1e-4, what + " recurrent state");
      EXPECT_FALSE(out.conv_state_history.has_value());
      EXPECT_FALSE(out.recurrent_state_history.has_value());
    }
    // The block's generic forward, with every intermediate result, gives the same output.
    const auto block = layer.attention_block().Forward(DecoderRef("normed_input"), std::nullopt, std::nullopt,
                                                       std::nullopt, true, true);
    ExpectClose(block.output, DecoderRef("attention_output"), 1e-4, 1e-4, "block forward");
    EXPECT_EQ(block.core_output.shape(), (mx::Shape{1, 9, 4, 32}));
    EXPECT_EQ(block.normed.shape(), (mx::Shape{1, 9, 4, 32}));
    EXPECT_EQ(block.recurrent_state_history->shape(), (mx::Shape{1, 9, 4, 32, 32}));
    EXPECT_EQ(block.conv_state_history->shape(), (mx::Shape{1, 9, 3, 256}));
    const auto row = layer.ForwardOutputRow(x, 8, std::nullopt, std::nullopt, std::nullopt, false, true);
    ExpectClose(row.output, mx::take(DecoderRef("output"), 8, 1), 1e-4, 1e-4, "row 8");
    EXPECT_EQ(row.normed_input.shape(), (mx::Shape{1, 9, 64}));
  }
  EXPECT_EQ(ErrorOf([&] { layer.ForwardOutputRow(x, 9, std::nullopt, std::nullopt, std::nullopt, false, true); }),
            "LinearAttentionDecoderLayer output row index is out of range");
  EXPECT_EQ(ErrorOf([&] { layer.ForwardPackedPrefill(x, mx::array({0, 9}), std::nullopt, std::nullopt, false); }),
            "LinearAttentionDecoderLayer packed prefill expects rank-2 [tokens, hidden] states");
  EXPECT_EQ(ErrorOf([&] {
              LinearAttentionDecoderLayer(RmsNorm(mx::ones({63}), 1e-6f), layer.attention_block(), layer.feed_forward());
            }),
            "LinearAttentionDecoderLayer input_norm dims must match attention block hidden size");
}

// Tokens fed one at a time (the decode path) with the carried states equal the prefill; resuming
// from the state histories at step t equals running on; a masked step leaves the recurrent state
// as it was and enters the convolution state as zeros.
TEST(LinearAttentionDecoderLayerTest, DecodeStepsAndResumedStatesEqualThePrefill) {
  const auto& layer = Decoder();
  const mx::array x = DecoderRef("x");
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    const std::string where = cpu ? "cpu" : "default";
    std::optional<mx::array> conv, recurrent;
    for (int t = 0; t < 9; ++t) {
      const auto step = layer.Forward(Steps(x, t, t + 1), conv, recurrent, std::nullopt, false, false);
      ExpectClose(step.output, Steps(DecoderRef("output"), t, t + 1), 1e-4, 1e-4, where + " step " + std::to_string(t));
      conv = step.conv_state;
      recurrent = step.recurrent_state;
    }
    ExpectClose(*conv, DecoderRef("conv_state"), 1e-4, 1e-5, where + " decoded conv state");
    ExpectClose(*recurrent, DecoderRef("recurrent_state"), 1e-4, 1e-4, where + " decoded recurrent state");

    const auto first = layer.Forward(Steps(x, 0, 6), std::nullopt, std::nullopt, std::nullopt, true, true);
    for (int t : {2, 5}) {
      const auto resumed = layer.Forward(Steps(x, t + 1, 9), mx::take(*first.conv_state_history, t, 1),
                                         mx::take(*first.recurrent_state_history, t, 1), std::nullopt, false, true);
      ExpectClose(resumed.output, Steps(DecoderRef("output"), t + 1, 9), 1e-4, 1e-4,
                  where + " resumed after " + std::to_string(t));
    }

    const auto masked = layer.Forward(Steps(x, 6, 7), first.conv_state, first.recurrent_state, mx::zeros({1, 1}, mx::int32),
                                      false, false);
    ExpectClose(masked.recurrent_state, first.recurrent_state, 0, 0, where + " masked recurrent state");
    ExpectClose(Steps(*masked.conv_state, 0, 2), Steps(*first.conv_state, 1, 3), 0, 0, where + " masked conv state");
    ExpectClose(Steps(*masked.conv_state, 2, 3), mx::zeros({1, 1, 256}), 0, 0, where + " masked conv state");
  }
}

// Sequences of 1, 5 and 70 tokens packed end to end equal each run alone (numpy), on the packed
// kernel and on the CPU's per-sequence path.
TEST(LinearAttentionDecoderLayerTest, PackedPrefillEqualsEachSequenceAlone) {
  const auto& layer = Decoder();
  const mx::array cu = mx::array({0, 1, 6, 76});
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    const auto out = layer.ForwardPackedPrefill(DecoderRef("packed_x"), cu, std::nullopt, std::nullopt, false);
    ExpectClose(out.output, DecoderRef("packed_output"), 1e-4, 1e-4, cpu ? "cpu" : "default");
    ExpectClose(*out.conv_state, DecoderRef("packed_conv_state"), 1e-4, 1e-5, "conv states");
    ExpectClose(out.recurrent_state, DecoderRef("packed_recurrent_state"), 1e-4, 1e-4, "recurrent states");
  }
}

// Eight threads sharing the layer (prefill, decode steps and packed prefill at once) give the
// single-thread results.
TEST(LinearAttentionDecoderLayerTest, ThreadsSharingOneLayerGiveTheSingleThreadResults) {
  const auto& layer = Decoder();
  const mx::array x = DecoderRef("x");
  const auto run = [&](int kind) {
    if (kind == 0) return layer.Forward(x, std::nullopt, std::nullopt, std::nullopt, true, true).output;
    if (kind == 1) {
      std::optional<mx::array> conv, recurrent;
      std::vector<mx::array> outputs;
      for (int t = 0; t < 9; ++t) {
        auto step = layer.Forward(Steps(x, t, t + 1), conv, recurrent, std::nullopt, false, false);
        conv = step.conv_state;
        recurrent = step.recurrent_state;
        outputs.push_back(step.output);
      }
      return mx::concatenate(outputs, 1);
    }
    return layer.ForwardPackedPrefill(DecoderRef("packed_x"), mx::array({0, 1, 6, 76}), std::nullopt, std::nullopt, true)
        .output;
  };
  std::vector<mx::array> alone;
  for (int kind = 0; kind < 3; ++kind) {
    alone.push_back(run(kind));
    mx::eval(alone.back());
  }
  std::vector<std::optional<mx::array>> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      mx::array r = run(i % 3);
      mx::eval(r);
      results[i] = r;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) ExpectClose(*results[i], alone[i % 3], 0, 0, "thread " + std::to_string(i));
}

}  // namespace
}  // namespace vez::nn
