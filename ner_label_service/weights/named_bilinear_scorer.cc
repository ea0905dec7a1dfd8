#include "ner_label_service/weights/named_bilinear_scorer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "vez/core/json.h"

namespace vez::weights {
namespace {

namespace mx = mlx::core;
using core::json::Object;
using core::json::Value;

std::runtime_error Fail(const std::string& message) { return std::runtime_error(message); }

// An integer member narrowed to 32 bits; anything else leaves `target` alone.
bool TakeInteger(const Object& entry, const char* key, int32_t& target) {
  auto it = entry.find(key);
  if (it == entry.end()) return false;
  if (it->second.IsInt64()) target = static_cast<int32_t>(it->second.AsInt64());
  return true;
}

BilinearScorerConfig ReadScorerConfig(const Object& entry) {
  BilinearScorerConfig c;
  auto labels = entry.find("labels");
  if (labels == entry.end() || !labels->second.IsArray()) throw Fail("bilinear scorer config missing labels array");
  for (const Value& label : labels->second.AsArray()) {
    if (!label.IsString()) throw Fail("labels must contain strings");
    c.labels.push_back(label.AsString());
  }
  c.label_count = static_cast<int32_t>(std::min<size_t>(c.labels.size(), std::numeric_limits<int32_t>::max()));
  if (!TakeInteger(entry, "mention_hidden_size", c.mention_hidden_size)) {
    TakeInteger(entry, "input_size", c.mention_hidden_size);
  }
  TakeInteger(entry, "projection_size", c.projection_size);
  TakeInteger(entry, "symmetric_label_id", c.symmetric_label_id);

  auto map = entry.find("tail_weight_index_by_label_id");
  if (map == entry.end() || !map->second.IsObject()) {
    throw Fail("bilinear scorer config requires tail_weight_index_by_label_id object");
  }
  for (const auto& [key, value] : map->second.AsObject()) {
    if (!value.IsInt64()) throw Fail("tail_weight_index_by_label_id values must be integers");
    // A key that is not a whole base-10 number in range gets the same message as a negative one.
    int32_t id = -1;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size() || id < 0 || value.AsInt64() < 0 ||
        value.AsInt64() > std::numeric_limits<int32_t>::max()) {
      throw Fail("tail_weight_index_by_label_id must map non-negative integer IDs");
    }
    c.tail_weight_index_by_label_id.emplace(id, static_cast<int32_t>(value.AsInt64()));
  }
  if (c.label_count < 1) throw Fail("Bilinear scorer config has no labels");
  if (c.mention_hidden_size < 1) throw Fail("Bilinear scorer config has invalid mention_hidden_size");
  if (c.projection_size < 1) throw Fail("Bilinear scorer config has invalid projection_size");
  if (c.symmetric_label_id < -1 || c.symmetric_label_id >= c.label_count) {
    throw Fail("Bilinear scorer config has invalid symmetric_label_id");
  }
  if (c.tail_weight_index_by_label_id.size() != static_cast<size_t>(c.tail_count())) {
    throw Fail("Bilinear tail-weight mapping has an unexpected size");
  }
  std::set<int32_t> taken;
  for (int32_t i = 0; i < c.label_count; ++i) {
    auto it = c.tail_weight_index_by_label_id.find(i);
    if (i == c.symmetric_label_id) {
      if (it != c.tail_weight_index_by_label_id.end())
        throw Fail("Bilinear symmetric label must not have a tail weight index");
      continue;
    }
    if (it == c.tail_weight_index_by_label_id.end() || it->second >= c.tail_count() ||
        !taken.insert(it->second).second) {
      throw Fail("Bilinear tail-weight mapping must be a complete permutation");
    }
  }
  return c;
}

mx::array LoadDenseArray(const AffineQuantizedCache& cache, const std::string& name,
                         const std::vector<int32_t>& shape) {
  if (!cache.ContainsDense(name)) {
    if (cache.ContainsAffine(name)) throw Fail("Bilinear tensor must be dense, but is affine: " + name);
    throw Fail("Bilinear tensor is missing from the VEZ dense table: " + name);
  }
  std::optional<mx::array> array = cache.LoadDenseArray(name);
  if (!array) throw Fail("Bilinear tensor could not be loaded from the VEZ dense table: " + name);
  if (array->ndim() != shape.size()) {
    throw Fail("Bilinear tensor has unexpected rank: " + name + " (expected " + std::to_string(shape.size()) +
               ", got " + std::to_string(array->ndim()) + ")");
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] >= 0 && array->shape(static_cast<int>(i)) != shape[i]) {
      throw Fail("Bilinear tensor has unexpected shape at dimension " + std::to_string(i) + ": " + name);
    }
  }
  if (array->dtype() != mx::float32 && array->dtype() != mx::bfloat16) {
    throw Fail("Bilinear tensor must have dtype float32 or bfloat16: " + name);
  }
  mx::eval(*array);
  if (array->dtype() == mx::float32) {
    const float* values = array->data<float>();
    for (size_t i = 0; i < array->size(); ++i) {
      if (!std::isfinite(values[i])) {
        throw Fail("Bilinear tensor contains non-finite value at index " + std::to_string(i) + ": " + name);
      }
    }
  }
  return *array;
}

}  // namespace

BilinearScorerParameters LoadNamedBilinearScorer(const AffineQuantizedCache& cache, const std::string& name,
                                                 const std::string& config_blob) {
  if (name.empty()) throw std::invalid_argument("Bilinear decoder name must not be empty");
  if (config_blob.empty()) throw std::invalid_argument("Bilinear config blob name must not be empty");
  const std::optional<std::string> text = cache.LoadTextBlob(config_blob);
  if (!text) throw Fail("Bilinear config not found in VEZ: " + config_blob);
  const Value document = core::json::Parse(*text);
  if (!document.IsObject()) throw Fail(config_blob + " must be a JSON object");
  const Value* scorers = document.Find("bilinear_scorers");
  if (scorers == nullptr || !scorers->IsObject()) throw Fail(config_blob + " missing bilinear_scorers object");
  const Value* entry = scorers->Find(name);
  if (entry == nullptr) throw Fail("bilinear_scorers." + name + " not found in config");
  if (!entry->IsObject()) throw Fail("bilinear_scorers." + name + " must be an object");
  BilinearScorerConfig config = ReadScorerConfig(entry->AsObject());

  std::string head = "bilinear.head_weight";
  std::string tail = "bilinear.tail_weight";
  std::string bias = "bilinear.bias";
  if (const Value* names = entry->Find("tensor_names"); names != nullptr && names->IsObject()) {
    for (auto [key, target] : {std::pair{"head_weight", &head}, {"tail_weight", &tail}, {"bias", &bias}}) {
      if (const Value* v = names->Find(key); v != nullptr && v->IsString()) *target = v->AsString();
    }
  }
  const int32_t H = config.mention_hidden_size;
  const int32_t P = config.projection_size;
  mx::array head_weight = LoadDenseArray(cache, head, {config.label_count, H, P});
  mx::array tail_weight = LoadDenseArray(cache, tail, {config.tail_count(), H, P});
  mx::array bias_array = LoadDenseArray(cache, bias, {config.label_count});
  return {head_weight, tail_weight, bias_array, std::move(config)};
}

}  // namespace vez::weights
