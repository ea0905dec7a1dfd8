// The linear-attention decoder layer: norm, block, residual and the feed-forward half.
#include "vez/nn/linear_attention_decoder_layer.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/casts.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

[[noreturn]] void Fail(const char* message) { throw std::runtime_error(message); }


// Position `row` of a [B, T, hidden] array ([B, hidden]); a [B, hidden] array is its own row 0.
mx::array Row(const mx::array& a, std::size_t row) {
  if (a.ndim() == 3) {
    if (row >= static_cast<std::size_t>(a.shape(1))) Fail("LinearAttentionDecoderLayer output row index is out of range");
    return mx::take(a, static_cast<int>(row), 1);
  }
  if (a.ndim() == 2) {
    if (row != 0) Fail("LinearAttentionDecoderLayer rank-2 row index must be zero");
    return a;
  }
  Fail("LinearAttentionDecoderLayer output-row path expects rank-2 or rank-3 states");
}

}  // namespace

LinearAttentionDecoderLayer::LinearAttentionDecoderLayer(RmsNorm input_norm, LinearAttentionBlock attention_block,
                                                         DecoderFeedForward feed_forward)
    : input_norm_(std::move(input_norm)),
      attention_block_(std::move(attention_block)),
      feed_forward_(std::move(feed_forward)) {
  const size_t width = input_norm_.weight().size();
  if (width != attention_block_.input_projection().groups()[0].projection.in_features()) {
    Fail("LinearAttentionDecoderLayer input_norm dims must match attention block hidden size");
  }
  if (width != feed_forward_.norm().weight().size()) {
    Fail("LinearAttentionDecoderLayer input_norm dims must match feed-forward dims");
  }
}

LinearAttentionDecoderLayerOutput LinearAttentionDecoderLayer::Finish(const mx::array& x, const mx::array& normed,
                                                                      LinearAttentionBlockProjectedOutput r,
                                                                      std::optional<std::size_t> row) const {
  mx::array a = CastTo(r.output, x.dtype());
  mx::array residual = CastTo(mx::add(x, a), x.dtype());
  if (row) {
    a = Row(a, *row);
    residual = Row(residual, *row);
  }
  auto f = feed_forward_.Forward(residual);
  return {std::move(r.conv_state), std::move(r.recurrent_state), std::move(r.conv_state_history),
          std::move(r.recurrent_state_history), normed, a, residual, f.normed, f.mlp_output, f.output};
}

LinearAttentionDecoderLayerOutput LinearAttentionDecoderLayer::Forward(const mx::array& x,
                                                                       std::optional<mx::array> conv_state,
                                                                       std::optional<mx::array> recurrent_state,
                                                                       std::optional<mx::array> mask,
                                                                       bool return_state_history, bool prefill) const {
  const mx::array h = CastTo(input_norm_.Forward(x), x.dtype());
  auto r = attention_block_.ForwardProjected(h, std::move(conv_state), std::move(recurrent_state), std::move(mask),
                                             return_state_history, prefill);
  return Finish(x, h, std::move(r), std::nullopt);
}

LinearAttentionDecoderLayerOutput LinearAttentionDecoderLayer::ForwardOutputRow(
    const mx::array& x, std::size_t row, std::optional<mx::array> conv_state, std::optional<mx::array> recurrent_state,
    std::optional<mx::array> mask, bool return_state_history, bool prefill) const {
  const mx::array h = CastTo(input_norm_.Forward(x), x.dtype());
  auto r = attention_block_.ForwardProjected(h, std::move(conv_state), std::move(recurrent_state), std::move(mask),
                                             return_state_history, prefill);
  return Finish(x, h, std::move(r), row);
}

LinearAttentionDecoderLayerOutput LinearAttentionDecoderLayer::ForwardPackedPrefill(
    const mx::array& states, const mx::array& cu_seqlens, std::optional<mx::array> conv_state,
    std::optional<mx::array> recurrent_state, bool return_state_history) const {
  if (states.ndim() != 2) Fail("LinearAttentionDecoderLayer packed prefill expects rank-2 [tokens, hidden] states");
  const mx::array h = CastTo(input_norm_.Forward(states), states.dtype());
  auto r = attention_block_.ForwardProjectedPackedPrefill(h, cu_seqlens, std::move(conv_state),
                                                          std::move(recurrent_state), return_state_history);
  return Finish(states, h, std::move(r), std::nullopt);
}

void LinearAttentionDecoderLayer::SetLora(const LoraAdapterSet* set) {
  attention_block_.SetLora(set);
  feed_forward_.SetLora(set);
}

void LinearAttentionDecoderLayer::VisitLinearProjections(const std::function<void(LinearProjection&)>& visit) {
  attention_block_.VisitLinearProjections(visit);
  feed_forward_.VisitLinearProjections(visit);
}

LinearAttentionDecoderLayer LoadLinearAttentionDecoderLayer(const weights::SafetensorsManifest& manifest,
                                                            const LinearAttentionDecoderLayerTensorNames& names,
                                                            const LinearAttentionDecoderLayerConfig& config) {
  return LinearAttentionDecoderLayer(
      LoadRmsNorm(manifest, names.input_norm_weight, config.input_norm_eps, config.input_norm_weight_offset),
      LoadLinearAttentionBlock(manifest, names.attention, config.attention),
      LoadDecoderFeedForward(manifest, names.feed_forward, config.feed_forward));
}

}  // namespace vez::nn
