#include "vez/qwen35/config.h"

#include <stdexcept>

#include "vez/core/json.h"
#include "vez/core/read_file.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/safetensors.h"

namespace vez::qwen35 {
namespace {

namespace json = core::json;

// One JSON object with the label its messages use. Each reader names the key as label.key.
class Section {
 public:
  Section(const json::Value& object, std::string label) : object_(object), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  const json::Value* Optional(std::string_view key) const { return object_.Find(key); }

  const json::Value& Required(std::string_view key) const {
    const json::Value* v = object_.Find(key);
    if (v == nullptr) throw std::runtime_error(label_ + " is missing required key '" + std::string(key) + "'");
    return *v;
  }

  [[noreturn]] void Fail(std::string_view key, std::string_view suffix) const {
    throw std::runtime_error(label_ + "." + std::string(key) + std::string(suffix));
  }

  Section Child(std::string_view key) const {
    const json::Value& v = Required(key);
    const std::string label = label_ + "." + std::string(key);
    if (!v.IsObject()) throw std::runtime_error(label + " must be a JSON object");
    return Section(v, label);
  }

  std::string String(std::string_view key) const {
    const json::Value& v = Required(key);
    if (!v.IsString()) Fail(key, " must be a string");
    return v.AsString();
  }

  std::vector<std::string> StringList(std::string_view key) const {
    const json::Value& v = Required(key);
    if (!v.IsArray()) Fail(key, " must be a JSON array");
    std::vector<std::string> out;
    for (const json::Value& e : v.AsArray()) {
      if (!e.IsString()) Fail(key, " must contain strings");
      out.push_back(e.AsString());
    }
    return out;
  }

  bool Bool(std::string_view key) const {
    const json::Value& v = Required(key);
    if (!v.IsBool()) Fail(key, " must be a bool");
    return v.AsBool();
  }

  bool OptionalBool(std::string_view key) const {
    const json::Value* v = Optional(key);
    if (v == nullptr) return false;
    if (!v->IsBool()) Fail(key, " must be a bool");
    return v->AsBool();
  }

  int64_t Int64(std::string_view key) const {
    const json::Value& v = Required(key);
    if (!v.IsInt64()) Fail(key, " must be an int64");
    return v.AsInt64();
  }

  uint64_t Size(std::string_view key) const {
    const int64_t v = Int64(key);
    if (v < 0) Fail(key, " must be non-negative");
    return static_cast<uint64_t>(v);
  }

  uint64_t OptionalSize(std::string_view key) const {
    const json::Value* v = Optional(key);
    if (v == nullptr) return 0;
    if (!v->IsInt64() || v->AsInt64() < 0) Fail(key, " must be a non-negative int64");
    return static_cast<uint64_t>(v->AsInt64());
  }

  double Number(std::string_view key) const {
    const json::Value& v = Required(key);
    if (!v.IsInt64() && !v.IsDouble()) Fail(key, " must be numeric");
    return v.AsDouble();
  }

  std::vector<uint64_t> IndexList(std::string_view key) const {
    const json::Value* v = Optional(key);
    if (v == nullptr) return {};
    if (!v->IsArray()) Fail(key, " must be a JSON array");
    std::vector<uint64_t> out;
    for (const json::Value& e : v->AsArray()) {
      if (!e.IsInt64() || e.AsInt64() < 0) Fail(key, " must contain non-negative ints");
      out.push_back(static_cast<uint64_t>(e.AsInt64()));
    }
    return out;
  }

  // A single id, a list of ids, or nothing.
  std::vector<int64_t> TokenIds(std::string_view key) const {
    const json::Value* v = Optional(key);
    if (v == nullptr) return {};
    if (v->IsInt64()) return {v->AsInt64()};
    if (!v->IsArray()) Fail(key, " must be a JSON array");
    std::vector<int64_t> out;
    for (const json::Value& e : v->AsArray()) {
      if (!e.IsInt64()) Fail(key, " must contain int64 values");
      out.push_back(e.AsInt64());
    }
    return out;
  }

 private:
  const json::Value& object_;
  std::string label_;
};

Qwen35RopeParameters ParseRope(const Section& s) {
  Qwen35RopeParameters r;
  r.rope_type = s.String("rope_type");
  r.rope_theta = s.Number("rope_theta");
  r.partial_rotary_factor = s.Number("partial_rotary_factor");
  r.mrope_interleaved = s.Bool("mrope_interleaved");
  r.mrope_section = s.IndexList("mrope_section");
  return r;
}

Qwen35TextConfig ParseText(const Section& s) {
  Qwen35TextConfig t;
  t.model_type = s.String("model_type");
  t.eos_token_id = s.TokenIds("eos_token_id");
  t.hidden_size = s.Size("hidden_size");
  t.num_hidden_layers = s.Size("num_hidden_layers");
  t.num_attention_heads = s.Size("num_attention_heads");
  t.num_key_value_heads = s.Size("num_key_value_heads");
  t.intermediate_size = s.Size("intermediate_size");
  t.vocab_size = s.Size("vocab_size");
  t.max_position_embeddings = s.OptionalSize("max_position_embeddings");
  t.full_attention_interval = s.Size("full_attention_interval");
  t.head_dim = s.Size("head_dim");
  t.linear_num_key_heads = s.Size("linear_num_key_heads");
  t.linear_num_value_heads = s.Size("linear_num_value_heads");
  t.linear_key_head_dim = s.Size("linear_key_head_dim");
  t.linear_value_head_dim = s.Size("linear_value_head_dim");
  t.linear_conv_kernel_dim = s.Size("linear_conv_kernel_dim");
  t.rms_norm_eps = s.Number("rms_norm_eps");
  t.mtp_num_hidden_layers = s.OptionalSize("mtp_num_hidden_layers");
  t.mtp_use_dedicated_embeddings = s.OptionalBool("mtp_use_dedicated_embeddings");
  t.rope_parameters = ParseRope(s.Child("rope_parameters"));
  t.layer_types = s.StringList("layer_types");
  t.mlp_only_layers = s.IndexList("mlp_only_layers");
  return t;
}

Qwen35VisionConfig ParseVision(const Section& s) {
  Qwen35VisionConfig v;
  v.model_type = s.String("model_type");
  v.hidden_size = s.Size("hidden_size");
  v.out_hidden_size = s.Size("out_hidden_size");
  v.depth = s.Size("depth");
  v.intermediate_size = s.Size("intermediate_size");
  v.num_heads = s.Size("num_heads");
  v.in_channels = s.Size("in_channels");
  v.num_position_embeddings = s.Size("num_position_embeddings");
  v.patch_size = s.Size("patch_size");
  v.temporal_patch_size = s.Size("temporal_patch_size");
  v.spatial_merge_size = s.Size("spatial_merge_size");
  v.deepstack_visual_indexes = s.IndexList("deepstack_visual_indexes");
  return v;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Qwen35Config ParseQwen35ConfigJson(std::string_view text, const std::string& source_name) {
  const json::Value root = json::Parse(text);
  if (!root.IsObject()) throw std::runtime_error(source_name + " must be a JSON object");
  const Section s(root, "config.json");
  Qwen35Config c;
  c.model_type = s.String("model_type");
  c.architectures = s.StringList("architectures");
  c.tie_word_embeddings = s.Bool("tie_word_embeddings");
  c.vision_start_token_id = s.Int64("vision_start_token_id");
  c.vision_end_token_id = s.Int64("vision_end_token_id");
  c.image_token_id = s.Int64("image_token_id");
  c.video_token_id = s.Int64("video_token_id");
  c.text_config = ParseText(s.Child("text_config"));
  c.vision_config = ParseVision(s.Child("vision_config"));
  return c;
}

Qwen35Config LoadQwen35Config(const std::filesystem::path& model_directory) {
  const std::filesystem::path path = model_directory / "config.json";
  return ParseQwen35ConfigJson(core::ReadWholeFile(path), path.string());
}

Qwen35Config LoadQwen35ConfigFromCache(const weights::AffineQuantizedCache& cache) {
  const std::optional<std::string> text = cache.LoadTextBlob(kQwen35ConfigBlob);
  if (!text) throw std::runtime_error("Qwen3.5 .vez cache is missing config blob: " + std::string(kQwen35ConfigBlob));
  return ParseQwen35ConfigJson(*text, std::string(kQwen35ConfigBlob));
}

Qwen35Config LoadQwen35ConfigFromVez(const std::filesystem::path& path) {
  const weights::AffineQuantizedCache cache(path, /*eager_eval=*/false);
  return LoadQwen35ConfigFromCache(cache);
}

std::vector<HybridLayerSpec> BuildDefaultHybridPlan(uint64_t num_layers, uint64_t full_attention_interval) {
  if (full_attention_interval == 0) throw std::invalid_argument("full_attention_interval must be greater than zero");
  std::vector<HybridLayerSpec> plan(num_layers);
  for (uint64_t i = 0; i < num_layers; ++i) {
    plan[i].layer_id = i;
    plan[i].kind = (i + 1) % full_attention_interval == 0 ? HybridLayerKind::kFullAttention
                                                          : HybridLayerKind::kLinearAttention;
  }
  return plan;
}

Qwen35ArchitectureSpec Qwen35Config::BuildArchitectureSpec() const {
  const Qwen35TextConfig& t = text_config;
  Qwen35ArchitectureSpec spec{t.hidden_size, t.num_hidden_layers, t.full_attention_interval, {}};
  if (t.layer_types.empty()) {
    spec.layers = BuildDefaultHybridPlan(t.num_hidden_layers, t.full_attention_interval);
    return spec;
  }
  if (t.layer_types.size() != t.num_hidden_layers)
    throw std::runtime_error("text_config.layer_types length does not match num_hidden_layers");
  spec.layers.resize(t.layer_types.size());
  for (uint64_t i = 0; i < t.layer_types.size(); ++i) {
    const std::string& type = t.layer_types[i];
    spec.layers[i].layer_id = i;
    if (type == "full_attention") {
      spec.layers[i].kind = HybridLayerKind::kFullAttention;
    } else if (type == "linear_attention") {
      spec.layers[i].kind = HybridLayerKind::kLinearAttention;
    } else {
      throw std::runtime_error("Unsupported Qwen3.5 layer type: " + type);
    }
  }
  return spec;
}

bool ShouldShiftNormWeights(const weights::SafetensorsManifest& manifest) {
  for (const auto& t : manifest.tensors)
    if (t.name.find("mtp.") != std::string::npos) return true;
  for (const auto& t : manifest.tensors)
    if (t.name.find("conv1d.weight") != std::string::npos && !t.shape.empty() && t.shape.back() != 1) return true;
  return false;
}

bool IsShiftedNormTensor(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {
      ".input_layernorm.weight", ".post_attention_layernorm.weight", ".q_norm.weight",
      ".k_norm.weight",          ".pre_fc_norm_hidden.weight",       ".pre_fc_norm_embedding.weight"};
  for (std::string_view suffix : kSuffixes)
    if (EndsWith(name, suffix)) return true;
  return name == "model.language_model.norm.weight" || name == "mtp.norm.weight";
}

}  // namespace vez::qwen35
