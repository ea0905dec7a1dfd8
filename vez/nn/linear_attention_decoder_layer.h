// One pre-norm decoder layer around the linear-attention block: input norm, block, residual, then
// the feed-forward half. The block's convolution and recurrent states (and their histories on
// request) pass through to the caller, who keeps them per layer and sequence.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "mlx/array.h"
#include "vez/nn/linear_attention_block.h"
#include "vez/nn/mlp.h"
#include "vez/nn/norms.h"

namespace vez::nn {

struct LinearAttentionDecoderLayerConfig {
  float input_norm_eps = 1e-6f;
  float input_norm_weight_offset = 0.0f;
  LinearAttentionBlockConfig attention;
  DecoderFeedForwardConfig feed_forward;
};

struct LinearAttentionDecoderLayerTensorNames {
  std::string_view input_norm_weight;
  LinearAttentionBlockTensorNames attention;
  DecoderFeedForwardTensorNames feed_forward;
};

struct LinearAttentionDecoderLayerOutput {
  std::optional<mlx::core::array> conv_state;
  mlx::core::array recurrent_state;
  std::optional<mlx::core::array> conv_state_history;
  std::optional<mlx::core::array> recurrent_state_history;
  mlx::core::array normed_input;        // all positions, in x's type
  mlx::core::array attention_output;    // in x's type
  mlx::core::array attention_residual;  // x + attention_output
  mlx::core::array post_attention_normed;
  mlx::core::array mlp_output;
  mlx::core::array output;
};

class LinearAttentionDecoderLayer {
 public:
  LinearAttentionDecoderLayer(RmsNorm input_norm, LinearAttentionBlock attention_block, DecoderFeedForward feed_forward);

  // prefill: the block's sequence path; otherwise its cached path (the decode path for T = 1).
  LinearAttentionDecoderLayerOutput Forward(const mlx::core::array& x, std::optional<mlx::core::array> conv_state,
                                            std::optional<mlx::core::array> recurrent_state,
                                            std::optional<mlx::core::array> mask, bool return_state_history,
                                            bool prefill) const;
  // The block over every position (it advances the states), the feed-forward half at `row` only:
  // the residual onward are [B, hidden].
  LinearAttentionDecoderLayerOutput ForwardOutputRow(const mlx::core::array& x, std::size_t row,
                                                     std::optional<mlx::core::array> conv_state,
                                                     std::optional<mlx::core::array> recurrent_state,
                                                     std::optional<mlx::core::array> mask, bool return_state_history,
                                                     bool prefill) const;
  // states [N, hidden] holding the sequences delimited by cu_seqlens end to end.
  LinearAttentionDecoderLayerOutput ForwardPackedPrefill(const mlx::core::array& states,
                                                         const mlx::core::array& cu_seqlens,
                                                         std::optional<mlx::core::array> conv_state,
                                                         std::optional<mlx::core::array> recurrent_state,
                                                         bool return_state_history) const;

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const std::function<void(LinearProjection&)>& visit);

  const RmsNorm& input_norm() const { return input_norm_; }
  const LinearAttentionBlock& attention_block() const { return attention_block_; }
  const DecoderFeedForward& feed_forward() const { return feed_forward_; }

 private:
  LinearAttentionDecoderLayerOutput Finish(const mlx::core::array& x, const mlx::core::array& normed,
                                           LinearAttentionBlockProjectedOutput r,
                                           std::optional<std::size_t> row) const;

  RmsNorm input_norm_;
  LinearAttentionBlock attention_block_;
  DecoderFeedForward feed_forward_;
};

LinearAttentionDecoderLayer LoadLinearAttentionDecoderLayer(const weights::SafetensorsManifest& manifest,
                                                            const LinearAttentionDecoderLayerTensorNames& names,
                                                            const LinearAttentionDecoderLayerConfig& config);

}  // namespace vez::nn
