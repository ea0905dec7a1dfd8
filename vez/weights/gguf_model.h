// Read-only access to one GGUF (version 3) model file: typed metadata, the tensor table, and
// dense tensor payloads, whole or by matrix rows, with block-quantised types dequantised to
// float32 on the way.
//
// Metadata is parsed by ggml's gguf reader; the tensor table is then parsed a second time here
// and the file is refused unless both readings agree tensor by tensor. Payloads never go through
// ggml: they are read with plain streams at the table's offsets, so a tensor that claims bytes
// beyond the end of the file fails as a short read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vez/core/tensor_desc.h"

namespace vez::weights {

struct GgufTensorInfo {
  std::string name;
  std::string type;                 // ggml type name: "q8_0", "q4_K", "f32", ...
  std::vector<int64_t> ggml_shape;  // GGUF order, innermost (row length) first
  std::vector<int64_t> shape;       // outermost first: a matrix is [rows, cols]
  bool quantized = false;           // ggml's verdict that the type is block-quantised
  uint64_t offset = 0;              // absolute file position of the payload
  uint64_t nbytes = 0;              // payload size as ggml computes it
};

// A dense tensor: a descriptor and its row-major payload.
struct DenseTensor : vez::core::TensorDesc {
  std::vector<uint8_t> payload;
};

class GgufModel {
 public:
  // Throws "Failed to open GGUF file: <path>" when ggml cannot read the file, and the errors of
  // the second tensor-table parse otherwise (bad magic, a version other than 3, a table that
  // disagrees with ggml's).
  explicit GgufModel(std::filesystem::path path);
  ~GgufModel();
  GgufModel(GgufModel&&) noexcept;
  GgufModel& operator=(GgufModel&&) noexcept;
  GgufModel(const GgufModel&) = delete;
  GgufModel& operator=(const GgufModel&) = delete;

  const std::filesystem::path& path() const;
  const std::vector<GgufTensorInfo>& tensors() const;
  const GgufTensorInfo* FindTensor(std::string_view name) const;

  bool HasKey(std::string_view key) const;
  // Each getter throws "GGUF metadata key not found: <key>" for a missing key and a
  // "GGUF key is not ..." error when the stored type differs.
  std::string GetString(std::string_view key) const;
  uint32_t GetU32(std::string_view key) const;
  int32_t GetI32(std::string_view key) const;
  float GetF32(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  // Any integer scalar, sign- or zero-extended.
  int64_t GetI64(std::string_view key) const;
  std::vector<std::string> GetStringArray(std::string_view key) const;
  std::vector<int32_t> GetI32Array(std::string_view key) const;
  std::vector<uint32_t> GetU32Array(std::string_view key) const;
  std::vector<bool> GetBoolArray(std::string_view key) const;

  // The first index of `text` in "tokenizer.ggml.tokens"; empty when absent.
  std::optional<size_t> FindTokenId(std::string_view text) const;

  // The tensor as a dense tensor: float32 for quantised types, else F32/F16/BF16 as stored.
  vez::core::TensorDesc DescribeDenseTensor(std::string_view name) const;
  // Streams the dense payload (dequantised row by row when quantised); returns bytes written.
  uint64_t WriteDenseTensorPayload(std::string_view name, std::ostream& out) const;
  DenseTensor LoadDenseTensor(std::string_view name) const;
  // Rows [first, first + count) of a rank-2 tensor.
  DenseTensor LoadDenseMatrixRows(std::string_view name, size_t first, size_t count) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vez::weights
