// Vectorised loops for the common affine layouts (4 and 8 bits, groups of 32, 64 or 128) on CPUs
// with AVX2 and FMA: the product with few rows of x straight from the packed words, and the
// decoding of rows to float32 for the tiled product. Each returns false when the layout or the
// CPU is not covered, and the caller takes its general loop.
#pragma once

#include <cstdint>

namespace mlx::core::detail {

// out[m·N + n] = Σ_k x[m·K + k] · (s·q + b) for m < M ≤ 8 and all N rows of W, threaded over n.
bool affine_gemv_fast(const float* x, int64_t M, int64_t K, const uint32_t* words, const float* scales,
                      const float* biases, int64_t N, int bits, int group_size, float* out);

// Row `row` of W as K floats.
bool affine_decode_row_fast(const uint32_t* words, const float* scales, const float* biases, int64_t row, int64_t K,
                            int bits, int group_size, float* out);

}  // namespace mlx::core::detail
