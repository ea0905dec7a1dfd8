#include "vez/nn/packed_transformer_block.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/casts.h"

namespace vez::nn {
namespace mx = mlx::core;

PackedTransformerBlock::PackedTransformerBlock(LayerNorm norm1, PackedSelfAttention attention, LayerNorm norm2,
                                               DenseMlp mlp)
    : norm1_(std::move(norm1)), attention_(std::move(attention)), norm2_(std::move(norm2)), mlp_(std::move(mlp)) {
  if (norm1_.hidden_size() != attention_.qkv().projection().in_features()) {
    throw std::runtime_error("PackedTransformerBlock norm1 dims must match attention input features");
  }
  if (norm2_.hidden_size() != attention_.output_projection().o_proj().out_features()) {
    throw std::runtime_error("PackedTransformerBlock norm2 dims must match attention output features");
  }
  if (mlp_.fc1().in_features() != norm2_.hidden_size() || mlp_.fc2().out_features() != norm2_.hidden_size()) {
    throw std::runtime_error("PackedTransformerBlock MLP dims must match normalized hidden size");
  }
}

template <typename Attend>
PackedTransformerBlockOutput PackedTransformerBlock::Run(const mx::array& x, const Attend& attend) const {
  const mx::array normed = CastLike(norm1_.Forward(x), x);
  const mx::array attention_output = CastLike(attend(normed), x);
  const mx::array residual = CastLike(mx::add(x, attention_output), x);
  const mx::array mlp_normed = CastLike(norm2_.Forward(residual), residual);
  const mx::array mlp_output = CastLike(mlp_.Forward(mlp_normed), residual);
  const mx::array output = CastLike(mx::add(residual, mlp_output), residual);
  return {normed, attention_output, residual, mlp_normed, mlp_output, output};
}

PackedTransformerBlockOutput PackedTransformerBlock::Forward(const mx::array& hidden, const mx::array& cu_seqlens,
                                                             const mx::array& frequencies) const {
  return Run(hidden, [&](const mx::array& n) { return attention_.Forward(n, cu_seqlens, frequencies).output; });
}

PackedTransformerBlockOutput PackedTransformerBlock::ForwardSingleSequence(const mx::array& hidden,
                                                                           const mx::array& frequencies) const {
  return Run(hidden, [&](const mx::array& n) { return attention_.ForwardSingleSequence(n, frequencies).output; });
}

PackedTransformerBlockOutput PackedTransformerBlock::ForwardEqualSizeBatch(const mx::array& hidden,
                                                                           const mx::array& frequencies) const {
  return Run(hidden, [&](const mx::array& n) { return attention_.ForwardEqualSizeBatch(n, frequencies).output; });
}

mx::array PackedTransformerBlock::ForwardOutput(const mx::array& hidden, const mx::array& cu_seqlens,
                                                const mx::array& frequencies) const {
  return Run(hidden, [&](const mx::array& n) { return attention_.ForwardProjectedOutput(n, cu_seqlens, frequencies); })
      .output;
}

mx::array PackedTransformerBlock::ForwardOutputSingleSequence(const mx::array& hidden,
                                                              const mx::array& frequencies) const {
  return Run(hidden, [&](const mx::array& n) { return attention_.ForwardProjectedOutputSingleSequence(n, frequencies); })
      .output;
}

mx::array PackedTransformerBlock::ForwardOutputEqualSizeBatch(const mx::array& hidden,
                                                              const mx::array& frequencies) const {
  return Run(hidden, [&](const mx::array& n) { return attention_.ForwardProjectedOutputEqualSizeBatch(n, frequencies); })
      .output;
}

void PackedTransformerBlock::SetLora(const LoraAdapterSet* set) {
  attention_.SetLora(set);
  mlp_.SetLora(set);
}

void PackedTransformerBlock::VisitLinearProjections(const LinearProjectionVisitor& visitor) {
  attention_.VisitLinearProjections(visitor);
  mlp_.VisitLinearProjections(visitor);
}

PackedTransformerBlock LoadPackedTransformerBlock(const weights::SafetensorsManifest& manifest,
                                                  const PackedTransformerBlockTensorNames& names,
                                                  PackedTransformerBlockConfig config) {
  LayerNorm norm1 = LoadLayerNorm(manifest, names.norm1_weight, names.norm1_bias, config.norm_eps);
  PackedSelfAttention attention =
      LoadPackedSelfAttention(manifest, names.attention, {config.num_heads, config.head_dim, config.scaling});
  LayerNorm norm2 = LoadLayerNorm(manifest, names.norm2_weight, names.norm2_bias, config.norm_eps);
  DenseMlp mlp = LoadDenseMlp(manifest, names.mlp, config.activation);
  return PackedTransformerBlock(std::move(norm1), std::move(attention), std::move(norm2), std::move(mlp));
}

}  // namespace vez::nn
