// The gated delta-state update: gates, checks, the choice between the kernels and the array
// recurrence, and the array recurrence itself (the path for the CPU and for shapes no kernel
// takes).
#include "vez/nn/gated_delta_state_update.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/env_switches.h"
#include "vez/nn/gated_delta_kernels.h"
#include "vez/nn/kernels.h"
#include "vez/nn/linear_attention_convolution.h"
#include "vez/weights/safetensors.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

void RequireRank(const mx::array& a, const char* name, int rank) {
  if (static_cast<int>(a.ndim()) != rank) {
    throw std::runtime_error(std::string(name) + " must have rank " + std::to_string(rank));
  }
}

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("GatedDeltaStateUpdate ") + what); }

bool KernelFloat(mx::Dtype t) { return t == mx::float16 || t == mx::float32 || t == mx::bfloat16; }
bool StepFloat(mx::Dtype t) { return t == mx::float32 || t == mx::bfloat16; }

[[noreturn]] void FailPacked(const char* what) { throw std::runtime_error(std::string("GatedDelta packed ") + what); }

bool PackedKernelSwitch() {
  static const bool on = env::DefaultOn("MLX_CPP_INFERENCE_GDN_PACKED_METAL");
  return on;
}

bool RawPrefillSwitch() {
  static const bool on = env::Flag("MLX_CPP_INFERENCE_GDN_RAW_QK_PREFILL");
  return on;
}

mx::array SliceFlatRank3(const mx::array& x, int start, int stop) {
  return mx::slice(x, {start, 0, 0}, {stop, x.shape(1), x.shape(2)});
}

mx::array SliceFlatRank2(const mx::array& x, int start, int stop) { return mx::slice(x, {start, 0}, {stop, x.shape(1)}); }

// The offsets on the host, after the checks both packed paths share: they start at 0, end at N
// and never decrease (the kernel would otherwise read and write outside its arrays).
std::vector<int32_t> CheckedOffsets(const mx::array& cu_seqlens, int tokens) {
  mx::array offsets = cu_seqlens.dtype() == mx::int32 ? cu_seqlens : mx::astype(cu_seqlens, mx::int32);
  mx::eval(offsets);
  std::vector<int32_t> cu = offsets.to_vector<int32_t>();
  if (cu.front() != 0) FailPacked("cu_seqlens must start with zero");
  if (cu.back() != tokens) FailPacked("cu_seqlens final value must equal total tokens");
  for (size_t s = 0; s + 1 < cu.size(); ++s) {
    if (cu[s] < 0 || cu[s + 1] < cu[s]) FailPacked("cu_seqlens must be monotonic non-negative");
  }
  return cu;
}

bool ChunkedPrefillSwitch() {
  static const bool on = env::Flag("MLX_CPP_INFERENCE_GDN_CHUNKED_PREFILL");
  return on;
}

// Token by token with array operations. Decay is float32, so the state leaves in float32.
GatedDeltaProjectedOutput ReferenceRecurrence(const mx::array& q, const mx::array& k, const mx::array& v,
                                              const mx::array& beta, const mx::array& decay, mx::array state,
                                              const std::optional<mx::array>& mask, bool collect_history) {
  const int T = q.shape(1);
  std::optional<mx::array> keep_all;
  if (mask) keep_all = mask->dtype() == mx::bool_ ? *mask : mx::astype(*mask, mx::bool_);
  std::vector<mx::array> outputs, history;
  outputs.reserve(T);
  for (int t = 0; t < T; ++t) {
    auto at = [t](const mx::array& x) {
      mx::Shape start(x.ndim(), 0), stop = x.shape();
      start[1] = t;
      stop[1] = t + 1;
      return mx::squeeze(mx::slice(x, start, stop), 1);
    };
    const mx::array q_t = at(q), k_t = at(k), v_t = at(v);            // [B, H, D]
    const mx::array beta_t = at(beta), g_t = at(decay);              // [B, H]
    const mx::array previous = state;
    mx::array s = mx::multiply(state, mx::expand_dims(g_t, {2, 3}));
    const mx::array memory = mx::squeeze(mx::matmul(s, mx::expand_dims(k_t, 3)), 3);  // [B, H, Dv]
    const mx::array delta = mx::multiply(mx::subtract(v_t, memory), mx::expand_dims(beta_t, 2));
    s = mx::add(s, mx::multiply(mx::expand_dims(delta, 3), mx::expand_dims(k_t, 2)));
    mx::array y = mx::squeeze(mx::matmul(s, mx::expand_dims(q_t, 3)), 3);
    if (keep_all) {
      const mx::array keep = at(*keep_all);  // [B]
      s = mx::where(mx::reshape(keep, {keep.shape(0), 1, 1, 1}), s, previous);
      y = mx::where(mx::reshape(keep, {keep.shape(0), 1, 1}), y, mx::zeros_like(y));
    }
    state = s;
    if (collect_history) history.push_back(state);
    if (y.dtype() != q_t.dtype()) y = mx::astype(y, q_t.dtype());
    outputs.push_back(y);
  }
  GatedDeltaProjectedOutput out{mx::stack(outputs, 1), state, std::nullopt};
  if (collect_history) out.state_history = mx::stack(history, 1);
  return out;
}

}  // namespace

namespace gated_delta {

bool MaskedKernelsAllowed() {
  static const bool on = env::DefaultOn("MLX_CPP_INFERENCE_GDN_MASKED_METAL");
  return on;
}

mx::Dtype ZeroStateType(mx::Dtype queries) {
  static const bool bfloat16 = [] {
    const std::string v = env::Value("MLX_CPP_INFERENCE_GDN_RECURRENT_STATE_DTYPE");
    return v == "bfloat16" || v == "BFloat16" || v == "bf16" || v == "BF16";
  }();
  return queries == mx::bfloat16 && bfloat16 ? mx::bfloat16 : mx::float32;
}

}  // namespace gated_delta

GatedDeltaStateUpdate::GatedDeltaStateUpdate(mx::array a_log, mx::array dt_bias)
    : a_log_(std::move(a_log)), dt_bias_(std::move(dt_bias)), exp_a_log_(mx::exp(mx::astype(a_log_, mx::float32))) {
  RequireRank(a_log_, "a_log", 1);
  RequireRank(dt_bias_, "dt_bias", 1);
  if (a_log_.size() == 0) Fail("a_log must be non-empty");
  if (a_log_.size() != dt_bias_.size()) Fail("a_log/dt_bias size mismatch");
  mx::eval(exp_a_log_);
}

std::vector<mx::array> GatedDeltaStateUpdate::ParameterArrays() const { return {a_log_, dt_bias_, exp_a_log_}; }

mx::array GatedDeltaStateUpdate::ComputeBeta(const mx::array& update_gate_input) const {
  RequireRank(update_gate_input, "update_gate_input", 3);
  if (static_cast<size_t>(update_gate_input.shape(2)) != a_log_.size()) Fail("update_gate_input head count mismatch");
  return mx::sigmoid(update_gate_input);
}

namespace {
mx::array DecayOps(const mx::array& decay_input, const mx::array& dt_bias, const mx::array& exp_a_log) {
  const mx::array softplus = mx::logaddexp(mx::add(decay_input, dt_bias), mx::array(0.0f, decay_input.dtype()));
  mx::array decay = mx::exp(mx::negative(mx::multiply(exp_a_log, softplus)));
  return decay.dtype() == mx::float32 ? decay : mx::astype(decay, mx::float32);
}
}  // namespace

mx::array GatedDeltaStateUpdate::ComputeDecay(const mx::array& decay_input) const {
  RequireRank(decay_input, "decay_input", 3);
  if (static_cast<size_t>(decay_input.shape(2)) != a_log_.size()) Fail("decay_input head count mismatch");
  return DecayOps(decay_input, dt_bias_, exp_a_log_);
}

std::pair<mx::array, mx::array> ComputeBetaDecay(const mx::array& decay_input, const mx::array& update_gate_input,
                                                 const mx::array& dt_bias, const mx::array& exp_a_log) {
  const bool fused = decay_input.ndim() == 3 && update_gate_input.ndim() == 3 &&
                     decay_input.shape() == update_gate_input.shape() && kernels::GpuKernelsUsable() &&
                     decay_input.dtype() == update_gate_input.dtype() && KernelFloat(decay_input.dtype()) &&
                     dt_bias.ndim() == 1 && exp_a_log.ndim() == 1 && dt_bias.size() == exp_a_log.size() &&
                     dt_bias.size() == static_cast<size_t>(decay_input.shape(2)) && decay_input.size() > 0 &&
                     decay_input.size() <= 2147483647u;
  if (fused) {
    static const auto kernel = kernels::Make("gated_delta_beta_decay",
                                             {"decay_input", "update_gate_input", "dt_bias", "exp_a_log"},
                                             {"beta", "decay"});
    const int n = static_cast<int>(decay_input.size());
    auto out = kernel({decay_input, update_gate_input, dt_bias, exp_a_log}, {decay_input.shape(), decay_input.shape()},
                      {update_gate_input.dtype(), mx::float32}, {n, 1, 1}, {256, 1, 1},
                      {{"InT", update_gate_input.dtype()}, {"N", n}, {"Hv", decay_input.shape(2)}}, std::nullopt, false,
                      {});
    if (out.size() != 2) throw std::runtime_error("GatedDelta beta/decay metal kernel returned unexpected output count");
    return {out[0], out[1]};
  }
  return {mx::sigmoid(update_gate_input), DecayOps(decay_input, dt_bias, exp_a_log)};
}

GatedDeltaStateUpdateOutput GatedDeltaStateUpdate::Forward(const mx::array& queries, const mx::array& keys,
                                                           const mx::array& values, const mx::array& decay_input,
                                                           const mx::array& update_gate_input,
                                                           const std::optional<mx::array>& state,
                                                           const std::optional<mx::array>& mask,
                                                           bool collect_state_history) const {
  auto [beta, decay] = ComputeBetaDecay(decay_input, update_gate_input, dt_bias_, exp_a_log_);
  return ForwardPrepared(queries, keys, values, beta, decay, state, mask, collect_state_history);
}

GatedDeltaStateUpdateOutput GatedDeltaStateUpdate::ForwardGroupedTail(
    const mx::array& queries, const mx::array& keys, const mx::array& values, const mx::array& grouped_tail,
    const std::optional<mx::array>& state, const std::optional<mx::array>& mask, bool collect_state_history) const {
  RequireRank(queries, "queries", 4);
  RequireRank(values, "values", 4);
  RequireRank(grouped_tail, "grouped_tail", 4);
  const int B = queries.shape(0), T = queries.shape(1), Hv = values.shape(2), Dv = values.shape(3);
  if (grouped_tail.shape() != mx::Shape{B, T, Hv, Dv + 2}) Fail("grouped_tail shape mismatch");
  auto column = [&](int at) { return mx::reshape(mx::slice(grouped_tail, {0, 0, 0, at}, {B, T, Hv, at + 1}), {B, T, Hv}); };
  return Forward(queries, keys, values, column(Dv), column(Dv + 1), state, mask, collect_state_history);
}

GatedDeltaStateUpdateOutput GatedDeltaStateUpdate::ForwardPrepared(const mx::array& queries, const mx::array& keys,
                                                                   const mx::array& values, const mx::array& beta,
                                                                   const mx::array& decay,
                                                                   const std::optional<mx::array>& state,
                                                                   const std::optional<mx::array>& mask,
                                                                   bool collect_state_history) const {
  RequireRank(queries, "queries", 4);
  RequireRank(keys, "keys", 4);
  RequireRank(values, "values", 4);
  RequireRank(beta, "beta", 3);
  RequireRank(decay, "decay", 3);
  const int B = queries.shape(0), T = queries.shape(1), Hk = queries.shape(2), Dk = queries.shape(3);
  for (const mx::array* a : {&keys, &values, &beta, &decay}) {
    if (a->shape(0) != B) Fail("batch dimension mismatch");
  }
  for (const mx::array* a : {&keys, &values, &beta, &decay}) {
    if (a->shape(1) != T) Fail("sequence length mismatch");
  }
  if (keys.shape(3) != Dk) Fail("query/key head dim mismatch");
  if (keys.shape(2) != Hk) Fail("queries/keys head count mismatch");
  const int Hv = values.shape(2), Dv = values.shape(3);
  if (Hk == 0 || Hv % Hk != 0) Fail("value_heads must be divisible by key_heads");
  if (beta.shape(2) != Hv || decay.shape(2) != Hv) Fail("beta/decay head count mismatch");
  if (static_cast<size_t>(Hv) != a_log_.size()) Fail("params head count mismatch");
  if (mask) {
    RequireRank(*mask, "mask", 2);
    if (mask->shape(0) != B || mask->shape(1) != T) Fail("mask shape mismatch");
  }
  const int r = Hv / Hk;
  const mx::array q = r == 1 ? queries : mx::repeat(queries, r, 2);
  const mx::array k = r == 1 ? keys : mx::repeat(keys, r, 2);
  const mx::array s0 = state ? *state : mx::zeros({B, Hv, Dv, Dk}, gated_delta::ZeroStateType(queries.dtype()));
  RequireRank(s0, "state", 4);
  if (s0.shape() != mx::Shape{B, Hv, Dv, Dk}) Fail("state shape mismatch");
  // Nothing to stack and no kernel to launch: an empty sequence is refused rather than returned.
  if (T == 0) Fail("sequence length must be positive");

  const bool gpu = kernels::GpuKernelsUsable();
  const bool types = StepFloat(q.dtype()) && StepFloat(s0.dtype());
  GatedDeltaProjectedOutput result = [&] {
    if (ChunkedPrefillSwitch() && Dv == Dk && T >= 2 && !mask && !collect_state_history && gpu && types) {
      return gated_delta::RunChunkedPreparedPrefillKernel(q, k, values, decay, beta, s0);
    }
    if ((!mask || gated_delta::MaskedKernelsAllowed()) && gpu && types && Dk >= 32 && Dk % 32 == 0) {
      return gated_delta::RunMetalKernel(q, k, values, decay, beta, s0, mask, collect_state_history);
    }
    return ReferenceRecurrence(q, k, values, beta, decay, s0, mask, collect_state_history);
  }();
  return GatedDeltaStateUpdateOutput{beta, decay, q, k, std::move(result.output), std::move(result.state),
                                     std::move(result.state_history)};
}

GatedDeltaProjectedOutput GatedDeltaStateUpdate::ForwardPackedPrepared(
    const mx::array& queries, const mx::array& keys, const mx::array& values, const mx::array& beta,
    const mx::array& decay, const mx::array& cu_seqlens, const std::optional<mx::array>& state,
    bool collect_state_history) const {
  RequireRank(queries, "packed queries", 3);
  RequireRank(keys, "packed keys", 3);
  RequireRank(values, "packed values", 3);
  RequireRank(beta, "packed beta", 2);
  RequireRank(decay, "packed decay", 2);
  RequireRank(cu_seqlens, "packed cu_seqlens", 1);
  if (cu_seqlens.size() < 2) FailPacked("cu_seqlens must have at least two elements");
  const int M = static_cast<int>(cu_seqlens.size()) - 1;
  const int N = queries.shape(0), Hk = queries.shape(1), Dk = queries.shape(2);
  for (const mx::array* a : {&keys, &values, &beta, &decay}) {
    if (a->shape(0) != N) FailPacked("token dimension mismatch");
  }
  if (keys.shape(2) != Dk) FailPacked("query/key head dim mismatch");
  if (keys.shape(1) != Hk) FailPacked("queries/keys head count mismatch");
  const int Hv = values.shape(1), Dv = values.shape(2);
  if (Hk == 0 || Hv % Hk != 0) FailPacked("value_heads must be divisible by key_heads");
  if (beta.shape(1) != Hv || decay.shape(1) != Hv) FailPacked("beta/decay head count mismatch");
  if (static_cast<size_t>(Hv) != a_log_.size()) FailPacked("params head count mismatch");
  const mx::array s0 = state ? *state : mx::zeros({M, Hv, Dv, Dk}, gated_delta::ZeroStateType(queries.dtype()));
  RequireRank(s0, "packed state", 4);
  if (s0.shape() != mx::Shape{M, Hv, Dv, Dk}) FailPacked("state shape mismatch");
  const std::vector<int32_t> cu = CheckedOffsets(cu_seqlens, N);

  if (PackedKernelSwitch() && N != 0 && kernels::GpuKernelsUsable() && StepFloat(queries.dtype()) &&
      StepFloat(s0.dtype()) && Dk >= 32 && Dk % 32 == 0) {
    return gated_delta::RunPackedKernel(queries, keys, values, decay, beta, s0,
                                        mx::array(cu.data(), {M + 1}, mx::int32), collect_state_history);
  }
  std::vector<mx::array> outputs, states, histories;
  for (int s = 0; s < M; ++s) {
    const int start = cu[s], stop = cu[s + 1];
    if (start == stop) FailPacked("prefill currently requires non-empty samples");
    const auto one = [&](const mx::array& x) { return mx::expand_dims(SliceFlatRank3(x, start, stop), 0); };
    const auto one_scalar = [&](const mx::array& x) { return mx::expand_dims(SliceFlatRank2(x, start, stop), 0); };
    auto r = ForwardPrepared(one(queries), one(keys), one(values), one_scalar(beta), one_scalar(decay),
                             mx::slice(s0, {s, 0, 0, 0}, {s + 1, Hv, Dv, Dk}), std::nullopt, collect_state_history);
    outputs.push_back(mx::squeeze(r.output, 0));
    states.push_back(r.state);
    if (collect_state_history) {
      if (!r.state_history) FailPacked("fallback missing state history");
      histories.push_back(mx::squeeze(*r.state_history, 0));
    }
  }
  GatedDeltaProjectedOutput out{mx::concatenate(outputs, 0), mx::concatenate(states, 0), std::nullopt};
  if (collect_state_history) out.state_history = mx::concatenate(histories, 0);
  return out;
}

GatedDeltaProjectedOutput GatedDeltaStateUpdate::ForwardProjectedRawQk(
    const mx::array& raw_queries, const mx::array& raw_keys, const mx::array& values, const mx::array& decay_input,
    const mx::array& update_gate_input, float qk_eps, const std::optional<mx::array>& state,
    const std::optional<mx::array>& mask, bool collect_state_history) const {
  RequireRank(raw_queries, "raw_queries", 4);
  RequireRank(raw_keys, "raw_keys", 4);
  RequireRank(values, "values", 4);
  RequireRank(decay_input, "decay_input", 3);
  RequireRank(update_gate_input, "update_gate_input", 3);
  if (!(qk_eps > 0)) Fail("qk_preparation_eps must be positive");
  const int B = raw_queries.shape(0), T = raw_queries.shape(1), Hk = raw_queries.shape(2), Dk = raw_queries.shape(3);
  for (const mx::array* a : {&raw_keys, &values, &decay_input, &update_gate_input}) {
    if (a->shape(0) != B) Fail("raw projected batch dimension mismatch");
  }
  for (const mx::array* a : {&raw_keys, &values, &decay_input, &update_gate_input}) {
    if (a->shape(1) != T) Fail("raw projected sequence dimension mismatch");
  }
  if (raw_keys.shape(2) != Hk || raw_keys.shape(3) != Dk) Fail("raw_queries/raw_keys shape mismatch");
  const int Hv = values.shape(2), Dv = values.shape(3);
  if (mask) {
    RequireRank(*mask, "mask", 2);
    if (mask->shape(0) != B || mask->shape(1) != T) Fail("raw projected mask shape mismatch");
  }
  if (decay_input.shape(2) != Hv || update_gate_input.shape(2) != Hv) Fail("raw projected head count mismatch");
  if (static_cast<size_t>(Hv) != a_log_.size()) Fail("raw projected value head count mismatch");

  if (state || RawPrefillSwitch()) {
    const mx::array s0 = state ? *state : mx::zeros({B, Hv, Dv, Dk}, gated_delta::ZeroStateType(raw_queries.dtype()));
    RequireRank(s0, "state", 4);
    if (s0.shape() != mx::Shape{B, Hv, Dv, Dk}) Fail("raw projected state shape mismatch");
    const bool fused = !collect_state_history && T >= 1 && (T == 1 || RawPrefillSwitch()) &&
                       (!mask || gated_delta::MaskedKernelsAllowed()) && std::abs(qk_eps - 1.0e-6f) <= 1.0e-12f &&
                       kernels::GpuKernelsUsable() && StepFloat(raw_queries.dtype()) &&
                       raw_keys.dtype() == raw_queries.dtype() && values.dtype() == raw_queries.dtype() &&
                       StepFloat(s0.dtype()) && Hk != 0 && Hv % Hk == 0 && Dk >= 32 && Dk % 32 == 0;
    if (fused) {
      auto [beta, decay] = ComputeBetaDecay(decay_input, update_gate_input, dt_bias_, exp_a_log_);
      return gated_delta::RunRawQkKernel(raw_queries, raw_keys, values, beta, decay, s0, mask);
    }
  }
  const auto [queries, keys] = LinearAttentionQueryKeyPreparation(qk_eps).Forward(raw_queries, raw_keys);
  auto [beta, decay] = ComputeBetaDecay(decay_input, update_gate_input, dt_bias_, exp_a_log_);
  auto r = ForwardPrepared(queries, keys, values, beta, decay, state, mask, collect_state_history);
  return {std::move(r.output), std::move(r.state), std::move(r.state_history)};
}

GatedDeltaStateUpdate LoadGatedDeltaStateUpdate(const weights::SafetensorsManifest& manifest,
                                                const GatedDeltaStateUpdateTensorNames& names) {
  return GatedDeltaStateUpdate(weights::LoadTensorBuffer(manifest, names.a_log).ToMlxArray(),
                               weights::LoadTensorBuffer(manifest, names.dt_bias).ToMlxArray());
}

}  // namespace vez::nn
