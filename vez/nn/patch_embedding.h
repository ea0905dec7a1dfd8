// The two small layers at the entry of the vision encoder.
//
// PatchEmbedding3d turns flattened pixel patches (one row per patch: channel slowest, then frame,
// pixel row, pixel column) into token embeddings with one three-dimensional convolution whose
// kernel equals its stride, so every patch maps to exactly one token.
//
// VisionRotaryEmbedding gives the rotary angles by position along one image axis; the vision
// tower puts each patch's row angles and column angles side by side as the per-token rotary
// frequencies of the packed attention.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mlx/array.h"

namespace vez::weights {
struct SafetensorsManifest;
}

namespace vez::nn {

class PatchEmbedding3d {
 public:
  // weight rank 5, channels last: [out_channels, temporal_patch, patch_height, patch_width,
  // in_channels]; bias (optional) [out_channels].
  PatchEmbedding3d(mlx::core::array weight, std::optional<mlx::core::array> bias);

  // flattened patches [N, patch_volume] → [N, out_channels].
  mlx::core::array Forward(const mlx::core::array& flattened_patches) const;

  // temporal_patch · patch_height · patch_width · in_channels.
  int64_t patch_volume() const;
  const mlx::core::array& weight() const { return weight_; }
  const std::optional<mlx::core::array>& bias() const { return bias_; }

 private:
  mlx::core::array weight_;
  std::optional<mlx::core::array> bias_;
};

// Reads the tensors unchanged: the stored weight must already be channels-last.
PatchEmbedding3d LoadPatchEmbedding3d(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                                      std::optional<std::string_view> bias_name);

class VisionRotaryEmbedding {
 public:
  // dim positive and even.
  VisionRotaryEmbedding(size_t dim, double theta);

  // float32 [n, dim / 2]: element [i, j] = i · theta^(−2j / dim).
  mlx::core::array Forward(size_t sequence_length) const;

  size_t dim() const { return dim_; }
  double theta() const { return theta_; }

 private:
  size_t dim_;
  double theta_;
};

}  // namespace vez::nn
