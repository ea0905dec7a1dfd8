// The quantised-weight form of the linear layer: y = x · Wᵀ (+ bias) with W an affine or
// microscaling matrix in the array layer's quantised layout. Around the quantised product it
// decides the type the product runs in, and it may take one of the kernel routes (exact GGUF
// Q8_0 vector and tiled kernels, the direct 8-bit group-64 kernel, the tail split) or cut a long
// microscaling prefill into token chunks, each chosen per call from the weight, the activation,
// the device and process-wide switches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mlx/array.h"
#include "vez/weights/affine_quantized_matrix.h"

namespace vez::nn {

class QuantizedLinearProjection {
 public:
  // Validates the matrix, its block companions and the bias; throws std::runtime_error.
  QuantizedLinearProjection(weights::AffineQuantizedMatrix matrix, std::optional<mlx::core::array> bias,
                            std::string name);

  // x [..., cols] → [..., rows].
  mlx::core::array Forward(const mlx::core::array& x) const;
  mlx::core::array DequantizeWeight(mlx::core::Dtype dtype) const;
  // Packed weight, scales, then biases, Q8_0 blocks, K-quant blocks and the output bias when
  // present.
  std::vector<mlx::core::array> ParameterArrays() const;

  const weights::AffineQuantizedMatrix& matrix() const { return matrix_; }
  const std::optional<mlx::core::array>& bias() const { return bias_; }
  const std::string& name() const { return name_; }

 private:
  weights::AffineQuantizedMatrix matrix_;
  std::optional<mlx::core::array> bias_;
  std::string name_;
};

}  // namespace vez::nn
