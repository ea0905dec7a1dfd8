// The causal depthwise convolution against numpy (tests/models/linear_attention.py): the general
// path with a carried state, a mask and the state history (kernel and stacked slices), the decode
// step against the prefill, and the layers' refusals.
#include <gtest/gtest.h>

#include "mlx/mlx.h"
#include "vez/nn/causal_conv1d.h"
#include "vez/nn/test_fixtures.h"

namespace vez::nn {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::ExpectClose;

const weights::SafetensorsManifest& ConvCase(int k) {
  return testing::ManifestAt(testing::LinearAttentionFixtureDir() + "/conv/k" + std::to_string(k) + ".safetensors");
}

mx::array Ref(int k, const std::string& name) { return weights::LoadTensorBuffer(ConvCase(k), name).ToMlxArray(); }

CausalDepthwiseConv1d Layer(int k, Conv1dWeightLayout layout = Conv1dWeightLayout::OutInKernel) {
  return LoadCausalDepthwiseConv1d(ConvCase(k), layout == Conv1dWeightLayout::OutInKernel ? "weight_in_kernel" : "weight",
                                   6, "bias", ActivationKind::Silu, layout);
}

// K = 4, 2 and 1 with a state, an int32 mask and the history, on the default device (history
// kernel) and the CPU (stacked slices); then from no state without a mask.
TEST(CausalConv1dTest, ForwardEqualsNumpy) {
  for (int k : {4, 2, 1}) {
    for (bool cpu : {false, true}) {
      std::optional<mx::StreamContext> on_cpu;
      if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
      const std::string what = "K = " + std::to_string(k) + (cpu ? " cpu" : "");
      for (auto layout : {Conv1dWeightLayout::OutInKernel, Conv1dWeightLayout::OutKernelIn}) {
        const auto layer = Layer(k, layout);
        ASSERT_EQ(layer.conv().weight().shape(), (mx::Shape{6, k, 1}));
        std::optional<mx::array> state;
        if (k > 1) state = Ref(k, "state");
        const auto out = layer.Forward(Ref(k, "x"), state, Ref(k, "mask"), true);
        ExpectClose(out.input, Ref(k, "input"), 0, 0, what + " input");
        ExpectClose(out.convolved, Ref(k, "convolved"), 1e-5, 1e-6, what + " convolved");
        ExpectClose(out.output, Ref(k, "output"), 1e-5, 1e-6, what + " output");
        if (k == 1) {
          EXPECT_FALSE(out.next_state.has_value()) << what;
          EXPECT_FALSE(out.state_history.has_value()) << what;
        } else {
          ExpectClose(*out.next_state, Ref(k, "next_state"), 0, 0, what + " next state");
          ExpectClose(*out.state_history, Ref(k, "history"), 0, 0, what + " history");
        }
      }
      const auto plain = Layer(k).Forward(Ref(k, "x"), std::nullopt, std::nullopt, false);
      ExpectClose(plain.convolved, Ref(k, "plain_convolved"), 1e-5, 1e-6, what + " from no state");
      EXPECT_FALSE(plain.state_history.has_value());
      if (k > 1) ExpectClose(*plain.next_state, Ref(k, "plain_next_state"), 0, 0, what + " from no state");
    }
  }
}

// Tokens one at a time with the carried state (the decode step) equal the prefill, state history
// included; a step with an all-true mask (general path) equals the decode step; K = 4 and T = 2
// from no state leaves one zero row before the two inputs.
TEST(CausalConv1dTest, DecodeStepsEqualThePrefill) {
  const auto layer = Layer(4);
  const mx::array x = Ref(4, "x");
  const auto prefill = layer.Forward(x, Ref(4, "state"), std::nullopt, true);
  mx::array state = Ref(4, "state");
  for (int t = 0; t < x.shape(1); ++t) {
    const mx::array step_x = mx::slice(x, {0, t, 0}, {2, t + 1, 6});
    const auto step = layer.Forward(step_x, state, std::nullopt, true);
    const auto general = layer.Forward(step_x, state, mx::ones({2, 1}, mx::bool_), false);
    const std::string what = "t = " + std::to_string(t);
    ExpectClose(step.convolved, mx::slice(prefill.convolved, {0, t, 0}, {2, t + 1, 6}), 1e-6, 1e-6, what);
    ExpectClose(general.convolved, step.convolved, 1e-6, 1e-6, what + " masked path");
    ExpectClose(*step.state_history,
                mx::slice(*prefill.state_history, {0, t, 0, 0}, {2, t + 1, 3, 6}), 0, 0, what + " history");
    state = *step.next_state;
  }
  ExpectClose(state, *prefill.next_state, 0, 0, "final state");
  const auto short_run = layer.Forward(mx::slice(x, {0, 0, 0}, {2, 2, 6}), std::nullopt, std::nullopt, false);
  ExpectClose(mx::slice(*short_run.next_state, {0, 0, 0}, {2, 1, 6}), mx::zeros({2, 1, 6}), 0, 0, "zero row");
  ExpectClose(mx::slice(*short_run.next_state, {0, 1, 0}, {2, 3, 6}), mx::slice(x, {0, 0, 0}, {2, 2, 6}), 0, 0,
              "inputs");
}

TEST(CausalConv1dTest, ParameterArraysAndRefusals) {
  EXPECT_EQ(Layer(4).ParameterArrays().size(), 4u);
  const CausalDepthwiseConv1d k1(Conv1d(mx::ones({3, 1, 1}), std::nullopt, 1, 0, 1, 3), std::nullopt);
  const auto k1_params = k1.ParameterArrays();
  ASSERT_EQ(k1_params.size(), 2u);  // weight and last tap
  EXPECT_EQ(k1_params[1].shape(), (mx::Shape{3}));

  const auto w = [](int o, int k, int i) { return mx::ones({o, k, i}); };
  const auto layer = Layer(4);
  const mx::array x = Ref(4, "x");
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { Conv1d(mx::ones({4, 3}), std::nullopt, 1, 0, 1, 1); },
       "Conv1d weight must be 3D [out_channels, kernel_size, in_per_group]"},
      {[&] { Conv1d(w(4, 3, 1), std::nullopt, 0, 0, 1, 1); }, "Conv1d stride must be positive"},
      {[&] { Conv1d(w(4, 3, 1), std::nullopt, 1, -1, 1, 1); }, "Conv1d padding must be non-negative"},
      {[&] { Conv1d(w(4, 3, 1), std::nullopt, 1, 0, 0, 1); }, "Conv1d dilation must be positive"},
      {[&] { Conv1d(w(4, 3, 1), std::nullopt, 1, 0, 1, 0); }, "Conv1d groups must be positive"},
      {[&] { Conv1d(w(4, 3, 0), std::nullopt, 1, 0, 1, 1); }, "Conv1d in_channels_per_group must be positive"},
      {[&] { Conv1d(w(0, 3, 1), std::nullopt, 1, 0, 1, 1); }, "Conv1d out_channels must be positive"},
      {[&] { Conv1d(w(4, 3, 1), mx::ones({4, 1}), 1, 0, 1, 1); }, "Conv1d bias must be 1D"},
      {[&] { Conv1d(w(4, 3, 1), mx::ones({5}), 1, 0, 1, 1); }, "Conv1d bias size must match out_channels"},
      {[&] { Conv1d(w(4, 3, 2), std::nullopt, 1, 0, 1, 2).Forward(mx::ones({1, 5})); },
       "Conv1d input must be rank-3 [batch, length, channels]"},
      {[&] { Conv1d(w(4, 3, 2), std::nullopt, 1, 0, 1, 2).Forward(mx::ones({1, 5, 3})); },
       "Conv1d input channels do not match configured in_channels"},
      {[&] { CausalDepthwiseConv1d(Conv1d(w(4, 3, 2), std::nullopt, 1, 0, 1, 2), std::nullopt); },
       "CausalDepthwiseConv1d requires depthwise groups == in_channels"},
      {[&] { CausalDepthwiseConv1d(Conv1d(w(4, 3, 1), std::nullopt, 2, 0, 1, 4), std::nullopt); },
       "CausalDepthwiseConv1d currently requires stride == 1"},
      {[&] { CausalDepthwiseConv1d(Conv1d(w(4, 3, 1), std::nullopt, 1, 1, 1, 4), std::nullopt); },
       "CausalDepthwiseConv1d currently requires padding == 0"},
      {[&] { CausalDepthwiseConv1d(Conv1d(w(4, 3, 1), std::nullopt, 1, 0, 2, 4), std::nullopt); },
       "CausalDepthwiseConv1d currently requires dilation == 1"},
      {[&] { layer.Forward(mx::ones({2, 6}), std::nullopt, std::nullopt, false); },
       "CausalDepthwiseConv1d input must be rank-3 [batch, seq, channels]"},
      {[&] { layer.Forward(mx::ones({2, 7, 5}), std::nullopt, std::nullopt, false); },
       "CausalDepthwiseConv1d input channels do not match configured channels"},
      {[&] { layer.Forward(x, mx::ones({3, 6}), std::nullopt, false); },
       "CausalDepthwiseConv1d previous_state must be rank-3"},
      {[&] { layer.Forward(x, mx::ones({1, 3, 6}), std::nullopt, false); },
       "CausalDepthwiseConv1d previous_state batch size mismatch"},
      {[&] { layer.Forward(x, mx::ones({2, 4, 6}), std::nullopt, false); },
       "CausalDepthwiseConv1d previous_state length mismatch"},
      {[&] { layer.Forward(x, mx::ones({2, 3, 5}), std::nullopt, false); },
       "CausalDepthwiseConv1d previous_state channels mismatch"},
      {[&] { layer.Forward(x, std::nullopt, mx::ones({2, 7, 1}), false); },
       "CausalDepthwiseConv1d mask must be rank-2 [batch, seq]"},
      {[&] { layer.Forward(x, std::nullopt, mx::ones({2, 6}), false); }, "CausalDepthwiseConv1d mask shape mismatch"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

}  // namespace
}  // namespace vez::nn
