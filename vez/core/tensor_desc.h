// The library's description of a stored tensor: its name, shape (outermost first) and element
// type. Safetensors manifests and the GGUF reader describe their tensors with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez::core {

// Element types of stored tensors. 0 is the zero-initialised "no type" and is refused wherever
// a width or a conversion is needed.
enum class DType : uint32_t {
  kNone = 0,
  kBool = 1,
  kUInt8 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat16 = 5,
  kBFloat16 = 6,
  kFloat32 = 7,
};

// Exact, case-sensitive spellings: "bool"/"BOOL", "U8"/"uint8", "I32"/"int32", "I64"/"int64",
// "F16"/"float16", "BF16"/"bfloat16", "F32"/"float32".
std::optional<DType> TryParseDType(std::string_view text);

// Bytes per element; std::invalid_argument "ByteWidth is undefined for unknown dtype" otherwise.
int64_t ByteWidth(DType dtype);

// Product of `shape` (1 for rank 0). Negative extents throw std::invalid_argument
// "TensorDesc shape must be non-negative"; a product beyond int64 throws std::invalid_argument
// "TensorDesc element count overflows", so a crafted shape can never wrap to a small size.
int64_t ElementCount(const std::vector<int64_t>& shape);

struct TensorDesc {
  std::string name;
  std::vector<int64_t> shape;
  DType dtype = DType::kNone;

  // Element count times element width, checked against overflow (std::invalid_argument
  // "TensorDesc byte count overflows").
  int64_t NBytes() const;
};

}  // namespace vez::core
