// The two layers between a linear-attention block's input projection and its gated delta-state
// update: the causal convolution over the mixed query/key/value channels with the split into
// heads (also over packed sequences), and the per-head preparation of queries and keys
// (RMS-normalised, queries then scaled by 1/Dk and keys by 1/√Dk).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "mlx/array.h"
#include "vez/nn/causal_conv1d.h"

namespace vez::nn {

struct LinearAttentionConvolutionConfig {
  std::size_t num_key_heads = 0;    // Hk
  std::size_t num_value_heads = 0;  // Hv
  std::size_t key_head_dim = 0;     // Dk
  std::size_t value_head_dim = 0;   // Dv
};

struct LinearAttentionConvolutionTensorNames {
  std::string_view weight;
  std::optional<std::string_view> bias;
};

// Sequence form [B, T, ...] or packed form [N, ...] (next_state [S, K−1, C] one row per sequence).
struct LinearAttentionConvolutionOutput {
  mlx::core::array input;
  std::optional<mlx::core::array> next_state;
  std::optional<mlx::core::array> state_history;
  mlx::core::array activated;
  mlx::core::array queries;
  mlx::core::array keys;
  mlx::core::array values;
};

class LinearAttentionConvolution {
 public:
  // Channels C = 2·Hk·Dk + Hv·Dv: queries, keys, then values, each head-major.
  LinearAttentionConvolution(CausalDepthwiseConv1d conv, LinearAttentionConvolutionConfig config);

  LinearAttentionConvolutionOutput Forward(const mlx::core::array& x,
                                           const std::optional<mlx::core::array>& previous_state,
                                           const std::optional<mlx::core::array>& mask,
                                           bool return_state_history) const;
  // x [N, C] holding the sequences delimited by cu_seqlens [S + 1] end to end; each sequence starts
  // from its own row of previous_state [S, K−1, C], or from zeros. Reads cu_seqlens on the host.
  LinearAttentionConvolutionOutput ForwardPacked(const mlx::core::array& x, const mlx::core::array& cu_seqlens,
                                                 const std::optional<mlx::core::array>& previous_state,
                                                 bool return_state_history) const;
  // Queries, keys and values of activated [B, T, C].
  std::tuple<mlx::core::array, mlx::core::array, mlx::core::array> UnpackActivated(
      const mlx::core::array& activated) const;

  const CausalDepthwiseConv1d& conv() const { return conv_; }
  const LinearAttentionConvolutionConfig& config() const { return config_; }
  std::size_t channels() const;

 private:
  std::tuple<mlx::core::array, mlx::core::array, mlx::core::array> Split(const mlx::core::array& h) const;

  CausalDepthwiseConv1d conv_;
  LinearAttentionConvolutionConfig config_;
};

LinearAttentionConvolution LoadLinearAttentionConvolution(const weights::SafetensorsManifest& manifest,
                                                          const LinearAttentionConvolutionTensorNames& names,
                                                          const LinearAttentionConvolutionConfig& config,
                                                          Conv1dWeightLayout layout,
                                                          std::optional<ActivationKind> activation);

class LinearAttentionQueryKeyPreparation {
 public:
  explicit LinearAttentionQueryKeyPreparation(float eps);
  // Per head row (last axis Dk): q / √(mean(q²) + eps) / Dk and k / √(mean(k²) + eps) / √Dk, each
  // in its input's type. Equal shapes required.
  std::pair<mlx::core::array, mlx::core::array> Forward(const mlx::core::array& queries,
                                                        const mlx::core::array& keys) const;
  float eps() const { return eps_; }

 private:
  float eps_;
};

}  // namespace vez::nn
