// TensorBuffer::ToMlxArray: the buffer's bytes copied into an array that owns them.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/weights/safetensors.h"

namespace vez::weights {

namespace mx = mlx::core;

namespace {

mx::Dtype ToMlx(vez::core::DType dtype) {
  switch (dtype) {
    case vez::core::DType::kBool: return mx::bool_;
    case vez::core::DType::kUInt8: return mx::uint8;
    case vez::core::DType::kInt32: return mx::int32;
    case vez::core::DType::kInt64: return mx::int64;
    case vez::core::DType::kFloat16: return mx::float16;
    case vez::core::DType::kBFloat16: return mx::bfloat16;
    case vez::core::DType::kFloat32: return mx::float32;
    default: throw std::runtime_error("Unsupported dtype for MLX array conversion");
  }
}

}  // namespace

mx::array TensorBuffer::ToMlxArray() const {
  if (payload.empty()) throw std::runtime_error("Cannot build an MLX array from an empty tensor payload");
  void* block = std::malloc(payload.size());
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, payload.data(), payload.size());
  try {
    mx::Shape mlx_shape;
    for (int64_t extent : shape) {
      if (extent > std::numeric_limits<int32_t>::max()) throw std::runtime_error("Tensor shape dimension is out of MLX range");
      mlx_shape.push_back(static_cast<int32_t>(extent));
    }
    mx::Dtype mlx_dtype = ToMlx(dtype);
    if (static_cast<uint64_t>(NBytes()) != payload.size()) {
      throw std::runtime_error("Loaded tensor byte count does not match metadata for " + name);
    }
    return mx::array(block, std::move(mlx_shape), mlx_dtype, [](void* p) { std::free(p); });
  } catch (...) {
    std::free(block);
    throw;
  }
}

}  // namespace vez::weights
