// The projections around attention. AttentionInputProjection turns hidden states [B, S, hidden]
// into head-major queries, keys and values (with an optional per-head output gate and q/k RMS
// norms), running as few products as the weights allow through projections fused at
// construction. AttentionOutputProjection merges the heads, applies the gate and the output
// projection. BuildCausalAttentionMask makes the additive causal mask.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mlx/array.h"
#include "vez/nn/activations.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/norms.h"

namespace vez::nn {

struct AttentionInputProjectionConfig {
  uint64_t num_query_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t query_head_dim = 0;
  uint64_t key_head_dim = 0;
  uint64_t value_head_dim = 0;
  bool output_gate = false;  // q_proj yields a gate per head after each head's query
  float q_norm_weight_offset = 0.0f;
  float k_norm_weight_offset = 0.0f;
};

struct AttentionInputProjectionTensorNames {
  std::string_view q_proj_weight;
  std::optional<std::string_view> q_proj_bias;
  std::string_view k_proj_weight;
  std::optional<std::string_view> k_proj_bias;
  std::string_view v_proj_weight;
  std::optional<std::string_view> v_proj_bias;
  std::optional<std::string_view> q_norm_weight;
  std::optional<std::string_view> k_norm_weight;
};

struct AttentionInputProjectionPackedOutput {
  mlx::core::array queries;                  // [B, Hq, S, Dq]
  mlx::core::array keys;                     // [B, Hkv, S, Dk]
  mlx::core::array values;                   // [B, Hkv, S, Dv]
  std::optional<mlx::core::array> output_gate;  // [B, S, Hq, Dq]
};

struct AttentionInputProjectionOutput {
  mlx::core::array queries;
  mlx::core::array keys;
  mlx::core::array values;
  std::optional<mlx::core::array> output_gate;  // [B, S, Hq · Dq]
};

class DenseQkQuantizedVAttentionProjection {
 public:
  // Dense float16 q and k that can be fused, v quantised 8-bit group-32 affine, equal inputs.
  static bool IsSupported(const LinearProjection& q, const LinearProjection& k, const LinearProjection& v);
  DenseQkQuantizedVAttentionProjection(const LinearProjection& q, const LinearProjection& k, LinearProjection v,
                                       AttentionInputProjectionConfig config, std::optional<RmsNorm> q_norm,
                                       std::optional<RmsNorm> k_norm);
  AttentionInputProjectionPackedOutput ForwardPacked(const mlx::core::array& x) const;

 private:
  LinearProjection qk_proj_;
  LinearProjection v_proj_;
  AttentionInputProjectionConfig config_;
  std::optional<RmsNorm> q_norm_;
  std::optional<RmsNorm> k_norm_;
};

class AttentionInputProjection {
 public:
  AttentionInputProjection(LinearProjection q, LinearProjection k, LinearProjection v,
                           AttentionInputProjectionConfig config, std::optional<RmsNorm> q_norm,
                           std::optional<RmsNorm> k_norm);

  AttentionInputProjectionPackedOutput ForwardPacked(const mlx::core::array& x) const;
  // One product over all tokens; only when prefill_qkv_proj exists.
  AttentionInputProjectionPackedOutput ForwardPrefillPacked(const mlx::core::array& x) const;
  AttentionInputProjectionOutput Forward(const mlx::core::array& x) const;
  mlx::core::array FlattenPackedOutputGate(const mlx::core::array& gate) const;

  const LinearProjection& q_proj() const { return q_proj_; }
  const LinearProjection& kv_proj() const;
  const LinearProjection& k_proj() const;
  const LinearProjection& v_proj() const;
  bool has_prefill_qkv_proj() const { return prefill_qkv_proj_.has_value(); }
  const AttentionInputProjectionConfig& config() const { return config_; }
  size_t in_features() const { return q_proj_.in_features(); }

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const LinearProjectionVisitor& visitor);

 private:
  mlx::core::array CheckInput(const mlx::core::array& x) const;
  AttentionInputProjectionPackedOutput Assemble(const mlx::core::array& q, const mlx::core::array& k,
                                                const mlx::core::array& v, int batch, int seq,
                                                const char* gate_split_message) const;

  LinearProjection q_proj_;
  std::optional<LinearProjection> specialized_qk_proj_;
  std::optional<mlx::core::Dtype> specialized_qk_dtype_;
  std::optional<LinearProjection> kv_proj_;
  std::optional<LinearProjection> prefill_qkv_proj_;
  std::optional<LinearProjection> k_proj_;
  std::optional<LinearProjection> v_proj_;
  AttentionInputProjectionConfig config_;
  std::optional<RmsNorm> q_norm_;
  std::optional<RmsNorm> k_norm_;
};

AttentionInputProjection LoadAttentionInputProjection(const weights::SafetensorsManifest& manifest,
                                                      const AttentionInputProjectionTensorNames& names,
                                                      const AttentionInputProjectionConfig& config,
                                                      std::optional<float> q_norm_eps,
                                                      std::optional<float> k_norm_eps);

struct AttentionOutputProjectionOutput {
  mlx::core::array merged;            // [B, S, H · D]
  mlx::core::array projection_input;  // merged, or the gated attention
  mlx::core::array output;            // [B, S, out_features]
};

class AttentionOutputProjection {
 public:
  AttentionOutputProjection(LinearProjection o_proj, std::optional<ActivationKind> gate_activation);
  // attention [B, H, S, D]; gate [B, S, H, D].
  AttentionOutputProjectionOutput ForwardPackedGate(const mlx::core::array& attention,
                                                    const std::optional<mlx::core::array>& gate) const;
  // Also accepts a gate [B, S, H · D].
  AttentionOutputProjectionOutput Forward(const mlx::core::array& attention,
                                          const std::optional<mlx::core::array>& gate) const;
  void SetLora(const LoraAdapterSet* set) { o_proj_.SetLora(set); }
  void VisitLinearProjections(const LinearProjectionVisitor& visitor) { visitor(o_proj_); }
  const LinearProjection& o_proj() const { return o_proj_; }
  const std::optional<ActivationKind>& gate_activation() const { return gate_activation_; }

 private:
  LinearProjection o_proj_;
  std::optional<ActivationKind> gate_activation_;
};

// [1, 1, q, k]: masked_value where key j > query i + offset, else 0.
mlx::core::array BuildCausalAttentionMask(uint64_t query_length, uint64_t key_length, uint64_t offset,
                                          float masked_value, mlx::core::Dtype dtype);

}  // namespace vez::nn
