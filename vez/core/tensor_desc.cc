#include "vez/core/tensor_desc.h"

#include <stdexcept>

namespace vez::core {

std::optional<DType> TryParseDType(std::string_view text) {
  if (text == "bool" || text == "BOOL") return DType::kBool;
  if (text == "U8" || text == "uint8") return DType::kUInt8;
  if (text == "I32" || text == "int32") return DType::kInt32;
  if (text == "I64" || text == "int64") return DType::kInt64;
  if (text == "F16" || text == "float16") return DType::kFloat16;
  if (text == "BF16" || text == "bfloat16") return DType::kBFloat16;
  if (text == "F32" || text == "float32") return DType::kFloat32;
  return std::nullopt;
}

int64_t ByteWidth(DType dtype) {
  switch (dtype) {
    case DType::kBool:
    case DType::kUInt8: return 1;
    case DType::kFloat16:
    case DType::kBFloat16: return 2;
    case DType::kInt32:
    case DType::kFloat32: return 4;
    case DType::kInt64: return 8;
    default: throw std::invalid_argument("ByteWidth is undefined for unknown dtype");
  }
}

int64_t ElementCount(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t extent : shape) {
    if (extent < 0) throw std::invalid_argument("TensorDesc shape must be non-negative");
  }
  // A zero extent makes the tensor empty however large the others are.
  for (int64_t extent : shape) {
    if (extent == 0) return 0;
  }
  for (int64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) {
      throw std::invalid_argument("TensorDesc element count overflows");
    }
  }
  return count;
}

int64_t TensorDesc::NBytes() const {
  int64_t count = ElementCount(shape);
  int64_t bytes = 0;
  if (__builtin_mul_overflow(count, ByteWidth(dtype), &bytes)) {
    throw std::invalid_argument("TensorDesc byte count overflows");
  }
  return bytes;
}

}  // namespace vez::core
