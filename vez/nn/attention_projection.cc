#include "vez/nn/attention_projection.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "mlx/mlx.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

struct Widths {
  uint64_t q, k, v;
};

Widths WidthsOf(const AttentionInputProjectionConfig& c) {
  return {c.num_query_heads * c.query_head_dim * (c.output_gate ? 2 : 1), c.num_key_value_heads * c.key_head_dim,
          c.num_key_value_heads * c.value_head_dim};
}

void CheckSizes(const AttentionInputProjectionConfig& c) {
  const std::pair<const char*, uint64_t> sizes[] = {{"num_query_heads", c.num_query_heads},
                                                    {"num_key_value_heads", c.num_key_value_heads},
                                                    {"query_head_dim", c.query_head_dim},
                                                    {"key_head_dim", c.key_head_dim},
                                                    {"value_head_dim", c.value_head_dim}};
  for (const auto& [name, value] : sizes) {
    if (value == 0) throw std::runtime_error(std::string(name) + " must be positive");
  }
}

std::pair<mx::array, mx::array> SplitTwo(const mx::array& y, int axis, int index, const char* message) {
  std::vector<mx::array> parts = mx::split(y, mx::Shape{index}, axis);
  if (parts.size() != 2) throw std::runtime_error(message);
  return {parts[0], parts[1]};
}

// Queries (with the gate when each head carries one), then keys and values, in head-major layout.
AttentionInputProjectionPackedOutput AssembleHeads(const AttentionInputProjectionConfig& c,
                                                   const std::optional<RmsNorm>& q_norm,
                                                   const std::optional<RmsNorm>& k_norm, const mx::array& q,
                                                   const mx::array& k, const mx::array& v, int batch, int seq,
                                                   const char* gate_split_message) {
  const int hq = static_cast<int>(c.num_query_heads), hkv = static_cast<int>(c.num_key_value_heads);
  const int dq = static_cast<int>(c.query_head_dim), dk = static_cast<int>(c.key_head_dim);
  const int dv = static_cast<int>(c.value_head_dim);
  std::optional<mx::array> gate;
  mx::array queries = q;
  if (c.output_gate) {
    auto [query, g] = SplitTwo(mx::reshape(q, {batch, seq, hq, 2 * dq}), 3, dq, gate_split_message);
    queries = query;
    gate = g;
  } else {
    queries = mx::reshape(q, {batch, seq, hq, dq});
  }
  if (q_norm) queries = q_norm->Forward(queries);
  queries = mx::transpose(queries, {0, 2, 1, 3});
  mx::array keys = mx::reshape(k, {batch, seq, hkv, dk});
  if (k_norm) keys = k_norm->Forward(keys);
  keys = mx::transpose(keys, {0, 2, 1, 3});
  mx::array values = mx::transpose(mx::reshape(v, {batch, seq, hkv, dv}), {0, 2, 1, 3});
  return {queries, keys, values, gate};
}

}  // namespace

bool DenseQkQuantizedVAttentionProjection::IsSupported(const LinearProjection& q, const LinearProjection& k,
                                                       const LinearProjection& v) {
  if (q.is_quantized() || k.is_quantized()) return false;
  if (q.dense_weight()->dtype() != mx::float16 || k.dense_weight()->dtype() != mx::float16) return false;
  if (!CanFuseLinearProjections(q, k)) return false;
  if (!v.is_quantized()) return false;
  const weights::AffineQuantizedMatrix& m = v.quantized().matrix();
  return m.bits == 8 && m.group_size == 32 && m.mode == "affine" && q.in_features() == v.in_features();
}

DenseQkQuantizedVAttentionProjection::DenseQkQuantizedVAttentionProjection(
    const LinearProjection& q, const LinearProjection& k, LinearProjection v, AttentionInputProjectionConfig config,
    std::optional<RmsNorm> q_norm, std::optional<RmsNorm> k_norm)
    : qk_proj_(FuseLinearProjections(q, k)),
      v_proj_(std::move(v)),
      config_(config),
      q_norm_(std::move(q_norm)),
      k_norm_(std::move(k_norm)) {
  CheckSizes(config_);
  const Widths w = WidthsOf(config_);
  if (qk_proj_.out_features() != w.q + w.k) {
    throw std::runtime_error("DenseQkQuantizedVAttentionProjection fused qk out_features mismatch");
  }
  if (v_proj_.out_features() != w.v) throw std::runtime_error("DenseQkQuantizedVAttentionProjection v_proj out_features mismatch");
  if (!IsSupported(q, k, v_proj_)) {
    throw std::runtime_error("DenseQkQuantizedVAttentionProjection requires dense fuseable q/k and quantized v");
  }
  if (q_norm_ && q_norm_->weight().size() != config_.query_head_dim) {
    throw std::runtime_error("DenseQkQuantizedVAttentionProjection q_norm dims must match query_head_dim");
  }
  if (k_norm_ && k_norm_->weight().size() != config_.key_head_dim) {
    throw std::runtime_error("DenseQkQuantizedVAttentionProjection k_norm dims must match key_head_dim");
  }
}

AttentionInputProjectionPackedOutput DenseQkQuantizedVAttentionProjection::ForwardPacked(const mx::array& input) const {
  if (input.ndim() != 3) throw std::runtime_error("DenseQkQuantizedVAttentionProjection input must be rank-3 [batch, seq, hidden]");
  if (static_cast<size_t>(input.shape(2)) != qk_proj_.in_features()) {
    throw std::runtime_error("DenseQkQuantizedVAttentionProjection input hidden size does not match in_features");
  }
  mx::array x = input;
  if (std::optional<mx::array> w = qk_proj_.dense_weight(); w && w->dtype() != x.dtype()) x = mx::astype(x, w->dtype());
  const Widths w = WidthsOf(config_);
  auto [q, k] = SplitTwo(qk_proj_.Forward(x), 2, static_cast<int>(w.q),
                         "DenseQkQuantizedVAttentionProjection failed to split fused qk output");
  return AssembleHeads(config_, q_norm_, k_norm_, q, k, v_proj_.Forward(x), x.shape(0), x.shape(1),
                       "DenseQkQuantizedVAttentionProjection failed to split q output gate");
}

AttentionInputProjection::AttentionInputProjection(LinearProjection q, LinearProjection k, LinearProjection v,
                                                   AttentionInputProjectionConfig config,
                                                   std::optional<RmsNorm> q_norm, std::optional<RmsNorm> k_norm)
    : q_proj_(std::move(q)), config_(config), q_norm_(std::move(q_norm)), k_norm_(std::move(k_norm)) {
  CheckSizes(config_);
  if (q_proj_.in_features() != k.in_features() || q_proj_.in_features() != v.in_features()) {
    throw std::runtime_error("AttentionInputProjection projections must share input features");
  }
  const Widths w = WidthsOf(config_);
  if (q_proj_.out_features() != w.q) throw std::runtime_error("AttentionInputProjection q_proj out_features mismatch");
  if (k.out_features() != w.k) throw std::runtime_error("AttentionInputProjection k_proj out_features mismatch");
  if (v.out_features() != w.v) throw std::runtime_error("AttentionInputProjection v_proj out_features mismatch");
  if (DenseQkQuantizedVAttentionProjection::IsSupported(q_proj_, k, v)) {
    specialized_qk_proj_ = FuseLinearProjections(q_proj_, k);
    specialized_qk_dtype_ = q_proj_.dense_weight()->dtype();
  }
  if (CanFuseLinearProjections(q_proj_, k)) {
    LinearProjection qk = FuseLinearProjections(q_proj_, k);
    if (CanFuseLinearProjections(qk, v)) {
      prefill_qkv_proj_ = FuseLinearProjections(qk, v);
      if (prefill_qkv_proj_->out_features() != w.q + w.k + w.v) {
        throw std::runtime_error("AttentionInputProjection prefill qkv projection out_features mismatch");
      }
    }
  }
  if (CanFuseLinearProjections(k, v)) {
    kv_proj_ = FuseLinearProjections(k, v);
    if (kv_proj_->out_features() != w.k + w.v) throw std::runtime_error("AttentionInputProjection kv_proj out_features mismatch");
  } else {
    k_proj_ = std::move(k);
    v_proj_ = std::move(v);
  }
  if (q_norm_ && q_norm_->weight().size() != config_.query_head_dim) {
    throw std::runtime_error("AttentionInputProjection q_norm dims must match query_head_dim");
  }
  if (k_norm_ && k_norm_->weight().size() != config_.key_head_dim) {
    throw std::runtime_error("AttentionInputProjection k_norm dims must match key_head_dim");
  }
}

mx::array AttentionInputProjection::CheckInput(const mx::array& x) const {
  if (x.ndim() != 3) throw std::runtime_error("AttentionInputProjection input must be rank-3 [batch, seq, hidden]");
  if (static_cast<size_t>(x.shape(2)) != q_proj_.in_features()) {
    throw std::runtime_error("AttentionInputProjection input hidden size does not match in_features");
  }
  return x;
}

AttentionInputProjectionPackedOutput AttentionInputProjection::Assemble(const mx::array& q, const mx::array& k,
                                                                        const mx::array& v, int batch, int seq,
                                                                        const char* gate_split_message) const {
  return AssembleHeads(config_, q_norm_, k_norm_, q, k, v, batch, seq, gate_split_message);
}

AttentionInputProjectionPackedOutput AttentionInputProjection::ForwardPacked(const mx::array& input) const {
  mx::array x = CheckInput(input);
  const int batch = x.shape(0), seq = x.shape(1);
  const Widths w = WidthsOf(config_);
  if (specialized_qk_proj_) {
    if (specialized_qk_dtype_ && *specialized_qk_dtype_ != x.dtype()) x = mx::astype(x, *specialized_qk_dtype_);
    auto [q, k] = SplitTwo(specialized_qk_proj_->Forward(x), 2, static_cast<int>(w.q),
                           "AttentionInputProjection failed to split specialized qk output");
    // v_proj is kept apart whenever the specialized layout applies (k and v never fuse then).
    return Assemble(q, k, v_proj_->Forward(x), batch, seq, "AttentionInputProjection failed to split q_proj output");
  }
  if (kv_proj_) {
    auto [k, v] = SplitTwo(kv_proj_->Forward(x), 2, static_cast<int>(w.k), "AttentionInputProjection failed to split kv_proj output");
    return Assemble(q_proj_.Forward(x), k, v, batch, seq, "AttentionInputProjection failed to split q_proj output");
  }
  return Assemble(q_proj_.Forward(x), k_proj_->Forward(x), v_proj_->Forward(x), batch, seq,
                  "AttentionInputProjection failed to split q_proj output");
}

AttentionInputProjectionPackedOutput AttentionInputProjection::ForwardPrefillPacked(const mx::array& input) const {
  if (!prefill_qkv_proj_) {
    throw std::runtime_error("AttentionInputProjection prefill qkv projection is not materialized for this layer");
  }
  const mx::array x = CheckInput(input);
  const int batch = x.shape(0), seq = x.shape(1), hidden = x.shape(2);
  const Widths w = WidthsOf(config_);
  const int wq = static_cast<int>(w.q), wk = static_cast<int>(w.k), wv = static_cast<int>(w.v);
  const mx::array y = mx::reshape(prefill_qkv_proj_->Forward(mx::reshape(x, {batch * seq, hidden})),
                                  {batch, seq, wq + wk + wv});
  if (y.shape(2) != wq + wk + wv) throw std::runtime_error("AttentionInputProjection prefill qkv output shape mismatch");
  const mx::array q = mx::slice(y, {0, 0, 0}, {batch, seq, wq});
  const mx::array k = mx::slice(y, {0, 0, wq}, {batch, seq, wq + wk});
  const mx::array v = mx::slice(y, {0, 0, wq + wk}, {batch, seq, wq + wk + wv});
  return Assemble(q, k, v, batch, seq, "AttentionInputProjection failed to split prefill q output gate");
}

AttentionInputProjectionOutput AttentionInputProjection::Forward(const mx::array& x) const {
  AttentionInputProjectionPackedOutput p = ForwardPacked(x);
  std::optional<mx::array> gate;
  if (p.output_gate) gate = FlattenPackedOutputGate(*p.output_gate);
  return {p.queries, p.keys, p.values, gate};
}

mx::array AttentionInputProjection::FlattenPackedOutputGate(const mx::array& gate) const {
  if (gate.ndim() != 4) {
    throw std::runtime_error("AttentionInputProjection packed output_gate must be rank-4 [batch, seq, heads, dim]");
  }
  if (static_cast<uint64_t>(gate.shape(2)) != config_.num_query_heads ||
      static_cast<uint64_t>(gate.shape(3)) != config_.query_head_dim) {
    throw std::runtime_error("AttentionInputProjection packed output_gate shape mismatch");
  }
  return mx::reshape(gate, {gate.shape(0), gate.shape(1), gate.shape(2) * gate.shape(3)});
}

const LinearProjection& AttentionInputProjection::kv_proj() const {
  if (!kv_proj_) throw std::runtime_error("AttentionInputProjection kv_proj is not fused for this layer");
  return *kv_proj_;
}

const LinearProjection& AttentionInputProjection::k_proj() const {
  if (!k_proj_) throw std::runtime_error("AttentionInputProjection k_proj is not materialized for this layer");
  return *k_proj_;
}

const LinearProjection& AttentionInputProjection::v_proj() const {
  if (!v_proj_) throw std::runtime_error("AttentionInputProjection v_proj is not materialized for this layer");
  return *v_proj_;
}

void AttentionInputProjection::SetLora(const LoraAdapterSet* set) {
  VisitLinearProjections([set](LinearProjection& p) { p.SetLora(set); });
}

void AttentionInputProjection::VisitLinearProjections(const LinearProjectionVisitor& visitor) {
  visitor(q_proj_);
  for (std::optional<LinearProjection>* p : {&specialized_qk_proj_, &kv_proj_, &prefill_qkv_proj_, &k_proj_, &v_proj_}) {
    if (*p) visitor(**p);
  }
}

AttentionInputProjection LoadAttentionInputProjection(const weights::SafetensorsManifest& manifest,
                                                      const AttentionInputProjectionTensorNames& names,
                                                      const AttentionInputProjectionConfig& config,
                                                      std::optional<float> q_norm_eps,
                                                      std::optional<float> k_norm_eps) {
  std::optional<RmsNorm> q_norm, k_norm;
  if (names.q_norm_weight) {
    if (!q_norm_eps) throw std::runtime_error("AttentionInputProjection q_norm requires q_norm_eps");
    q_norm = LoadRmsNorm(manifest, *names.q_norm_weight, *q_norm_eps, config.q_norm_weight_offset);
  } else if (q_norm_eps) {
    throw std::runtime_error("AttentionInputProjection q_norm_eps provided without q_norm_weight");
  }
  if (names.k_norm_weight) {
    if (!k_norm_eps) throw std::runtime_error("AttentionInputProjection k_norm requires k_norm_eps");
    k_norm = LoadRmsNorm(manifest, *names.k_norm_weight, *k_norm_eps, config.k_norm_weight_offset);
  } else if (k_norm_eps) {
    throw std::runtime_error("AttentionInputProjection k_norm_eps provided without k_norm_weight");
  }
  LinearProjection q = LoadLinearProjection(manifest, names.q_proj_weight, names.q_proj_bias, nullptr);
  LinearProjection k = LoadLinearProjection(manifest, names.k_proj_weight, names.k_proj_bias, nullptr);
  LinearProjection v = LoadLinearProjection(manifest, names.v_proj_weight, names.v_proj_bias, nullptr);
  return AttentionInputProjection(std::move(q), std::move(k), std::move(v), config, std::move(q_norm),
                                  std::move(k_norm));
}

AttentionOutputProjection::AttentionOutputProjection(LinearProjection o_proj,
                                                     std::optional<ActivationKind> gate_activation)
    : o_proj_(std::move(o_proj)), gate_activation_(gate_activation) {}

AttentionOutputProjectionOutput AttentionOutputProjection::ForwardPackedGate(const mx::array& attention,
                                                                             const std::optional<mx::array>& gate) const {
  if (attention.ndim() != 4) {
    throw std::runtime_error("AttentionOutputProjection attention_output must be rank-4 [batch, heads, seq, dim]");
  }
  const int b = attention.shape(0), h = attention.shape(1), s = attention.shape(2), d = attention.shape(3);
  const mx::array t = mx::transpose(attention, {0, 2, 1, 3});
  mx::array g = t;
  if (gate_activation_) {
    if (!gate) throw std::runtime_error("AttentionOutputProjection gate is required by gate_activation");
    if (gate->ndim() != 4) throw std::runtime_error("AttentionOutputProjection packed gate must be rank-4 [batch, seq, heads, dim]");
    if (gate->shape() != mx::Shape{b, s, h, d}) throw std::runtime_error("AttentionOutputProjection packed gate shape mismatch");
    g = ApplyGatedActivation(*gate, t, *gate_activation_);
  } else if (gate) {
    throw std::runtime_error("AttentionOutputProjection gate provided without gate_activation");
  }
  const mx::array merged = mx::reshape(t, {b, s, h * d});
  const mx::array input = mx::reshape(g, {b, s, h * d});
  return {merged, input, o_proj_.Forward(input)};
}

AttentionOutputProjectionOutput AttentionOutputProjection::Forward(const mx::array& attention,
                                                                   const std::optional<mx::array>& gate) const {
  if (gate && gate->ndim() == 4) return ForwardPackedGate(attention, gate);
  if (attention.ndim() != 4) {
    throw std::runtime_error("AttentionOutputProjection attention_output must be rank-4 [batch, heads, seq, dim]");
  }
  const int b = attention.shape(0), h = attention.shape(1), s = attention.shape(2), d = attention.shape(3);
  const mx::array merged = mx::reshape(mx::transpose(attention, {0, 2, 1, 3}), {b, s, h * d});
  mx::array input = merged;
  if (gate_activation_) {
    if (!gate) throw std::runtime_error("AttentionOutputProjection gate is required by gate_activation");
    if (gate->ndim() != 3) throw std::runtime_error("AttentionOutputProjection gate must be rank-3 [batch, seq, hidden]");
    if (gate->shape() != mx::Shape{b, s, h * d}) throw std::runtime_error("AttentionOutputProjection gate shape mismatch");
    input = ApplyGatedActivation(*gate, merged, *gate_activation_);
  } else if (gate) {
    throw std::runtime_error("AttentionOutputProjection gate provided without gate_activation");
  }
  return {merged, input, o_proj_.Forward(input)};
}

mx::array BuildCausalAttentionMask(uint64_t query_length, uint64_t key_length, uint64_t offset, float masked_value,
                                   mx::Dtype dtype) {
  if (query_length == 0) throw std::runtime_error("query_length must be positive");
  if (key_length == 0) throw std::runtime_error("key_length must be positive");
  if (!std::isfinite(masked_value)) throw std::runtime_error("masked_value must be finite");
  std::vector<float> host(query_length * key_length, 0.0f);
  for (uint64_t i = 0; i < query_length; ++i) {
    for (uint64_t j = 0; j < key_length; ++j) {
      if (j > i + offset) host[i * key_length + j] = masked_value;
    }
  }
  return mx::array(host.begin(), {1, 1, static_cast<int32_t>(query_length), static_cast<int32_t>(key_length)}, dtype);
}

}  // namespace vez::nn
