// Type casts at the layers' fixed points: a no-op when the array already has the type, so no
// copy node enters the graph.
#pragma once

#include "mlx/mlx.h"

namespace vez::nn {

inline mlx::core::array CastTo(const mlx::core::array& a, mlx::core::Dtype dtype) {
  return a.dtype() == dtype ? a : mlx::core::astype(a, dtype);
}

inline mlx::core::array CastLike(const mlx::core::array& a, const mlx::core::array& like) {
  return CastTo(a, like.dtype());
}

}  // namespace vez::nn
