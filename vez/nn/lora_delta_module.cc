#include "vez/nn/lora_delta_module.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/casts.h"
#include "vez/nn/env_switches.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

// Empty optional: A's type; "input": x's type (a marker), else a fixed type.
enum class LoraMatmulDtypePolicy { Adapter, Float32, Input, Bfloat16, Float16 };

LoraMatmulDtypePolicy LoraMatmulDtypePolicyFromEnv() {
  const std::string v = env::Value("MLX_CPP_INFERENCE_LORA_MATMUL_DTYPE");
  if (v.empty() || v == "auto" || v == "default" || v == "lora" || v == "adapter") return LoraMatmulDtypePolicy::Adapter;
  if (v == "f32" || v == "fp32" || v == "float32") return LoraMatmulDtypePolicy::Float32;
  if (v == "input" || v == "native" || v == "activation") return LoraMatmulDtypePolicy::Input;
  if (v == "bf16" || v == "bfloat16") return LoraMatmulDtypePolicy::Bfloat16;
  if (v == "f16" || v == "fp16" || v == "float16") return LoraMatmulDtypePolicy::Float16;
  throw std::runtime_error("Unsupported MLX_CPP_INFERENCE_LORA_MATMUL_DTYPE value: " + v);
}

LoraMatmulDtypePolicy Policy() {
  static const LoraMatmulDtypePolicy policy = LoraMatmulDtypePolicyFromEnv();
  return policy;
}


}  // namespace

LoraLinearDeltaModule::LoraLinearDeltaModule(std::vector<BoundLoraLinearDeltas> bindings, bool quantized_base)
    : bindings_(std::move(bindings)), quantized_base_(quantized_base) {
  for (const BoundLoraLinearDeltas& b : bindings_) {
    if (b.deltas == nullptr || b.deltas->empty()) throw std::runtime_error("LoraLinearDeltaModule requires active delta bindings");
  }
}

mx::array LoraLinearDeltaModule::Forward(const mx::array& x, mx::array y) const {
  for (const BoundLoraLinearDeltas& b : bindings_) y = ApplyLoraLinearDeltas(x, std::move(y), *b.deltas, b.output_offset);
  return y;
}

size_t LoraLinearDeltaModule::active_delta_count() const {
  size_t n = 0;
  for (const BoundLoraLinearDeltas& b : bindings_) n += b.deltas->size();
  return n;
}

mx::array ApplyLoraLinearDeltas(const mx::array& x, mx::array y, const std::vector<LoraLinearDelta>& deltas,
                                uint64_t output_offset) {
  for (const LoraLinearDelta& delta : deltas) {
    mx::Dtype t = delta.a.dtype();
    switch (Policy()) {
      case LoraMatmulDtypePolicy::Adapter: break;
      case LoraMatmulDtypePolicy::Float32: t = mx::float32; break;
      case LoraMatmulDtypePolicy::Input: t = x.dtype(); break;
      case LoraMatmulDtypePolicy::Bfloat16: t = mx::bfloat16; break;
      case LoraMatmulDtypePolicy::Float16: t = mx::float16; break;
    }
    const mx::array xa = CastTo(x, t);
    const mx::array a_operand = CastTo(delta.a_t ? *delta.a_t : mx::transpose(delta.a), t);
    const mx::array h = mx::matmul(xa, a_operand);
    bool scale_pending = true;
    std::optional<mx::array> b_operand;
    if (delta.b_t_scaled && delta.b_t_scaled->dtype() == t) {
      b_operand = *delta.b_t_scaled;
      scale_pending = false;
    } else {
      b_operand = CastTo(delta.b_t ? *delta.b_t : mx::transpose(delta.b), t);
    }
    mx::array d = mx::matmul(h, *b_operand);
    if (scale_pending && delta.scale != 1.0f) d = mx::multiply(d, mx::array(delta.scale, d.dtype()));
    d = CastTo(d, y.dtype());
    const uint64_t o = delta.output_offset + output_offset;
    const uint64_t out = static_cast<uint64_t>(delta.b.shape(0));
    const uint64_t width = static_cast<uint64_t>(y.shape(-1));
    if (o == 0 && out == width) {
      y = mx::add(y, d);
      continue;
    }
    if (o + out > width) throw std::runtime_error("LoRA output slice exceeds LinearProjection output width");
    mx::Shape starts(y.ndim(), 0), stops = y.shape();
    starts.back() = static_cast<int32_t>(o);
    stops.back() = static_cast<int32_t>(o + out);
    const mx::array updated = mx::add(mx::slice(y, starts, stops), d);
    y = mx::slice_update(std::move(y), updated, starts, stops);
  }
  return y;
}

}  // namespace vez::nn
