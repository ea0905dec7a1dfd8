#include "vez/nn/activations.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/env_switches.h"
#include "vez/nn/kernels.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

bool SupportedKernelType(mx::Dtype t) { return t == mx::float16 || t == mx::float32 || t == mx::bfloat16; }

mx::array SliceLastAxis(const mx::array& x, int begin, int end) {
  mx::Shape start(x.ndim(), 0), stop = x.shape();
  start.back() = begin;
  stop.back() = end;
  return mx::slice(x, start, stop);
}

bool GatedKernelsDisabled() {
  return env::WordFlag("MLX_CPP_INFERENCE_DISABLE_GATED_ACTIVATION_METAL") ||
         env::WordFlag("MLX_CPP_INFERENCE_DISABLE_GATED_MLP_METAL");
}

int GateActivationCode(ActivationKind kind) { return kind == ActivationKind::Silu ? 1 : 2; }

bool SigmoidFamily(ActivationKind kind) { return kind == ActivationKind::Silu || kind == ActivationKind::Sigmoid; }

mx::array Single(std::vector<mx::array> outputs, const char* message) {
  if (outputs.size() != 1) throw std::runtime_error(message);
  return std::move(outputs[0]);
}

mx::array Scalar(double v, mx::Dtype t) { return mx::array(static_cast<float>(v), t); }

}  // namespace

std::string_view ToString(ActivationKind kind) {
  switch (kind) {
    case ActivationKind::Silu: return "silu";
    case ActivationKind::Sigmoid: return "sigmoid";
    case ActivationKind::Gelu: return "gelu";
    case ActivationKind::GeluTanh: return "gelu_tanh";
  }
  throw std::runtime_error("Unsupported activation kind");
}

ActivationKind ParseActivationKind(std::string_view name) {
  if (name == "silu") return ActivationKind::Silu;
  if (name == "sigmoid") return ActivationKind::Sigmoid;
  if (name == "gelu") return ActivationKind::Gelu;
  if (name == "gelu_tanh" || name == "gelu_approx" || name == "tanh") return ActivationKind::GeluTanh;
  throw std::runtime_error("Unsupported activation kind name");
}

mx::array ApplyActivation(const mx::array& x, ActivationKind kind) {
  const mx::Dtype t = x.dtype();
  switch (kind) {
    case ActivationKind::Silu: {
      const size_t n = x.size();
      if (env::WordFlag("MLX_CPP_INFERENCE_ENABLE_ACTIVATION_METAL") &&
          !env::WordFlag("MLX_CPP_INFERENCE_DISABLE_ACTIVATION_METAL") && n >= 1 && n <= 2147483647u &&
          SupportedKernelType(t) && kernels::GpuKernelsUsable()) {
        static const auto kernel = kernels::Make("standalone_silu_activation", {"input"}, {"output"});
        return Single(kernel({x}, {x.shape()}, {t}, {static_cast<int>(n), 1, 1}, {256, 1, 1},
                             {{"InT", t}, {"N", static_cast<int>(n)}}, std::nullopt, false, {}),
                      "Activation metal kernel returned unexpected output count");
      }
      return mx::multiply(x, mx::sigmoid(x));
    }
    case ActivationKind::Sigmoid: return mx::sigmoid(x);
    case ActivationKind::Gelu: {
      const mx::array e = mx::erf(mx::divide(x, Scalar(1.4142135f, t)));
      return mx::divide(mx::multiply(x, mx::add(Scalar(1, t), e)), Scalar(2, t));
    }
    case ActivationKind::GeluTanh: {
      const mx::array c = mx::power(x, Scalar(3, t));
      const mx::array b = mx::add(x, mx::multiply(Scalar(0.044715f, t), c));
      const mx::array h = mx::tanh(mx::multiply(Scalar(0.7978846f, t), b));
      return mx::multiply(mx::multiply(Scalar(0.5f, t), x), mx::add(Scalar(1, t), h));
    }
  }
  throw std::runtime_error("Unsupported activation kind");
}

mx::array ApplyGatedActivation(const mx::array& gate, const mx::array& value, ActivationKind kind) {
  const size_t n = gate.size();
  if (SigmoidFamily(kind) && !GatedKernelsDisabled() && n >= 1 && n <= 2147483647u && gate.shape() == value.shape() &&
      gate.dtype() == value.dtype() && SupportedKernelType(gate.dtype()) && kernels::GpuKernelsUsable()) {
    static const auto kernel = kernels::Make("gated_activation", {"gate", "value"}, {"output"});
    return Single(kernel({gate, value}, {gate.shape()}, {gate.dtype()}, {static_cast<int>(n), 1, 1}, {256, 1, 1},
                         {{"InT", gate.dtype()}, {"N", static_cast<int>(n)}, {"GateActivation", GateActivationCode(kind)}},
                         std::nullopt, false, {}),
                  "Gated activation metal kernel returned unexpected output count");
  }
  return mx::multiply(ApplyActivation(gate, kind), value);
}

mx::array ApplySplitGatedActivation(const mx::array& fused, size_t gate_width, ActivationKind kind) {
  if (fused.ndim() == 0) throw std::runtime_error("ApplySplitGatedActivation expects rank >= 1");
  const int64_t last = fused.shape(-1);
  if (static_cast<uint64_t>(last) != 2 * static_cast<uint64_t>(gate_width)) {
    throw std::runtime_error("ApplySplitGatedActivation fused width mismatch");
  }
  const uint64_t n = fused.size();
  if (SigmoidFamily(kind) && !GatedKernelsDisabled() && n != 0 && n < (uint64_t{1} << 32) && gate_width != 0 &&
      SupportedKernelType(fused.dtype()) && gate_width < (uint64_t{1} << 31) && kernels::GpuKernelsUsable()) {
    static const auto kernel = kernels::Make("split_gated_activation", {"fused"}, {"output"});
    mx::Shape out_shape = fused.shape();
    out_shape.back() = static_cast<int32_t>(gate_width);
    const int out_n = static_cast<int>(n / 2);
    return Single(kernel({fused}, {out_shape}, {fused.dtype()}, {out_n, 1, 1}, {256, 1, 1},
                         {{"InT", fused.dtype()},
                          {"N", out_n},
                          {"GateWidth", static_cast<int>(gate_width)},
                          {"GateActivation", GateActivationCode(kind)}},
                         std::nullopt, false, {}),
                  "Split gated activation metal kernel returned unexpected output count");
  }
  const int w = static_cast<int>(gate_width);
  return ApplyGatedActivation(SliceLastAxis(fused, 0, w), SliceLastAxis(fused, w, static_cast<int>(last)), kind);
}

}  // namespace vez::nn
