#include "vez/nn/norms.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/weights/safetensors.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {
mx::array ReadTensor(const weights::SafetensorsManifest& manifest, std::string_view name) {
  return weights::LoadTensorBuffer(manifest, name).ToMlxArray();
}
}  // namespace

RmsNorm::RmsNorm(mx::array weight, float eps) : weight_(std::move(weight)), eps_(eps) {
  if (weight_.ndim() != 1) throw std::runtime_error("RmsNorm weight must be 1D");
  if (!(eps_ > 0)) throw std::runtime_error("RmsNorm eps must be positive");
}

mx::array RmsNorm::Forward(const mx::array& x) const {
  if (x.ndim() == 0) throw std::runtime_error("RmsNorm input must have at least one dimension");
  if (static_cast<size_t>(x.shape(-1)) != weight_.size()) {
    throw std::runtime_error("RmsNorm input hidden size does not match weight size");
  }
  return mx::fast::rms_norm(x, weight_, eps_);
}

RmsNorm LoadRmsNorm(const weights::SafetensorsManifest& manifest, std::string_view name, float eps,
                    float weight_offset) {
  mx::array weight = ReadTensor(manifest, name);
  if (weight_offset != 0.0f) weight = mx::add(weight, mx::array(weight_offset, weight.dtype()));
  return RmsNorm(std::move(weight), eps);
}

GatedRmsNorm::GatedRmsNorm(RmsNorm norm, ActivationKind gate_activation)
    : norm_(std::move(norm)), gate_activation_(gate_activation) {}

mx::array GatedRmsNorm::Forward(const mx::array& hidden_states, std::optional<mx::array> gate) const {
  mx::array y = norm_.Forward(hidden_states);
  if (gate) {
    if (gate->shape() != hidden_states.shape()) throw std::runtime_error("GatedRmsNorm gate shape must match hidden_states");
    y = ApplyGatedActivation(*gate, y, gate_activation_);
  }
  if (y.dtype() != hidden_states.dtype()) y = mx::astype(y, hidden_states.dtype());
  return y;
}

GatedRmsNorm LoadGatedRmsNorm(const weights::SafetensorsManifest& manifest, std::string_view name, float eps,
                              ActivationKind gate_activation, float weight_offset) {
  return GatedRmsNorm(LoadRmsNorm(manifest, name, eps, weight_offset), gate_activation);
}

LayerNorm::LayerNorm(std::optional<mx::array> weight, std::optional<mx::array> bias, float eps)
    : weight_(std::move(weight)), bias_(std::move(bias)), eps_(eps) {
  if (!(eps_ > 0)) throw std::runtime_error("LayerNorm eps must be positive");
  if (weight_) {
    if (weight_->ndim() != 1) throw std::runtime_error("LayerNorm weight must be 1D");
    hidden_size_ = weight_->size();
  }
  if (bias_) {
    if (bias_->ndim() != 1) throw std::runtime_error("LayerNorm bias must be 1D");
    if (hidden_size_ == 0) {
      hidden_size_ = bias_->size();
    } else if (hidden_size_ != bias_->size()) {
      throw std::runtime_error("LayerNorm weight and bias must have the same length");
    }
  }
}

mx::array LayerNorm::Forward(const mx::array& x) const {
  if (x.ndim() == 0) throw std::runtime_error("LayerNorm input must have at least one dimension");
  if (hidden_size_ != 0 && static_cast<size_t>(x.shape(-1)) != hidden_size_) {
    throw std::runtime_error("LayerNorm input hidden size does not match affine parameters");
  }
  return mx::fast::layer_norm(x, weight_, bias_, eps_);
}

LayerNorm LoadLayerNorm(const weights::SafetensorsManifest& manifest, std::string_view weight_name, float eps) {
  return LayerNorm(ReadTensor(manifest, weight_name), std::nullopt, eps);
}

LayerNorm LoadLayerNorm(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                        std::string_view bias_name, float eps) {
  return LayerNorm(ReadTensor(manifest, weight_name), ReadTensor(manifest, bias_name), eps);
}

}  // namespace vez::nn
