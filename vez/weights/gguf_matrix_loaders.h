// Turning one GGUF weight matrix into an AffineQuantizedMatrix:
//  - exactly, for Q8_0: a block of 32 int8 values with half scale d is an affine group of 32
//    8-bit values with scale d and bias -128 d; the raw blocks are kept beside the arrays;
//  - approximately, for every other type: rows are dequantised to floats (at most 4096 rows at a
//    time) and re-quantised by the array layer with a chosen group size, bit width and mode;
//  - from a ".vez" cache, when one is given and holds the tensor: the cached matrix is returned
//    after compatibility checks, without reading the GGUF payload. A cached matrix that does not
//    fit is an error, not a reason to convert.
// A matrix is a GGUF tensor with exactly two extents: rows = shape[0], cols = shape[1].
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mlx/array.h"
#include "vez/weights/affine_quantized_matrix.h"
#include "vez/weights/gguf_model.h"

namespace vez::weights {

class AffineQuantizedCache;

AffineQuantizedMatrix LoadQ8_0AffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                    const AffineQuantizedCache* cache);

AffineQuantizedMatrix LoadApproximateAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                           size_t group_size, size_t bits, std::string mode,
                                                           const AffineQuantizedCache* cache, mlx::core::Dtype dtype);

// Group 64, mode "affine", bfloat16 work type; bits 4 or 8.
AffineQuantizedMatrix LoadOllamaAffineQuantizedMatrix(const GgufModel& model, std::string_view name, size_t bits,
                                                      const AffineQuantizedCache* cache);

// q8_0 exactly; q4_0, q4_1, q4_K, iq4_xs at 4 bits, q5_K at 5, q6_K at 6 (group 32, float32),
// with the raw blocks attached for q4_0, q4_1 and the K types.
AffineQuantizedMatrix LoadSourceAwareKFamilyAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                                  const AffineQuantizedCache* cache);
AffineQuantizedMatrix LoadQ4_K_MAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                      const AffineQuantizedCache* cache);

// Any of those source types re-quantised at `bits` with group 32 (q8_0 with 8 bits exactly).
AffineQuantizedMatrix LoadCanonicalKFamilyAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                                size_t bits, const AffineQuantizedCache* cache);

// True when the name ends with ".ffn_gate.weight", ".ffn_up.weight" or ".ffn_down.weight".
bool IsMlpProjectionWeightName(std::string_view name);

// An array (float16, bfloat16 or float32) owning a copy of the payload.
mlx::core::array DenseTensorToMlxArray(const DenseTensor& tensor);

}  // namespace vez::weights
