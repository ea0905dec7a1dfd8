#include "ner_label_service/modernbert/model.h"

#include <cmath>
#include <stdexcept>

#include "ner_label_service/modernbert/block_local_attention.h"
#include "vez/nn/activations.h"
#include "vez/nn/rotary.h"
#include "vez/runtime/engine_runtime.h"

namespace vez::modernbert {
namespace {

namespace mx = mlx::core;

constexpr auto kKeepDtype = nn::DenseMatmulExecution::PreserveActivationDtype;

struct PreparedAttention {
  mx::array queries;
  mx::array keys;
  mx::array values;
  int batch;
  int sequence;
};

// A bfloat16 weight runs its product in bfloat16, so its input is brought there first.
bool HoldsBfloat16Weights(const nn::LinearProjection& projection) {
  if (!projection.is_quantized()) return projection.dense_weight()->dtype() == mx::bfloat16;
  const auto& m = projection.quantized().matrix();
  return m.scales.dtype() == mx::bfloat16 && (!m.biases || m.biases->dtype() == mx::bfloat16);
}

PreparedAttention PrepareAttention(const nn::LinearProjection& Wqkv, const mx::array& hidden, const mx::array& cos,
                                   const mx::array& sin, uint64_t num_heads, uint64_t head_dim) {
  const int batch = hidden.shape().at(0);
  const int sequence = hidden.shape().at(1);
  mx::array input = hidden;
  if (HoldsBfloat16Weights(Wqkv) && input.dtype() != mx::bfloat16) input = mx::astype(input, mx::bfloat16);
  const int heads = static_cast<int>(num_heads);
  const int dims = static_cast<int>(head_dim);
  mx::array qkv = mx::reshape(Wqkv.Forward(input, kKeepDtype), {batch, sequence, 3, heads, dims});
  qkv = mx::transpose(qkv, {2, 0, 3, 1, 4});
  std::vector<mx::array> parts = mx::split(qkv, 3, 0);
  if (parts.size() != 3) throw std::runtime_error("ModernBERT failed to split packed QKV");
  mx::array queries = mx::squeeze(parts[0], 0);
  mx::array keys = mx::squeeze(parts[1], 0);
  mx::array values = mx::squeeze(parts[2], 0);
  const mx::Dtype dtype = queries.dtype();
  mx::array c = cos;
  mx::array s = sin;
  if (dtype != mx::float32) {
    queries = mx::astype(queries, mx::float32);
    keys = mx::astype(keys, mx::float32);
    c = mx::astype(c, mx::float32);
    s = mx::astype(s, mx::float32);
  }
  auto [q, k] = nn::ApplyRotaryPositionEmbedding(queries, keys, c, s, 1);
  if (dtype != mx::float32) {
    q = mx::astype(q, dtype);
    k = mx::astype(k, dtype);
  }
  return {q, k, values, batch, sequence};
}

mx::array ProjectAttentionOutput(const nn::LinearProjection& Wo, const mx::array& attention, int batch, int sequence,
                                 uint64_t num_heads, uint64_t head_dim) {
  mx::array merged =
      mx::reshape(mx::transpose(attention, {0, 2, 1, 3}), {batch, sequence, static_cast<int>(num_heads * head_dim)});
  if (!HoldsBfloat16Weights(Wo) && merged.dtype() != mx::float32) merged = mx::astype(merged, mx::float32);
  return Wo.Forward(merged, kKeepDtype);
}

mx::array SliceLastDim(const mx::array& x, int start, int stop) {
  mx::Shape begin(x.ndim(), 0);
  mx::Shape end = x.shape();
  begin.back() = start;
  end.back() = stop;
  return mx::slice(x, begin, end);
}

}  // namespace

float MaskedBiasValue(mx::Dtype dtype) {
  // float16 tops out at 65504: −1e9 would become −inf, and (1 − 1)·(−inf) is NaN for a kept key.
  return dtype == mx::float16 ? -30000.0f : -1e9f;
}

bool IsSlidingLayerType(const std::string& name) {
  if (name == kFullAttention) return false;
  if (name == kSlidingAttention) return true;
  throw std::runtime_error("Unsupported ModernBERT layer type: " + name);
}

SelfAttention::SelfAttention(nn::LinearProjection wqkv, nn::LinearProjection wo, uint64_t heads, uint64_t dims)
    : Wqkv(std::move(wqkv)),
      Wo(std::move(wo)),
      num_heads(heads),
      head_dim(dims),
      scale(dims == 0 ? 0.0f : static_cast<float>(1.0 / std::sqrt(static_cast<double>(dims)))) {
  if (num_heads == 0 || head_dim == 0) throw std::runtime_error("ModernBERT attention head config must be non-empty");
  if (Wqkv.out_features() != 3 * num_heads * head_dim)
    throw std::runtime_error("ModernBERT Wqkv output features mismatch");
  if (Wo.in_features() != num_heads * head_dim) throw std::runtime_error("ModernBERT Wo input features mismatch");
}

mx::array SelfAttention::Forward(const mx::array& hidden, const mx::array& cos, const mx::array& sin,
                                 const std::optional<mx::array>& mask) const {
  PreparedAttention p = PrepareAttention(Wqkv, hidden, cos, sin, num_heads, head_dim);
  std::optional<mx::array> bias = mask;
  if (bias && bias->dtype() != p.queries.dtype()) bias = mx::astype(*bias, p.queries.dtype());
  mx::array out = mx::fast::scaled_dot_product_attention(p.queries, p.keys, p.values, scale, "", bias);
  return ProjectAttentionOutput(Wo, out, p.batch, p.sequence, num_heads, head_dim);
}

mx::array SelfAttention::ForwardLocalPrepared(const mx::array& hidden, const mx::array& cos, const mx::array& sin,
                                              const mx::array& block_bias, uint64_t local_attention) const {
  PreparedAttention p = PrepareAttention(Wqkv, hidden, cos, sin, num_heads, head_dim);
  mx::array bias = block_bias.dtype() == p.queries.dtype() ? block_bias : mx::astype(block_bias, p.queries.dtype());
  mx::array out = BlockLocalScaledDotProductAttention(p.queries, p.keys, p.values, p.batch, p.sequence, bias,
                                                      local_attention, scale);
  return ProjectAttentionOutput(Wo, out, p.batch, p.sequence, num_heads, head_dim);
}

Mlp::Mlp(nn::LinearProjection wi, nn::LinearProjection wo, uint64_t intermediate)
    : Wi(std::move(wi)), Wo(std::move(wo)), intermediate_size(intermediate) {
  if (Wi.out_features() != 2 * intermediate_size) throw std::runtime_error("ModernBERT Wi output features mismatch");
  if (Wo.in_features() != intermediate_size) throw std::runtime_error("ModernBERT MLP Wo input features mismatch");
}

mx::array Mlp::Forward(const mx::array& x) const {
  const mx::array h = Wi.Forward(x, kKeepDtype);
  const int inter = static_cast<int>(intermediate_size);
  const mx::array activated = nn::ApplyActivation(SliceLastDim(h, 0, inter), nn::ActivationKind::Gelu);
  return Wo.Forward(activated * SliceLastDim(h, inter, 2 * inter), kKeepDtype);
}

Layer::Layer(std::optional<nn::LayerNorm> attn_norm_in, SelfAttention attn_in, nn::LayerNorm mlp_norm_in, Mlp mlp_in,
             bool sliding_in)
    : attn_norm(std::move(attn_norm_in)),
      attn(std::move(attn_in)),
      mlp_norm(std::move(mlp_norm_in)),
      mlp(std::move(mlp_in)),
      sliding(sliding_in) {}

mx::array Layer::Forward(const mx::array& x, const mx::array& cos, const mx::array& sin,
                         const std::optional<mx::array>& mask) const {
  const mx::array h = attn_norm ? attn_norm->Forward(x) : x;
  const mx::array r = x + attn.Forward(h, cos, sin, mask);
  return r + mlp.Forward(mlp_norm.Forward(r));
}

mx::array Layer::ForwardLocal(const mx::array& x, const mx::array& cos, const mx::array& sin,
                              const mx::array& block_bias, uint64_t local_attention) const {
  const mx::array h = attn_norm ? attn_norm->Forward(x) : x;
  const mx::array r = x + attn.ForwardLocalPrepared(h, cos, sin, block_bias, local_attention);
  return r + mlp.Forward(mlp_norm.Forward(r));
}

Model::Model(Config config_in, nn::TokenEmbedding embeddings_in, nn::LayerNorm embedding_norm_in,
             std::vector<Layer> layers_in, nn::LayerNorm final_norm_in)
    : config(std::move(config_in)),
      embeddings(std::move(embeddings_in)),
      embedding_norm(std::move(embedding_norm_in)),
      layers(std::move(layers_in)),
      final_norm(std::move(final_norm_in)) {}

std::pair<mx::array, mx::array> BuildRotaryTables(int length, int head_dim, float theta, mx::Dtype dtype) {
  const mx::array exponents =
      mx::divide(mx::arange(0, head_dim, 2, mx::float32), mx::array(static_cast<float>(head_dim), mx::float32));
  const mx::array inverse = mx::divide(mx::array(1.0f), mx::power(mx::array(theta, mx::float32), exponents));
  const mx::array positions = mx::arange(0, length, 1, mx::float32);
  const mx::array angles = mx::multiply(mx::reshape(positions, {length, 1}), mx::reshape(inverse, {1, -1}));
  const mx::array full = mx::expand_dims(mx::concatenate({angles, angles}, -1), 0);
  mx::array cos = mx::cos(full);
  mx::array sin = mx::sin(full);
  if (dtype != mx::float32) {
    cos = mx::astype(cos, dtype);
    sin = mx::astype(sin, dtype);
  }
  return {cos, sin};
}

mx::array Model::Forward(const Inputs& inputs) const {
  runtime::CheckCancelled();
  const mx::array& ids = inputs.input_ids;
  if (ids.ndim() != 2) throw std::runtime_error("ModernBERT input_ids must be rank-2 [batch, seq]");
  if (ids.dtype() != mx::int32 && ids.dtype() != mx::int64) {
    throw std::runtime_error("ModernBERT input_ids must use int32 or int64 dtype");
  }
  if (inputs.attention_mask && inputs.attention_mask->shape() != ids.shape()) {
    throw std::runtime_error("ModernBERT attention_mask shape must match input_ids");
  }
  mx::array x = embedding_norm.Forward(embeddings.Forward(ids));
  const mx::Dtype dtype = x.dtype();
  const int batch = x.shape(0);
  const int length = x.shape(1);
  const int head_dim = static_cast<int>(config.HeadDim());
  const auto global_rotary = BuildRotaryTables(length, head_dim, config.global_rope_theta, dtype);
  const auto local_rotary = BuildRotaryTables(length, head_dim, config.local_rope_theta, dtype);
  const mx::array masked(MaskedBiasValue(dtype), dtype);
  const mx::array kept(0.0f, dtype);

  // Kept keys get exactly 0 and padding keys the masked value: a select, not (1 − mask)·value,
  // which is NaN for kept keys once the value rounds to −inf.
  std::optional<mx::array> global_bias;
  if (inputs.attention_mask) {
    const mx::array keep = mx::not_equal(*inputs.attention_mask, mx::array(0, inputs.attention_mask->dtype()));
    global_bias = mx::where(mx::reshape(keep, {batch, 1, 1, length}), kept, masked);
  }

  bool any_sliding = false;
  for (const Layer& layer : layers) any_sliding = any_sliding || layer.sliding;
  bool block_local = false;
  std::optional<mx::array> block_bias;
  std::optional<mx::array> sliding_mask;
  if (any_sliding) {
    if (length > kDenseWindowLimit) {
      block_bias = BuildBlockLocalAttentionBias(inputs.attention_mask, batch, length, config.local_attention, dtype);
      block_local = true;
    } else {
      if (config.local_attention == 0) throw std::runtime_error("ModernBERT local_attention must be positive");
      const int w = static_cast<int>(config.local_attention / 2);
      const mx::array rows = mx::reshape(mx::arange(0, length, 1, mx::int32), {length, 1});
      const mx::array cols = mx::reshape(mx::arange(0, length, 1, mx::int32), {1, length});
      const mx::array distance = mx::abs(mx::subtract(rows, cols));
      const mx::array inside = mx::reshape(mx::less_equal(distance, mx::array(w, mx::int32)), {1, 1, length, length});
      if (global_bias) {
        // Both conditions in one select keep the sum of two masked values out of the picture.
        const mx::array keep = mx::reshape(
            mx::not_equal(*inputs.attention_mask, mx::array(0, inputs.attention_mask->dtype())), {batch, 1, 1, length});
        sliding_mask = mx::where(mx::logical_and(inside, keep), kept, masked);
      } else {
        sliding_mask = mx::where(inside, kept, masked);
      }
    }
  }

  for (const Layer& layer : layers) {
    runtime::CheckCancelled();
    const auto& [cos, sin] = layer.sliding ? local_rotary : global_rotary;
    if (layer.sliding && block_local) {
      x = layer.ForwardLocal(x, cos, sin, *block_bias, config.local_attention);
    } else {
      x = layer.Forward(x, cos, sin, layer.sliding ? sliding_mask : global_bias);
    }
  }
  runtime::CheckCancelled();
  return final_norm.Forward(x);
}

}  // namespace vez::modernbert
