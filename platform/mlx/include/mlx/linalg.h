// Matrix products and convolutions. Products run in float32 through OpenBLAS (float64 in
// float64): float16/bfloat16 operands are converted to float32 first and the result rounded
// back once. Integer operands are refused, as on the GPU.
#pragma once

#include <utility>
#include <vector>

#include "mlx/ops.h"

namespace mlx::core {

// numpy's matmul: 1-D operands gain (and lose) a unit axis; leading (batch) axes broadcast.
// The result has promote_types of the operands.
array matmul(const array& a, const array& b, StreamOrDevice s = {});
// beta * c + alpha * (a @ b), with c broadcast to the product's shape; rounded once.
array addmm(array c, array a, array b, const float& alpha = 1.f, const float& beta = 1.f, StreamOrDevice s = {});

// Channels-last convolution. conv1d: input [N, L, C_in], weight [C_out, K, C_in / groups] →
// [N, L_out, C_out] with L_out = (L + 2·padding − dilation·(K − 1) − 1) / stride + 1. The result
// has promote_types of input and weight.
array conv1d(const array& input, const array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1, StreamOrDevice s = {});
// conv3d: input [N, D, H, W, C_in], weight [C_out, KD, KH, KW, C_in / groups].
array conv3d(const array& input, const array& weight, const std::tuple<int, int, int>& stride = {1, 1, 1},
             const std::tuple<int, int, int>& padding = {0, 0, 0}, const std::tuple<int, int, int>& dilation = {1, 1, 1},
             int groups = 1, StreamOrDevice s = {});

}  // namespace mlx::core
