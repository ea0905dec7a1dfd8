// Vectorised widening of bfloat16 and float16 arrays to float32 (AVX2, F16C), for arrays whose
// last axis is contiguous (row-major arrays and slices of them along outer axes, such as the
// valid prefix of a key-value cache). Returns an empty optional when not covered.
#pragma once

#include <optional>

#include "mlx/array.h"

namespace mlx::core::detail {

std::optional<array> widen_to_float32_fast(const array& a);

}  // namespace mlx::core::detail
