// LoRA adapter sets: low-rank deltas for linear layers, keyed by the tensor name of the weight
// they modify, filled from GGUF adapter files, ".vez" caches of them, or deltas built by the
// caller. Each delta is prepared once (transposes, optionally a pre-scaled B) so forward passes
// need no per-call transposes. A set is filled on one thread before use and must outlive every
// layer bound to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mlx/array.h"

namespace vez::weights {
class AffineQuantizedCache;
}

namespace vez::nn {

// Contributes (x · Aᵀ) · Bᵀ · scale to output columns [output_offset, output_offset + out).
struct LoraLinearDelta {
  mlx::core::array a;  // [rank, in]
  mlx::core::array b;  // [out, rank]
  std::optional<mlx::core::array> a_t;
  std::optional<mlx::core::array> b_t;
  std::optional<mlx::core::array> b_t_scaled;
  float scale = 1.0f;
  uint64_t output_offset = 0;
  std::string source;
};

// The subset of a model's layers an adapter was trained for.
struct LoraLayerActivationConfig {
  uint64_t schema_version = 1;
  std::string architecture;
  uint64_t original_num_layers = 0;
  std::vector<uint64_t> retained_layer_ids;
  std::string profile_name;
};

struct LoraAdapterSet {
  std::map<std::string, std::vector<LoraLinearDelta>, std::less<>> deltas;
  uint64_t adapter_count = 0;
  uint64_t revision = 0;
  std::optional<LoraLayerActivationConfig> layer_activation;

  // Every A/B pair of one adapter. With a cache the tensors come from it and the GGUF file only
  // supplies alpha when the cache has none. A failure at one target keeps the targets before it.
  void AddFromGguf(const std::filesystem::path& gguf_path, float scale, const weights::AffineQuantizedCache* cache);
  void AddFromVez(const std::filesystem::path& vez_path, float scale);
  void AddLinearDeltas(std::string target, std::vector<LoraLinearDelta> list);
  void MergeLayerActivationConfig(const std::optional<LoraLayerActivationConfig>& config);

  const std::vector<LoraLinearDelta>* Find(std::string_view target) const;
  size_t delta_count() const;
  std::vector<std::string> LinearTensorNames() const;
  std::vector<mlx::core::array> ParameterArrays() const;
  size_t ParameterArrayCount() const;
  size_t EvalParameters() const;
};

}  // namespace vez::nn
