// The gated delta-state update: gates, checks, the choice between the kernels and the array
// recurrence, and the array recurrence itself (the path for the CPU and for shapes no kernel
// takes).
#include "vez/nn/gated_delta_state_update.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/env_switches.h"
#include "vez/nn/gated_delta_kernels.h"
#include "vez/nn/kernels.h"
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

GatedDeltaStateUpdate LoadGatedDeltaStateUpdate(const weights::SafetensorsManifest& manifest,
                                                const GatedDeltaStateUpdateTensorNames& names) {
  return GatedDeltaStateUpdate(weights::LoadTensorBuffer(manifest, names.a_log).ToMlxArray(),
                               weights::LoadTensorBuffer(manifest, names.dt_bias).ToMlxArray());
}

}  // namespace vez::nn
