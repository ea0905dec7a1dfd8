// A GDN-state revision: a trained task adapter that gives selected gated-delta (linear-attention)
// decoder layers a learned initial recurrent state. Written by tools outside the system, it is
// either a revision folder of five files ("adapter_config.json", "sites.json", "manifest.json",
// "index.json" and the raw "tensors.bin") or a .vez weight cache holding the three JSON texts as
// blobs under "gdn_state/" and one dense tensor per site.
//
// LoadGdnStateRevision validates every part of either form and returns host copies of the site
// tensors; nothing partial is ever returned and the revision keeps no file open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vez::gdn_state {

struct GdnStateRevisionLoadOptions {
  uint64_t max_index_bytes = 16777216;       // size limit of "index.json"
  uint64_t max_tensor_count = 100000;        // index entries (folder) or sites (.vez)
  uint64_t max_tensor_bytes = 8589934592ull; // sum of the tensors' byte sizes
};

struct GdnStateConfig {
  std::string adapter_name;     // never empty
  std::string parameter_dtype;  // "float32" or "bfloat16"; kept, never used to convert
  std::string selected_layers;  // kept as written
  bool enabled = true;          // always true once loaded
};

struct GdnStateSite {
  std::string name;  // "layer.<index>.linear_attn.recurrent_state"
  uint64_t layer_index = 0;
  uint64_t num_value_heads = 0;  // Hv
  uint64_t key_head_dim = 0;     // Dk
  uint64_t value_head_dim = 0;   // Dv
};

// A tensor in host memory: little-endian, row-major elements exactly as stored.
struct HostTensor {
  enum class DType : uint8_t { BFloat16 = 0, Float32 = 1 };
  DType dtype = DType::Float32;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;

  uint64_t element_count() const;
  // float32 copied bit for bit, bfloat16 widened exactly; "GDN-state tensor storage size does
  // not match shape/dtype" when the bytes do not fit the shape.
  std::vector<float> ToFloat32() const;
};

struct GdnStateRevision {
  GdnStateConfig config;
  std::vector<GdnStateSite> sites;  // strictly increasing layer_index
  std::map<std::string, HostTensor, std::less<>> tensors;  // one per site, named by TensorName

  // The tensor of the site at position i (std::out_of_range when there is none).
  const HostTensor& Tensor(uint64_t i) const;
};

// "states.<i>.recurrent_state": site tensors are named by position in "sites.json", not by layer.
std::string TensorName(uint64_t site_position);

// A regular file is read as a .vez cache, anything else (a missing path too) as a folder.
GdnStateRevision LoadGdnStateRevision(const std::filesystem::path& path, GdnStateRevisionLoadOptions options);

}  // namespace vez::gdn_state
