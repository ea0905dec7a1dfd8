// The parsed state of an open ".vez" cache, shared by the file's two halves: opening and
// validation (affine_quantized_cache.cc) and the array loads over the mapping
// (affine_quantized_cache_arrays.cc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vez/weights/affine_cache_format.h"
#include "vez/weights/affine_quantized_cache.h"

namespace vez::weights {

// One read-only private mapping of a whole file. The descriptor stays open while the mapping
// lives; the last owner unmaps and then closes.
struct MappedFile {
  std::string path;
  int fd = -1;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  ~MappedFile();
};

struct AffineTensorRecord {
  uint64_t rows = 0, cols = 0, group_size = 0, bits = 0;
  std::string mode;
  bool exact_gguf_q8_0 = false;
  affine_cache::ArrayRef packed_weight, scales;
  std::optional<affine_cache::ArrayRef> biases, llama_q8_0_blocks, llama_k_quant_blocks;
  std::string llama_k_quant_type;
};

struct AffineQuantizedCache::Impl {
  std::filesystem::path path;
  std::shared_ptr<MappedFile> file;
  bool eager_eval = false;
  std::map<std::string, AffineTensorRecord, std::less<>> affine;
  std::map<std::string, affine_cache::ArrayRef, std::less<>> dense;
  std::map<std::string, std::string, std::less<>> text_blobs;
};

}  // namespace vez::weights
