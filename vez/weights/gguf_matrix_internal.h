// Helpers shared by the exact and the approximate GGUF matrix loaders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mlx/array.h"
#include "vez/weights/affine_quantized_matrix.h"
#include "vez/weights/gguf_model.h"

namespace vez::weights {

class AffineQuantizedCache;

namespace gguf_matrix {

// The cached matrix of that name after the shape and metadata checks, or nothing.
std::optional<AffineQuantizedMatrix> TryLoadCached(std::string_view name, size_t rows, size_t cols,
                                                   const AffineQuantizedCache* cache);

// The raw blocks of a q4_0, q4_1, q4_K, q5_K or q6_K matrix.
LlamaQ4KMatrix LoadLlamaKQuantMatrix(const GgufModel& model, const GgufTensorInfo& tensor);

// Reads a tensor's whole payload after checking that it lies inside the file, so a crafted
// table can neither make us read past the end nor allocate what the file does not hold.
std::vector<uint8_t> ReadTensorPayload(const GgufModel& model, const GgufTensorInfo& tensor);

// An array taking ownership of a host vector (no copy).
template <typename T>
mlx::core::array OwnedArray(std::vector<T>&& host, mlx::core::Shape shape, mlx::core::Dtype dtype) {
  auto* holder = new std::vector<T>(std::move(host));
  return mlx::core::array(holder->data(), std::move(shape), dtype,
                          [holder](void*) { delete holder; });
}

}  // namespace gguf_matrix
}  // namespace vez::weights
