// Writing ".vez" weight caches (layout in affine_cache_format.h) from a GGUF model, from a
// safetensors model, or from caller-given dense tensors. These serve model-conversion tools;
// what they write is what AffineQuantizedCache reads.
//
// Every export streams one tensor at a time: each payload is produced, written at the next
// 64-byte boundary and released before the next, so memory holds one tensor's converted form.
// A failure part-way leaves the partial file, whose header is still zero (an invalid magic).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <map>

#include "mlx/dtype.h"
#include "vez/weights/gguf_model.h"
#include "vez/weights/safetensors.h"

namespace vez::weights {

// One entry of "text_blobs": configuration, tokenizer or manifest text carried in the cache.
struct AffineQuantizedCacheTextBlob {
  std::string name;
  std::string text;
};

struct AffineQuantizedCacheExportSummary {
  uint64_t affine_tensor_count = 0;
  uint64_t dense_tensor_count = 0;
  uint64_t text_blob_count = 0;
  uint64_t skipped_tensor_count = 0;  // source tensors looked at and not written
  uint64_t file_size = 0;
};

// How GGUF weights become affine records; the name of each value is written as "runtime".
enum class GgufTensorLoadMode : int {
  DenseDequantized = 0,  // "dense_dequantized"
  Q8_0 = 1,              // "q8_0"
  SourceKAffine = 2,     // "source_k_affine"
  CanonicalAffine8 = 3,  // "canonical_affine8"
  MlxAffineQ8 = 4,       // "mlx_affine_q8"
  MlxAffineQ4 = 5,       // "mlx_affine_q4"
  Mxfp4 = 6,             // "mxfp4"
  Mxfp8 = 7,             // "mxfp8"
  Q8MlpMxfp4 = 8,        // "q8_mlp_mxfp4"
};

// The runtime name of a mode; "Unknown" outside the enumeration.
std::string_view GgufTensorLoadModeName(GgufTensorLoadMode mode);

struct SafetensorsDenseCacheAppendOptions {
  SafetensorsManifest manifest;
  std::vector<std::string> tensor_names;     // exact names
  std::vector<std::string> tensor_prefixes;  // name prefixes (none of either: every tensor)
  std::optional<mlx::core::Dtype> dtype;     // convert appended arrays when set and different
};

struct AffineQuantizedCacheExportOptions {
  GgufTensorLoadMode load_mode = GgufTensorLoadMode::Q8_0;
  bool write_affine_tensors = true;  // try an affine record for block-quantised matrices
  bool write_dense_tensors = false;  // store the rest as dense arrays when F32/F16/BF16
  bool lora_adapter = false;         // the GGUF is a LoRA adapter: check it, add its blob
  std::optional<mlx::core::Dtype> dense_dtype;
  bool overwrite = false;
  std::vector<SafetensorsDenseCacheAppendOptions> safetensors_dense_appends;
  std::vector<AffineQuantizedCacheTextBlob> text_blobs;
};

AffineQuantizedCacheExportSummary ExportAffineQuantizedCacheFromGguf(const GgufModel& model,
                                                                     const std::filesystem::path& output,
                                                                     const AffineQuantizedCacheExportOptions& options);
// Affine records only, in `mode`; every other tensor is counted as skipped.
AffineQuantizedCacheExportSummary ExportAffineQuantizedCacheFromGguf(const GgufModel& model,
                                                                     const std::filesystem::path& output,
                                                                     GgufTensorLoadMode mode, bool overwrite);

struct SafetensorsAffineCacheExportOptions {
  uint64_t group_size = 32;
  uint64_t bits = 8;
  std::string mode = "affine";
  bool quantize = false;             // rank-2 floating-point tensors become affine records
  bool write_dense_tensors = false;  // other floating-point tensors become dense arrays
  std::optional<mlx::core::Dtype> dense_dtype;
  std::optional<std::string> runtime;
  bool overwrite = false;
  std::vector<std::string> tensor_names;
  std::vector<std::string> tensor_prefixes;
  std::map<std::string, std::string> output_names;  // source name -> name written
  std::vector<std::string> force_dense_prefixes;     // float32 tensors written dense, unconverted
  std::vector<std::string> bf16_scale_tensors;       // scales and biases stored as bfloat16
  std::vector<AffineQuantizedCacheTextBlob> text_blobs;
};

AffineQuantizedCacheExportSummary ExportAffineQuantizedCacheFromSafetensors(
    const SafetensorsManifest& manifest, const std::filesystem::path& output,
    const SafetensorsAffineCacheExportOptions& options);

// A dense tensor handed over as raw row-major bytes.
struct DenseCacheTensor {
  std::string name;
  std::vector<int64_t> shape;
  mlx::core::Dtype dtype;
  std::vector<uint8_t> data;
};

// A cache of dense tensors and blobs only, marked with source "rudevezu" and runtime
// "rudevezu-direct". Needs no model reader and converts nothing.
AffineQuantizedCacheExportSummary ExportDenseCache(const std::vector<DenseCacheTensor>& tensors,
                                                   const std::filesystem::path& output,
                                                   const std::vector<AffineQuantizedCacheTextBlob>& text_blobs,
                                                   bool overwrite);

}  // namespace vez::weights
