// Quantised weight matrices: quantize, dequantize and the product with a quantised matrix.
//
// Layout (writer and reader here agree, and weight caches on disk depend on it):
// - Values of one row are packed as a little-endian bit stream into uint32 words: value i of a
//   row occupies bits [i·bits, (i+1)·bits) of the stream, and word j holds stream bits
//   [32·j, 32·j + 32). So the first value sits in the lowest bits of the first word, 8-bit values
//   fill a word as bytes 0..3, and 5- and 6-bit values may straddle two words. A row of `cols`
//   values takes cols·bits/32 words (cols·bits must be a multiple of 32).
// - "affine" (bits 2, 3, 4, 5, 6, 8; group sizes 32, 64, 128): each run of group_size values
//   along the last axis has a scale s and a bias b in the input's dtype (float32, float16 or
//   bfloat16), with value = s·q + b. Quantising takes b = the group's minimum and
//   s = (maximum − minimum) / (2^bits − 1), both rounded to the dtype first, then
//   q = round-half-even((w − b) / s) clipped to [0, 2^bits − 1] (q = 0 where s is 0).
// - "mxfp4" and "mxfp8" (OCP microscaling, group size 32): elements are FP4 E2M1 (4 bits) or FP8
//   E4M3 (8 bits); each group has one uint8 E8M0 scale 2^(e − 127), no bias. Quantising takes
//   e − 127 = floor(log2(max |w|)) − emax (emax 2 for E2M1, 8 for E4M3; e = 0 for an all-zero
//   group) and rounds w / 2^(e−127) to the nearest element value, ties to even, saturating at
//   the largest finite value (6 or 448).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mlx/ops.h"

namespace mlx::core {

// Quantises the last axis of w (a float array of rank ≥ 1). Returns {packed uint32 words,
// scales, biases} in mode "affine" and {packed words, uint8 scales} in the microscaling modes.
// Defaults: affine group 64, 4 bits; microscaling group 32 and 4 (mxfp4) or 8 (mxfp8) bits.
std::vector<array> quantize(const array& w, std::optional<int> group_size = std::nullopt,
                            std::optional<int> bits = std::nullopt, const std::string& mode = "affine",
                            StreamOrDevice s = {});

// The dense values of a packed matrix. dtype defaults to the scales' dtype in affine mode and
// to bfloat16 in the microscaling modes. A global scale is not supported (throws).
array dequantize(const array& w, const array& scales, const std::optional<array>& biases = std::nullopt,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 const std::string& mode = "affine", const std::optional<array>& global_scale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt, StreamOrDevice s = {});

// x @ Wᵀ (transpose) or x @ W for the packed 2-D matrix W; x is [..., K] with K the unpacked
// extent of W's last (transpose) or first axis. The result has x's dtype, computed in float32.
// Few rows of x (decoding) are computed straight from the packed words; more rows go through
// float32 tiles of W and OpenBLAS.
array quantized_matmul(const array& x, const array& w, const array& scales,
                       const std::optional<array>& biases = std::nullopt, bool transpose = true,
                       std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                       const std::string& mode = "affine", StreamOrDevice s = {});

}  // namespace mlx::core
