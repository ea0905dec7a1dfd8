#include "ner_label_service/modernbert/config.h"

#include <stdexcept>

namespace vez::modernbert {
namespace {

using core::json::Object;
using core::json::Value;

// An optional key given as JSON null counts as absent.
const Value* FindPresent(const Object& members, const std::string& key) {
  auto it = members.find(key);
  if (it == members.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

std::runtime_error KeyError(const std::string& context, const std::string& key, const char* suffix) {
  return std::runtime_error(context + "." + key + suffix);
}

std::string ReadOptionalString(const Object& members, const std::string& key, const std::string& context,
                               const std::string& fallback) {
  const Value* v = FindPresent(members, key);
  if (v == nullptr) return fallback;
  if (!v->IsString()) throw KeyError(context, key, " must be a string");
  return v->AsString();
}

uint64_t ReadRequiredSize(const Object& members, const std::string& key, const std::string& context) {
  auto it = members.find(key);
  if (it == members.end()) {
    throw std::runtime_error(context + " is missing required key '" + key + "'");
  }
  // Null is present but of the wrong kind.
  if (!it->second.IsInt64() || it->second.AsInt64() <= 0) {
    throw KeyError(context, key, " must be a positive integer");
  }
  return static_cast<uint64_t>(it->second.AsInt64());
}

uint64_t ReadOptionalSize(const Object& members, const std::string& key, const std::string& context,
                          uint64_t fallback) {
  const Value* v = FindPresent(members, key);
  if (v == nullptr) return fallback;
  if (!v->IsInt64() || v->AsInt64() < 0) throw KeyError(context, key, " must be a non-negative integer");
  return static_cast<uint64_t>(v->AsInt64());
}

int64_t ReadOptionalInt64(const Object& members, const std::string& key, const std::string& context, int64_t fallback) {
  const Value* v = FindPresent(members, key);
  if (v == nullptr) return fallback;
  if (!v->IsInt64()) throw KeyError(context, key, " must be an int64");
  return v->AsInt64();
}

float ReadOptionalFloat(const Object& members, const std::string& key, const std::string& context, float fallback) {
  const Value* v = FindPresent(members, key);
  if (v == nullptr) return fallback;
  if (!v->IsInt64() && !v->IsDouble()) throw KeyError(context, key, " must be numeric");
  return static_cast<float>(v->AsDouble());
}

bool ReadOptionalBool(const Object& members, const std::string& key, const std::string& context) {
  const Value* v = FindPresent(members, key);
  if (v == nullptr) return false;
  if (!v->IsBool()) throw KeyError(context, key, " must be a bool");
  return v->AsBool();
}

}  // namespace

uint64_t Config::HeadDim() const {
  if (num_attention_heads == 0 || hidden_size % num_attention_heads != 0) {
    throw std::runtime_error("ModernBERT hidden_size must be divisible by num_attention_heads");
  }
  return hidden_size / num_attention_heads;
}

std::vector<std::string> BuildLayerTypes(uint64_t layers, uint64_t every_n) {
  if (every_n == 0) throw std::runtime_error("ModernBERT global_attn_every_n_layers must be positive");
  std::vector<std::string> types;
  types.reserve(layers);
  for (uint64_t i = 0; i < layers; ++i) {
    types.emplace_back(i % every_n == 0 ? kFullAttention : kSlidingAttention);
  }
  return types;
}

Config ParseConfig(const Object& members, const std::string& context) {
  Config c;
  c.model_type = ReadOptionalString(members, "model_type", context, c.model_type);
  if (c.model_type != "modernbert") {
    throw std::runtime_error("Unsupported ModernBERT model_type: " + c.model_type);
  }
  c.vocab_size = ReadRequiredSize(members, "vocab_size", context);
  c.max_position_embeddings = ReadRequiredSize(members, "max_position_embeddings", context);
  c.hidden_size = ReadRequiredSize(members, "hidden_size", context);
  c.intermediate_size = ReadRequiredSize(members, "intermediate_size", context);
  c.num_hidden_layers = ReadRequiredSize(members, "num_hidden_layers", context);
  c.num_attention_heads = ReadRequiredSize(members, "num_attention_heads", context);

  c.local_attention = ReadOptionalSize(members, "local_attention", context, c.local_attention);
  c.global_attn_every_n_layers =
      ReadOptionalSize(members, "global_attn_every_n_layers", context, c.global_attn_every_n_layers);
  c.cls_token_id = ReadOptionalInt64(members, "cls_token_id", context, c.cls_token_id);
  c.sep_token_id = ReadOptionalInt64(members, "sep_token_id", context, c.sep_token_id);
  c.pad_token_id = ReadOptionalInt64(members, "pad_token_id", context, c.pad_token_id);
  c.norm_eps = ReadOptionalFloat(members, "norm_eps", context, c.norm_eps);
  c.global_rope_theta = ReadOptionalFloat(members, "global_rope_theta", context, c.global_rope_theta);
  c.local_rope_theta = ReadOptionalFloat(members, "local_rope_theta", context, c.local_rope_theta);
  c.attention_bias = ReadOptionalBool(members, "attention_bias", context);
  c.mlp_bias = ReadOptionalBool(members, "mlp_bias", context);
  c.hidden_activation = ReadOptionalString(members, "hidden_activation", context, c.hidden_activation);
  if (c.hidden_activation != "gelu") {
    throw std::runtime_error("Unsupported ModernBERT activation: " + c.hidden_activation);
  }

  if (const Value* types = FindPresent(members, "layer_types")) {
    if (!types->IsArray()) throw KeyError(context, "layer_types", " must be an array");
    for (const Value& name : types->AsArray()) {
      if (!name.IsString()) throw KeyError(context, "layer_types", " must contain strings");
      c.layer_types.push_back(name.AsString());
    }
  }
  if (c.layer_types.empty()) {
    c.layer_types = BuildLayerTypes(c.num_hidden_layers, c.global_attn_every_n_layers);
  }
  if (c.layer_types.size() != c.num_hidden_layers) {
    throw std::runtime_error("ModernBERT layer_types size must match num_hidden_layers");
  }
  if (c.hidden_size % c.num_attention_heads != 0) {
    throw std::runtime_error("ModernBERT hidden_size must be divisible by num_attention_heads");
  }
  if (c.attention_bias || c.mlp_bias) {
    throw std::runtime_error("ModernBERT bias checkpoints are not supported yet");
  }
  return c;
}

}  // namespace vez::modernbert
