// Bidirectional self-attention of the vision encoder over packed tokens. The patch tokens of
// several images (or of the frames of a video) lie end to end in one [S, hidden] array, and
// cu_seqlens marks where each segment begins; attention never crosses a segment border.
//
// PackedQkvProjection is the fused query/key/value product; PackedSelfAttention adds the rotary
// embedding (one row of R = D / 2 angles per token, applied with the rotate-half convention), the
// segment-wise attention and the output projection. Three families of forward passes:
//  - packed: any number of segments delimited by cu_seqlens (read on the host, so it forces
//    evaluation); runs of equally long neighbouring segments share one batched attention call;
//  - single sequence: the whole input is one segment, nothing is read on the host;
//  - equal-size batch: the caller has already reshaped equally long segments to [B, S, hidden].
// Each returns a record of every intermediate array or only the projected output. The output-only
// forms of the packed and single-sequence families go through the projected trace, which rotates
// in float32 and calls the output projection's linear layer directly.
#pragma once

#include <optional>
#include <string_view>

#include "mlx/array.h"
#include "vez/nn/attention_projection.h"
#include "vez/nn/linear_projection.h"

namespace vez::weights {
struct SafetensorsManifest;
}

namespace vez::nn {

struct PackedQkvProjectionConfig {
  size_t num_heads = 0;
  size_t head_dim = 0;
};

struct PackedQkvProjectionOutput {
  mlx::core::array qkv;     // [S, 3·H·D] as computed
  mlx::core::array queries;  // [1, H, S, D]
  mlx::core::array keys;     // [1, H, S, D]
  mlx::core::array values;   // [1, H, S, D]
};

class PackedQkvProjection {
 public:
  // The projection's output features are the query block, the key block and the value block,
  // each head-major; out_features must be 3·H·D.
  PackedQkvProjection(LinearProjection projection, PackedQkvProjectionConfig config);

  // x [S, hidden].
  PackedQkvProjectionOutput Forward(const mlx::core::array& x) const;

  void SetLora(const LoraAdapterSet* set) { projection_.SetLora(set); }
  void VisitLinearProjections(const LinearProjectionVisitor& visitor) { visitor(projection_); }

  const LinearProjection& projection() const { return projection_; }
  size_t num_heads() const { return num_heads_; }
  size_t head_dim() const { return head_dim_; }

 private:
  LinearProjection projection_;
  size_t num_heads_;
  size_t head_dim_;
};

PackedQkvProjection LoadPackedQkvProjection(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                                            std::optional<std::string_view> bias_name,
                                            PackedQkvProjectionConfig config);

struct PackedSelfAttentionConfig {
  size_t num_heads = 0;
  size_t head_dim = 0;
  float scaling = 0.0f;  // applied to query·key; the vision tower passes 1 / sqrt(D)
};

struct PackedSelfAttentionTensorNames {
  std::string_view qkv_weight;
  std::optional<std::string_view> qkv_bias;
  std::string_view proj_weight;
  std::optional<std::string_view> proj_bias;
};

// Shapes for the packed and single-sequence families; in the equal-size family the leading 1 is
// the batch, S the per-image length and output [B, S, out].
struct PackedSelfAttentionOutput {
  mlx::core::array queries;          // [1, H, S, D] before rotation
  mlx::core::array keys;             // [1, H, S, D] before rotation
  mlx::core::array values;           // [1, H, S, D]
  mlx::core::array rotated_queries;  // in the type of queries
  mlx::core::array rotated_keys;     // in the type of keys
  mlx::core::array attention;        // [1, H, S, D] context per head
  mlx::core::array output;           // [S, out]
};

struct PackedSelfAttentionTrace {
  mlx::core::array queries;
  mlx::core::array keys;
  mlx::core::array values;
  mlx::core::array rotated_queries;
  mlx::core::array rotated_keys;
  mlx::core::array attention;
  mlx::core::array merged_attention;  // [S, H·D]
  mlx::core::array output;            // [S, out]
};

class PackedSelfAttention {
 public:
  // scaling > 0; the output projection has no gate and takes H·D features.
  PackedSelfAttention(PackedQkvProjection qkv, AttentionOutputProjection output, float scaling);

  // hidden [S, hidden]; cu_seqlens [n + 1] of any numeric type: 0, strictly increasing, S;
  // frequencies [S, D / 2].
  PackedSelfAttentionOutput Forward(const mlx::core::array& hidden, const mlx::core::array& cu_seqlens,
                                    const mlx::core::array& frequencies) const;
  PackedSelfAttentionOutput ForwardSingleSequence(const mlx::core::array& hidden,
                                                  const mlx::core::array& frequencies) const;
  // hidden [B, S, hidden]; frequencies [B, S, D / 2].
  PackedSelfAttentionOutput ForwardEqualSizeBatch(const mlx::core::array& hidden,
                                                  const mlx::core::array& frequencies) const;

  PackedSelfAttentionTrace ForwardProjectedTrace(const mlx::core::array& hidden, const mlx::core::array& cu_seqlens,
                                                 const mlx::core::array& frequencies) const;
  PackedSelfAttentionTrace ForwardProjectedTraceSingleSequence(const mlx::core::array& hidden,
                                                               const mlx::core::array& frequencies) const;

  mlx::core::array ForwardProjectedOutput(const mlx::core::array& hidden, const mlx::core::array& cu_seqlens,
                                          const mlx::core::array& frequencies) const;
  mlx::core::array ForwardProjectedOutputSingleSequence(const mlx::core::array& hidden,
                                                        const mlx::core::array& frequencies) const;
  mlx::core::array ForwardProjectedOutputEqualSizeBatch(const mlx::core::array& hidden,
                                                        const mlx::core::array& frequencies) const;

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const LinearProjectionVisitor& visitor);

  const PackedQkvProjection& qkv() const { return qkv_; }
  const AttentionOutputProjection& output_projection() const { return output_; }
  float scaling() const { return scaling_; }

 private:
  void CheckPacked(const mlx::core::array& hidden, const mlx::core::array& frequencies) const;
  PackedSelfAttentionOutput RecordForm(const mlx::core::array& hidden, const std::optional<mlx::core::array>& cu_seqlens,
                                       const mlx::core::array& frequencies) const;
  PackedSelfAttentionTrace TraceForm(const mlx::core::array& hidden, const std::optional<mlx::core::array>& cu_seqlens,
                                     const mlx::core::array& frequencies) const;

  PackedQkvProjection qkv_;
  AttentionOutputProjection output_;
  float scaling_;
};

PackedSelfAttention LoadPackedSelfAttention(const weights::SafetensorsManifest& manifest,
                                            const PackedSelfAttentionTensorNames& names,
                                            PackedSelfAttentionConfig config);

}  // namespace vez::nn
