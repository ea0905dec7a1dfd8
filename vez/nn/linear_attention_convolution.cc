// The linear-attention convolution with its head split, and the query/key preparation with its
// fused kernel (two RMS normalisations and two scalings in one pass).
#include "vez/nn/linear_attention_convolution.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/kernels.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

mx::array Squeeze0(const mx::array& a) { return mx::squeeze(a, 0); }

std::optional<mx::array> ConcatenateOrNone(const std::vector<mx::array>& parts) {
  if (parts.empty()) return std::nullopt;
  return mx::concatenate(parts, 0);
}

}  // namespace

LinearAttentionConvolution::LinearAttentionConvolution(CausalDepthwiseConv1d conv,
                                                       LinearAttentionConvolutionConfig config)
    : conv_(std::move(conv)), config_(config) {
  if (config_.num_key_heads == 0) Fail("num_key_heads must be positive");
  if (config_.num_value_heads == 0) Fail("num_value_heads must be positive");
  if (config_.key_head_dim == 0) Fail("key_head_dim must be positive");
  if (config_.value_head_dim == 0) Fail("value_head_dim must be positive");
  const auto& w = conv_.conv().weight();
  if (static_cast<std::size_t>(w.shape(2)) * static_cast<std::size_t>(conv_.conv().groups()) != channels()) {
    Fail("LinearAttentionConvolution input channels mismatch");
  }
  if (static_cast<std::size_t>(w.shape(0)) != channels()) Fail("LinearAttentionConvolution output channels mismatch");
}

std::size_t LinearAttentionConvolution::channels() const {
  return 2 * config_.num_key_heads * config_.key_head_dim + config_.num_value_heads * config_.value_head_dim;
}

std::tuple<mx::array, mx::array, mx::array> LinearAttentionConvolution::Split(const mx::array& h) const {
  const int B = h.shape(0), T = h.shape(1);
  const int hk = static_cast<int>(config_.num_key_heads), hv = static_cast<int>(config_.num_value_heads);
  const int dk = static_cast<int>(config_.key_head_dim), dv = static_cast<int>(config_.value_head_dim);
  if (dk == dv) {
    auto parts = mx::split(mx::reshape(h, {B, T, 2 * hk + hv, dk}), mx::Shape{hk, 2 * hk}, 2);
    if (parts.size() != 3) Fail("LinearAttentionConvolution failed to split activated head groups");
    return {parts[0], parts[1], parts[2]};
  }
  auto parts = mx::split(h, mx::Shape{hk * dk, 2 * hk * dk}, 2);
  if (parts.size() != 3) Fail("LinearAttentionConvolution failed to split activated QKV");
  return {mx::reshape(parts[0], {B, T, hk, dk}), mx::reshape(parts[1], {B, T, hk, dk}),
          mx::reshape(parts[2], {B, T, hv, dv})};
}

LinearAttentionConvolutionOutput LinearAttentionConvolution::Forward(const mx::array& x,
                                                                     const std::optional<mx::array>& previous_state,
                                                                     const std::optional<mx::array>& mask,
                                                                     bool return_state_history) const {
  if (x.ndim() != 3) Fail("LinearAttentionConvolution input must be rank-3 [batch, seq, channels]");
  if (static_cast<std::size_t>(x.shape(2)) != channels()) Fail("LinearAttentionConvolution input channels mismatch");
  auto r = conv_.Forward(x, previous_state, mask, return_state_history);
  auto [q, k, v] = Split(r.output);
  return {r.input, r.next_state, r.state_history, r.output, q, k, v};
}

LinearAttentionConvolutionOutput LinearAttentionConvolution::ForwardPacked(
    const mx::array& x, const mx::array& cu_seqlens, const std::optional<mx::array>& previous_state,
    bool return_state_history) const {
  if (x.ndim() != 2) Fail("LinearAttentionConvolution packed input must be rank-2 [tokens, channels]");
  if (static_cast<std::size_t>(x.shape(1)) != channels()) Fail("LinearAttentionConvolution packed input channels mismatch");
  if (cu_seqlens.ndim() != 1) Fail("LinearAttentionConvolution packed cu_seqlens must be rank-1");
  mx::array offsets = cu_seqlens.dtype() == mx::int32 ? cu_seqlens : mx::astype(cu_seqlens, mx::int32);
  mx::eval(offsets);
  const std::vector<int32_t> cu = offsets.to_vector<int32_t>();
  if (cu.size() < 2) Fail("LinearAttentionConvolution packed cu_seqlens must contain at least two elements");
  if (cu.front() != 0) Fail("LinearAttentionConvolution packed cu_seqlens must start at zero");
  if (cu.back() != x.shape(0)) Fail("LinearAttentionConvolution packed cu_seqlens final value must equal total tokens");
  const int sequences = static_cast<int>(cu.size()) - 1;
  if (previous_state) {
    if (previous_state->ndim() != 3) Fail("LinearAttentionConvolution packed previous_state must be rank-3");
    if (previous_state->shape(0) != sequences) Fail("LinearAttentionConvolution packed previous_state batch size mismatch");
  }
  const int C = x.shape(1);
  std::vector<mx::array> input, activated, queries, keys, values, states, histories;
  for (int i = 0; i < sequences; ++i) {
    const int start = cu[i], end = cu[i + 1];
    if (start < 0 || start >= end) Fail("LinearAttentionConvolution packed cu_seqlens must be strictly increasing");
    std::optional<mx::array> state;
    if (previous_state) {
      state = mx::slice(*previous_state, {i, 0, 0}, {i + 1, previous_state->shape(1), previous_state->shape(2)});
    }
    const auto r = Forward(mx::expand_dims(mx::slice(x, {start, 0}, {end, C}), 0), state, std::nullopt,
                           return_state_history);
    input.push_back(Squeeze0(r.input));
    activated.push_back(Squeeze0(r.activated));
    queries.push_back(Squeeze0(r.queries));
    keys.push_back(Squeeze0(r.keys));
    values.push_back(Squeeze0(r.values));
    if (r.next_state) states.push_back(*r.next_state);
    if (r.state_history) histories.push_back(Squeeze0(*r.state_history));
  }
  return {mx::concatenate(input, 0),     ConcatenateOrNone(states),   ConcatenateOrNone(histories),
          mx::concatenate(activated, 0), mx::concatenate(queries, 0), mx::concatenate(keys, 0),
          mx::concatenate(values, 0)};
}

std::tuple<mx::array, mx::array, mx::array> LinearAttentionConvolution::UnpackActivated(
    const mx::array& activated) const {
  if (activated.ndim() != 3) {
    Fail("LinearAttentionConvolution activated tensor must be rank-3 [batch, seq, channels]");
  }
  if (static_cast<std::size_t>(activated.shape(2)) != channels()) {
    Fail("LinearAttentionConvolution activated channels mismatch");
  }
  return Split(activated);
}

LinearAttentionConvolution LoadLinearAttentionConvolution(const weights::SafetensorsManifest& manifest,
                                                          const LinearAttentionConvolutionTensorNames& names,
                                                          const LinearAttentionConvolutionConfig& config,
                                                          Conv1dWeightLayout layout,
                                                          std::optional<ActivationKind> activation) {
  const std::size_t channels =
      2 * config.num_key_heads * config.key_head_dim + config.num_value_heads * config.value_head_dim;
  return LinearAttentionConvolution(
      LoadCausalDepthwiseConv1d(manifest, names.weight, channels, names.bias, activation, layout), config);
}

LinearAttentionQueryKeyPreparation::LinearAttentionQueryKeyPreparation(float eps) : eps_(eps) {
  if (!(eps_ > 0)) Fail("LinearAttentionQueryKeyPreparation eps must be positive");
}

std::pair<mx::array, mx::array> LinearAttentionQueryKeyPreparation::Forward(const mx::array& queries,
                                                                            const mx::array& keys) const {
  if (queries.ndim() == 0 || keys.ndim() == 0) Fail("LinearAttentionQueryKeyPreparation inputs must have rank >= 1");
  if (queries.shape() != keys.shape()) Fail("LinearAttentionQueryKeyPreparation queries/keys shape mismatch");
  const int dk = queries.shape(-1);
  if (dk == 0) Fail("LinearAttentionQueryKeyPreparation head_dim must be positive");
  const mx::Dtype t = queries.dtype();
  const bool float_type = t == mx::float16 || t == mx::float32 || t == mx::bfloat16;
  if (queries.ndim() == 4 && std::abs(eps_ - 1e-6f) <= 1e-12f && kernels::GpuKernelsUsable() && keys.dtype() == t &&
      float_type && dk >= 32 && dk % 32 == 0 && queries.size() <= 2147483647u) {
    static const auto kernel =
        kernels::Make("linear_attention_prepare_qk", {"q_raw", "k_raw", "T"}, {"q_prepared", "k_prepared"});
    const int B = queries.shape(0), T = queries.shape(1), H = queries.shape(2);
    auto out = kernel({queries, keys, mx::array(T, mx::int32)}, {queries.shape(), keys.shape()}, {t, keys.dtype()},
                      {32, T, B * H}, {32, 1, 1}, {{"InT", t}, {"Dk", dk}, {"H", H}}, std::nullopt, false, {});
    if (out.size() != 2) Fail("LinearAttentionQueryKeyPreparation metal kernel returned unexpected output count");
    return {out[0], out[1]};
  }
  const auto scaled = [this](const mx::array& x, float scale) {
    const mx::array normed = mx::fast::rms_norm(x, std::nullopt, eps_);
    mx::array y = mx::multiply(normed, mx::array(scale, normed.dtype()));
    return y.dtype() == x.dtype() ? y : mx::astype(y, x.dtype());
  };
  return {scaled(queries, 1.0f / static_cast<float>(dk)), scaled(keys, 1.0f / std::sqrt(static_cast<float>(dk)))};
}

}  // namespace vez::nn
