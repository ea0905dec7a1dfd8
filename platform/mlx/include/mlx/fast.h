// Fused operations used by the models: normalisations, rotary position embedding, attention,
// and named custom kernels. Each computes in float32 (float64 stays float64) and rounds to the
// result dtype once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "mlx/ops.h"

namespace mlx::core::fast {

// x / sqrt(mean(x², last axis) + eps) · weight; weight (optional) has the last extent of x. The
// result has promote_types(x, weight) (x's dtype without a weight).
array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s = {});

// (x − mean) / sqrt(var + eps) · weight + bias over the last axis; weight and bias optional.
array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s = {});

// Rotary position embedding over the last axis of x ([..., L, D]; position l of the L axis is
// offset + l). The first `dims` features are rotated, the rest pass through. Frequencies:
// base^(−2i/dims) for pair i, or 1 / freqs[i] when freqs (shape [dims / 2]) is given (base must
// then be absent). The angle is scale · position · frequency. `traditional` rotates adjacent
// pairs (2i, 2i+1); otherwise pairs (i, i + dims/2). An array offset is a scalar or holds one
// offset per entry of x's first axis.
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});

// softmax(q·kᵀ·scale + mask)·v for q [B, H, L, D], k and v [B, Hk, S, D] (v may have its own
// last extent), with H a multiple of Hk (query head h uses key/value head h / (H / Hk)).
// mask_mode "" uses mask_arr when given: a bool array (true keeps) or an additive float array,
// broadcast to [B, H, L, S]. mask_mode "causal" lets query i see keys j ≤ i + S − L. sinks
// (shape [H]) add one logit per head to the softmax denominator. Result: q's shape with v's last
// extent, q's dtype.
array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode = "", const std::optional<array>& mask_arr = std::nullopt,
                                   const std::optional<array>& sinks = std::nullopt, StreamOrDevice s = {});

// ---- named custom kernels ----
//
// Code written for a GPU builds kernels from source text by name. Here a kernel is a CPU body
// registered under that name, written to the same semantics (grid, template arguments and all).
// metal_kernel(name, ...) looks the body up; an unknown name throws std::invalid_argument.
// Bodies are registered by the code that owns the kernels (call its registration function once
// before the first use); registering a name again replaces the body.

using TemplateArg = std::variant<int, bool, Dtype>;

// One call of a kernel, as the body sees it.
struct KernelCall {
  std::string name;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<array> inputs;   // row-contiguous when the kernel was made with ensure_row_contiguous
  std::vector<array> outputs;  // fresh arrays of the requested shapes and dtypes, filled with
                               // init_value when one is given; the body writes them in place
  std::tuple<int, int, int> grid;
  std::tuple<int, int, int> threadgroup;
  std::vector<std::pair<std::string, TemplateArg>> template_args;
  std::optional<float> init_value;

  const array& input(const std::string& input_name) const;
  array& output(const std::string& output_name);
  // The named template argument; throws std::invalid_argument when absent or of another kind.
  int template_int(const std::string& arg) const;
  bool template_bool(const std::string& arg) const;
  Dtype template_dtype(const std::string& arg) const;
};

using KernelBody = std::function<void(KernelCall&)>;
void register_kernel(const std::string& name, KernelBody body);
bool has_kernel(const std::string& name);

using CustomKernelFunction = std::function<std::vector<array>(
    const std::vector<array>& inputs, const std::vector<Shape>& output_shapes, const std::vector<Dtype>& output_dtypes,
    std::tuple<int, int, int> grid, std::tuple<int, int, int> threadgroup,
    const std::vector<std::pair<std::string, TemplateArg>>& template_args, std::optional<float> init_value,
    bool verbose, StreamOrDevice s)>;

// The kernel registered under `name`. The source and header are not used (the CPU body is the
// kernel); the input and output names label the arrays passed to the body.
CustomKernelFunction metal_kernel(const std::string& name, const std::vector<std::string>& input_names,
                                  const std::vector<std::string>& output_names, const std::string& source,
                                  const std::string& header = "", bool ensure_row_contiguous = true,
                                  bool atomic_outputs = false);

}  // namespace mlx::core::fast
