// The library's one linear layer: y = x · Wᵀ (+ b) over the last axis, with W dense or
// affine-quantised, plus the calling thread's LoRA module for this projection.
//
// LoRA state lives outside the object, in a per-thread table indexed by the projection's context
// id (issued from a process-wide counter): SetLora on one thread never changes what Forward adds
// on another, so every thread that runs a model binds its adapters itself. Adapters may instead be
// folded into a dense weight (FuseLora) and folded out again, newest first (UnfuseLora).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mlx/array.h"
#include "vez/nn/lora_adapter_set.h"
#include "vez/nn/lora_delta_module.h"
#include "vez/nn/quantized_linear_projection.h"
#include "vez/weights/affine_cache_export.h"

namespace vez::weights {
struct SafetensorsManifest;
class GgufModel;
class AffineQuantizedCache;
}  // namespace vez::weights

namespace vez::nn {

struct DenseLinearProjectionData {
  mlx::core::array weight;                // [out_features, in_features]
  std::optional<mlx::core::array> bias;  // [out_features]
};

// The adapter deltas stored under `tensor_name` write into the output rows from output_offset.
struct LoraLinearBinding {
  std::string tensor_name;
  size_t output_offset = 0;
  const std::vector<LoraLinearDelta>* deltas = nullptr;  // only validated, never applied
};

// One adapter folded into the dense weight.
struct LoraFusionImprint {
  std::string adapter_name;
  uint64_t adapter_revision = 0;
  std::vector<std::string> tensor_names;  // sorted, distinct
  uint64_t delta_count = 0;
};

struct LoraFusionStats {
  uint64_t projection_count = 0;
  uint64_t tensor_count = 0;
  uint64_t delta_count = 0;
  std::vector<std::string> tensor_names;
};

enum class DenseMatmulExecution { Default = 0, PreserveActivationDtype = 1 };
enum class DenseMatmulDtypePolicy { Auto = 0, Float32 = 1, Bfloat16 = 2 };

class LinearProjection {
 public:
  LinearProjection(mlx::core::array weight, std::optional<mlx::core::array> bias, std::string tensor_name);
  LinearProjection(mlx::core::array weight, std::optional<mlx::core::array> bias,
                   std::vector<LoraLinearBinding> bindings);
  LinearProjection(QuantizedLinearProjection projection, std::string tensor_name);
  LinearProjection(QuantizedLinearProjection projection, std::vector<LoraLinearBinding> bindings);
  LinearProjection(weights::AffineQuantizedMatrix matrix, std::optional<mlx::core::array> bias,
                   std::string tensor_name);
  LinearProjection(weights::AffineQuantizedMatrix matrix, std::optional<mlx::core::array> bias,
                   std::vector<LoraLinearBinding> bindings);

  // A copy gets a new context id (so no LoRA module on any thread); copy assignment keeps the
  // target's id; a move hands the source's id (and so its modules) over.
  LinearProjection(const LinearProjection& other);
  LinearProjection& operator=(const LinearProjection& other);
  LinearProjection(LinearProjection&& other) noexcept;
  LinearProjection& operator=(LinearProjection&& other) noexcept;

  mlx::core::array Forward(const mlx::core::array& x) const;
  mlx::core::array Forward(const mlx::core::array& x, DenseMatmulExecution execution) const;

  size_t in_features() const;
  size_t out_features() const;
  bool is_quantized() const;
  const QuantizedLinearProjection& quantized() const;
  std::optional<mlx::core::array> dense_weight() const;
  std::optional<mlx::core::array> output_bias() const;
  mlx::core::array DequantizeWeight(mlx::core::Dtype dtype) const;
  std::vector<mlx::core::array> ParameterArrays() const;
  void ValidateLoraBindings() const;

  const std::vector<LoraLinearBinding>& lora_bindings() const { return lora_bindings_; }
  const std::vector<LoraFusionImprint>& fusion_imprints() const { return fusion_imprints_; }
  uint64_t lora_context_id() const { return lora_context_id_; }

  // The calling thread's module for this projection.
  bool has_lora() const;
  const LoraLinearDeltaModule* ActiveLoraModule() const;
  size_t active_lora_delta_count() const;

  // Binds `set` (null clears) for the calling thread and makes it the thread's active adapter.
  void SetLora(const LoraAdapterSet* set);
  std::optional<LoraLinearDeltaModule> BuildLoraModule(const LoraAdapterSet* set) const;

  // Folding adapters into a dense weight. Every check runs before any change.
  void ValidateLoraFusion(const LoraAdapterSet& set, std::string_view adapter_name, bool undo,
                          LoraFusionStats& stats) const;
  void FuseLora(const LoraAdapterSet& set, std::string_view adapter_name);
  void UnfuseLora(const LoraAdapterSet& set, std::string_view adapter_name);

 private:
  std::variant<DenseLinearProjectionData, QuantizedLinearProjection> storage_;
  std::vector<LoraLinearBinding> lora_bindings_;
  std::vector<LoraFusionImprint> fusion_imprints_;
  uint64_t lora_context_id_;
};

// Destroys every LoRA module of the calling thread.
void ClearThreadLocalLinearLoraModules();

// Loading (the projection is bound to its weight name, then `lora` is bound on this thread).
LinearProjection LoadLinearProjection(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                                      std::optional<std::string_view> bias_name, const LoraAdapterSet* lora);
LinearProjection LoadLinearProjection(const weights::GgufModel& model, std::string_view weight_name,
                                      std::optional<std::string_view> bias_name, weights::GgufTensorLoadMode mode,
                                      const LoraAdapterSet* lora, const weights::AffineQuantizedCache* cache);

// Stacking two projections over one input along the output axis (a's rows first).
bool CanFuseLinearProjections(const LinearProjection& a, const LinearProjection& b);
LinearProjection FuseLinearProjections(const LinearProjection& a, const LinearProjection& b);

using LinearProjectionVisitor = std::function<void(LinearProjection&)>;

}  // namespace vez::nn
