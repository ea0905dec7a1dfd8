// Tensor operations over ncnn::Mat in the manner of an array library. Axes are counted from the
// outermost: (w) for rank 1, (h, w) for rank 2, (c, h, w) for rank 3, (c, d, h, w) for rank 4.
// A rejected call returns the empty tensor rather than throwing.
#pragma once

#include "platform/ncnn/mat.h"

namespace tamsel::op {

// a · bᵀ over the last axis: for every row of a (across all channels and depths) the dot
// products with every row of b, in single precision. The result has a's shape with its width
// replaced by b's row count. Empty when the widths differ or b is not of rank 1 or 2. With a
// and b as N and M embedding rows this is the N × M similarity matrix.
ncnn::Mat transposed_multiply(const ncnn::Mat& a, const ncnn::Mat& b);

}  // namespace tamsel::op
