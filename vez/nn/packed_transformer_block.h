// One pre-norm transformer layer of the vision encoder: layer norm, packed self-attention,
// residual, layer norm, two-layer MLP, residual. It takes the attention layer's three input
// layouts (packed tokens with cu_seqlens, one sequence, an equal-size batch) and keeps the
// residual stream in the type of its input, casting every sub-result back.
#pragma once

#include <string_view>

#include "mlx/array.h"
#include "vez/nn/activations.h"
#include "vez/nn/mlp.h"
#include "vez/nn/norms.h"
#include "vez/nn/packed_self_attention.h"

namespace vez::nn {

struct PackedTransformerBlockConfig {
  size_t num_heads = 0;
  size_t head_dim = 0;
  float scaling = 0.0f;     // the vision tower passes 1 / sqrt(head_dim)
  float norm_eps = 1e-6f;   // both layer norms
  ActivationKind activation = ActivationKind::GeluTanh;
};

struct PackedTransformerBlockTensorNames {
  std::string_view norm1_weight;
  std::string_view norm1_bias;
  PackedSelfAttentionTensorNames attention;
  std::string_view norm2_weight;
  std::string_view norm2_bias;
  DenseMlpTensorNames mlp;
};

// Every array has the shape and type of the input hidden states.
struct PackedTransformerBlockOutput {
  mlx::core::array normed;              // norm1(x)
  mlx::core::array attention_output;    // the attention's projected output
  mlx::core::array attention_residual;  // x + attention_output
  mlx::core::array mlp_normed;          // norm2(attention_residual)
  mlx::core::array mlp_output;
  mlx::core::array output;              // attention_residual + mlp_output
};

class PackedTransformerBlock {
 public:
  // norm1 matches the attention's input features, norm2 its output features, and the MLP maps
  // norm2's width to itself.
  PackedTransformerBlock(LayerNorm norm1, PackedSelfAttention attention, LayerNorm norm2, DenseMlp mlp);

  // The record members run the attention's record forms; the output members its output-only
  // forms (the projected trace for the packed and single-sequence layouts).
  PackedTransformerBlockOutput Forward(const mlx::core::array& hidden, const mlx::core::array& cu_seqlens,
                                       const mlx::core::array& frequencies) const;
  PackedTransformerBlockOutput ForwardSingleSequence(const mlx::core::array& hidden,
                                                     const mlx::core::array& frequencies) const;
  PackedTransformerBlockOutput ForwardEqualSizeBatch(const mlx::core::array& hidden,
                                                     const mlx::core::array& frequencies) const;
  mlx::core::array ForwardOutput(const mlx::core::array& hidden, const mlx::core::array& cu_seqlens,
                                 const mlx::core::array& frequencies) const;
  mlx::core::array ForwardOutputSingleSequence(const mlx::core::array& hidden,
                                               const mlx::core::array& frequencies) const;
  mlx::core::array ForwardOutputEqualSizeBatch(const mlx::core::array& hidden,
                                               const mlx::core::array& frequencies) const;

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const LinearProjectionVisitor& visitor);

  const LayerNorm& norm1() const { return norm1_; }
  const PackedSelfAttention& attention() const { return attention_; }
  const LayerNorm& norm2() const { return norm2_; }
  const DenseMlp& mlp() const { return mlp_; }

 private:
  // The block around `attend`, which maps norm1(x) to the attention's projected output.
  template <typename Attend>
  PackedTransformerBlockOutput Run(const mlx::core::array& x, const Attend& attend) const;

  LayerNorm norm1_;
  PackedSelfAttention attention_;
  LayerNorm norm2_;
  DenseMlp mlp_;
};

PackedTransformerBlock LoadPackedTransformerBlock(const weights::SafetensorsManifest& manifest,
                                                  const PackedTransformerBlockTensorNames& names,
                                                  PackedTransformerBlockConfig config);

}  // namespace vez::nn
