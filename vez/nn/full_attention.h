// Softmax self-attention of the full-attention layers: input projection, rotary embedding, the
// caller's key-value cache, grouped-query head expansion, attention in one of two numerical modes
// (explicit float32 or the fused kernel), and the gated output projection. The packed prefill
// runs several sequences laid end to end in one call, each token attending causally within its
// own sequence, through one kernel. FullAttentionDecoderLayer wraps the block with its pre-norm,
// residuals and feed-forward half.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mlx/array.h"
#include "vez/nn/attention_projection.h"
#include "vez/nn/key_value_cache.h"
#include "vez/nn/mlp.h"
#include "vez/nn/norms.h"
#include "vez/nn/rotary.h"

namespace vez::nn {

struct FullAttentionBlockOutput {
  mlx::core::array queries;  // after rotary
  mlx::core::array keys;     // the new keys after rotary, before any cache append
  std::optional<mlx::core::array> values;
  mlx::core::array attention;
  mlx::core::array merged;
  mlx::core::array projection_input;
  mlx::core::array output;
};

struct FullAttentionBlockConfig {
  uint64_t num_query_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t query_head_dim = 0;
  uint64_t key_head_dim = 0;
  uint64_t value_head_dim = 0;
  float scaling = 1.0f;
  bool output_gate = false;
  std::optional<float> q_norm_eps;
  std::optional<float> k_norm_eps;
  float q_norm_weight_offset = 0.0f;
  float k_norm_weight_offset = 0.0f;
  int rotary_unsqueeze_dim = 1;
  bool precise_softmax = true;
  std::optional<ActivationKind> gate_activation;
};

struct FullAttentionBlockTensorNames {
  AttentionInputProjectionTensorNames input_projection;
  std::string_view o_proj_weight;
  std::optional<std::string_view> o_proj_bias;
};

class FullAttentionBlock {
 public:
  FullAttentionBlock(AttentionInputProjection input_projection, AttentionOutputProjection output_projection,
                     float scaling, int rotary_unsqueeze_dim, bool precise_softmax);

  // x [B, S, hidden]; mask additive, broadcastable to [B, Hq, S, cached + S]; cache may be null.
  FullAttentionBlockOutput Forward(const mlx::core::array& x, const mlx::core::array& cos, const mlx::core::array& sin,
                                   const std::optional<mlx::core::array>& mask, KeyValueCache* cache,
                                   bool prefill) const;
  FullAttentionBlockOutput Forward(const mlx::core::array& x, const FastRotaryEmbedding& rope,
                                   const std::optional<mlx::core::array>& mask, KeyValueCache* cache,
                                   bool prefill) const;
  // hidden [T, hidden] holding several sequences; cu_seqlens [n + 1] their boundaries. Needs the
  // GPU reported (the attention is a kernel). No cache is touched: the new keys and values come
  // back as [1, Hkv, T, D].
  FullAttentionBlockOutput ForwardPackedPrefill(const mlx::core::array& hidden, const mlx::core::array& cos,
                                                const mlx::core::array& sin, const mlx::core::array& cu_seqlens) const;

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const LinearProjectionVisitor& visitor);
  const AttentionInputProjection& input_projection() const { return input_projection_; }
  const AttentionOutputProjection& output_projection() const { return output_projection_; }
  size_t hidden_size() const { return input_projection_.in_features(); }

 private:
  template <typename Rotate>
  FullAttentionBlockOutput ForwardWith(const mlx::core::array& x, Rotate&& rotate,
                                       const std::optional<mlx::core::array>& mask, KeyValueCache* cache,
                                       bool prefill) const;

  AttentionInputProjection input_projection_;
  AttentionOutputProjection output_projection_;
  float scaling_;
  int rotary_unsqueeze_dim_;
  bool precise_softmax_;
};

FullAttentionBlock LoadFullAttentionBlock(const weights::SafetensorsManifest& manifest,
                                          const FullAttentionBlockTensorNames& names,
                                          const FullAttentionBlockConfig& config);

// The grouped-query expansion: each of the kv heads repeated in place to match the query heads.
mlx::core::array RepeatKeyValueHeadsForGroupedQueryAttention(const mlx::core::array& queries,
                                                             const mlx::core::array& kv, const char* name);

struct FullAttentionDecoderLayerOutput {
  std::optional<mlx::core::array> keys;
  std::optional<mlx::core::array> values;
  mlx::core::array normed_input;
  mlx::core::array attention_output;
  mlx::core::array attention_residual;
  mlx::core::array post_attention_normed;
  mlx::core::array mlp_output;
  mlx::core::array output;
};

struct FullAttentionDecoderLayerConfig {
  float input_norm_eps = 1e-6f;
  float input_norm_weight_offset = 0.0f;
  FullAttentionBlockConfig attention;
  DecoderFeedForwardConfig feed_forward;
};

struct FullAttentionDecoderLayerTensorNames {
  std::string_view input_norm_weight;
  FullAttentionBlockTensorNames attention;
  DecoderFeedForwardTensorNames feed_forward;
};

class FullAttentionDecoderLayer {
 public:
  FullAttentionDecoderLayer(RmsNorm input_norm, FullAttentionBlock attention_block, DecoderFeedForward feed_forward);

  // Every array in x's type.
  FullAttentionDecoderLayerOutput Forward(const mlx::core::array& x, const mlx::core::array& cos,
                                          const mlx::core::array& sin, const std::optional<mlx::core::array>& mask,
                                          KeyValueCache* cache, bool prefill) const;
  FullAttentionDecoderLayerOutput Forward(const mlx::core::array& x, const FastRotaryEmbedding& rope,
                                          const std::optional<mlx::core::array>& mask, KeyValueCache* cache,
                                          bool prefill) const;
  // Attention over the whole sequence, the feed-forward half for position `row` only.
  FullAttentionDecoderLayerOutput ForwardOutputRow(const mlx::core::array& x, const mlx::core::array& cos,
                                                   const mlx::core::array& sin, uint64_t row,
                                                   const std::optional<mlx::core::array>& mask, KeyValueCache* cache,
                                                   bool prefill) const;
  FullAttentionDecoderLayerOutput ForwardOutputRow(const mlx::core::array& x, const FastRotaryEmbedding& rope,
                                                   uint64_t row, const std::optional<mlx::core::array>& mask,
                                                   KeyValueCache* cache, bool prefill) const;
  FullAttentionDecoderLayerOutput ForwardPackedPrefill(const mlx::core::array& hidden, const mlx::core::array& cos,
                                                       const mlx::core::array& sin,
                                                       const mlx::core::array& cu_seqlens) const;

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const LinearProjectionVisitor& visitor);
  const RmsNorm& input_norm() const { return input_norm_; }
  const FullAttentionBlock& attention_block() const { return attention_block_; }
  const DecoderFeedForward& feed_forward() const { return feed_forward_; }

 private:
  FullAttentionDecoderLayerOutput Finish(const mlx::core::array& x, const mlx::core::array& normed,
                                         const FullAttentionBlockOutput& block, std::optional<uint64_t> row) const;

  RmsNorm input_norm_;
  FullAttentionBlock attention_block_;
  DecoderFeedForward feed_forward_;
};

FullAttentionDecoderLayer LoadFullAttentionDecoderLayer(const weights::SafetensorsManifest& manifest,
                                                        const FullAttentionDecoderLayerTensorNames& names,
                                                        const FullAttentionDecoderLayerConfig& config);

}  // namespace vez::nn
