#include "vez/nn/full_attention.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/casts.h"
#include "vez/nn/env_switches.h"
#include "vez/nn/kernels.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

std::optional<bool> BoolEnvOverride(const char* name) {
  const std::string v = env::Value(name);
  if (v.empty()) return std::nullopt;
  if (v == "1" || v == "on" || v == "ON" || v == "yes" || v == "YES" || v == "true" || v == "TRUE") return true;
  if (v == "0" || v == "no" || v == "NO" || v == "off" || v == "OFF" || v == "false" || v == "FALSE") return false;
  throw std::runtime_error(std::string("Unsupported boolean value for ") + name + ": " + v);
}

std::optional<bool> PreciseSoftmaxOverride() {
  static const std::optional<bool> v = BoolEnvOverride("MLX_CPP_INFERENCE_FULL_ATTENTION_PRECISE_SOFTMAX");
  return v;
}

// Empty: the queries' type.
std::optional<mx::Dtype> AttentionMathDtypePolicyFromEnv() {
  const std::string v = env::Value("MLX_CPP_INFERENCE_FULL_ATTENTION_MATH_DTYPE");
  if (v.empty() || v == "input" || v == "native") return std::nullopt;
  if (v == "bf16" || v == "bfloat16") return mx::bfloat16;
  if (v == "f16" || v == "fp16" || v == "float16") return mx::float16;
  throw std::runtime_error("Unsupported MLX_CPP_INFERENCE_FULL_ATTENTION_MATH_DTYPE value: " + v);
}

std::optional<mx::Dtype> AttentionMathDtype() {
  static const std::optional<mx::Dtype> v = AttentionMathDtypePolicyFromEnv();
  return v;
}


// softmax(q·kᵀ·scale + mask)·v where each key/value head serves Hq / Hkv consecutive query heads.
// The grouping is done by viewing the queries of one key/value head as extra rows, which gives
// what repeating the key/value heads would without copying them (a decode step then reads the
// cache once instead of once per query head).
mx::array ComputeAttentionOutput(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                 const std::optional<mx::array>& mask, bool precise_argument) {
  const bool precise = PreciseSoftmaxOverride().value_or(precise_argument);
  if (precise) {
    const int b = q.shape(0), hq = q.shape(1), l = q.shape(2), d = q.shape(3);
    const int hkv = k.shape(1), s = k.shape(2), dv = v.shape(3);
    const int groups = hq / hkv;
    const mx::array qg = mx::reshape(CastTo(q, mx::float32), {b, hkv, groups * l, d});
    mx::array scores = mx::matmul(qg, mx::transpose(CastTo(k, mx::float32), {0, 1, 3, 2}));
    scores = mx::reshape(mx::multiply(scores, mx::array(scale, mx::float32)), {b, hq, l, s});
    if (mask) scores = mx::add(scores, CastTo(*mask, mx::float32));
    const mx::array probabilities = mx::reshape(mx::softmax(scores, -1, false), {b, hkv, groups * l, s});
    const mx::array out = mx::reshape(mx::matmul(probabilities, CastTo(v, mx::float32)), {b, hq, l, dv});
    return CastTo(out, v.dtype());
  }
  // The fused attention takes the grouped heads as they are.
  const mx::Dtype math = AttentionMathDtype().value_or(q.dtype());
  std::optional<mx::array> m;
  if (mask) m = CastTo(*mask, math);
  return mx::fast::scaled_dot_product_attention(CastTo(q, math), CastTo(k, math), CastTo(v, math), scale, "", m);
}

void ValidatePackedCuSeqlens(const std::vector<int32_t>& cu, int64_t total) {
  if (cu.size() < 2 || cu[0] != 0) throw std::runtime_error("FullAttentionBlock packed cu_seqlens must start with zero");
  if (cu.back() != total) throw std::runtime_error("FullAttentionBlock packed cu_seqlens final value must equal total tokens");
  for (size_t i = 1; i < cu.size(); ++i) {
    if (cu[i] <= cu[i - 1]) throw std::runtime_error("FullAttentionBlock packed cu_seqlens must be strictly increasing");
  }
}

mx::array ExpandPackedRotaryTable(const mx::array& table, const char* name) {
  if (table.ndim() == 3) return table;
  if (table.ndim() == 2) return mx::expand_dims(table, 0);
  throw std::runtime_error(std::string("FullAttentionBlock packed ") + name + " must be rank-2 or rank-3");
}


mx::array SliceSequenceRow(const mx::array& a, uint64_t row) {
  if (a.ndim() == 3) {
    if (row >= static_cast<uint64_t>(a.shape(1))) {
      throw std::runtime_error("FullAttentionDecoderLayer output row index is out of range");
    }
    const int r = static_cast<int>(row);
    return mx::squeeze(mx::slice(a, {0, r, 0}, {a.shape(0), r + 1, a.shape(2)}), 1);
  }
  if (a.ndim() == 2) {
    if (row != 0) throw std::runtime_error("FullAttentionDecoderLayer rank-2 row index must be zero");
    return a;
  }
  throw std::runtime_error("FullAttentionDecoderLayer output-row path expects rank-2 or rank-3 states");
}

}  // namespace

namespace {
// The checks of the grouped-query expansion, without the expansion.
void CheckGroupedQueryHeads(const mx::array& queries, const mx::array& kv, const char* name) {
  if (queries.ndim() != 4 || kv.ndim() != 4) {
    throw std::runtime_error("FullAttentionBlock GQA repeat expects rank-4 [batch, heads, seq, dim] tensors");
  }
  if (queries.shape(0) != kv.shape(0)) {
    throw std::runtime_error(std::string("FullAttentionBlock ") + name + " batch dimension does not match queries");
  }
  const int hq = queries.shape(1), hkv = kv.shape(1);
  if (hkv == 0 || hq % hkv != 0) {
    throw std::runtime_error(std::string("FullAttentionBlock ") + name +
                             " head count must divide query heads for grouped-query attention");
  }
}
}  // namespace

mx::array RepeatKeyValueHeadsForGroupedQueryAttention(const mx::array& queries, const mx::array& kv, const char* name) {
  CheckGroupedQueryHeads(queries, kv, name);
  const int hq = queries.shape(1), hkv = kv.shape(1);
  if (hq == hkv) return kv;
  return mx::repeat(kv, hq / hkv, 1);
}

FullAttentionBlock::FullAttentionBlock(AttentionInputProjection input_projection,
                                       AttentionOutputProjection output_projection, float scaling,
                                       int rotary_unsqueeze_dim, bool precise_softmax)
    : input_projection_(std::move(input_projection)),
      output_projection_(std::move(output_projection)),
      scaling_(scaling),
      rotary_unsqueeze_dim_(rotary_unsqueeze_dim),
      precise_softmax_(precise_softmax) {
  if (!(scaling_ > 0)) throw std::runtime_error("FullAttentionBlock scaling must be positive");
  if (rotary_unsqueeze_dim_ < 0) throw std::runtime_error("FullAttentionBlock rotary_unsqueeze_dim must be non-negative");
  const AttentionInputProjectionConfig& c = input_projection_.config();
  if (c.output_gate != output_projection_.gate_activation().has_value()) {
    throw std::runtime_error("FullAttentionBlock output gate configuration mismatch");
  }
  if (output_projection_.o_proj().in_features() != c.num_query_heads * c.value_head_dim) {
    throw std::runtime_error("FullAttentionBlock output projection in_features mismatch");
  }
  if (output_projection_.o_proj().out_features() != input_projection_.in_features()) {
    throw std::runtime_error("FullAttentionBlock output projection out_features mismatch");
  }
}

template <typename Rotate>
FullAttentionBlockOutput FullAttentionBlock::ForwardWith(const mx::array& x, Rotate&& rotate,
                                                         const std::optional<mx::array>& mask, KeyValueCache* cache,
                                                         bool prefill) const {
  const AttentionInputProjectionPackedOutput p = prefill && input_projection_.has_prefill_qkv_proj()
                                                     ? input_projection_.ForwardPrefillPacked(x)
                                                     : input_projection_.ForwardPacked(x);
  auto [queries, keys] = rotate(p.queries, p.keys);
  mx::array keys_all = keys, values_all = p.values;
  if (cache != nullptr) std::tie(keys_all, values_all) = cache->UpdateAndFetch(keys, p.values);
  CheckGroupedQueryHeads(queries, keys_all, "keys");
  CheckGroupedQueryHeads(queries, values_all, "values");
  const mx::array attention = ComputeAttentionOutput(queries, keys_all, values_all, scaling_, mask, precise_softmax_);
  AttentionOutputProjectionOutput o = output_projection_.ForwardPackedGate(attention, p.output_gate);
  return {queries, keys, p.values, attention, o.merged, o.projection_input, o.output};
}

FullAttentionBlockOutput FullAttentionBlock::Forward(const mx::array& x, const mx::array& cos, const mx::array& sin,
                                                     const std::optional<mx::array>& mask, KeyValueCache* cache,
                                                     bool prefill) const {
  return ForwardWith(
      x, [&](const mx::array& q, const mx::array& k) { return ApplyRotaryPositionEmbedding(q, k, cos, sin, rotary_unsqueeze_dim_); },
      mask, cache, prefill);
}

FullAttentionBlockOutput FullAttentionBlock::Forward(const mx::array& x, const FastRotaryEmbedding& rope,
                                                     const std::optional<mx::array>& mask, KeyValueCache* cache,
                                                     bool prefill) const {
  return ForwardWith(
      x, [&](const mx::array& q, const mx::array& k) { return ApplyRotaryPositionEmbeddingFast(q, k, rope); }, mask,
      cache, prefill);
}

FullAttentionBlockOutput FullAttentionBlock::ForwardPackedPrefill(const mx::array& hidden, const mx::array& cos,
                                                                  const mx::array& sin,
                                                                  const mx::array& cu_seqlens) const {
  if (hidden.ndim() != 2) throw std::runtime_error("FullAttentionBlock packed prefill expects rank-2 [tokens, hidden] states");
  if (static_cast<size_t>(hidden.shape(1)) != input_projection_.in_features()) {
    throw std::runtime_error("FullAttentionBlock packed prefill hidden size mismatch");
  }
  const int total = hidden.shape(0);
  if (cu_seqlens.ndim() != 1) throw std::runtime_error("FullAttentionBlock packed cu_seqlens must be rank-1");
  mx::array cu = cu_seqlens.dtype() == mx::int32 ? cu_seqlens : mx::astype(cu_seqlens, mx::int32);
  mx::eval(cu);
  const std::vector<int32_t> host = cu.to_vector<int32_t>();
  ValidatePackedCuSeqlens(host, total);

  const mx::array x = mx::expand_dims(hidden, 0);
  const AttentionInputProjectionPackedOutput p =
      input_projection_.has_prefill_qkv_proj() ? input_projection_.ForwardPrefillPacked(x) : input_projection_.ForwardPacked(x);
  auto [q, k] = ApplyRotaryPositionEmbedding(p.queries, p.keys, ExpandPackedRotaryTable(cos, "cos"),
                                             ExpandPackedRotaryTable(sin, "sin"), rotary_unsqueeze_dim_);
  const mx::array& v = p.values;
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) {
    throw std::runtime_error("FullAttentionBlock packed attention expects rank-4 [batch, heads, seq, dim]");
  }
  if (q.shape(0) != 1 || k.shape(0) != 1 || v.shape(0) != 1) {
    throw std::runtime_error("FullAttentionBlock packed attention expects batch == 1");
  }
  if (q.shape(2) != k.shape(2) || q.shape(2) != v.shape(2)) {
    throw std::runtime_error("FullAttentionBlock packed q/k/v sequence length mismatch");
  }
  const int d = q.shape(3);
  if (k.shape(3) != d || v.shape(3) != d) throw std::runtime_error("FullAttentionBlock packed q/k/v head dim mismatch");
  if (k.shape(1) != v.shape(1)) throw std::runtime_error("FullAttentionBlock packed key/value head count mismatch");
  const int hq = q.shape(1), hkv = k.shape(1);
  if (hkv == 0 || hq % hkv != 0) throw std::runtime_error("FullAttentionBlock packed kv heads must divide query heads");
  if (q.dtype() != k.dtype() || q.dtype() != v.dtype()) throw std::runtime_error("FullAttentionBlock packed q/k/v dtype mismatch");
  if (q.dtype() != mx::float16 && q.dtype() != mx::float32 && q.dtype() != mx::bfloat16) {
    throw std::runtime_error("FullAttentionBlock packed attention dtype is unsupported");
  }
  ValidatePackedCuSeqlens(host, q.shape(2));
  if (d == 0 || d % 32 != 0) throw std::runtime_error("FullAttentionBlock packed attention head dim must be a multiple of 32");
  if (d > 256) throw std::runtime_error("FullAttentionBlock packed attention supports at most 256 head dimensions");
  if (!kernels::GpuKernelsUsable()) throw std::runtime_error("FullAttentionBlock packed attention requires the Metal GPU backend");

  const mx::array qt = mx::reshape(mx::transpose(q, {0, 2, 1, 3}), {total, hq, d});
  const mx::array kt = mx::reshape(mx::transpose(k, {0, 2, 1, 3}), {total, hkv, d});
  const mx::array vt = mx::reshape(mx::transpose(v, {0, 2, 1, 3}), {total, hkv, d});
  std::vector<int32_t> rows;
  rows.reserve(static_cast<size_t>(total) * 2);
  for (size_t s = 0; s + 1 < host.size(); ++s) {
    for (int32_t t = host[s]; t < host[s + 1]; ++t) {
      rows.push_back(static_cast<int32_t>(s));
      rows.push_back(t - host[s]);
    }
  }
  const mx::array row_map(rows.begin(), {host.back(), 2}, mx::int32);
  static const auto kernel = kernels::Make("qwen35_packed_causal_attention_row",
                                           {"q", "k", "v", "cu_seqlens", "row_map", "scale"}, {"out"});
  std::vector<mx::array> outs =
      kernel({qt, kt, vt, cu, row_map, mx::array(scaling_, mx::float32)}, {{total, hq, d}}, {v.dtype()},
             {32, d / 32, total * hq}, {32, d / 32, 1},
             {{"OutT", v.dtype()}, {"D", d}, {"Hq", hq}, {"Hkv", hkv}, {"Gqa", hq / hkv}, {"BK", 32}}, std::nullopt,
             false, {});
  if (outs.size() != 1) throw std::runtime_error("FullAttentionBlock packed attention kernel returned unexpected output count");
  const mx::array attention = mx::transpose(mx::reshape(outs[0], {1, total, hq, d}), {0, 2, 1, 3});
  const AttentionOutputProjectionOutput o = output_projection_.ForwardPackedGate(attention, p.output_gate);
  return {q,
          k,
          v,
          attention,
          mx::squeeze(o.merged, 0),
          mx::squeeze(o.projection_input, 0),
          mx::reshape(mx::squeeze(o.output, 0), {total, static_cast<int>(input_projection_.in_features())})};
}

void FullAttentionBlock::SetLora(const LoraAdapterSet* set) {
  VisitLinearProjections([set](LinearProjection& p) { p.SetLora(set); });
}

void FullAttentionBlock::VisitLinearProjections(const LinearProjectionVisitor& visitor) {
  input_projection_.VisitLinearProjections(visitor);
  output_projection_.VisitLinearProjections(visitor);
}

FullAttentionBlock LoadFullAttentionBlock(const weights::SafetensorsManifest& manifest,
                                          const FullAttentionBlockTensorNames& names,
                                          const FullAttentionBlockConfig& config) {
  const AttentionInputProjectionConfig input_config{config.num_query_heads, config.num_key_value_heads,
                                                    config.query_head_dim,  config.key_head_dim,
                                                    config.value_head_dim,  config.output_gate,
                                                    config.q_norm_weight_offset, config.k_norm_weight_offset};
  AttentionInputProjection input =
      LoadAttentionInputProjection(manifest, names.input_projection, input_config, config.q_norm_eps, config.k_norm_eps);
  AttentionOutputProjection output(LoadLinearProjection(manifest, names.o_proj_weight, names.o_proj_bias, nullptr),
                                   config.gate_activation);
  return FullAttentionBlock(std::move(input), std::move(output), config.scaling, config.rotary_unsqueeze_dim,
                            config.precise_softmax);
}

FullAttentionDecoderLayer::FullAttentionDecoderLayer(RmsNorm input_norm, FullAttentionBlock attention_block,
                                                     DecoderFeedForward feed_forward)
    : input_norm_(std::move(input_norm)),
      attention_block_(std::move(attention_block)),
      feed_forward_(std::move(feed_forward)) {
  if (input_norm_.weight().size() != attention_block_.hidden_size()) {
    throw std::runtime_error("FullAttentionDecoderLayer input_norm dims must match attention block hidden size");
  }
  if (input_norm_.weight().size() != feed_forward_.norm().weight().size()) {
    throw std::runtime_error("FullAttentionDecoderLayer input_norm dims must match feed-forward dims");
  }
}

FullAttentionDecoderLayerOutput FullAttentionDecoderLayer::Finish(const mx::array& x, const mx::array& normed,
                                                                  const FullAttentionBlockOutput& b,
                                                                  std::optional<uint64_t> row) const {
  mx::array attention_output = CastLike(b.output, x);
  mx::array residual = CastLike(mx::add(x, attention_output), x);
  if (row) {
    residual = SliceSequenceRow(residual, *row);
    attention_output = SliceSequenceRow(attention_output, *row);
  }
  const DecoderFeedForwardOutput f = feed_forward_.Forward(residual);
  return {b.keys, b.values, normed, attention_output, residual, f.normed, f.mlp_output, f.output};
}

FullAttentionDecoderLayerOutput FullAttentionDecoderLayer::Forward(const mx::array& x, const mx::array& cos,
                                                                   const mx::array& sin,
                                                                   const std::optional<mx::array>& mask,
                                                                   KeyValueCache* cache, bool prefill) const {
  const mx::array normed = CastLike(input_norm_.Forward(x), x);
  return Finish(x, normed, attention_block_.Forward(normed, cos, sin, mask, cache, prefill), std::nullopt);
}

FullAttentionDecoderLayerOutput FullAttentionDecoderLayer::Forward(const mx::array& x, const FastRotaryEmbedding& rope,
                                                                   const std::optional<mx::array>& mask,
                                                                   KeyValueCache* cache, bool prefill) const {
  const mx::array normed = CastLike(input_norm_.Forward(x), x);
  return Finish(x, normed, attention_block_.Forward(normed, rope, mask, cache, prefill), std::nullopt);
}

FullAttentionDecoderLayerOutput FullAttentionDecoderLayer::ForwardOutputRow(const mx::array& x, const mx::array& cos,
                                                                            const mx::array& sin, uint64_t row,
                                                                            const std::optional<mx::array>& mask,
                                                                            KeyValueCache* cache, bool prefill) const {
  const mx::array normed = CastLike(input_norm_.Forward(x), x);
  return Finish(x, normed, attention_block_.Forward(normed, cos, sin, mask, cache, prefill), row);
}

FullAttentionDecoderLayerOutput FullAttentionDecoderLayer::ForwardOutputRow(const mx::array& x,
                                                                            const FastRotaryEmbedding& rope,
                                                                            uint64_t row,
                                                                            const std::optional<mx::array>& mask,
                                                                            KeyValueCache* cache, bool prefill) const {
  const mx::array normed = CastLike(input_norm_.Forward(x), x);
  return Finish(x, normed, attention_block_.Forward(normed, rope, mask, cache, prefill), row);
}

FullAttentionDecoderLayerOutput FullAttentionDecoderLayer::ForwardPackedPrefill(const mx::array& hidden,
                                                                                const mx::array& cos,
                                                                                const mx::array& sin,
                                                                                const mx::array& cu_seqlens) const {
  if (hidden.ndim() != 2) {
    throw std::runtime_error("FullAttentionDecoderLayer packed prefill expects rank-2 [tokens, hidden] states");
  }
  const mx::array normed = CastLike(input_norm_.Forward(hidden), hidden);
  return Finish(hidden, normed, attention_block_.ForwardPackedPrefill(normed, cos, sin, cu_seqlens), std::nullopt);
}

void FullAttentionDecoderLayer::SetLora(const LoraAdapterSet* set) {
  attention_block_.SetLora(set);
  feed_forward_.SetLora(set);
}

void FullAttentionDecoderLayer::VisitLinearProjections(const LinearProjectionVisitor& visitor) {
  attention_block_.VisitLinearProjections(visitor);
  feed_forward_.VisitLinearProjections(visitor);
}

FullAttentionDecoderLayer LoadFullAttentionDecoderLayer(const weights::SafetensorsManifest& manifest,
                                                        const FullAttentionDecoderLayerTensorNames& names,
                                                        const FullAttentionDecoderLayerConfig& config) {
  RmsNorm input_norm =
      LoadRmsNorm(manifest, names.input_norm_weight, config.input_norm_eps, config.input_norm_weight_offset);
  FullAttentionBlock block = LoadFullAttentionBlock(manifest, names.attention, config.attention);
  DecoderFeedForward feed_forward = LoadDecoderFeedForward(manifest, names.feed_forward, config.feed_forward);
  return FullAttentionDecoderLayer(std::move(input_norm), std::move(block), std::move(feed_forward));
}

}  // namespace vez::nn
