// Normalisation layers over the last axis: RMS norm, RMS norm times an activated gate, and layer
// norm. They validate shapes and carry parameters; the arithmetic is the array layer's fused
// normalisation.
#pragma once

#include <optional>
#include <string_view>

#include "mlx/array.h"
#include "vez/nn/activations.h"

namespace vez::weights {
struct SafetensorsManifest;
}

namespace vez::nn {

class RmsNorm {
 public:
  // weight: rank 1 ("RmsNorm weight must be 1D"); eps > 0 ("RmsNorm eps must be positive").
  RmsNorm(mlx::core::array weight, float eps);
  // x / sqrt(mean(x²) + eps) · weight; no cast.
  mlx::core::array Forward(const mlx::core::array& x) const;
  const mlx::core::array& weight() const { return weight_; }
  float eps() const { return eps_; }

 private:
  mlx::core::array weight_;
  float eps_;
};

// The stored weight plus `weight_offset` (added once, in the weight's type, when not 0).
RmsNorm LoadRmsNorm(const weights::SafetensorsManifest& manifest, std::string_view name, float eps,
                    float weight_offset);

class GatedRmsNorm {
 public:
  GatedRmsNorm(RmsNorm norm, ActivationKind gate_activation);
  // activation(gate) · norm(x) when a gate is given (same shape as x), cast to x's type.
  mlx::core::array Forward(const mlx::core::array& hidden_states, std::optional<mlx::core::array> gate) const;
  const RmsNorm& norm() const { return norm_; }
  ActivationKind gate_activation() const { return gate_activation_; }

 private:
  RmsNorm norm_;
  ActivationKind gate_activation_;
};

GatedRmsNorm LoadGatedRmsNorm(const weights::SafetensorsManifest& manifest, std::string_view name, float eps,
                              ActivationKind gate_activation, float weight_offset);

class LayerNorm {
 public:
  LayerNorm(std::optional<mlx::core::array> weight, std::optional<mlx::core::array> bias, float eps);
  mlx::core::array Forward(const mlx::core::array& x) const;
  size_t hidden_size() const { return hidden_size_; }

 private:
  std::optional<mlx::core::array> weight_;
  std::optional<mlx::core::array> bias_;
  size_t hidden_size_ = 0;
  float eps_;
};

LayerNorm LoadLayerNorm(const weights::SafetensorsManifest& manifest, std::string_view weight_name, float eps);
LayerNorm LoadLayerNorm(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                        std::string_view bias_name, float eps);

}  // namespace vez::nn
