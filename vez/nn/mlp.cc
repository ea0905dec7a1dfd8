#include "vez/nn/mlp.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/env_switches.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

enum class CompileMode { Off, Static, Shapeless };

CompileMode CompileModeFromEnv() {
  const std::string v = env::Value("MLX_CPP_INFERENCE_COMPILE_GATED_MLP");
  if (v.empty() || v == "0" || v == "off" || v == "OFF" || v == "false" || v == "FALSE" || v == "disabled" ||
      v == "DISABLED") {
    return CompileMode::Off;
  }
  if (v == "1" || v == "on" || v == "ON" || v == "true" || v == "TRUE" || v == "shape" || v == "static" ||
      v == "specialized") {
    return CompileMode::Static;
  }
  if (v == "dynamic" || v == "shapeless") return CompileMode::Shapeless;
  throw std::runtime_error("Unsupported MLX_CPP_INFERENCE_COMPILE_GATED_MLP value: " + v);
}

CompileMode CompileModeSetting() {
  static const CompileMode mode = CompileModeFromEnv();
  return mode;
}

bool UseFusedForward() {
  static const bool on = env::WordFlag("MLX_CPP_INFERENCE_USE_FUSED_GATED_MLP_FORWARD");
  return on;
}

mx::array RunGatedMlpForwardEager(const LinearProjection& gate, const LinearProjection& up,
                                  const LinearProjection& down, const std::optional<LinearProjection>& fused,
                                  size_t hidden_features, ActivationKind activation, const mx::array& x,
                                  bool in_compiled) {
  if (UseFusedForward() && fused && !in_compiled) {
    return down.Forward(ApplySplitGatedActivation(fused->Forward(x), hidden_features, activation));
  }
  const mx::array g = gate.Forward(x);
  const mx::array u = up.Forward(x);
  mx::array h = [&] {
    if (!in_compiled) return ApplyGatedActivation(g, u, activation);
    // Plain operations only, so a shapeless trace holds no custom kernel.
    switch (activation) {
      case ActivationKind::Silu: return mx::multiply(mx::multiply(g, mx::sigmoid(g)), u);
      case ActivationKind::Sigmoid: return mx::multiply(mx::sigmoid(g), u);
      default: return mx::multiply(ApplyActivation(g, activation), u);
    }
  }();
  return down.Forward(h);
}

mx::array CastLike(const mx::array& a, const mx::array& like) {
  return a.dtype() == like.dtype() ? a : mx::astype(a, like.dtype());
}

}  // namespace

GatedMlp::GatedMlp(LinearProjection gate, LinearProjection up, LinearProjection down, ActivationKind activation)
    : gate_(std::move(gate)),
      up_(std::move(up)),
      down_(std::move(down)),
      compiled_(std::make_unique<CompiledCache>()),
      activation_(activation) {
  if (gate_.in_features() != up_.in_features()) throw std::runtime_error("GatedMlp gate/up projections must share input features");
  if (gate_.out_features() != up_.out_features()) {
    throw std::runtime_error("GatedMlp gate/up projections must share hidden features");
  }
  if (down_.in_features() != gate_.out_features()) {
    throw std::runtime_error("GatedMlp down projection input must match hidden features");
  }
  if (down_.out_features() != gate_.in_features()) {
    throw std::runtime_error("GatedMlp down projection output must match input features");
  }
  RebuildFusedGateUpProjection();
}

GatedMlp::GatedMlp(const GatedMlp& other)
    : gate_(other.gate_),
      up_(other.up_),
      down_(other.down_),
      compiled_(std::make_unique<CompiledCache>()),
      activation_(other.activation_) {
  RebuildFusedGateUpProjection();
}

GatedMlp& GatedMlp::operator=(const GatedMlp& other) {
  if (this != &other) {
    gate_ = other.gate_;
    up_ = other.up_;
    down_ = other.down_;
    activation_ = other.activation_;
    DropCompiled();
    RebuildFusedGateUpProjection();
  }
  return *this;
}

GatedMlp::GatedMlp(GatedMlp&& other) noexcept = default;
GatedMlp& GatedMlp::operator=(GatedMlp&& other) noexcept = default;

void GatedMlp::DropCompiled() {
  if (!compiled_) compiled_ = std::make_unique<CompiledCache>();
  std::lock_guard<std::mutex> lock(compiled_->mutex);
  compiled_->function.reset();
  compiled_->shapeless.reset();
}

void GatedMlp::RebuildFusedGateUpProjection() {
  fused_gate_up_.reset();
  if (CanFuseLinearProjections(gate_, up_)) fused_gate_up_ = FuseLinearProjections(gate_, up_);
}

bool GatedMlp::has_active_lora() const {
  return gate_.has_lora() || up_.has_lora() || down_.has_lora() || (fused_gate_up_ && fused_gate_up_->has_lora());
}

void GatedMlp::SetLora(const LoraAdapterSet* set) {
  gate_.SetLora(set);
  up_.SetLora(set);
  down_.SetLora(set);
  if (fused_gate_up_) fused_gate_up_->SetLora(set);
}

void GatedMlp::VisitLinearProjections(const LinearProjectionVisitor& visitor) {
  visitor(gate_);
  visitor(up_);
  visitor(down_);
  if (fused_gate_up_) visitor(*fused_gate_up_);
  DropCompiled();
}

mx::CompiledFunction GatedMlp::CompiledForward(bool shapeless) const {
  std::lock_guard<std::mutex> lock(compiled_->mutex);
  if (compiled_->function && compiled_->shapeless == shapeless) return *compiled_->function;
  mx::CompiledFunction closure = [gate = LinearProjection(gate_), up = LinearProjection(up_),
                                  down = LinearProjection(down_), fused = fused_gate_up_,
                                  hidden = gate_.out_features(), activation = activation_,
                                  shapeless](const std::vector<mx::array>& inputs) {
    if (inputs.size() != 1) throw std::runtime_error("Compiled GatedMlp forward expects one input array");
    return std::vector<mx::array>{
        RunGatedMlpForwardEager(gate, up, down, fused, hidden, activation, inputs[0], shapeless)};
  };
  compiled_->function = mx::compile(std::move(closure), shapeless);
  compiled_->shapeless = shapeless;
  return *compiled_->function;
}

mx::array GatedMlp::Forward(const mx::array& x) const {
  if (x.ndim() == 0) throw std::runtime_error("GatedMlp input must have at least one dimension");
  if (static_cast<size_t>(x.shape(-1)) != gate_.in_features()) {
    throw std::runtime_error("GatedMlp input hidden size does not match in_features");
  }
  const CompileMode mode = CompileModeSetting();
  if (mode == CompileMode::Off || has_active_lora()) {
    return RunGatedMlpForwardEager(gate_, up_, down_, fused_gate_up_, gate_.out_features(), activation_, x, false);
  }
  std::vector<mx::array> out = CompiledForward(mode == CompileMode::Shapeless)({x});
  if (out.size() != 1) throw std::runtime_error("Compiled GatedMlp forward returned unexpected output count");
  return out[0];
}

GatedMlp LoadGatedMlp(const weights::SafetensorsManifest& manifest, const GatedMlpTensorNames& names,
                      ActivationKind activation) {
  LinearProjection gate = LoadLinearProjection(manifest, names.gate_weight, names.gate_bias, nullptr);
  LinearProjection up = LoadLinearProjection(manifest, names.up_weight, names.up_bias, nullptr);
  LinearProjection down = LoadLinearProjection(manifest, names.down_weight, names.down_bias, nullptr);
  return GatedMlp(std::move(gate), std::move(up), std::move(down), activation);
}

DenseMlp::DenseMlp(LinearProjection fc1, LinearProjection fc2, ActivationKind activation)
    : fc1_(std::move(fc1)), fc2_(std::move(fc2)), activation_(activation) {
  if (fc2_.in_features() != fc1_.out_features()) throw std::runtime_error("DenseMlp fc2 input must match fc1 output");
}

mx::array DenseMlp::Forward(const mx::array& x) const {
  if (x.ndim() == 0) throw std::runtime_error("DenseMlp input must have at least one dimension");
  if (static_cast<size_t>(x.shape(-1)) != fc1_.in_features()) {
    throw std::runtime_error("DenseMlp input hidden size does not match in_features");
  }
  return fc2_.Forward(ApplyActivation(fc1_.Forward(x), activation_));
}

void DenseMlp::SetLora(const LoraAdapterSet* set) {
  fc1_.SetLora(set);
  fc2_.SetLora(set);
}

void DenseMlp::VisitLinearProjections(const LinearProjectionVisitor& visitor) {
  visitor(fc1_);
  visitor(fc2_);
}

DenseMlp LoadDenseMlp(const weights::SafetensorsManifest& manifest, const DenseMlpTensorNames& names,
                      ActivationKind activation) {
  LinearProjection fc1 = LoadLinearProjection(manifest, names.fc1_weight, names.fc1_bias, nullptr);
  LinearProjection fc2 = LoadLinearProjection(manifest, names.fc2_weight, names.fc2_bias, nullptr);
  return DenseMlp(std::move(fc1), std::move(fc2), activation);
}

DecoderFeedForward::DecoderFeedForward(RmsNorm norm, GatedMlp mlp) : norm_(std::move(norm)), mlp_(std::move(mlp)) {
  if (norm_.weight().size() != mlp_.gate().in_features()) {
    throw std::runtime_error("DecoderFeedForward norm dims must match mlp input features");
  }
  if (mlp_.down().out_features() != mlp_.gate().in_features()) {
    throw std::runtime_error("DecoderFeedForward mlp must preserve hidden size");
  }
}

DecoderFeedForwardOutput DecoderFeedForward::Forward(const mx::array& x) const {
  const mx::array normed = CastLike(norm_.Forward(x), x);
  const mx::array mlp_output = CastLike(mlp_.Forward(normed), x);
  return {normed, mlp_output, CastLike(mx::add(x, mlp_output), x)};
}

DecoderFeedForward LoadDecoderFeedForward(const weights::SafetensorsManifest& manifest,
                                          const DecoderFeedForwardTensorNames& names,
                                          const DecoderFeedForwardConfig& config) {
  RmsNorm norm = LoadRmsNorm(manifest, names.norm_weight, config.norm_eps, config.norm_weight_offset);
  GatedMlp mlp = LoadGatedMlp(manifest, names.mlp, config.activation);
  return DecoderFeedForward(std::move(norm), std::move(mlp));
}

}  // namespace vez::nn
