// The activations of the layers, named by ActivationKind, and the gated products built on them.
// For the sigmoid family on the GPU, small kernels replace the chains of array operations; the
// environment switches choosing them are read at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mlx/array.h"

namespace vez::nn {

enum class ActivationKind : int32_t {
  Silu = 0,      // x · sigmoid(x)
  Sigmoid = 1,   // sigmoid(x)
  Gelu = 2,      // x · (1 + erf(x / √2)) / 2
  GeluTanh = 3,  // 0.5 · x · (1 + tanh(√(2/π) · (x + 0.044715 · x³)))
};

// "silu", "sigmoid", "gelu", "gelu_tanh"; throws "Unsupported activation kind" otherwise.
std::string_view ToString(ActivationKind kind);
// Also "gelu_approx" and "tanh" for GeluTanh; throws "Unsupported activation kind name".
ActivationKind ParseActivationKind(std::string_view name);

mlx::core::array ApplyActivation(const mlx::core::array& x, ActivationKind kind);
// f(gate) · value.
mlx::core::array ApplyGatedActivation(const mlx::core::array& gate, const mlx::core::array& value,
                                      ActivationKind kind);
// f(fused[..., 0:W]) · fused[..., W:2W].
mlx::core::array ApplySplitGatedActivation(const mlx::core::array& fused, size_t gate_width, ActivationKind kind);

}  // namespace vez::nn
