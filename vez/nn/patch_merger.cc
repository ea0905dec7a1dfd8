#include "vez/nn/patch_merger.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/casts.h"

namespace vez::nn {
namespace mx = mlx::core;

PatchMerger::PatchMerger(LayerNorm norm, DenseMlp mlp, size_t input_hidden_size, size_t spatial_merge_size,
                         bool norm_after_merge)
    : norm_(std::move(norm)),
      mlp_(std::move(mlp)),
      input_hidden_size_(input_hidden_size),
      spatial_merge_size_(spatial_merge_size),
      norm_after_merge_(norm_after_merge) {
  if (input_hidden_size_ == 0) throw std::runtime_error("PatchMerger input_hidden_size must be positive");
  if (spatial_merge_size_ == 0) throw std::runtime_error("PatchMerger spatial_merge_size must be positive");
  const size_t merged = input_hidden_size_ * spatial_merge_size_ * spatial_merge_size_;
  if (norm_.hidden_size() != (norm_after_merge_ ? merged : input_hidden_size_)) {
    throw std::runtime_error("PatchMerger norm dims mismatch");
  }
  if (mlp_.fc1().in_features() != merged) throw std::runtime_error("PatchMerger MLP input features mismatch");
}

PatchMergerOutput PatchMerger::Forward(const mx::array& x) const {
  if (x.ndim() != 2) throw std::runtime_error("PatchMerger hidden_states must be rank-2 [tokens, hidden]");
  if (static_cast<size_t>(x.shape(1)) != input_hidden_size_) {
    throw std::runtime_error("PatchMerger hidden_states hidden size mismatch");
  }
  const size_t block = spatial_merge_size_ * spatial_merge_size_;
  if (static_cast<size_t>(x.shape(0)) % block != 0) {
    throw std::runtime_error("PatchMerger token count must be divisible by spatial_merge_size^2");
  }
  const mx::Shape merged_shape{static_cast<int>(x.shape(0) / block), static_cast<int>(input_hidden_size_ * block)};
  if (norm_after_merge_) {
    const mx::array r = mx::reshape(x, merged_shape);
    const mx::array normed = CastLike(norm_.Forward(r), r);
    return {normed, normed, CastLike(mlp_.Forward(normed), normed)};
  }
  const mx::array normed = CastLike(norm_.Forward(x), x);
  const mx::array merged = mx::reshape(normed, merged_shape);
  return {normed, merged, CastLike(mlp_.Forward(merged), merged)};
}

mx::array PatchMerger::ForwardOutput(const mx::array& x) const { return Forward(x).output; }

PatchMerger LoadPatchMerger(const weights::SafetensorsManifest& manifest, const PatchMergerTensorNames& names,
                            PatchMergerConfig config) {
  LayerNorm norm = LoadLayerNorm(manifest, names.norm_weight, names.norm_bias, config.norm_eps);
  DenseMlp mlp = LoadDenseMlp(manifest, names.mlp, config.activation);
  return PatchMerger(std::move(norm), std::move(mlp), config.input_hidden_size, config.spatial_merge_size,
                     config.norm_after_merge);
}

}  // namespace vez::nn
