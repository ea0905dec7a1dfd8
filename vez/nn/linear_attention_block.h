// The token mixer of the linear-attention layers: input projections, the causal convolution with
// its head split, query/key preparation, the gated delta-state update, the gated RMS norm of its
// output and the output projection. The caller owns both states (convolution [B, K−1, C] and
// recurrent [B, Hv, Dv, Dk]), passes them in and gets the next ones back, optionally with the
// state after every step.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "mlx/array.h"
#include "vez/nn/gated_delta_state_update.h"
#include "vez/nn/linear_attention_convolution.h"
#include "vez/nn/linear_attention_input_projection.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/norms.h"

namespace vez::nn {

struct LinearAttentionBlockConfig {
  std::size_t num_key_heads = 0;
  std::size_t num_value_heads = 0;
  std::size_t key_head_dim = 0;
  std::size_t value_head_dim = 0;
  float qk_preparation_eps = 1e-6f;
  float output_norm_eps = 1e-6f;
  std::optional<ActivationKind> conv_activation = ActivationKind::Silu;
  ActivationKind output_norm_activation = ActivationKind::Silu;
  Conv1dWeightLayout conv_weight_layout = Conv1dWeightLayout::OutInKernel;
};

struct LinearAttentionBlockTensorNames {
  struct Projection {
    std::string_view weight;
    std::optional<std::string_view> bias;
  };
  LinearAttentionInputProjectionTensorNames input_projection;
  LinearAttentionConvolutionTensorNames convolution;
  GatedDeltaStateUpdateTensorNames state_update;
  std::string_view output_norm_weight;
  Projection output_projection;
};

struct LinearAttentionBlockProjectedOutput {
  std::optional<mlx::core::array> conv_state;  // absent when the kernel size is 1
  mlx::core::array recurrent_state;
  std::optional<mlx::core::array> conv_state_history;
  std::optional<mlx::core::array> recurrent_state_history;
  mlx::core::array output;  // [B, T, hidden], or [N, hidden] for the packed prefill
};

struct LinearAttentionBlockOutput {
  std::optional<mlx::core::array> conv_state;
  mlx::core::array recurrent_state;
  std::optional<mlx::core::array> conv_state_history;
  std::optional<mlx::core::array> recurrent_state_history;
  mlx::core::array core_output;  // [B, T, Hv, Dv], the state update's output
  mlx::core::array normed;       // [B, T, Hv, Dv], before the cast to x's type
  mlx::core::array output;
};

class LinearAttentionBlock {
 public:
  LinearAttentionBlock(LinearAttentionInputProjection input_projection, LinearAttentionConvolution convolution,
                       LinearAttentionQueryKeyPreparation qk_preparation, GatedDeltaStateUpdate state_update,
                       GatedRmsNorm output_norm, LinearProjection output_projection);

  // Every intermediate result. The mask [B, T] (keep where non-zero) reaches both the
  // convolution and the state update.
  LinearAttentionBlockOutput Forward(const mlx::core::array& x, std::optional<mlx::core::array> conv_state,
                                     std::optional<mlx::core::array> recurrent_state,
                                     std::optional<mlx::core::array> mask, bool return_state_history,
                                     bool prefill) const;
  // The lean entries: prefill → ForwardProjectedPrefill, else ForwardProjectedCached.
  LinearAttentionBlockProjectedOutput ForwardProjected(const mlx::core::array& x,
                                                       std::optional<mlx::core::array> conv_state,
                                                       std::optional<mlx::core::array> recurrent_state,
                                                       std::optional<mlx::core::array> mask,
                                                       bool return_state_history, bool prefill) const;
  LinearAttentionBlockProjectedOutput ForwardProjectedPrefill(const mlx::core::array& x,
                                                              std::optional<mlx::core::array> conv_state,
                                                              std::optional<mlx::core::array> recurrent_state,
                                                              std::optional<mlx::core::array> mask,
                                                              bool return_state_history) const;
  // T = 1 takes the decode path (matrices of [B·Hv, Dv] and [B, Hv·Dv]), longer inputs the
  // sequence path.
  LinearAttentionBlockProjectedOutput ForwardProjectedCached(const mlx::core::array& x,
                                                             std::optional<mlx::core::array> conv_state,
                                                             std::optional<mlx::core::array> recurrent_state,
                                                             std::optional<mlx::core::array> mask,
                                                             bool return_state_history) const;
  LinearAttentionBlockProjectedOutput ForwardProjectedSequenceFromPacked(
      const mlx::core::array& x, LinearAttentionInputProjectionPackedOutput packed,
      std::optional<mlx::core::array> conv_state, std::optional<mlx::core::array> recurrent_state,
      std::optional<mlx::core::array> mask, bool return_state_history) const;
  LinearAttentionBlockProjectedOutput ForwardProjectedDecodeFromPacked(
      const mlx::core::array& x, LinearAttentionInputProjectionPackedOutput packed,
      std::optional<mlx::core::array> conv_state, std::optional<mlx::core::array> recurrent_state,
      std::optional<mlx::core::array> mask, bool return_state_history) const;
  // states [N, hidden] holding the sequences delimited by cu_seqlens [S + 1]; one state row per
  // sequence in and out.
  LinearAttentionBlockProjectedOutput ForwardProjectedPackedPrefill(const mlx::core::array& states,
                                                                    const mlx::core::array& cu_seqlens,
                                                                    std::optional<mlx::core::array> conv_state,
                                                                    std::optional<mlx::core::array> recurrent_state,
                                                                    bool return_state_history) const;

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const std::function<void(LinearProjection&)>& visit);

  const LinearAttentionInputProjection& input_projection() const { return input_projection_; }
  const LinearAttentionConvolution& convolution() const { return convolution_; }
  const LinearAttentionQueryKeyPreparation& qk_preparation() const { return qk_preparation_; }
  const GatedDeltaStateUpdate& state_update() const { return state_update_; }
  const GatedRmsNorm& output_norm() const { return output_norm_; }
  const LinearProjection& output_projection() const { return output_projection_; }

 private:
  // Convolution and state update of the lean entries; `output` holds the state update's output.
  LinearAttentionBlockProjectedOutput ProjectedCore(const LinearAttentionInputProjectionPackedOutput& packed,
                                                    std::optional<mlx::core::array> conv_state,
                                                    std::optional<mlx::core::array> recurrent_state,
                                                    std::optional<mlx::core::array> mask,
                                                    bool return_state_history) const;
  // activation(gate) · rms_norm(core) (gate shaped as core), cast to `type`, reshaped to
  // `flat` and projected.
  mlx::core::array NormGateProject(const mlx::core::array& core, const mlx::core::array& gate, mlx::core::Dtype type,
                                   const mlx::core::Shape& flat) const;

  LinearAttentionInputProjection input_projection_;
  LinearAttentionConvolution convolution_;
  LinearAttentionQueryKeyPreparation qk_preparation_;
  GatedDeltaStateUpdate state_update_;
  GatedRmsNorm output_norm_;
  LinearProjection output_projection_;
};

LinearAttentionBlock LoadLinearAttentionBlock(const weights::SafetensorsManifest& manifest,
                                              const LinearAttentionBlockTensorNames& names,
                                              const LinearAttentionBlockConfig& config);

}  // namespace vez::nn
