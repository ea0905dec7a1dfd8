// The byte-level layout of a ".vez" weight cache, shared by its reader and its writers.
//
// A cache is one file: a 64-byte header (magic "VEZ_AFFINE_V1" padded with zeros to 16 bytes,
// then little-endian u64 version, metadata offset, metadata length, data offset, data length
// and a reserved zero), 64-byte-aligned array payloads, and a trailing compact JSON document
// naming every entry. An array reference in that document is {"offset", "nbytes", "shape",
// "dtype"} with absolute offsets. The reader only needs the references to be consistent and to
// lie inside the file; the writers always align payloads and keep them in the data section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vez/core/json.h"

namespace vez::weights::affine_cache {

inline constexpr char kMagic[16] = "VEZ_AFFINE_V1";  // 13 bytes and three zeros
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kAlignment = 64;
inline constexpr uint64_t kVersion = 1;
inline constexpr std::string_view kFormatName = "mlx_cpp_inference.affine_cache";

struct ArrayRef {
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  std::vector<int64_t> shape;
  std::string dtype;
};

// Width of a dtype name: "uint8" 1, "uint32" 4, "float16" 2, "float32" 4, "bfloat16" 2;
// "Unsupported affine cache dtype: <name>" otherwise.
uint64_t ByteWidth(std::string_view dtype);

// Reads a reference object; messages name `context` ("affine_tensors.w.scales").
ArrayRef ParseArrayRef(const vez::core::json::Value& value, const std::string& context);

// Checks that the reference's shape and dtype give exactly `nbytes` (a shape whose element or
// byte count overflows 64 bits cannot, and fails the same way) and that the payload lies inside
// a file of `file_size` bytes. `label` starts the messages ("w.scales").
void ValidateArrayRef(const ArrayRef& ref, uint64_t file_size, const std::string& label);

vez::core::json::Value ToJsonArrayRef(const ArrayRef& ref);

// The member `key` of `object` as a non-negative integer; messages are context.key followed by
// " must be an integer" or " must be non-negative".
uint64_t RequireSize(const vez::core::json::Value& object, std::string_view key, const std::string& context);
std::string RequireString(const vez::core::json::Value& object, std::string_view key, const std::string& context);
const vez::core::json::Object& RequireObject(const vez::core::json::Value& value, const std::string& context);

}  // namespace vez::weights::affine_cache
