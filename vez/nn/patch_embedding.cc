#include "vez/nn/patch_embedding.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/weights/safetensors.h"

namespace vez::nn {
namespace mx = mlx::core;

PatchEmbedding3d::PatchEmbedding3d(mx::array weight, std::optional<mx::array> bias)
    : weight_(std::move(weight)), bias_(std::move(bias)) {
  if (weight_.ndim() != 5) throw std::runtime_error("PatchEmbedding3d weight must be rank-5");
  if (bias_) {
    if (bias_->ndim() != 1) throw std::runtime_error("PatchEmbedding3d bias must be rank-1");
    if (bias_->shape(0) != weight_.shape(0)) {
      throw std::runtime_error("PatchEmbedding3d bias size must match out_channels");
    }
  }
}

int64_t PatchEmbedding3d::patch_volume() const {
  return static_cast<int64_t>(weight_.shape(1)) * weight_.shape(2) * weight_.shape(3) * weight_.shape(4);
}

mx::array PatchEmbedding3d::Forward(const mx::array& x) const {
  if (x.ndim() != 2) throw std::runtime_error("PatchEmbedding3d flattened_patches must be rank-2");
  if (x.shape(1) != patch_volume()) {
    throw std::runtime_error("PatchEmbedding3d flattened_patches last dimension must match patch_volume");
  }
  const int n = x.shape(0), t = weight_.shape(1), h = weight_.shape(2), w = weight_.shape(3), c = weight_.shape(4);
  const mx::array patches = mx::transpose(mx::reshape(x, {n, c, t, h, w}), {0, 2, 3, 4, 1});
  mx::array out = mx::conv3d(patches, weight_, {t, h, w}, {0, 0, 0}, {1, 1, 1}, 1);
  if (bias_) out = mx::add(out, *bias_);
  return mx::reshape(out, {n, weight_.shape(0)});
}

PatchEmbedding3d LoadPatchEmbedding3d(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                                      std::optional<std::string_view> bias_name) {
  mx::array weight = weights::LoadTensorBuffer(manifest, weight_name).ToMlxArray();
  std::optional<mx::array> bias;
  if (bias_name) bias = weights::LoadTensorBuffer(manifest, *bias_name).ToMlxArray();
  return PatchEmbedding3d(std::move(weight), std::move(bias));
}

VisionRotaryEmbedding::VisionRotaryEmbedding(size_t dim, double theta) : dim_(dim), theta_(theta) {
  if (dim_ == 0 || dim_ % 2 != 0) throw std::runtime_error("VisionRotaryEmbedding dim must be a positive even value");
}

mx::array VisionRotaryEmbedding::Forward(size_t sequence_length) const {
  const mx::array d(static_cast<float>(dim_));
  const mx::array base(static_cast<float>(theta_));
  const mx::array exponents = mx::divide(mx::arange(0.0, static_cast<double>(dim_), 2.0, mx::float32), d);
  const mx::array inverse = mx::divide(mx::ones_like(exponents), mx::power(base, exponents));
  const mx::array positions = mx::arange(0.0, static_cast<double>(sequence_length), 1.0, mx::float32);
  return mx::multiply(mx::expand_dims(positions, 1), mx::expand_dims(inverse, 0));
}

}  // namespace vez::nn
