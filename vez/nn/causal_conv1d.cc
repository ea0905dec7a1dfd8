// Convolutions along time. The causal layer's decode step uses taps rearranged once at
// construction (two products and a sum over K−1 rows instead of the convolution primitive); its
// state history is one gather kernel instead of T slices and a stack.
#include "vez/nn/causal_conv1d.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/kernels.h"
#include "vez/weights/safetensors.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

[[noreturn]] void Fail(const char* message) { throw std::runtime_error(message); }

bool KernelFloat(mx::Dtype t) { return t == mx::float16 || t == mx::float32 || t == mx::bfloat16; }

// history[b, t, p, c] = window[b, t + 1 + p, c]: the state after every step.
mx::array StateHistory(const mx::array& window, int T, int P) {
  const int B = window.shape(0), C = window.shape(2);
  const int64_t total = int64_t{B} * T * P * C;
  if (kernels::GpuKernelsUsable() && KernelFloat(window.dtype()) && T > 0 && total <= 2147483647) {
    static const auto kernel =
        kernels::Make("causal_depthwise_conv1d_state_history", {"conv_input"}, {"state_history"});
    const int n = static_cast<int>(total);
    auto out = kernel({window}, {{B, T, P, C}}, {window.dtype()}, {n, 1, 1}, {256, 1, 1},
                      {{"InT", window.dtype()}, {"Total", n}, {"T", T}, {"P", P}, {"C", C}}, std::nullopt, false, {});
    if (out.size() != 1) Fail("CausalDepthwiseConv1d state-history kernel output mismatch");
    return out[0];
  }
  std::vector<mx::array> steps;
  steps.reserve(T);
  for (int t = 0; t < T; ++t) steps.push_back(mx::slice(window, {0, t + 1, 0}, {B, t + 1 + P, C}));
  return mx::stack(steps, 1);
}

}  // namespace

Conv1d::Conv1d(mx::array weight, std::optional<mx::array> bias, int stride, int padding, int dilation, int groups)
    : weight_(std::move(weight)),
      bias_(std::move(bias)),
      stride_(stride),
      padding_(padding),
      dilation_(dilation),
      groups_(groups) {
  if (weight_.ndim() != 3) Fail("Conv1d weight must be 3D [out_channels, kernel_size, in_per_group]");
  if (stride_ <= 0) Fail("Conv1d stride must be positive");
  if (padding_ < 0) Fail("Conv1d padding must be non-negative");
  if (dilation_ <= 0) Fail("Conv1d dilation must be positive");
  if (groups_ <= 0) Fail("Conv1d groups must be positive");
  if (weight_.shape(2) == 0) Fail("Conv1d in_channels_per_group must be positive");
  if (weight_.shape(0) == 0) Fail("Conv1d out_channels must be positive");
  if (bias_) {
    if (bias_->ndim() != 1) Fail("Conv1d bias must be 1D");
    if (bias_->shape(0) != weight_.shape(0)) Fail("Conv1d bias size must match out_channels");
  }
}

mx::array Conv1d::Forward(const mx::array& x) const {
  if (x.ndim() != 3) Fail("Conv1d input must be rank-3 [batch, length, channels]");
  if (int64_t{x.shape(2)} != int64_t{weight_.shape(2)} * groups_) {
    Fail("Conv1d input channels do not match configured in_channels");
  }
  mx::array y = mx::conv1d(x, weight_, stride_, padding_, dilation_, groups_);
  return bias_ ? mx::add(y, *bias_) : y;
}

Conv1d LoadConv1d(const weights::SafetensorsManifest& manifest, std::string_view weight_name, int groups,
                  std::optional<std::string_view> bias_name, int stride, int padding, int dilation,
                  Conv1dWeightLayout layout) {
  mx::array weight = weights::LoadTensorBuffer(manifest, weight_name).ToMlxArray();
  if (layout == Conv1dWeightLayout::OutInKernel) weight = mx::transpose(weight, {0, 2, 1});
  std::optional<mx::array> bias;
  if (bias_name) bias = weights::LoadTensorBuffer(manifest, *bias_name).ToMlxArray();
  return Conv1d(std::move(weight), std::move(bias), stride, padding, dilation, groups);
}

CausalDepthwiseConv1d::CausalDepthwiseConv1d(Conv1d conv, std::optional<ActivationKind> activation)
    : conv_(std::move(conv)), activation_(activation) {
  if (conv_.weight().shape(2) != 1) Fail("CausalDepthwiseConv1d requires depthwise groups == in_channels");
  if (conv_.stride() != 1) Fail("CausalDepthwiseConv1d currently requires stride == 1");
  if (conv_.padding() != 0) Fail("CausalDepthwiseConv1d currently requires padding == 0");
  if (conv_.dilation() != 1) Fail("CausalDepthwiseConv1d currently requires dilation == 1");
  const int C = channels(), K = kernel_size();
  const mx::array taps = mx::transpose(mx::reshape(conv_.weight(), {C, K}), {1, 0});  // [K, C]
  if (K > 1) prefix_taps_ = mx::slice(taps, {0, 0}, {K - 1, C});
  last_tap_ = mx::take(taps, K - 1, 0);
}

std::vector<mx::array> CausalDepthwiseConv1d::ParameterArrays() const {
  std::vector<mx::array> out{conv_.weight()};
  if (conv_.bias()) out.push_back(*conv_.bias());
  if (prefix_taps_) out.push_back(*prefix_taps_);
  if (last_tap_) out.push_back(*last_tap_);
  return out;
}

CausalDepthwiseConv1dOutput CausalDepthwiseConv1d::Forward(const mx::array& input,
                                                           const std::optional<mx::array>& previous_state,
                                                           const std::optional<mx::array>& mask,
                                                           bool return_state_history) const {
  if (input.ndim() != 3) Fail("CausalDepthwiseConv1d input must be rank-3 [batch, seq, channels]");
  const int B = input.shape(0), T = input.shape(1), C = input.shape(2);
  if (int64_t{C} != int64_t{conv_.weight().shape(2)} * conv_.groups()) {
    Fail("CausalDepthwiseConv1d input channels do not match configured channels");
  }
  const int K = kernel_size(), P = K - 1;
  std::optional<mx::array> state;
  if (previous_state) {
    if (previous_state->ndim() != 3) Fail("CausalDepthwiseConv1d previous_state must be rank-3");
    if (previous_state->shape(0) != B) Fail("CausalDepthwiseConv1d previous_state batch size mismatch");
    if (previous_state->shape(1) + 1 != K) Fail("CausalDepthwiseConv1d previous_state length mismatch");
    if (previous_state->shape(2) != C) Fail("CausalDepthwiseConv1d previous_state channels mismatch");
    state = previous_state;
  } else if (P > 0) {
    state = mx::zeros({B, P, C}, input.dtype());
  }
  mx::array x = input;
  if (mask) {
    if (mask->ndim() != 2) Fail("CausalDepthwiseConv1d mask must be rank-2 [batch, seq]");
    if (mask->shape(0) != B || mask->shape(1) != T) Fail("CausalDepthwiseConv1d mask shape mismatch");
    const mx::array keep = mask->dtype() == mx::bool_ ? *mask : mx::astype(*mask, mx::bool_);
    x = mx::where(mx::expand_dims(keep, 2), x, mx::zeros_like(x));
  }

  std::optional<mx::array> next_state, history;
  std::optional<mx::array> convolved;
  if (last_tap_ && !mask && P > 0 && T == 1 && previous_state) {
    mx::array acc = mx::multiply(mx::take(x, 0, 1), *last_tap_);
    if (prefix_taps_) acc = mx::add(acc, mx::sum(mx::multiply(*previous_state, *prefix_taps_), 1));
    if (conv_.bias()) acc = mx::add(acc, *conv_.bias());
    next_state = P == 1 ? x : mx::concatenate({mx::slice(*previous_state, {0, 1, 0}, {B, P, C}), x}, 1);
    convolved = mx::expand_dims(acc, 1);
    if (return_state_history) history = mx::expand_dims(*next_state, 1);
  } else {
    const mx::array window = state ? mx::concatenate({*state, x}, 1) : x;
    if (P > 0) {
      const int L = P + T;
      next_state = mx::slice(window, {0, L - P, 0}, {B, L, C});
      if (return_state_history) history = StateHistory(window, T, P);
    }
    convolved = conv_.Forward(window);
  }
  mx::array output = *convolved;
  if (activation_) {
    output = ApplyActivation(*convolved, *activation_);
    if (output.dtype() != convolved->dtype()) output = mx::astype(output, convolved->dtype());
  }
  return {x, next_state, history, *convolved, output};
}

CausalDepthwiseConv1d LoadCausalDepthwiseConv1d(const weights::SafetensorsManifest& manifest,
                                                std::string_view weight_name, std::size_t channels,
                                                std::optional<std::string_view> bias_name,
                                                std::optional<ActivationKind> activation, Conv1dWeightLayout layout) {
  return CausalDepthwiseConv1d(
      LoadConv1d(manifest, weight_name, static_cast<int>(channels), bias_name, 1, 0, 1, layout), activation);
}

}  // namespace vez::nn
