// One-dimensional convolution over channels-last activations ([batch, length, channels]), and the
// causal depthwise convolution of the linear-attention layers: each channel has its own filter of
// K taps and step t sees steps t−K+1 … t. The caller carries the convolution state between calls
// (the K−1 most recent inputs, oldest first, [B, K−1, C]); the layers hold only weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mlx/array.h"
#include "vez/nn/activations.h"

namespace vez::weights {
struct SafetensorsManifest;
}

namespace vez::nn {

class Conv1d {
 public:
  // weight [out_channels, kernel_size, in_channels_per_group]; bias [out_channels].
  Conv1d(mlx::core::array weight, std::optional<mlx::core::array> bias, int stride, int padding, int dilation,
         int groups);
  // x [batch, length, groups · in_channels_per_group] -> [batch, out_length, out_channels].
  mlx::core::array Forward(const mlx::core::array& x) const;

  const mlx::core::array& weight() const { return weight_; }
  const std::optional<mlx::core::array>& bias() const { return bias_; }
  int stride() const { return stride_; }
  int padding() const { return padding_; }
  int dilation() const { return dilation_; }
  int groups() const { return groups_; }

 private:
  mlx::core::array weight_;
  std::optional<mlx::core::array> bias_;
  int stride_;
  int padding_;
  int dilation_;
  int groups_;
};

// How a checkpoint stores a convolution weight.
enum class Conv1dWeightLayout : int32_t {
  OutKernelIn = 0,  // [out, kernel, in_per_group], used as is
  OutInKernel = 1,  // [out, in_per_group, kernel], transposed on load
};

Conv1d LoadConv1d(const weights::SafetensorsManifest& manifest, std::string_view weight_name, int groups,
                  std::optional<std::string_view> bias_name, int stride, int padding, int dilation,
                  Conv1dWeightLayout layout);

struct CausalDepthwiseConv1dOutput {
  mlx::core::array input;                         // [B, T, C] after the mask
  std::optional<mlx::core::array> next_state;     // [B, K−1, C]; absent when K = 1
  std::optional<mlx::core::array> state_history;  // [B, T, K−1, C]: the state after every step
  mlx::core::array convolved;                     // [B, T, C] before the activation
  mlx::core::array output;                        // [B, T, C] activated, in convolved's type
};

class CausalDepthwiseConv1d {
 public:
  // conv: weight [C, K, 1], groups C, stride 1, padding 0, dilation 1.
  CausalDepthwiseConv1d(Conv1d conv, std::optional<ActivationKind> activation);

  // weight, then bias, prefix_taps and last_tap where present.
  std::vector<mlx::core::array> ParameterArrays() const;

  // x [B, T, C]. No previous_state starts a sequence (K−1 zero steps before it). Masked steps
  // (mask [B, T], keep where non-zero) enter the convolution and the state as zeros. A decode
  // step (T = 1, a state passed, no mask) skips the convolution primitive.
  CausalDepthwiseConv1dOutput Forward(const mlx::core::array& x, const std::optional<mlx::core::array>& previous_state,
                                      const std::optional<mlx::core::array>& mask, bool return_state_history) const;

  const Conv1d& conv() const { return conv_; }
  const std::optional<ActivationKind>& activation() const { return activation_; }
  int kernel_size() const { return conv_.weight().shape(1); }
  int channels() const { return conv_.weight().shape(0); }

 private:
  Conv1d conv_;
  std::optional<ActivationKind> activation_;
  std::optional<mlx::core::array> prefix_taps_;  // [K−1, C], taps 0 … K−2
  std::optional<mlx::core::array> last_tap_;     // [C], the tap of the newest input
};

CausalDepthwiseConv1d LoadCausalDepthwiseConv1d(const weights::SafetensorsManifest& manifest,
                                                std::string_view weight_name, std::size_t channels,
                                                std::optional<std::string_view> bias_name,
                                                std::optional<ActivationKind> activation, Conv1dWeightLayout layout);

}  // namespace vez::nn
