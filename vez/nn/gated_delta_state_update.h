// The recurrent core of gated delta-rule linear attention. The object holds a layer's two
// per-value-head parameters; every call takes the caller's recurrent state (one Dv x Dk matrix
// per batch row and value head, [B, Hv, Dv, Dk]) and returns the next one, so one object serves
// every sequence. Per token, with decay g and write strength beta:
//   S = g·S;  m = S·k;  S += ((v − m)·beta) ⊗ k;  y = S·q.
// Queries and keys have Hk heads and are shared by Hv / Hk consecutive value heads.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mlx/array.h"

namespace vez::weights {
struct SafetensorsManifest;
}

namespace vez::nn {

struct GatedDeltaStateUpdateTensorNames {
  std::string_view a_log;
  std::string_view dt_bias;
};

struct GatedDeltaStateUpdateOutput {
  mlx::core::array beta;     // [B, T, Hv] as applied
  mlx::core::array decay;    // [B, T, Hv] float32
  mlx::core::array queries;  // [B, T, Hv, Dk] expanded to value heads
  mlx::core::array keys;     // [B, T, Hv, Dk]
  mlx::core::array output;   // [B, T, Hv, Dv] in the queries' type
  mlx::core::array state;    // [B, Hv, Dv, Dk] after the last token
  std::optional<mlx::core::array> state_history;  // [B, T, Hv, Dv, Dk] when asked for
};

struct GatedDeltaProjectedOutput {
  mlx::core::array output;
  mlx::core::array state;
  std::optional<mlx::core::array> state_history;
};

class GatedDeltaStateUpdate {
 public:
  // a_log and dt_bias: rank 1, non-empty, of one length Hv.
  GatedDeltaStateUpdate(mlx::core::array a_log, mlx::core::array dt_bias);

  // [a_log, dt_bias, exp_a_log].
  std::vector<mlx::core::array> ParameterArrays() const;

  // sigmoid(update_gate_input) [B, T, Hv], type kept.
  mlx::core::array ComputeBeta(const mlx::core::array& update_gate_input) const;
  // exp(−exp(a_log)·softplus(decay_input + dt_bias)) [B, T, Hv], float32.
  mlx::core::array ComputeDecay(const mlx::core::array& decay_input) const;

  // Gates from the raw projections, then ForwardPrepared.
  GatedDeltaStateUpdateOutput Forward(const mlx::core::array& queries, const mlx::core::array& keys,
                                      const mlx::core::array& values, const mlx::core::array& decay_input,
                                      const mlx::core::array& update_gate_input,
                                      const std::optional<mlx::core::array>& state,
                                      const std::optional<mlx::core::array>& mask, bool collect_state_history) const;
  // Forward with the decay input at position Dv and the update-gate input at Dv + 1 of the last
  // axis of grouped_tail [B, T, Hv, Dv + 2].
  GatedDeltaStateUpdateOutput ForwardGroupedTail(const mlx::core::array& queries, const mlx::core::array& keys,
                                                 const mlx::core::array& values, const mlx::core::array& grouped_tail,
                                                 const std::optional<mlx::core::array>& state,
                                                 const std::optional<mlx::core::array>& mask,
                                                 bool collect_state_history) const;
  // The recurrence over given gates. Picks the chunked prefill (when switched on), the step
  // kernels, or the token-by-token array recurrence. A mask [B, T] keeps a token where non-zero;
  // a masked token leaves the state as it was and outputs zeros. With no state, a zero state of
  // float32 (bfloat16 for bfloat16 queries when MLX_CPP_INFERENCE_GDN_RECURRENT_STATE_DTYPE asks).
  GatedDeltaStateUpdateOutput ForwardPrepared(const mlx::core::array& queries, const mlx::core::array& keys,
                                              const mlx::core::array& values, const mlx::core::array& beta,
                                              const mlx::core::array& decay,
                                              const std::optional<mlx::core::array>& state,
                                              const std::optional<mlx::core::array>& mask,
                                              bool collect_state_history) const;

  // Packed prefill: queries, keys [N, Hk, Dk], values [N, Hv, Dv], beta, decay [N, Hv], the
  // sequences delimited by cu_seqlens [M + 1] (0, …, N), one state row per sequence
  // [M, Hv, Dv, Dk]. Output [N, Hv, Dv], history [N, Hv, Dv, Dk] by global token. One kernel
  // launch for all sequences where it applies (empty sequences allowed there), else each
  // sequence through ForwardPrepared (empty sequences refused). cu_seqlens is checked on the
  // host on both paths.
  GatedDeltaProjectedOutput ForwardPackedPrepared(const mlx::core::array& queries, const mlx::core::array& keys,
                                                  const mlx::core::array& values, const mlx::core::array& beta,
                                                  const mlx::core::array& decay, const mlx::core::array& cu_seqlens,
                                                  const std::optional<mlx::core::array>& state,
                                                  bool collect_state_history) const;
  // Queries and keys as projected (before their preparation, with epsilon `qk_eps`) and the raw
  // gate projections. A decode step with a state runs the preparation, the state step and the
  // output in one kernel; otherwise the preparation, the gates and ForwardPrepared.
  GatedDeltaProjectedOutput ForwardProjectedRawQk(const mlx::core::array& raw_queries,
                                                  const mlx::core::array& raw_keys, const mlx::core::array& values,
                                                  const mlx::core::array& decay_input,
                                                  const mlx::core::array& update_gate_input, float qk_eps,
                                                  const std::optional<mlx::core::array>& state,
                                                  const std::optional<mlx::core::array>& mask,
                                                  bool collect_state_history) const;

  const mlx::core::array& a_log() const { return a_log_; }
  const mlx::core::array& dt_bias() const { return dt_bias_; }
  const mlx::core::array& exp_a_log() const { return exp_a_log_; }

 private:
  mlx::core::array a_log_;
  mlx::core::array dt_bias_;
  mlx::core::array exp_a_log_;
};

GatedDeltaStateUpdate LoadGatedDeltaStateUpdate(const weights::SafetensorsManifest& manifest,
                                                const GatedDeltaStateUpdateTensorNames& names);

// (beta, decay) from the raw gate projections, through one fused kernel where it applies. No checks.
std::pair<mlx::core::array, mlx::core::array> ComputeBetaDecay(const mlx::core::array& decay_input,
                                                               const mlx::core::array& update_gate_input,
                                                               const mlx::core::array& dt_bias,
                                                               const mlx::core::array& exp_a_log);

}  // namespace vez::nn
