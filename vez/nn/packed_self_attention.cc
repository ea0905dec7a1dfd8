#include "vez/nn/packed_self_attention.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "mlx/mlx.h"
#include "vez/nn/casts.h"
#include "vez/nn/rotary.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

// x concatenated with itself along its last axis: with the rotate-half convention feature i and
// feature i + R share an angle.
mx::array DuplicateLastDim(const mx::array& x) { return mx::concatenate({x, x}, static_cast<int>(x.ndim()) - 1); }

// Full bidirectional attention over each [.., S, D] sequence of the batch.
mx::array AttentionSingleSequence(const mx::array& q, const mx::array& k, const mx::array& v, float scale) {
  return mx::fast::scaled_dot_product_attention(q, k, v, scale, "", std::nullopt, std::nullopt);
}

mx::array SlicePackedSequence(const mx::array& x, int begin, int end) {
  if (x.ndim() != 4) throw std::runtime_error("PackedSelfAttention packed tensor must be rank-4");
  return mx::slice(x, {0, 0, begin, 0}, {x.shape(0), x.shape(1), end, x.shape(3)});
}

// The segment offsets on the host. Offsets outside [0, total] would make the slices below clamp
// or wrap and attend over the wrong rows, so they are refused here with the per-segment checks.
std::vector<int64_t> ReadSegmentOffsets(const mx::array& cu_seqlens, int64_t total) {
  if (cu_seqlens.ndim() != 1) throw std::runtime_error("PackedSelfAttention cu_seqlens must be rank-1");
  const mx::array cu = cu_seqlens.dtype() == mx::int64 ? cu_seqlens : mx::astype(cu_seqlens, mx::int64);
  mx::eval(cu);
  const std::vector<int64_t> c = cu.to_vector<int64_t>();
  if (c.size() < 2) throw std::runtime_error("PackedSelfAttention cu_seqlens must contain at least two entries");
  for (size_t i = 1; i < c.size(); ++i) {
    if (c[i] <= c[i - 1]) throw std::runtime_error("PackedSelfAttention cu_seqlens must be strictly increasing");
  }
  if (c.front() != 0) throw std::runtime_error("PackedSelfAttention cu_seqlens must start at 0");
  if (c.back() != total) throw std::runtime_error("PackedSelfAttention cu_seqlens final value must equal total tokens");
  return c;
}

// Attention inside each segment of q, k, v [1, H, total, D]; consecutive segments of equal length
// run as one batched call. Returns [1, H, total, D].
mx::array AttentionLikePython(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& cu_seqlens,
                              float scale) {
  const std::vector<int64_t> c = ReadSegmentOffsets(cu_seqlens, q.shape(2));
  const int h = q.shape(1);
  std::vector<mx::array> pieces;
  size_t i = 0;
  while (i + 1 < c.size()) {
    const int begin = static_cast<int>(c[i]);
    const int64_t length = c[i + 1] - c[i];
    size_t run = 1;
    while (i + run + 1 < c.size() && c[i + run + 1] - c[i + run] == length) ++run;
    const int end = static_cast<int>(c[i + run]);
    if (run == 1) {
      pieces.push_back(AttentionSingleSequence(SlicePackedSequence(q, begin, end), SlicePackedSequence(k, begin, end),
                                               SlicePackedSequence(v, begin, end), scale));
    } else {
      const int g = static_cast<int>(run), l = static_cast<int>(length);
      const auto batch = [&](const mx::array& x) {
        return mx::transpose(mx::reshape(SlicePackedSequence(x, begin, end), {h, g, l, x.shape(3)}), {1, 0, 2, 3});
      };
      const mx::array out = AttentionSingleSequence(batch(q), batch(k), batch(v), scale);
      pieces.push_back(mx::reshape(mx::transpose(out, {1, 0, 2, 3}), {1, h, g * l, out.shape(3)}));
    }
    i += run;
  }
  return pieces.size() == 1 ? pieces.front() : mx::concatenate(pieces, 2);
}

// x [1, 1, S, H, D] rotated in float32 by frequencies [S, D / 2], in x's type.
mx::array ApplyVisionRotaryLikePython(const mx::array& x, const mx::array& frequencies) {
  const mx::Dtype dtype = x.dtype();
  const auto table = [](const mx::array& t) {
    mx::array full = mx::expand_dims(mx::tile(mx::expand_dims(t, 1), {1, 1, 2}), 0);
    return CastTo(full, mx::float32);
  };
  const mx::array cos = table(mx::cos(frequencies)), sin = table(mx::sin(frequencies));
  const mx::array xf = CastTo(x, mx::float32);
  const mx::array y = mx::add(mx::multiply(xf, cos), mx::multiply(RotateHalf(xf), sin));
  return CastTo(y, dtype);
}

// [S, 3·H·D] (or [B, S, 3·H·D]) → the three parts [3, ...] split on the leading axis.
std::vector<mx::array> SplitFused(const mx::array& parts, const char* message) {
  std::vector<mx::array> split = mx::split(parts, 3, 0);
  if (split.size() != 3) throw std::runtime_error(message);
  return split;
}

}  // namespace

PackedQkvProjection::PackedQkvProjection(LinearProjection projection, PackedQkvProjectionConfig config)
    : projection_(std::move(projection)), num_heads_(config.num_heads), head_dim_(config.head_dim) {
  if (num_heads_ == 0) throw std::runtime_error("PackedQkvProjection num_heads must be positive");
  if (head_dim_ == 0) throw std::runtime_error("PackedQkvProjection head_dim must be positive");
  if (projection_.out_features() != 3 * num_heads_ * head_dim_) {
    throw std::runtime_error("PackedQkvProjection qkv_proj out_features mismatch");
  }
}

PackedQkvProjectionOutput PackedQkvProjection::Forward(const mx::array& x) const {
  if (x.ndim() != 2) throw std::runtime_error("PackedQkvProjection input must be rank-2 [seq, hidden]");
  if (static_cast<size_t>(x.shape(1)) != projection_.in_features()) {
    throw std::runtime_error("PackedQkvProjection input hidden size mismatch");
  }
  const int s = x.shape(0), h = static_cast<int>(num_heads_), d = static_cast<int>(head_dim_);
  const mx::array qkv = projection_.Forward(x);
  const std::vector<mx::array> parts = SplitFused(mx::transpose(mx::reshape(qkv, {s, 3, h, d}), {1, 0, 2, 3}),
                                                  "PackedQkvProjection failed to split fused qkv output");
  const auto heads = [](const mx::array& p) { return mx::transpose(p, {0, 2, 1, 3}); };
  return {qkv, heads(parts[0]), heads(parts[1]), heads(parts[2])};
}

PackedQkvProjection LoadPackedQkvProjection(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                                            std::optional<std::string_view> bias_name,
                                            PackedQkvProjectionConfig config) {
  return PackedQkvProjection(LoadLinearProjection(manifest, weight_name, bias_name, nullptr), config);
}

PackedSelfAttention::PackedSelfAttention(PackedQkvProjection qkv, AttentionOutputProjection output, float scaling)
    : qkv_(std::move(qkv)), output_(std::move(output)), scaling_(scaling) {
  if (!(scaling_ > 0)) throw std::runtime_error("PackedSelfAttention scaling must be positive");
  if (output_.gate_activation()) throw std::runtime_error("PackedSelfAttention does not support output gating");
  if (output_.o_proj().in_features() != qkv_.num_heads() * qkv_.head_dim()) {
    throw std::runtime_error("PackedSelfAttention output projection in_features mismatch");
  }
}

void PackedSelfAttention::CheckPacked(const mx::array& hidden, const mx::array& frequencies) const {
  if (hidden.ndim() != 2) throw std::runtime_error("PackedSelfAttention hidden_states must be rank-2 [seq, hidden]");
  if (static_cast<size_t>(hidden.shape(1)) != qkv_.projection().in_features()) {
    throw std::runtime_error("PackedSelfAttention hidden size mismatch");
  }
  if (frequencies.ndim() != 2) {
    throw std::runtime_error("PackedSelfAttention rotary_frequencies must be rank-2 [seq, rotary_dim]");
  }
  if (frequencies.shape(0) != hidden.shape(0)) {
    throw std::runtime_error("PackedSelfAttention rotary frequency sequence length mismatch");
  }
  if (2 * static_cast<size_t>(frequencies.shape(1)) != qkv_.head_dim()) {
    throw std::runtime_error("PackedSelfAttention rotary frequency dim mismatch");
  }
}

// The record form of the packed family, or of the single-sequence family without cu_seqlens.
PackedSelfAttentionOutput PackedSelfAttention::RecordForm(const mx::array& hidden,
                                                          const std::optional<mx::array>& cu_seqlens,
                                                          const mx::array& frequencies) const {
  CheckPacked(hidden, frequencies);
  const PackedQkvProjectionOutput p = qkv_.Forward(hidden);
  const mx::array cos = mx::expand_dims(DuplicateLastDim(mx::cos(frequencies)), 0);
  const mx::array sin = mx::expand_dims(DuplicateLastDim(mx::sin(frequencies)), 0);
  auto [rq, rk] = ApplyRotaryPositionEmbedding(p.queries, p.keys, cos, sin, 1);
  rq = CastLike(rq, p.queries);
  rk = CastLike(rk, p.keys);
  const mx::array attention = cu_seqlens ? AttentionLikePython(rq, rk, p.values, *cu_seqlens, scaling_)
                                         : AttentionSingleSequence(rq, rk, p.values, scaling_);
  const mx::array out = output_.Forward(attention, std::nullopt).output;
  return {p.queries, p.keys, p.values, rq, rk, attention, mx::reshape(out, {hidden.shape(0), out.shape(-1)})};
}

PackedSelfAttentionTrace PackedSelfAttention::TraceForm(const mx::array& hidden,
                                                        const std::optional<mx::array>& cu_seqlens,
                                                        const mx::array& frequencies) const {
  CheckPacked(hidden, frequencies);
  const int s = hidden.shape(0), h = static_cast<int>(qkv_.num_heads()), d = static_cast<int>(qkv_.head_dim());
  const std::vector<mx::array> parts =
      SplitFused(mx::transpose(mx::reshape(qkv_.projection().Forward(hidden), {s, 3, h, d}), {1, 0, 2, 3}),
                 "PackedSelfAttention failed to split fused qkv output");
  const auto heads = [](const mx::array& x) { return mx::transpose(x, {0, 2, 1, 3}); };
  const auto rotated = [&](const mx::array& part) {
    return heads(mx::squeeze(ApplyVisionRotaryLikePython(mx::expand_dims(part, 0), frequencies), 0));
  };
  const mx::array q = heads(parts[0]), k = heads(parts[1]), v = heads(parts[2]);
  const mx::array rq = rotated(parts[0]), rk = rotated(parts[1]);
  const mx::array attention =
      cu_seqlens ? AttentionLikePython(rq, rk, v, *cu_seqlens, scaling_) : AttentionSingleSequence(rq, rk, v, scaling_);
  const mx::array merged = mx::reshape(mx::transpose(attention, {0, 2, 1, 3}), {s, h * d});
  return {q, k, v, rq, rk, attention, merged, output_.o_proj().Forward(merged)};
}

PackedSelfAttentionOutput PackedSelfAttention::Forward(const mx::array& hidden, const mx::array& cu_seqlens,
                                                       const mx::array& frequencies) const {
  return RecordForm(hidden, cu_seqlens, frequencies);
}

PackedSelfAttentionOutput PackedSelfAttention::ForwardSingleSequence(const mx::array& hidden,
                                                                     const mx::array& frequencies) const {
  return RecordForm(hidden, std::nullopt, frequencies);
}

PackedSelfAttentionOutput PackedSelfAttention::ForwardEqualSizeBatch(const mx::array& hidden,
                                                                     const mx::array& frequencies) const {
  if (hidden.ndim() != 3) {
    throw std::runtime_error("PackedSelfAttention equal-size hidden_states must be rank-3 [batch, seq, hidden]");
  }
  if (static_cast<size_t>(hidden.shape(2)) != qkv_.projection().in_features()) {
    throw std::runtime_error("PackedSelfAttention equal-size hidden size mismatch");
  }
  if (frequencies.ndim() != 3) {
    throw std::runtime_error(
        "PackedSelfAttention equal-size rotary_frequencies must be rank-3 [batch, seq, rotary_dim]");
  }
  if (frequencies.shape(0) != hidden.shape(0) || frequencies.shape(1) != hidden.shape(1)) {
    throw std::runtime_error("PackedSelfAttention equal-size rotary frequency batch/sequence mismatch");
  }
  if (2 * static_cast<size_t>(frequencies.shape(2)) != qkv_.head_dim()) {
    throw std::runtime_error("PackedSelfAttention equal-size rotary frequency dim mismatch");
  }
  const int b = hidden.shape(0), s = hidden.shape(1);
  const int h = static_cast<int>(qkv_.num_heads()), d = static_cast<int>(qkv_.head_dim());
  const std::vector<mx::array> parts =
      SplitFused(mx::transpose(mx::reshape(qkv_.projection().Forward(hidden), {b, s, 3, h, d}), {2, 0, 3, 1, 4}),
                 "PackedSelfAttention failed to split equal-size fused qkv output");
  const mx::array q = mx::squeeze(parts[0], 0), k = mx::squeeze(parts[1], 0), v = mx::squeeze(parts[2], 0);
  auto [rq, rk] = ApplyRotaryPositionEmbedding(q, k, DuplicateLastDim(mx::cos(frequencies)),
                                               DuplicateLastDim(mx::sin(frequencies)), 1);
  rq = CastLike(rq, q);
  rk = CastLike(rk, k);
  const mx::array attention = AttentionSingleSequence(rq, rk, v, scaling_);
  const mx::array out = output_.Forward(attention, std::nullopt).output;
  return {q, k, v, rq, rk, attention, mx::reshape(out, {b, s, out.shape(-1)})};
}

PackedSelfAttentionTrace PackedSelfAttention::ForwardProjectedTrace(const mx::array& hidden, const mx::array& cu_seqlens,
                                                                    const mx::array& frequencies) const {
  return TraceForm(hidden, cu_seqlens, frequencies);
}

PackedSelfAttentionTrace PackedSelfAttention::ForwardProjectedTraceSingleSequence(const mx::array& hidden,
                                                                                  const mx::array& frequencies) const {
  return TraceForm(hidden, std::nullopt, frequencies);
}

mx::array PackedSelfAttention::ForwardProjectedOutput(const mx::array& hidden, const mx::array& cu_seqlens,
                                                      const mx::array& frequencies) const {
  return TraceForm(hidden, cu_seqlens, frequencies).output;
}

mx::array PackedSelfAttention::ForwardProjectedOutputSingleSequence(const mx::array& hidden,
                                                                    const mx::array& frequencies) const {
  return TraceForm(hidden, std::nullopt, frequencies).output;
}

mx::array PackedSelfAttention::ForwardProjectedOutputEqualSizeBatch(const mx::array& hidden,
                                                                    const mx::array& frequencies) const {
  return ForwardEqualSizeBatch(hidden, frequencies).output;
}

void PackedSelfAttention::SetLora(const LoraAdapterSet* set) {
  qkv_.SetLora(set);
  output_.SetLora(set);
}

void PackedSelfAttention::VisitLinearProjections(const LinearProjectionVisitor& visitor) {
  qkv_.VisitLinearProjections(visitor);
  output_.VisitLinearProjections(visitor);
}

PackedSelfAttention LoadPackedSelfAttention(const weights::SafetensorsManifest& manifest,
                                            const PackedSelfAttentionTensorNames& names,
                                            PackedSelfAttentionConfig config) {
  PackedQkvProjection qkv =
      LoadPackedQkvProjection(manifest, names.qkv_weight, names.qkv_bias, {config.num_heads, config.head_dim});
  AttentionOutputProjection output(LoadLinearProjection(manifest, names.proj_weight, names.proj_bias, nullptr),
                                   std::nullopt);
  return PackedSelfAttention(std::move(qkv), std::move(output), config.scaling);
}

}  // namespace vez::nn
