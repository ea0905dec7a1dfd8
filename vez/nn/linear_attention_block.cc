// The linear-attention block: the generic forward with every intermediate result, and the lean
// entries the decoder layer uses (sequence, single-token decode, packed prefill).
#include "vez/nn/linear_attention_block.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/activations.h"
#include "vez/weights/safetensors.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

[[noreturn]] void Fail(const char* message) { throw std::runtime_error(message); }

bool SameConfig(const LinearAttentionInputProjectionConfig& a, const LinearAttentionConvolutionConfig& b) {
  return a.num_key_heads == b.num_key_heads && a.num_value_heads == b.num_value_heads &&
         a.key_head_dim == b.key_head_dim && a.value_head_dim == b.value_head_dim;
}

}  // namespace

LinearAttentionBlock::LinearAttentionBlock(LinearAttentionInputProjection input_projection,
                                           LinearAttentionConvolution convolution,
                                           LinearAttentionQueryKeyPreparation qk_preparation,
                                           GatedDeltaStateUpdate state_update, GatedRmsNorm output_norm,
                                           LinearProjection output_projection)
    : input_projection_(std::move(input_projection)),
      convolution_(std::move(convolution)),
      qk_preparation_(qk_preparation),
      state_update_(std::move(state_update)),
      output_norm_(std::move(output_norm)),
      output_projection_(std::move(output_projection)) {
  const auto& config = input_projection_.config();
  if (!SameConfig(config, convolution_.config())) Fail("LinearAttentionBlock input_projection/convolution config mismatch");
  if (state_update_.a_log().size() != config.num_value_heads) Fail("LinearAttentionBlock state_update num_value_heads mismatch");
  if (output_norm_.norm().weight().size() != config.value_head_dim) Fail("LinearAttentionBlock output_norm dims mismatch");
  if (output_projection_.in_features() != config.num_value_heads * config.value_head_dim) {
    Fail("LinearAttentionBlock output_projection in_features mismatch");
  }
  if (output_projection_.out_features() != input_projection_.groups()[0].projection.in_features()) {
    Fail("LinearAttentionBlock output_projection out_features mismatch");
  }
}

mx::array LinearAttentionBlock::NormGateProject(const mx::array& core, const mx::array& gate, mx::Dtype type,
                                                const mx::Shape& flat) const {
  const mx::array y = mx::fast::rms_norm(core, output_norm_.norm().weight(), output_norm_.norm().eps());
  mx::array g = ApplyGatedActivation(gate, y, output_norm_.gate_activation());
  if (g.dtype() != type) g = mx::astype(g, type);
  return output_projection_.Forward(mx::reshape(g, flat));
}

LinearAttentionBlockOutput LinearAttentionBlock::Forward(const mx::array& x, std::optional<mx::array> conv_state,
                                                         std::optional<mx::array> recurrent_state,
                                                         std::optional<mx::array> mask, bool return_state_history,
                                                         bool prefill) const {
  const auto& config = input_projection_.config();
  const int B = x.shape(0), T = x.shape(1);
  const int hv = static_cast<int>(config.num_value_heads), dv = static_cast<int>(config.value_head_dim);
  const auto packed = prefill ? input_projection_.ForwardPrefillPacked(x) : input_projection_.ForwardCachedPacked(x);
  const mx::array z = mx::reshape(packed.output_gate, {B, T, hv, dv});
  const auto c = convolution_.Forward(packed.mixed_qkv, std::move(conv_state), mask, return_state_history);
  const auto [q, k] = qk_preparation_.Forward(c.queries, c.keys);
  auto u = state_update_.Forward(q, k, c.values, packed.decay_input, packed.update_gate_input,
                                 std::move(recurrent_state), std::move(mask), return_state_history);
  const mx::array normed = output_norm_.Forward(u.output, z);
  const mx::array cast = normed.dtype() == x.dtype() ? normed : mx::astype(normed, x.dtype());
  const mx::array output = output_projection_.Forward(mx::reshape(cast, {B, T, hv * dv}));
  return {c.next_state, u.state, c.state_history, u.state_history, u.output, normed, output};
}

LinearAttentionBlockProjectedOutput LinearAttentionBlock::ForwardProjected(const mx::array& x,
                                                                           std::optional<mx::array> conv_state,
                                                                           std::optional<mx::array> recurrent_state,
                                                                           std::optional<mx::array> mask,
                                                                           bool return_state_history, bool prefill) const {
  return prefill ? ForwardProjectedPrefill(x, std::move(conv_state), std::move(recurrent_state), std::move(mask),
                                           return_state_history)
                 : ForwardProjectedCached(x, std::move(conv_state), std::move(recurrent_state), std::move(mask),
                                          return_state_history);
}

LinearAttentionBlockProjectedOutput LinearAttentionBlock::ForwardProjectedPrefill(
    const mx::array& x, std::optional<mx::array> conv_state, std::optional<mx::array> recurrent_state,
    std::optional<mx::array> mask, bool return_state_history) const {
  return ForwardProjectedSequenceFromPacked(x, input_projection_.ForwardPrefillPacked(x), std::move(conv_state),
                                            std::move(recurrent_state), std::move(mask), return_state_history);
}

LinearAttentionBlockProjectedOutput LinearAttentionBlock::ForwardProjectedCached(
    const mx::array& x, std::optional<mx::array> conv_state, std::optional<mx::array> recurrent_state,
    std::optional<mx::array> mask, bool return_state_history) const {
  auto packed = input_projection_.ForwardCachedPacked(x);
  if (x.ndim() < 2) Fail("LinearAttentionInputProjection input must be rank-3 [batch, seq, hidden]");
  if (x.shape(1) == 1) {
    return ForwardProjectedDecodeFromPacked(x, std::move(packed), std::move(conv_state), std::move(recurrent_state),
                                            std::move(mask), return_state_history);
  }
  return ForwardProjectedSequenceFromPacked(x, std::move(packed), std::move(conv_state), std::move(recurrent_state),
                                            std::move(mask), return_state_history);
}

LinearAttentionBlockProjectedOutput LinearAttentionBlock::ProjectedCore(
    const LinearAttentionInputProjectionPackedOutput& packed, std::optional<mx::array> conv_state,
    std::optional<mx::array> recurrent_state, std::optional<mx::array> mask, bool return_state_history) const {
  const auto c = convolution_.Forward(packed.mixed_qkv, std::move(conv_state), mask, return_state_history);
  auto u = state_update_.ForwardProjectedRawQk(c.queries, c.keys, c.values, packed.decay_input,
                                               packed.update_gate_input, qk_preparation_.eps(),
                                               std::move(recurrent_state), std::move(mask), return_state_history);
  return {c.next_state, u.state, c.state_history, u.state_history, u.output};
}

LinearAttentionBlockProjectedOutput LinearAttentionBlock::ForwardProjectedSequenceFromPacked(
    const mx::array& x, LinearAttentionInputProjectionPackedOutput packed, std::optional<mx::array> conv_state,
    std::optional<mx::array> recurrent_state, std::optional<mx::array> mask, bool return_state_history) const {
  const auto& config = input_projection_.config();
  const int B = x.shape(0), T = x.shape(1);
  const int hv = static_cast<int>(config.num_value_heads), dv = static_cast<int>(config.value_head_dim);
  auto r = ProjectedCore(packed, std::move(conv_state), std::move(recurrent_state), std::move(mask), return_state_history);
  r.output = NormGateProject(r.output, mx::reshape(packed.output_gate, {B, T, hv, dv}), x.dtype(), {B, T, hv * dv});
  return r;
}

LinearAttentionBlockProjectedOutput LinearAttentionBlock::ForwardProjectedDecodeFromPacked(
    const mx::array& x, LinearAttentionInputProjectionPackedOutput packed, std::optional<mx::array> conv_state,
    std::optional<mx::array> recurrent_state, std::optional<mx::array> mask, bool return_state_history) const {
  const auto& config = input_projection_.config();
  const int B = x.shape(0), T = x.shape(1);
  const int hv = static_cast<int>(config.num_value_heads), dv = static_cast<int>(config.value_head_dim);
  auto r = ProjectedCore(packed, std::move(conv_state), std::move(recurrent_state), std::move(mask), return_state_history);
  const mx::array o = NormGateProject(mx::reshape(r.output, {B * hv, dv}), mx::reshape(packed.output_gate, {B * hv, dv}),
                                      x.dtype(), {B, hv * dv});
  const int hidden = static_cast<int>(input_projection_.groups()[0].projection.in_features());
  r.output = mx::reshape(o, {B, T, hidden});
  return r;
}

LinearAttentionBlockProjectedOutput LinearAttentionBlock::ForwardProjectedPackedPrefill(
    const mx::array& states, const mx::array& cu_seqlens, std::optional<mx::array> conv_state,
    std::optional<mx::array> recurrent_state, bool return_state_history) const {
  if (states.ndim() != 2) Fail("LinearAttentionBlock packed prefill expects rank-2 [tokens, hidden] states");
  if (static_cast<size_t>(states.shape(1)) != input_projection_.groups()[0].projection.in_features()) {
    Fail("LinearAttentionBlock packed prefill hidden size mismatch");
  }
  const auto& config = input_projection_.config();
  const int N = states.shape(0);
  const int hv = static_cast<int>(config.num_value_heads), dv = static_cast<int>(config.value_head_dim);
  auto packed = input_projection_.ForwardPrefillPacked(mx::expand_dims(states, 0));
  for (mx::array* a : {&packed.mixed_qkv, &packed.output_gate, &packed.decay_input, &packed.update_gate_input}) {
    *a = mx::squeeze(*a, 0);
  }
  const auto c = convolution_.ForwardPacked(packed.mixed_qkv, cu_seqlens, std::move(conv_state), return_state_history);
  const auto [q, k] = qk_preparation_.Forward(c.queries, c.keys);
  const mx::array beta = mx::squeeze(state_update_.ComputeBeta(mx::expand_dims(packed.update_gate_input, 0)), 0);
  const mx::array decay = mx::squeeze(state_update_.ComputeDecay(mx::expand_dims(packed.decay_input, 0)), 0);
  auto u = state_update_.ForwardPackedPrepared(q, k, c.values, beta, decay, cu_seqlens, std::move(recurrent_state),
                                               return_state_history);
  const mx::array output =
      NormGateProject(u.output, mx::reshape(packed.output_gate, {N, hv, dv}), states.dtype(), {N, hv * dv});
  return {c.next_state, u.state, c.state_history, u.state_history, output};
}

void LinearAttentionBlock::SetLora(const LoraAdapterSet* set) {
  input_projection_.SetLora(set);
  output_projection_.SetLora(set);
}

void LinearAttentionBlock::VisitLinearProjections(const std::function<void(LinearProjection&)>& visit) {
  input_projection_.VisitLinearProjections(visit);
  visit(output_projection_);
}

LinearAttentionBlock LoadLinearAttentionBlock(const weights::SafetensorsManifest& manifest,
                                              const LinearAttentionBlockTensorNames& names,
                                              const LinearAttentionBlockConfig& config) {
  const LinearAttentionInputProjectionConfig heads{config.num_key_heads, config.num_value_heads, config.key_head_dim,
                                                   config.value_head_dim};
  return LinearAttentionBlock(
      LoadLinearAttentionInputProjection(manifest, names.input_projection, heads),
      LoadLinearAttentionConvolution(manifest, names.convolution,
                                     {config.num_key_heads, config.num_value_heads, config.key_head_dim,
                                      config.value_head_dim},
                                     config.conv_weight_layout, config.conv_activation),
      LinearAttentionQueryKeyPreparation(config.qk_preparation_eps),
      LoadGatedDeltaStateUpdate(manifest, names.state_update),
      LoadGatedRmsNorm(manifest, names.output_norm_weight, config.output_norm_eps, config.output_norm_activation, 0.0f),
      LoadLinearProjection(manifest, names.output_projection.weight, names.output_projection.bias, nullptr));
}

}  // namespace vez::nn
