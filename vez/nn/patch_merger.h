// The end of the vision encoder: every m × m block of neighbouring patch tokens (m = spatial merge
// size) becomes one token in the language model's width through a layer norm and a two-layer
// MLP. The encoder keeps each block's m² tokens consecutive, so merging is a reshape of m²
// consecutive rows into one row. The norm runs on every patch token before the merge, or on the
// merged token after it.
#pragma once

#include <string_view>

#include "mlx/array.h"
#include "vez/nn/activations.h"
#include "vez/nn/mlp.h"
#include "vez/nn/norms.h"

namespace vez::nn {

struct PatchMergerConfig {
  size_t input_hidden_size = 0;
  size_t spatial_merge_size = 0;
  float norm_eps = 1e-6f;
  ActivationKind activation = ActivationKind::Gelu;
  bool norm_after_merge = false;  // norm over merged tokens (width input_hidden_size · m²)
};

struct PatchMergerTensorNames {
  std::string_view norm_weight;
  std::string_view norm_bias;
  DenseMlpTensorNames mlp;
};

struct PatchMergerOutput {
  mlx::core::array normed;  // [T, hidden], or [T / m², hidden · m²] when the norm follows the merge
  mlx::core::array merged;  // [T / m², hidden · m²], the MLP input
  mlx::core::array output;  // [T / m², MLP out_features]
};

class PatchMerger {
 public:
  PatchMerger(LayerNorm norm, DenseMlp mlp, size_t input_hidden_size, size_t spatial_merge_size,
              bool norm_after_merge);

  // hidden [T, input_hidden_size], T a multiple of m².
  PatchMergerOutput Forward(const mlx::core::array& hidden) const;
  mlx::core::array ForwardOutput(const mlx::core::array& hidden) const;

  void SetLora(const LoraAdapterSet* set) { mlp_.SetLora(set); }
  void VisitLinearProjections(const LinearProjectionVisitor& visitor) { mlp_.VisitLinearProjections(visitor); }

  size_t input_hidden_size() const { return input_hidden_size_; }
  size_t spatial_merge_size() const { return spatial_merge_size_; }
  bool norm_after_merge() const { return norm_after_merge_; }

 private:
  LayerNorm norm_;
  DenseMlp mlp_;
  size_t input_hidden_size_;
  size_t spatial_merge_size_;
  bool norm_after_merge_;
};

PatchMerger LoadPatchMerger(const weights::SafetensorsManifest& manifest, const PatchMergerTensorNames& names,
                            PatchMergerConfig config);

}  // namespace vez::nn
