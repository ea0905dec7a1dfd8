// The ModernBERT text encoder under the multi-task entity model: token embeddings, a norm, a
// stack of pre-norm layers with global or sliding-window attention and a gated GELU MLP, and a
// final norm. Forward only builds the lazy computation; the caller evaluates it.
//
// Sliding layers attend to the keys within local_attention / 2 positions of each query. Up to
// kDenseWindowLimit tokens that window is a dense [L, L] bias; above it the sliding layers cut the
// queries into blocks and attend to each block's widened key span (block_local_attention.h), so
// the cost grows with L instead of L².
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx/mlx.h"
#include "ner_label_service/modernbert/config.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/norms.h"
#include "vez/nn/token_embedding.h"

namespace vez::modernbert {

inline constexpr int kDenseWindowLimit = 1024;

struct Inputs {
  mlx::core::array input_ids;                      // [B, L], int32 or int64
  std::optional<mlx::core::array> attention_mask;  // [B, L], 1 keeps, 0 pads
};

// false for "full_attention", true for "sliding_attention"; throws on any other name.
bool IsSlidingLayerType(const std::string& name);

class SelfAttention {
 public:
  // Wqkv: E → 3·H·D packed as queries, keys, values; Wo: H·D → E. Throws std::runtime_error on
  // empty heads or mismatched projections.
  SelfAttention(nn::LinearProjection Wqkv, nn::LinearProjection Wo, uint64_t num_heads, uint64_t head_dim);

  mlx::core::array Forward(const mlx::core::array& hidden, const mlx::core::array& cos, const mlx::core::array& sin,
                           const std::optional<mlx::core::array>& mask) const;
  mlx::core::array ForwardLocalPrepared(const mlx::core::array& hidden, const mlx::core::array& cos,
                                        const mlx::core::array& sin, const mlx::core::array& block_bias,
                                        uint64_t local_attention) const;

  nn::LinearProjection Wqkv;
  nn::LinearProjection Wo;
  uint64_t num_heads;
  uint64_t head_dim;
  float scale;  // 1/√head_dim, rounded to float32 once
};

class Mlp {
 public:
  // Wi: E → 2·I (activation half, then gate half); Wo: I → E.
  Mlp(nn::LinearProjection Wi, nn::LinearProjection Wo, uint64_t intermediate_size);
  mlx::core::array Forward(const mlx::core::array& x) const;

  nn::LinearProjection Wi;
  nn::LinearProjection Wo;
  uint64_t intermediate_size;
};

class Layer {
 public:
  Layer(std::optional<nn::LayerNorm> attn_norm, SelfAttention attn, nn::LayerNorm mlp_norm, Mlp mlp, bool sliding);
  mlx::core::array Forward(const mlx::core::array& x, const mlx::core::array& cos, const mlx::core::array& sin,
                           const std::optional<mlx::core::array>& mask) const;
  mlx::core::array ForwardLocal(const mlx::core::array& x, const mlx::core::array& cos, const mlx::core::array& sin,
                                const mlx::core::array& block_bias, uint64_t local_attention) const;

  std::optional<nn::LayerNorm> attn_norm;  // absent on the first layer
  SelfAttention attn;
  nn::LayerNorm mlp_norm;
  Mlp mlp;
  bool sliding;
};

class Model {
 public:
  Model(Config config, nn::TokenEmbedding embeddings, nn::LayerNorm embedding_norm, std::vector<Layer> layers,
        nn::LayerNorm final_norm);

  // The last hidden state [B, L, hidden_size]. Polls cancellation before the embedding, every
  // layer and the final norm. Throws std::runtime_error on malformed inputs.
  mlx::core::array Forward(const Inputs& inputs) const;

  Config config;
  nn::TokenEmbedding embeddings;
  nn::LayerNorm embedding_norm;
  std::vector<Layer> layers;
  nn::LayerNorm final_norm;
};

// (cos, sin), each [1, L, D] in `dtype`: angles p / theta^(2k/D), the D/2 frequencies repeated.
std::pair<mlx::core::array, mlx::core::array> BuildRotaryTables(int length, int head_dim, float theta,
                                                                mlx::core::Dtype dtype);

// The additive value that masks a key in `dtype`: −1e9 where the dtype holds it, else a finite
// value whose sum with another one still is finite, so masked rows never turn into NaN.
float MaskedBiasValue(mlx::core::Dtype dtype);

}  // namespace vez::modernbert
