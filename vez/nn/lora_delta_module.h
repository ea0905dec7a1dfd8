// Adding bound LoRA deltas to a projection's output: y + Σ (x · Aᵀ) · Bᵀ · scale, each delta on
// its own column range. The module points into a LoraAdapterSet, which must outlive it.
#pragma once

#include <cstdint>
#include <vector>

#include "mlx/array.h"
#include "vez/nn/lora_adapter_set.h"

namespace vez::nn {

struct BoundLoraLinearDeltas {
  uint64_t output_offset = 0;
  const std::vector<LoraLinearDelta>* deltas = nullptr;
};

class LoraLinearDeltaModule {
 public:
  // Every binding needs a non-empty delta list ("LoraLinearDeltaModule requires active delta
  // bindings"); an empty list of bindings is accepted.
  LoraLinearDeltaModule(std::vector<BoundLoraLinearDeltas> bindings, bool quantized_base);
  mlx::core::array Forward(const mlx::core::array& x, mlx::core::array y) const;
  size_t active_delta_count() const;
  const std::vector<BoundLoraLinearDeltas>& bindings() const { return bindings_; }
  bool quantized_base() const { return quantized_base_; }

 private:
  std::vector<BoundLoraLinearDeltas> bindings_;
  bool quantized_base_;
};

// The product type follows MLX_CPP_INFERENCE_LORA_MATMUL_DTYPE (read once): A's type by default.
mlx::core::array ApplyLoraLinearDeltas(const mlx::core::array& x, mlx::core::array y,
                                       const std::vector<LoraLinearDelta>& deltas, uint64_t output_offset);

}  // namespace vez::nn
