// Launchers of the gated delta kernels, shared by the entry points of GatedDeltaStateUpdate. The
// callers establish every precondition (shapes, float types, Dk a positive multiple of 32, GPU
// kernels usable); the launchers only check what the kernel call hands back.
#pragma once

#include <optional>

#include "mlx/array.h"
#include "vez/nn/gated_delta_state_update.h"

namespace vez::nn::gated_delta {

// MLX_CPP_INFERENCE_GDN_MASKED_METAL (default on): masked calls may use the step kernels.
bool MaskedKernelsAllowed();
// Type of a zero state made for queries of type `queries`: bfloat16 only for bfloat16 queries
// when MLX_CPP_INFERENCE_GDN_RECURRENT_STATE_DTYPE says "bfloat16", "BFloat16", "bf16" or
// "BF16"; float32 otherwise.
mlx::core::Dtype ZeroStateType(mlx::core::Dtype queries);

// One step-kernel launch over all T tokens: queries, keys [B, T, Hk, Dk], values [B, T, Hv, Dv],
// decay, beta [B, T, Hv], state [B, Hv, Dv, Dk], optional mask [B, T]. Output in the queries'
// type, state (and history) in the state's type.
GatedDeltaProjectedOutput RunMetalKernel(const mlx::core::array& queries, const mlx::core::array& keys,
                                        const mlx::core::array& values, const mlx::core::array& decay,
                                        const mlx::core::array& beta, const mlx::core::array& state,
                                        const std::optional<mlx::core::array>& mask, bool collect_state_history);

// The packed member over sequences delimited by cu_seqlens (int32, checked by the caller):
// queries, keys [N, Hk, Dk], values [N, Hv, Dv], decay, beta [N, Hv], state [M, Hv, Dv, Dk].
GatedDeltaProjectedOutput RunPackedKernel(const mlx::core::array& queries, const mlx::core::array& keys,
                                          const mlx::core::array& values, const mlx::core::array& decay,
                                          const mlx::core::array& beta, const mlx::core::array& state,
                                          const mlx::core::array& cu_seqlens, bool collect_state_history);

// The step with the query/key preparation folded in (epsilon 1e-6): raw queries and keys
// [B, T, Hk, Dk]; no history.
GatedDeltaProjectedOutput RunRawQkKernel(const mlx::core::array& raw_queries, const mlx::core::array& raw_keys,
                                         const mlx::core::array& values, const mlx::core::array& beta,
                                         const mlx::core::array& decay, const mlx::core::array& state,
                                         const std::optional<mlx::core::array>& mask);

// The recurrence in chunks of 64 tokens (Dk = Dv, expanded heads, T >= 1, no mask): within a chunk
// the token dependencies are one lower-triangular solve and dense products.
GatedDeltaProjectedOutput RunChunkedPreparedPrefillKernel(const mlx::core::array& queries, const mlx::core::array& keys,
                                            const mlx::core::array& values, const mlx::core::array& decay,
                                            const mlx::core::array& beta, const mlx::core::array& state);

}  // namespace vez::nn::gated_delta
