// Feed-forward layers: the gated MLP of the language models, down(f(gate(x)) · up(x)), which can
// merge gate and up into one product and run through a compiled function; the plain two-layer MLP
// of the vision tower; and the feed-forward half of a decoder layer (norm, gated MLP, residual).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "mlx/array.h"
#include "mlx/transforms.h"
#include "vez/nn/activations.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/norms.h"

namespace vez::nn {

struct GatedMlpTensorNames {
  std::string_view gate_weight;
  std::optional<std::string_view> gate_bias;
  std::string_view up_weight;
  std::optional<std::string_view> up_bias;
  std::string_view down_weight;
  std::optional<std::string_view> down_bias;
};

struct DenseMlpTensorNames {
  std::string_view fc1_weight;
  std::optional<std::string_view> fc1_bias;
  std::string_view fc2_weight;
  std::optional<std::string_view> fc2_bias;
};

class GatedMlp {
 public:
  GatedMlp(LinearProjection gate, LinearProjection up, LinearProjection down, ActivationKind activation);
  GatedMlp(const GatedMlp& other);
  GatedMlp& operator=(const GatedMlp& other);
  GatedMlp(GatedMlp&& other) noexcept;
  GatedMlp& operator=(GatedMlp&& other) noexcept;

  mlx::core::array Forward(const mlx::core::array& x) const;
  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const LinearProjectionVisitor& visitor);
  bool has_active_lora() const;
  void RebuildFusedGateUpProjection();
  // The cached compiled forward for `shapeless`, built (or replaced) under the cache's lock.
  mlx::core::CompiledFunction CompiledForward(bool shapeless) const;
  // There is no external back end here: the first does nothing, the queries answer false.
  void RebuildLlamaGgmlBackend() {}
  bool has_llama_ggml_backend() const { return false; }
  bool has_llama_ggml_q8_backend() const { return false; }

  const LinearProjection& gate() const { return gate_; }
  const LinearProjection& up() const { return up_; }
  const LinearProjection& down() const { return down_; }
  const std::optional<LinearProjection>& fused_gate_up() const { return fused_gate_up_; }
  ActivationKind activation() const { return activation_; }

 private:
  struct CompiledCache {
    std::mutex mutex;
    std::optional<mlx::core::CompiledFunction> function;
    std::optional<bool> shapeless;
  };
  void DropCompiled();

  LinearProjection gate_;
  LinearProjection up_;
  LinearProjection down_;
  std::optional<LinearProjection> fused_gate_up_;
  // Filled by the first compiled-mode Forward; shared by const calls on several threads, so it is
  // filled and replaced under its own lock.
  std::unique_ptr<CompiledCache> compiled_;
  ActivationKind activation_;
};

GatedMlp LoadGatedMlp(const weights::SafetensorsManifest& manifest, const GatedMlpTensorNames& names,
                      ActivationKind activation);

class DenseMlp {
 public:
  DenseMlp(LinearProjection fc1, LinearProjection fc2, ActivationKind activation);
  mlx::core::array Forward(const mlx::core::array& x) const;
  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const LinearProjectionVisitor& visitor);

  const LinearProjection& fc1() const { return fc1_; }
  const LinearProjection& fc2() const { return fc2_; }
  ActivationKind activation() const { return activation_; }

 private:
  LinearProjection fc1_;
  LinearProjection fc2_;
  ActivationKind activation_;
};

DenseMlp LoadDenseMlp(const weights::SafetensorsManifest& manifest, const DenseMlpTensorNames& names,
                      ActivationKind activation);

struct DecoderFeedForwardOutput {
  mlx::core::array normed;
  mlx::core::array mlp_output;
  mlx::core::array output;
};

struct DecoderFeedForwardTensorNames {
  std::string_view norm_weight;
  GatedMlpTensorNames mlp;
};

struct DecoderFeedForwardConfig {
  float norm_eps = 1e-6f;
  float norm_weight_offset = 0.0f;
  ActivationKind activation = ActivationKind::Silu;
};

class DecoderFeedForward {
 public:
  DecoderFeedForward(RmsNorm norm, GatedMlp mlp);
  // Every array in x's type.
  DecoderFeedForwardOutput Forward(const mlx::core::array& x) const;
  void SetLora(const LoraAdapterSet* set) { mlp_.SetLora(set); }
  void VisitLinearProjections(const LinearProjectionVisitor& visitor) { mlp_.VisitLinearProjections(visitor); }
  const RmsNorm& norm() const { return norm_; }
  const GatedMlp& mlp() const { return mlp_; }

 private:
  RmsNorm norm_;
  GatedMlp mlp_;
};

DecoderFeedForward LoadDecoderFeedForward(const weights::SafetensorsManifest& manifest,
                                          const DecoderFeedForwardTensorNames& names,
                                          const DecoderFeedForwardConfig& config);

}  // namespace vez::nn
