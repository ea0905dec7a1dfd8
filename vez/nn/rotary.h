// Rotary position embedding of queries and keys: from precomputed cosine and sine tables with the
// rotate-half convention, or through the array layer's fused rope. Queries and keys are rotated in
// one operation (stacked on the heads axis) whenever their shapes allow.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "mlx/array.h"

namespace vez::nn {

// The arguments of the fused rope.
struct FastRotaryEmbedding {
  int dims = 0;
  bool traditional = false;
  std::optional<float> base;
  float scale = 1.0f;
  std::variant<int, mlx::core::array> offset = 0;
  std::optional<mlx::core::array> freqs;
};

// [−x[..., D/2:], x[..., :D/2]].
mlx::core::array RotateHalf(const mlx::core::array& x);

// q, k of rank R; cos, sin of rank R − 1 (a broadcast axis is inserted at unsqueeze_dim). The
// first cos.shape(-1) features of each head are rotated, the rest pass through.
std::pair<mlx::core::array, mlx::core::array> ApplyRotaryPositionEmbedding(const mlx::core::array& queries,
                                                                           const mlx::core::array& keys,
                                                                           const mlx::core::array& cos,
                                                                           const mlx::core::array& sin,
                                                                           int unsqueeze_dim);

std::pair<mlx::core::array, mlx::core::array> ApplyRotaryPositionEmbeddingFast(const mlx::core::array& queries,
                                                                               const mlx::core::array& keys,
                                                                               const FastRotaryEmbedding& embedding);

}  // namespace vez::nn
