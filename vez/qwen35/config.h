// The Qwen3.5 model configuration ("config.json" of a model folder, or the text blob
// "qwen35/config.json" of a .vez weight cache), the hybrid plan of full-attention and gated-delta
// linear-attention decoder layers derived from it, and the rule that decides whether a
// safetensors checkpoint stores its RMS-norm weights shifted by -1.
//
// Parsing is strict about types and silent about unknown keys. Every key is read in the member
// order of the records below, so the first faulty key in that order decides the error. Messages
// name the key by a fixed label ("config.json", "config.json.text_config", ...) whatever the text
// came from, so a bad blob in a cache reads the same as a bad file. All failures are
// std::runtime_error, except BuildDefaultHybridPlan's std::invalid_argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vez::weights {
class AffineQuantizedCache;
struct SafetensorsManifest;
}  // namespace vez::weights

namespace vez::qwen35 {

inline constexpr std::string_view kQwen35ConfigBlob = "qwen35/config.json";

struct Qwen35RopeParameters {
  std::string rope_type;
  double rope_theta = 0.0;
  double partial_rotary_factor = 0.0;
  bool mrope_interleaved = false;
  std::vector<uint64_t> mrope_section;  // empty when absent
};

struct Qwen35TextConfig {
  std::string model_type;
  std::vector<int64_t> eos_token_id;  // a single id becomes a list of one; absent: empty
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  uint64_t max_position_embeddings = 0;  // 0 when absent
  uint64_t full_attention_interval = 0;
  uint64_t head_dim = 0;
  uint64_t linear_num_key_heads = 0;
  uint64_t linear_num_value_heads = 0;
  uint64_t linear_key_head_dim = 0;
  uint64_t linear_value_head_dim = 0;
  uint64_t linear_conv_kernel_dim = 0;
  double rms_norm_eps = 0.0;
  uint64_t mtp_num_hidden_layers = 0;         // 0 when absent
  bool mtp_use_dedicated_embeddings = false;  // false when absent
  Qwen35RopeParameters rope_parameters;
  std::vector<std::string> layer_types;  // required key; may be an empty list
  std::vector<uint64_t> mlp_only_layers;  // empty when absent
};

// Parsed only; the vision tower consumes it.
struct Qwen35VisionConfig {
  std::string model_type;
  uint64_t hidden_size = 0;
  uint64_t out_hidden_size = 0;
  uint64_t depth = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_heads = 0;
  uint64_t in_channels = 0;
  uint64_t num_position_embeddings = 0;
  uint64_t patch_size = 0;
  uint64_t temporal_patch_size = 0;
  uint64_t spatial_merge_size = 0;
  std::vector<uint64_t> deepstack_visual_indexes;  // empty when absent
};

enum class HybridLayerKind : int32_t {
  kLinearAttention = 0,  // a gated-delta linear-attention decoder layer
  kFullAttention = 1,    // a full-attention decoder layer
};

// One decoder layer of the plan. In every plan layer_id equals the entry's position; the text
// backbone relies on that.
struct HybridLayerSpec {
  uint64_t layer_id = 0;
  HybridLayerKind kind = HybridLayerKind::kLinearAttention;
};

struct Qwen35ArchitectureSpec {
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t full_attention_interval = 0;
  std::vector<HybridLayerSpec> layers;
};

struct Qwen35Config {
  std::string model_type;
  std::vector<std::string> architectures;
  bool tie_word_embeddings = false;
  int64_t vision_start_token_id = 0;
  int64_t vision_end_token_id = 0;
  int64_t image_token_id = 0;
  int64_t video_token_id = 0;
  Qwen35TextConfig text_config;
  Qwen35VisionConfig vision_config;

  // The hybrid plan: from text_config.layer_types when it is non-empty (its length must equal
  // num_hidden_layers: "text_config.layer_types length does not match num_hidden_layers"; entries
  // are "full_attention" or "linear_attention", else "Unsupported Qwen3.5 layer type: " + entry),
  // otherwise BuildDefaultHybridPlan(num_hidden_layers, full_attention_interval).
  Qwen35ArchitectureSpec BuildArchitectureSpec() const;
};

// `source_name` appears only in the message of a root that is not an object.
Qwen35Config ParseQwen35ConfigJson(std::string_view text, const std::string& source_name);
// directory/"config.json"; "Failed to open file: " + path when it cannot be opened.
Qwen35Config LoadQwen35Config(const std::filesystem::path& model_directory);
// The cache's blob "qwen35/config.json"; "Qwen3.5 .vez cache is missing config blob: qwen35/config.json".
Qwen35Config LoadQwen35ConfigFromCache(const weights::AffineQuantizedCache& cache);
// Opens the .vez file just long enough to read the blob.
Qwen35Config LoadQwen35ConfigFromVez(const std::filesystem::path& path);

// Layer i is full attention when (i + 1) is a multiple of `full_attention_interval`.
// std::invalid_argument "full_attention_interval must be greater than zero" for 0.
std::vector<HybridLayerSpec> BuildDefaultHybridPlan(uint64_t num_layers, uint64_t full_attention_interval);

// Whether a checkpoint stores its norm weights as (weight - 1): it carries a draft-head tensor
// ("mtp." anywhere in a name) or a "conv1d.weight" tensor whose last dimension is not 1 (the
// layout of the converted checkpoints that also store norms shifted).
bool ShouldShiftNormWeights(const weights::SafetensorsManifest& manifest);
// The decoder, attention-head, final and draft-head norms; not the gated norm inside a
// linear-attention block.
bool IsShiftedNormTensor(std::string_view tensor_name);

}  // namespace vez::qwen35
