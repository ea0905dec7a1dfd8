// The greedy token of each hidden row over a dense [V, H] table, without forming the [rows, V]
// logits: one kernel takes the best of every 256 tokens per row, a second the best block. Dot
// products accumulate in float32 whatever the input type; ties go to the smaller token id, NaN
// never wins, and a row with nothing to pick yields -1.
#pragma once

#include "mlx/array.h"

namespace vez::qwen35::detail {

// The kernels run (GPU reported and the default device), hidden is [rows, H] or [rows, 1, H],
// weight [V, H] of the same float16, float32 or bfloat16 type.
bool CanUseCompactGreedyProjection(const mlx::core::array& hidden, const mlx::core::array& weight);

// Token ids int64 [rows, 1] for a pair that passes the check. Nothing is evaluated here.
mlx::core::array CompactGreedyProject(const mlx::core::array& hidden, const mlx::core::array& weight);

}  // namespace vez::qwen35::detail
