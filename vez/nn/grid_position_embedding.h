// Learned absolute position embeddings of the vision encoder, resampled to each image's grid.
//
// The encoder learns one embedding per cell of an N × N grid. An image of h × w patches samples
// that grid bilinearly with corner-aligned coordinates (its first and last rows and columns fall
// exactly on the grid's), every frame gets the same embeddings, and the tokens are ordered with
// each m × m block of neighbouring patches contiguous (m = spatial merge size), the order the
// patch merger expects.
#pragma once

#include "mlx/array.h"
#include "vez/nn/token_embedding.h"

namespace vez::nn {

class InterpolatedGridPositionEmbedding2d {
 public:
  // table: N² rows, row index = grid row · N + grid column.
  InterpolatedGridPositionEmbedding2d(TokenEmbedding table, size_t num_grid_per_side);

  // grid_thw [n, 3] of any numeric type, one (frames, patch rows, patch columns) row per image;
  // read on the host. Returns [Σ t·h·w, D] in the table's lookup type.
  mlx::core::array Forward(const mlx::core::array& grid_thw, size_t spatial_merge_size) const;

  const TokenEmbedding& table() const { return table_; }
  size_t num_grid_per_side() const { return num_grid_per_side_; }

 private:
  TokenEmbedding table_;
  size_t num_grid_per_side_;
};

}  // namespace vez::nn
