// Block-local sliding-window attention for long sequences: queries in blocks of local_attention
// tokens, each block attending to its own span widened by local_attention / 2 keys on both
// sides, all blocks in one fused attention call with a per-block additive bias. Equals the dense
// window attention on every real token.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx/mlx.h"

namespace vez::modernbert {

struct LocalAttentionGeometry {
  uint64_t block = 0;          // queries per block (local_attention)
  uint64_t half_window = 0;    // local_attention / 2
  uint64_t window = 0;         // keys per block: block + 2·half_window
  uint64_t num_blocks = 0;     // ⌈L / block⌉
  uint64_t padded_length = 0;  // num_blocks · block
  uint64_t right_padding = 0;  // padded_length − L
  uint64_t halo_length = 0;    // padded_length + 2·half_window
};

LocalAttentionGeometry MakeLocalAttentionGeometry(uint64_t length, uint64_t local_attention);

// [B·num_blocks, 1, block, window] in `dtype`: 0 where the key lies in the sequence, is not
// padding and within half_window of the query, the masked value elsewhere.
mlx::core::array BuildBlockLocalAttentionBias(const std::optional<mlx::core::array>& attention_mask, int batch,
                                              int length, uint64_t local_attention, mlx::core::Dtype dtype);

// queries, keys, values [B, H, L, D] (rotated) → [B, H, L, D].
mlx::core::array BlockLocalScaledDotProductAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                                                     const mlx::core::array& values, int batch, int length,
                                                     const mlx::core::array& block_bias, uint64_t local_attention,
                                                     float scale);

}  // namespace vez::modernbert
