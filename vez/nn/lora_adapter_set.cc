#include "vez/nn/lora_adapter_set.h"

#include <cstdlib>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/core/json.h"
#include "vez/nn/env_switches.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/gguf_matrix_loaders.h"
#include "vez/weights/gguf_model.h"

namespace vez::nn {
namespace mx = mlx::core;
namespace json = vez::core::json;

namespace {

constexpr std::string_view kCachedLoraAlphaBlob = "lora/adapter.lora.alpha";
constexpr std::string_view kCachedLoraMetadataBlob = "vez/lora_adapter.json";

struct PendingLoraPair {
  std::optional<std::string> a_name;
  std::optional<std::string> b_name;
};
using PendingPairs = std::map<std::string, PendingLoraPair>;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string StripSuffix(std::string_view s, std::string_view suffix) {
  if (!EndsWith(s, suffix)) throw std::runtime_error("Cannot strip missing suffix");
  return std::string(s.substr(0, s.size() - suffix.size()));
}

void CollectLoraTensorName(PendingPairs& pairs, std::string_view name) {
  if (name.size() > 6 && EndsWith(name, ".lora_a")) {
    pairs[StripSuffix(name, ".lora_a")].a_name = std::string(name);
  } else if (EndsWith(name, ".lora_b")) {
    pairs[StripSuffix(name, ".lora_b")].b_name = std::string(name);
  } else if (name.size() > 11 && EndsWith(name, "_norm.weight")) {
    // Adapters may carry norm weights; they are not used.
  } else {
    throw std::runtime_error("LoRA tensor has unsupported suffix: " + std::string(name));
  }
}

void RequireGgufString(const weights::GgufModel& model, std::string_view key, std::string_view expected) {
  if (!model.HasKey(key)) throw std::runtime_error("LoRA GGUF adapter is missing metadata key: " + std::string(key));
  const std::string value = model.GetString(key);
  if (value != expected) {
    throw std::runtime_error("LoRA GGUF metadata " + std::string(key) + " expected '" + std::string(expected) +
                             "' but got '" + value + "'");
  }
}

void ValidatePairShape(const std::string& target, const mx::array& a, const mx::array& b) {
  const int rank = a.ndim() >= 1 ? a.shape(0) : 0;
  if (rank == 0) throw std::runtime_error("LoRA rank must be non-zero for " + target);
  if (b.ndim() < 2 || b.shape(1) != rank) {
    throw std::runtime_error("LoRA tensor pair rank mismatch for " + target +
                             " (expected A shape [rank, in], B shape [out, rank])");
  }
}

bool BoolEnvEnabledByDefault(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return true;
  return env::WordFlag(name);
}

bool PrescaleB() {
  static const bool on = BoolEnvEnabledByDefault("MLX_CPP_INFERENCE_LORA_PRESCALE_B");
  return on;
}

LoraLinearDelta PrepareLoraLinearDelta(LoraLinearDelta delta) {
  delta.a_t = mx::transpose(delta.a);
  delta.b_t = mx::transpose(delta.b);
  mx::eval(*delta.a_t, *delta.b_t);
  if (delta.scale != 1.0f && PrescaleB()) {
    delta.b_t_scaled = mx::multiply(*delta.b_t, mx::array(delta.scale, delta.b.dtype()));
    mx::eval(*delta.b_t_scaled);
  }
  return delta;
}

const json::Value& RequireLayerActivationMember(const json::Value& object, const std::string& path,
                                                const std::string& key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr) throw std::runtime_error(path + " is missing key '" + key + "'");
  return *v;
}

uint64_t ReadLayerActivationSize(const json::Value& value, const std::string& path) {
  if (!value.IsInt64() || value.AsInt64() < 0) throw std::runtime_error(path + " must be a non-negative integer");
  return static_cast<uint64_t>(value.AsInt64());
}

LoraLayerActivationConfig ParseLayerActivation(const json::Value& value) {
  const std::string p = std::string(kCachedLoraMetadataBlob) + ".layer_activation";
  if (!value.IsObject()) throw std::runtime_error(p + " must be a JSON object");
  LoraLayerActivationConfig out;
  const uint64_t schema =
      ReadLayerActivationSize(RequireLayerActivationMember(value, p, "schema_version"), p + ".schema_version");
  if (schema != 1) throw std::runtime_error(p + ".schema_version must be 1");
  const json::Value& arch = RequireLayerActivationMember(value, p, "architecture");
  if (!arch.IsString() || arch.AsString().empty()) throw std::runtime_error(p + ".architecture must be a non-empty string");
  out.architecture = arch.AsString();
  out.original_num_layers = ReadLayerActivationSize(RequireLayerActivationMember(value, p, "original_num_layers"),
                                                    p + ".original_num_layers");
  if (out.original_num_layers == 0) throw std::runtime_error(p + ".original_num_layers must be positive");
  const json::Value& ids = RequireLayerActivationMember(value, p, "retained_layer_ids");
  if (!ids.IsArray() || ids.AsArray().empty()) throw std::runtime_error(p + ".retained_layer_ids must be a non-empty array");
  const auto& items = ids.AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    const uint64_t id = ReadLayerActivationSize(items[i], p + ".retained_layer_ids[" + std::to_string(i) + "]");
    if (id >= out.original_num_layers) throw std::runtime_error(p + ".retained_layer_ids contains an out-of-range layer");
    if (!out.retained_layer_ids.empty() && id <= out.retained_layer_ids.back()) {
      throw std::runtime_error(p + ".retained_layer_ids must be strictly increasing with no duplicates");
    }
    out.retained_layer_ids.push_back(id);
  }
  if (const json::Value* name = value.Find("profile_name")) {
    if (!name->IsString()) throw std::runtime_error(p + ".profile_name must be a string");
    out.profile_name = name->AsString();
  }
  return out;
}

bool SameProfile(const LoraLayerActivationConfig& a, const LoraLayerActivationConfig& b) {
  return a.schema_version == b.schema_version && a.architecture == b.architecture &&
         a.original_num_layers == b.original_num_layers && a.retained_layer_ids == b.retained_layer_ids;
}

std::optional<json::Value> CachedMetadata(const weights::AffineQuantizedCache& cache) {
  std::optional<std::string> text = cache.LoadTextBlob(kCachedLoraMetadataBlob);
  if (!text) return std::nullopt;
  json::Value v = json::Parse(*text);
  if (!v.IsObject()) {
    throw std::runtime_error("Cached LoRA metadata blob must be a JSON object: " + std::string(kCachedLoraMetadataBlob));
  }
  return v;
}

}  // namespace

void LoraAdapterSet::AddFromGguf(const std::filesystem::path& gguf_path, float scale,
                                 const weights::AffineQuantizedCache* cache) {
  std::optional<float> alpha;
  std::optional<LoraLayerActivationConfig> profile;
  PendingPairs pairs;
  std::optional<weights::GgufModel> model;
  if (cache == nullptr) {
    if (gguf_path.empty()) throw std::runtime_error("LoRA GGUF path is empty and no VEZ cache was provided");
    model.emplace(gguf_path);
    RequireGgufString(*model, "general.type", "adapter");
    RequireGgufString(*model, "adapter.type", "lora");
    alpha = model->HasKey("adapter.lora.alpha") ? model->GetF32("adapter.lora.alpha") : 0.0f;
    for (const weights::GgufTensorInfo& t : model->tensors()) CollectLoraTensorName(pairs, t.name);
  } else {
    if (std::optional<std::string> blob = cache->LoadTextBlob(kCachedLoraAlphaBlob)) {
      const char* begin = blob->c_str();
      char* end = nullptr;
      const float value = std::strtof(begin, &end);
      if (end == begin || *end != '\0') {
        throw std::runtime_error("Cached LoRA alpha blob has trailing text: " + std::string(kCachedLoraAlphaBlob));
      }
      alpha = value;
    } else if (std::optional<json::Value> meta = CachedMetadata(*cache)) {
      if (const json::Value* a = meta->Find("adapter.lora.alpha"); a != nullptr && !a->IsNull()) {
        if (!a->IsInt64() && !a->IsDouble()) {
          throw std::runtime_error("Cached LoRA metadata adapter.lora.alpha must be numeric: " +
                                   std::string(kCachedLoraMetadataBlob));
        }
        alpha = static_cast<float>(a->AsDouble());
      }
    }
    if (std::optional<json::Value> meta = CachedMetadata(*cache)) {
      if (const json::Value* la = meta->Find("layer_activation"); la != nullptr && !la->IsNull()) {
        profile = ParseLayerActivation(*la);
        if (layer_activation && !SameProfile(*layer_activation, *profile)) {
          throw std::runtime_error("Cannot combine LoRA adapters with different layer-activation profiles");
        }
      }
    }
    if (!alpha && !gguf_path.empty() && std::filesystem::exists(gguf_path)) {
      weights::GgufModel fallback(gguf_path);
      RequireGgufString(fallback, "general.type", "adapter");
      RequireGgufString(fallback, "adapter.type", "lora");
      if (fallback.HasKey("adapter.lora.alpha")) alpha = fallback.GetF32("adapter.lora.alpha");
    }
    for (std::string_view name : cache->dense_tensor_names()) CollectLoraTensorName(pairs, name);
  }
  if (pairs.empty()) throw std::runtime_error("LoRA adapter contains no .lora_a/.lora_b tensor pairs");
  const float alpha_value = alpha.value_or(0.0f);
  const std::string source = cache == nullptr || !gguf_path.empty() ? gguf_path.string() : cache->path().string();

  auto load = [&](const std::string& name) -> mx::array {
    if (cache == nullptr) {
      const weights::GgufTensorInfo* info = model->FindTensor(name);
      if (info == nullptr) throw std::runtime_error("LoRA tensor not found: " + name);
      if (info->quantized) throw std::runtime_error("Quantized LoRA tensors are not supported: " + name);
      mx::array a = weights::DenseTensorToMlxArray(model->LoadDenseTensor(name));
      if (a.ndim() != 2) throw std::runtime_error("LoRA tensor must be rank-2: " + name);
      return a;
    }
    std::optional<mx::array> a = cache->LoadDenseArray(name);
    if (!a) throw std::runtime_error("LoRA tensor not found in VEZ cache: " + name);
    if (a->ndim() != 2) throw std::runtime_error("Cached LoRA tensor must be rank-2: " + name);
    return *a;
  };

  for (const auto& [target, pair] : pairs) {
    if (!pair.a_name || !pair.b_name) throw std::runtime_error("LoRA tensor pair is incomplete for " + target);
    mx::array a = load(*pair.a_name);
    mx::array b = load(*pair.b_name);
    if (b.dtype() != a.dtype()) b = mx::astype(b, a.dtype());
    ValidatePairShape(target, a, b);
    const int rank = a.shape(0);
    const float delta_scale = alpha_value == 0.0f ? scale : (alpha_value * scale) / static_cast<float>(rank);
    LoraLinearDelta delta{a, b, std::nullopt, std::nullopt, std::nullopt, delta_scale, 0, source};
    deltas[target].push_back(PrepareLoraLinearDelta(std::move(delta)));
  }
  ++adapter_count;
  ++revision;
  if (cache != nullptr) MergeLayerActivationConfig(profile);
}

void LoraAdapterSet::AddFromVez(const std::filesystem::path& vez_path, float scale) {
  if (vez_path.empty()) throw std::runtime_error("LoRA VEZ path must not be empty");
  weights::AffineQuantizedCache cache(vez_path, true);
  AddFromGguf({}, scale, &cache);
}

void LoraAdapterSet::AddLinearDeltas(std::string target, std::vector<LoraLinearDelta> list) {
  if (list.empty()) return;
  for (const LoraLinearDelta& d : list) ValidatePairShape(target, d.a, d.b);
  std::vector<LoraLinearDelta>& slot = deltas[target];
  for (LoraLinearDelta& d : list) slot.push_back(PrepareLoraLinearDelta(std::move(d)));
  ++revision;
}

void LoraAdapterSet::MergeLayerActivationConfig(const std::optional<LoraLayerActivationConfig>& config) {
  if (!config) return;
  if (!layer_activation) {
    layer_activation = config;
    return;
  }
  if (!SameProfile(*layer_activation, *config)) {
    throw std::runtime_error("Cannot combine LoRA adapters with different layer-activation profiles");
  }
  if (layer_activation->profile_name.empty()) layer_activation->profile_name = config->profile_name;
}

const std::vector<LoraLinearDelta>* LoraAdapterSet::Find(std::string_view target) const {
  auto it = deltas.find(target);
  return it == deltas.end() ? nullptr : &it->second;
}

size_t LoraAdapterSet::delta_count() const {
  size_t n = 0;
  for (const auto& [_, list] : deltas) n += list.size();
  return n;
}

std::vector<std::string> LoraAdapterSet::LinearTensorNames() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : deltas) names.push_back(name);
  return names;
}

std::vector<mx::array> LoraAdapterSet::ParameterArrays() const {
  std::vector<mx::array> out;
  for (const auto& [_, list] : deltas) {
    for (const LoraLinearDelta& d : list) {
      out.push_back(d.a);
      out.push_back(d.b);
      if (d.a_t) out.push_back(*d.a_t);
      if (d.b_t) out.push_back(*d.b_t);
      if (d.b_t_scaled) out.push_back(*d.b_t_scaled);
    }
  }
  return out;
}

size_t LoraAdapterSet::ParameterArrayCount() const {
  size_t n = 0;
  for (const auto& [_, list] : deltas) {
    for (const LoraLinearDelta& d : list) n += 2 + d.a_t.has_value() + d.b_t.has_value() + d.b_t_scaled.has_value();
  }
  return n;
}

size_t LoraAdapterSet::EvalParameters() const {
  std::vector<mx::array> arrays = ParameterArrays();
  if (!arrays.empty()) mx::eval(arrays);
  return arrays.size();
}

}  // namespace vez::nn
