// The shape of the ModernBERT encoder behind the entity model: sizes, special token ids, norm
// epsilon, rotary bases, activation and the attention kind of every layer. ParseConfig reads it
// from the flat top level of the model's configuration object, beside the multi-task keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vez/core/json.h"

namespace vez::modernbert {

inline constexpr const char* kFullAttention = "full_attention";
inline constexpr const char* kSlidingAttention = "sliding_attention";

struct Config {
  std::string model_type = "modernbert";
  uint64_t vocab_size = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t local_attention = 128;
  uint64_t global_attn_every_n_layers = 3;
  int64_t cls_token_id = 50281;
  int64_t sep_token_id = 50282;
  int64_t pad_token_id = 50283;
  float norm_eps = 1e-5f;
  float global_rope_theta = 160000.0f;
  float local_rope_theta = 10000.0f;
  bool attention_bias = false;
  bool mlp_bias = false;
  std::string hidden_activation = "gelu";
  // Any names pass here; the loader maps them to attention kinds and refuses unknown ones.
  std::vector<std::string> layer_types;

  // hidden_size / num_attention_heads; throws std::runtime_error when the heads do not divide it.
  uint64_t HeadDim() const;
};

// Reads the encoder keys of `members`; `context` (the blob name) prefixes the messages. Throws
// std::runtime_error on the first bad key.
Config ParseConfig(const core::json::Object& members, const std::string& context);

// `layers` names, "full_attention" on every index that is a multiple of `every_n`, else
// "sliding_attention". Throws std::runtime_error when `every_n` is 0.
std::vector<std::string> BuildLayerTypes(uint64_t layers, uint64_t every_n);

}  // namespace vez::modernbert
