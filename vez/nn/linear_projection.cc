#include "vez/nn/linear_projection.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/env_switches.h"
#include "vez/nn/lora_registry.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

std::atomic<uint64_t> next_context_id{1};
uint64_t NextContextId() { return next_context_id.fetch_add(1, std::memory_order_relaxed); }

// Entry i is the module SetLora built on this thread for the projection whose context id is i.
thread_local std::vector<std::optional<LoraLinearDeltaModule>> lora_modules;

std::vector<LoraLinearBinding> MakeLoraBindings(std::string_view name) {
  if (name.empty()) return {};
  return {LoraLinearBinding{std::string(name), 0, nullptr}};
}

DenseMatmulDtypePolicy DenseMatmulDtypePolicyFromEnv() {
  const std::string v = env::Value("MLX_CPP_INFERENCE_DENSE_MATMUL_DTYPE");
  if (v.empty() || v == "auto" || v == "default") return DenseMatmulDtypePolicy::Auto;
  if (v == "f32" || v == "fp32" || v == "float32") return DenseMatmulDtypePolicy::Float32;
  if (v == "bf16" || v == "bfloat16") return DenseMatmulDtypePolicy::Bfloat16;
  throw std::runtime_error("Unsupported MLX_CPP_INFERENCE_DENSE_MATMUL_DTYPE value: " + v);
}

DenseMatmulDtypePolicy DensePolicy() {
  static const DenseMatmulDtypePolicy policy = DenseMatmulDtypePolicyFromEnv();
  return policy;
}

[[noreturn]] void ThrowNotQuantized() { throw std::runtime_error("LinearProjection is not quantized"); }

std::vector<std::string> SortedUnique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

mx::array ApplyLoraToDenseWeight(const mx::array& weight, const std::vector<LoraLinearBinding>& bindings,
                                 const LoraAdapterSet& set, float sign) {
  const mx::Dtype original = weight.dtype();
  mx::array w = original == mx::float32 ? weight : mx::astype(weight, mx::float32);
  const int in = w.shape(1);
  for (const LoraLinearBinding& binding : bindings) {
    const std::vector<LoraLinearDelta>* list = set.Find(binding.tensor_name);
    if (list == nullptr) continue;
    for (const LoraLinearDelta& d : *list) {
      const mx::array a = d.a.dtype() == mx::float32 ? d.a : mx::astype(d.a, mx::float32);
      const mx::array b = d.b.dtype() == mx::float32 ? d.b : mx::astype(d.b, mx::float32);
      mx::array p = mx::matmul(b, a);
      const float f = d.scale * sign;
      if (f != 1.0f) p = mx::multiply(p, mx::array(f, mx::float32));
      const int r = static_cast<int>(binding.output_offset + d.output_offset);
      const int rows = d.b.shape(0);
      if (r == 0 && rows == w.shape(0)) {
        w = mx::add(w, p);
      } else {
        const mx::Shape start{r, 0}, stop{r + rows, in};
        const mx::array updated = mx::add(mx::slice(w, start, stop), p);
        w = mx::slice_update(std::move(w), updated, start, stop);
      }
    }
  }
  if (w.dtype() != original) w = mx::astype(w, original);
  mx::eval(w);
  return w;
}

// The shape checks of deltas bound at `offset` to a projection of the given widths.
void CheckDeltaShapes(const std::vector<LoraLinearDelta>& deltas, size_t offset, size_t in, size_t out) {
  for (const LoraLinearDelta& d : deltas) {
    if (d.a.ndim() != 2 || d.b.ndim() != 2) throw std::runtime_error("LoRA linear deltas must be rank-2 tensors");
    const int rank = d.a.shape(0);
    if (rank == 0) throw std::runtime_error("LoRA rank must be non-zero");
    if (static_cast<size_t>(d.a.shape(1)) != in) throw std::runtime_error("LoRA A input dimension does not match LinearProjection");
    if (offset + d.output_offset + static_cast<size_t>(d.b.shape(0)) > out) {
      throw std::runtime_error("LoRA B output slice exceeds LinearProjection output dimension");
    }
    if (d.b.shape(1) != rank) throw std::runtime_error("LoRA A/B rank mismatch");
  }
}

std::mutex warning_mutex;
std::set<const LoraAdapterSet*>& WarnedSets() {
  static auto* sets = new std::set<const LoraAdapterSet*>();
  return *sets;
}

}  // namespace

LinearProjection::LinearProjection(mx::array weight, std::optional<mx::array> bias, std::string tensor_name)
    : LinearProjection(std::move(weight), std::move(bias), MakeLoraBindings(tensor_name)) {}

LinearProjection::LinearProjection(mx::array weight, std::optional<mx::array> bias,
                                   std::vector<LoraLinearBinding> bindings)
    : storage_(DenseLinearProjectionData{std::move(weight), std::move(bias)}),
      lora_bindings_(std::move(bindings)),
      lora_context_id_(NextContextId()) {
  const DenseLinearProjectionData& d = std::get<0>(storage_);
  if (d.weight.ndim() != 2) throw std::runtime_error("LinearProjection weight must be 2D");
  if (d.bias) {
    if (d.bias->ndim() != 1) throw std::runtime_error("LinearProjection bias must be 1D");
    if (d.bias->shape(0) != d.weight.shape(0)) throw std::runtime_error("LinearProjection bias size must match out_features");
  }
  ValidateLoraBindings();
}

LinearProjection::LinearProjection(QuantizedLinearProjection projection, std::string tensor_name)
    : LinearProjection(std::move(projection), MakeLoraBindings(tensor_name)) {}

LinearProjection::LinearProjection(QuantizedLinearProjection projection, std::vector<LoraLinearBinding> bindings)
    : storage_(std::move(projection)), lora_bindings_(std::move(bindings)), lora_context_id_(NextContextId()) {
  ValidateLoraBindings();
}

LinearProjection::LinearProjection(weights::AffineQuantizedMatrix matrix, std::optional<mx::array> bias,
                                   std::string tensor_name)
    : LinearProjection(std::move(matrix), std::move(bias), MakeLoraBindings(tensor_name)) {}

namespace {
std::string FirstBindingName(const std::vector<LoraLinearBinding>& bindings) {
  return bindings.empty() ? std::string() : bindings.front().tensor_name;
}
}  // namespace

LinearProjection::LinearProjection(weights::AffineQuantizedMatrix matrix, std::optional<mx::array> bias,
                                   std::vector<LoraLinearBinding> bindings)
    : storage_(QuantizedLinearProjection(std::move(matrix), std::move(bias), FirstBindingName(bindings))),
      lora_bindings_(std::move(bindings)),
      lora_context_id_(NextContextId()) {
  ValidateLoraBindings();
}

LinearProjection::LinearProjection(const LinearProjection& other)
    : storage_(other.storage_),
      lora_bindings_(other.lora_bindings_),
      fusion_imprints_(other.fusion_imprints_),
      lora_context_id_(NextContextId()) {}

LinearProjection& LinearProjection::operator=(const LinearProjection& other) {
  if (this != &other) {
    storage_ = other.storage_;
    lora_bindings_ = other.lora_bindings_;
    fusion_imprints_ = other.fusion_imprints_;
  }
  return *this;
}

LinearProjection::LinearProjection(LinearProjection&& other) noexcept
    : storage_(std::move(other.storage_)),
      lora_bindings_(std::move(other.lora_bindings_)),
      fusion_imprints_(std::move(other.fusion_imprints_)),
      lora_context_id_(other.lora_context_id_) {}

LinearProjection& LinearProjection::operator=(LinearProjection&& other) noexcept {
  storage_ = std::move(other.storage_);
  lora_bindings_ = std::move(other.lora_bindings_);
  fusion_imprints_ = std::move(other.fusion_imprints_);
  lora_context_id_ = other.lora_context_id_;
  return *this;
}

size_t LinearProjection::in_features() const {
  if (storage_.valueless_by_exception()) ThrowNotQuantized();
  if (storage_.index() == 0) return static_cast<size_t>(std::get<0>(storage_).weight.shape(1));
  return std::get<1>(storage_).matrix().cols;
}

size_t LinearProjection::out_features() const {
  if (storage_.valueless_by_exception()) ThrowNotQuantized();
  if (storage_.index() == 0) return static_cast<size_t>(std::get<0>(storage_).weight.shape(0));
  return std::get<1>(storage_).matrix().rows;
}

bool LinearProjection::is_quantized() const { return storage_.index() == 1; }

const QuantizedLinearProjection& LinearProjection::quantized() const {
  if (storage_.index() != 1) ThrowNotQuantized();
  return std::get<1>(storage_);
}

std::optional<mx::array> LinearProjection::dense_weight() const {
  if (storage_.index() == 0) return std::get<0>(storage_).weight;
  return std::nullopt;
}

std::optional<mx::array> LinearProjection::output_bias() const {
  if (storage_.valueless_by_exception()) ThrowNotQuantized();
  if (storage_.index() == 0) return std::get<0>(storage_).bias;
  return std::get<1>(storage_).bias();
}

mx::array LinearProjection::DequantizeWeight(mx::Dtype dtype) const {
  if (storage_.valueless_by_exception()) ThrowNotQuantized();
  if (storage_.index() == 0) {
    const mx::array& w = std::get<0>(storage_).weight;
    return w.dtype() == dtype ? w : mx::astype(w, dtype);
  }
  return std::get<1>(storage_).DequantizeWeight(dtype);
}

std::vector<mx::array> LinearProjection::ParameterArrays() const {
  if (storage_.valueless_by_exception()) ThrowNotQuantized();
  if (storage_.index() == 0) {
    const DenseLinearProjectionData& d = std::get<0>(storage_);
    std::vector<mx::array> out{d.weight};
    if (d.bias) out.push_back(*d.bias);
    return out;
  }
  return std::get<1>(storage_).ParameterArrays();
}

void LinearProjection::ValidateLoraBindings() const {
  if (lora_bindings_.empty()) return;
  const size_t out = out_features(), in = in_features();
  for (const LoraLinearBinding& b : lora_bindings_) {
    if (b.tensor_name.empty()) throw std::runtime_error("LoRA binding tensor name must not be empty");
    if (b.output_offset > out) throw std::runtime_error("LoRA binding output offset exceeds LinearProjection output width");
    if (b.deltas != nullptr) CheckDeltaShapes(*b.deltas, b.output_offset, in, out);
  }
}

mx::array LinearProjection::Forward(const mx::array& x) const { return Forward(x, DenseMatmulExecution::Default); }

mx::array LinearProjection::Forward(const mx::array& x, DenseMatmulExecution execution) const {
  if (storage_.valueless_by_exception()) ThrowNotQuantized();
  if (x.ndim() == 0) throw std::runtime_error("LinearProjection input must have at least one dimension");
  if (static_cast<size_t>(x.shape(-1)) != in_features()) {
    throw std::runtime_error("LinearProjection input hidden size does not match in_features");
  }
  mx::array y = [&]() -> mx::array {
    if (storage_.index() == 1) return std::get<1>(storage_).Forward(x);
    const DenseLinearProjectionData& d = std::get<0>(storage_);
    mx::array a = d.weight.dtype() == mx::float16 && x.dtype() == mx::float32 ? mx::astype(x, mx::float16) : x;
    std::optional<mx::Dtype> compute;
    switch (DensePolicy()) {
      case DenseMatmulDtypePolicy::Bfloat16: compute = mx::bfloat16; break;
      case DenseMatmulDtypePolicy::Float32: compute = mx::float32; break;
      case DenseMatmulDtypePolicy::Auto:
        if (d.weight.dtype() == mx::bfloat16 && execution != DenseMatmulExecution::PreserveActivationDtype &&
            a.dtype() == mx::bfloat16) {
          compute = mx::float32;
        }
        break;
    }
    mx::array w = d.weight;
    if (compute) {
      if (a.dtype() != *compute) a = mx::astype(a, *compute);
      if (w.dtype() != *compute) w = mx::astype(w, *compute);
    }
    if (d.bias) {
      const mx::array b = d.bias->dtype() == a.dtype() ? *d.bias : mx::astype(*d.bias, a.dtype());
      return mx::addmm(b, a, mx::transpose(w), 1.0f, 1.0f);
    }
    return mx::matmul(a, mx::transpose(w));
  }();
  if (const LoraLinearDeltaModule* module = ActiveLoraModule()) return module->Forward(x, std::move(y));
  return y;
}

bool LinearProjection::has_lora() const { return ActiveLoraModule() != nullptr; }

const LoraLinearDeltaModule* LinearProjection::ActiveLoraModule() const {
  if (lora_context_id_ >= lora_modules.size() || !lora_modules[lora_context_id_]) return nullptr;
  return &*lora_modules[lora_context_id_];
}

size_t LinearProjection::active_lora_delta_count() const {
  const LoraLinearDeltaModule* m = ActiveLoraModule();
  return m == nullptr ? 0 : m->active_delta_count();
}

void LinearProjection::SetLora(const LoraAdapterSet* set) {
  if (set != nullptr && set->delta_count() > 0 && !fusion_imprints_.empty()) {
    for (const LoraLinearBinding& b : lora_bindings_) {
      if (set->Find(b.tensor_name) == nullptr) continue;
      const bool folded = std::any_of(fusion_imprints_.begin(), fusion_imprints_.end(), [&](const LoraFusionImprint& i) {
        return std::find(i.tensor_names.begin(), i.tensor_names.end(), b.tensor_name) != i.tensor_names.end();
      });
      if (!folded) continue;
      std::lock_guard<std::mutex> lock(warning_mutex);
      if (WarnedSets().insert(set).second) {
        std::cerr << "warning: applying a dynamic LoRA to projection tensor '" << b.tensor_name
                  << "' whose base weight already contains fused LoRA updates; the updates will be additive\n";
      }
      break;
    }
  }
  SetThreadLocalActiveLoraAdapter(set);
  std::optional<LoraLinearDeltaModule> module = BuildLoraModule(set);
  const uint64_t i = lora_context_id_;
  if (i >= lora_modules.size()) {
    size_t size = lora_modules.empty() ? 1024 : lora_modules.size();
    while (size <= i) size *= 2;
    lora_modules.resize(size);
  }
  lora_modules[i] = std::move(module);
}

std::optional<LoraLinearDeltaModule> LinearProjection::BuildLoraModule(const LoraAdapterSet* set) const {
  if (set == nullptr || lora_bindings_.empty()) return std::nullopt;
  const size_t out = out_features(), in = in_features();
  std::vector<BoundLoraLinearDeltas> bound;
  for (const LoraLinearBinding& b : lora_bindings_) {
    const std::vector<LoraLinearDelta>* list = set->Find(b.tensor_name);
    if (list == nullptr || list->empty()) continue;
    if (b.output_offset > out) throw std::runtime_error("LoRA binding output offset exceeds LinearProjection output width");
    CheckDeltaShapes(*list, b.output_offset, in, out);
    bound.push_back(BoundLoraLinearDeltas{b.output_offset, list});
  }
  if (bound.empty()) return std::nullopt;
  return LoraLinearDeltaModule(std::move(bound), is_quantized());
}

void LinearProjection::ValidateLoraFusion(const LoraAdapterSet& set, std::string_view adapter_name, bool undo,
                                          LoraFusionStats& stats) const {
  if (adapter_name.empty()) throw std::runtime_error("Fused LoRA adapter name must not be empty");
  std::vector<std::string> matched;
  uint64_t deltas = 0;
  for (const LoraLinearBinding& b : lora_bindings_) {
    const std::vector<LoraLinearDelta>* list = set.Find(b.tensor_name);
    if (list == nullptr || list->empty()) continue;
    if (is_quantized()) {
      throw std::runtime_error("LoRA weight fusion requires a dense base projection: " + b.tensor_name);
    }
    const size_t out = out_features(), in = in_features();
    if (b.output_offset > out) throw std::runtime_error("LoRA fusion binding output offset exceeds projection width");
    for (const LoraLinearDelta& d : *list) {
      const bool ok = d.a.ndim() == 2 && d.b.ndim() == 2 && d.a.shape(0) != 0 &&
                      static_cast<size_t>(d.a.shape(1)) == in && d.b.shape(1) == d.a.shape(0) &&
                      b.output_offset + d.output_offset + static_cast<size_t>(d.b.shape(0)) <= out;
      if (!ok) throw std::runtime_error("LoRA fusion delta shape does not match projection: " + b.tensor_name);
    }
    matched.push_back(b.tensor_name);
    deltas += list->size();
  }
  const std::vector<std::string> names = SortedUnique(std::move(matched));
  if (names.empty()) return;
  if (undo) {
    if (fusion_imprints_.empty()) throw std::runtime_error("Cannot undo LoRA fusion: projection has no fusion imprint");
    const LoraFusionImprint& last = fusion_imprints_.back();
    if (last.adapter_name != adapter_name || last.adapter_revision != set.revision || last.tensor_names != names ||
        last.delta_count != deltas) {
      throw std::runtime_error("Cannot undo LoRA fusion: reloaded adapter does not match the latest projection imprint");
    }
    if (std::get<0>(storage_).weight.dtype() != mx::float32) {
      throw std::runtime_error(
          "Exact LoRA fusion undo for FP16/BF16 weights must rebuild the base model from disk and replay remaining "
          "fused adapters; subtracting the delta cannot recover values lost when the fused weight was rounded");
    }
  } else {
    for (const LoraFusionImprint& i : fusion_imprints_) {
      if (i.adapter_name == adapter_name) {
        throw std::runtime_error("LoRA adapter is already fused into projection: " + std::string(adapter_name));
      }
    }
  }
  stats.projection_count += 1;
  stats.tensor_count += names.size();
  stats.delta_count += deltas;
  stats.tensor_names.insert(stats.tensor_names.end(), names.begin(), names.end());
}

void LinearProjection::FuseLora(const LoraAdapterSet& set, std::string_view adapter_name) {
  LoraFusionStats stats;
  ValidateLoraFusion(set, adapter_name, false, stats);
  if (stats.projection_count == 0) return;
  DenseLinearProjectionData& d = std::get<0>(storage_);
  d.weight = ApplyLoraToDenseWeight(d.weight, lora_bindings_, set, 1.0f);
  fusion_imprints_.push_back(
      LoraFusionImprint{std::string(adapter_name), set.revision, SortedUnique(stats.tensor_names), stats.delta_count});
}

void LinearProjection::UnfuseLora(const LoraAdapterSet& set, std::string_view adapter_name) {
  LoraFusionStats stats;
  ValidateLoraFusion(set, adapter_name, true, stats);
  if (stats.projection_count == 0) return;
  DenseLinearProjectionData& d = std::get<0>(storage_);
  d.weight = ApplyLoraToDenseWeight(d.weight, lora_bindings_, set, -1.0f);
  fusion_imprints_.pop_back();
}

void ClearThreadLocalLinearLoraModules() {
  lora_modules.clear();
  lora_modules.shrink_to_fit();
}

}  // namespace vez::nn
