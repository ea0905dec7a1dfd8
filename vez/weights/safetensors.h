// Safetensors model folders: a validated in-memory table of every tensor of a model (name, type,
// shape, which shard holds it and where its bytes lie), built from the JSON headers alone, and
// single-tensor reads into owned byte buffers.
//
// A folder holds "model.safetensors.index.json" with its shards, or one "model.safetensors" or
// "adapter_model.safetensors". Each shard is a little-endian u64 header length, a JSON header,
// then the data section that the header's "data_offsets" are relative to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vez/core/tensor_desc.h"

namespace mlx::core {
class array;
}

namespace vez::weights {

struct TensorMetadata : vez::core::TensorDesc {
  std::string shard;          // shard file name inside the model directory
  uint64_t data_begin = 0;    // "data_offsets", relative to the data section
  uint64_t data_end = 0;
  uint64_t file_begin = 0;    // the same plus 8 plus the header length: absolute positions
  uint64_t file_end = 0;
};

struct ShardMetadata {
  std::string file_name;
  uint64_t file_size = 0;
  uint64_t header_length = 0;
  std::vector<TensorMetadata> tensors;  // sorted by name
};

struct SafetensorsManifest {
  std::filesystem::path model_directory;
  uint64_t declared_total_size = 0;
  uint64_t computed_total_size = 0;
  std::vector<ShardMetadata> shards;    // ascending by file name
  std::vector<TensorMetadata> tensors;  // all tensors, ascending by name

  // Null when there is no tensor of that name.
  const TensorMetadata* FindTensor(std::string_view name) const;
};

// One tensor's bytes, read from its shard. Owns its payload.
struct TensorBuffer : TensorMetadata {
  std::vector<uint8_t> payload;

  // An array of the tensor's shape and type holding a copy of the payload.
  mlx::core::array ToMlxArray() const;
  // The first min(count, element count) elements as doubles.
  std::vector<double> FirstValues(size_t count) const;
  // FNV-1a 64 of the payload as "0x" and 16 lower-case hex digits.
  std::string Fnv1a64Hex() const;
};

SafetensorsManifest LoadSafetensorsManifest(const std::filesystem::path& directory);
SafetensorsManifest LoadSafetensorsFileManifest(const std::filesystem::path& file);
TensorBuffer LoadTensorBuffer(const SafetensorsManifest& manifest, std::string_view name);

}  // namespace vez::weights
