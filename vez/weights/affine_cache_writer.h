// The machinery the three ".vez" exporters share: preparing the output, streaming payloads at
// 64-byte boundaries, turning records into metadata members, refusing duplicate names, and
// finishing with the metadata and then the real header over the placeholder at byte 0. One
// writer serves one export call on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mlx/array.h"
#include "vez/core/json.h"
#include "vez/weights/affine_cache_export.h"
#include "vez/weights/affine_cache_format.h"

namespace vez::weights {

class AffineCacheWriter {
 public:
  // Creates missing parent folders, refuses an existing output unless `overwrite` ("Affine
  // cache output already exists; pass --overwrite: <path>"), truncates and reserves the header.
  // File-system errors of the first two steps propagate unchanged.
  AffineCacheWriter(const std::filesystem::path& output, bool overwrite, bool check_reservation = true);

  // Evaluates the array, pads to 64 and writes its elements in row-major order. uint8, uint32,
  // float16, float32 and bfloat16 only.
  affine_cache::ArrayRef WriteArrayData(const mlx::core::array& array);
  // Raw bytes of a dense tensor already validated by the caller.
  affine_cache::ArrayRef WriteRawBytes(const std::vector<uint8_t>& bytes, std::vector<int64_t> shape,
                                       std::string dtype, const std::string& name);

  // "Affine cache export would duplicate tensor: <name>" when either section has the name.
  void EnsureTensorNameAvailable(std::string_view name) const;

  struct AffineRecord {
    uint64_t rows = 0, cols = 0, group_size = 0, bits = 0;
    std::string mode;
    bool exact_gguf_q8_0 = false;
    affine_cache::ArrayRef packed_weight, scales;
    std::optional<affine_cache::ArrayRef> biases, llama_q8_0_blocks, llama_k_quant_blocks;
    std::string llama_k_quant_type;
  };
  void AddAffine(const std::string& name, const AffineRecord& record);
  void AddDense(const std::string& name, const affine_cache::ArrayRef& array);
  bool HasDense(std::string_view name) const;

  // Writes the metadata and the header, closes the file and completes the counters.
  AffineQuantizedCacheExportSummary Finish(const std::vector<AffineQuantizedCacheTextBlob>& blobs,
                                           const std::string& source_path, const std::string& runtime);

  AffineQuantizedCacheExportSummary& summary() { return summary_; }

 private:
  void PadTo64();

  std::filesystem::path path_;
  std::ofstream out_;
  uint64_t offset_ = affine_cache::kHeaderSize;
  vez::core::json::Object affine_;
  vez::core::json::Object dense_;
  AffineQuantizedCacheExportSummary summary_;
};

// "uint8", "uint32", "float16", "float32", "bfloat16"; "Affine cache only supports uint8,
// uint32, and floating-point arrays" for any other type.
std::string CacheDtypeName(mlx::core::Dtype dtype);

}  // namespace vez::weights
