// One weight matrix in the quantised layout the array layer's quantised matrix product takes:
// packed uint32 words, per-group scales and (affine mode) biases, optionally with the raw GGUF
// blocks it was converted from, for code that computes on GGUF blocks directly.
//
// Row i of the matrix is row i of packed_weight, scales and biases. Copies share the arrays.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "mlx/array.h"

namespace vez::weights {

// The unchanged GGUF Q8_0 blocks: uint8 [rows, cols / 32, 34], each block a little-endian half
// scale followed by 32 signed bytes.
struct LlamaQ8_0Matrix {
  mlx::core::array blocks;
  size_t rows = 0;
  size_t cols = 0;
  size_t block_size = 32;
  size_t block_bytes = 34;
};

// The unchanged GGUF blocks of a q4_0, q4_1, q4_K, q5_K or q6_K matrix: uint8
// [rows, blocks per row, bytes per block].
struct LlamaQ4KMatrix {
  mlx::core::array blocks;
  std::string quant_type;  // ggml type name
  size_t rows = 0;
  size_t cols = 0;
  size_t block_size = 0;   // values per block: 32 for q4_0 and q4_1, 256 for the K types
  size_t block_bytes = 0;  // 18, 20, 144, 176 or 210
};

struct AffineQuantizedMatrix {
  mlx::core::array packed_weight;            // uint32 [rows, cols * bits / 32]
  mlx::core::array scales;                   // [rows, cols / group_size]
  std::optional<mlx::core::array> biases;    // same shape; absent for the microscaling modes
  std::optional<LlamaQ8_0Matrix> q8_0_blocks;
  std::optional<LlamaQ4KMatrix> k_quant_blocks;
  size_t rows = 0;        // output features
  size_t cols = 0;        // input features
  size_t group_size = 0;
  size_t bits = 0;
  std::string mode;       // "affine", "mxfp4" or "mxfp8"
  bool exact_gguf_q8_0 = false;  // the affine arrays equal the GGUF Q8_0 data exactly
};

}  // namespace vez::weights
