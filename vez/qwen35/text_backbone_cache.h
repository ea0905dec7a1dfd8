// What a text backbone carries from one forward to the next for one generation: the key-value
// caches of its full-attention layers, the convolution and recurrent states of its gated-delta
// layers, the positions processed so far and the padding mask over them. A cache is made for the
// calling thread's execution plan and the adapters in effect then, and refuses to run under
// others. It belongs to one generation on one thread; its arrays are shared handles.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mlx/array.h"
#include "vez/gdn_state/adapter.h"
#include "vez/nn/key_value_cache.h"
#include "vez/nn/lora_adapter_set.h"
#include "vez/ple/adapter.h"

namespace vez::qwen35 {

struct LinearAttentionLayerCache {
  std::optional<mlx::core::array> conv_state;
  std::optional<mlx::core::array> recurrent_state;
};

struct FullAttentionLayerCache {
  nn::KeyValueCache kv;
};

struct TextBackboneCache {
  uint64_t offset = 0;                // positions processed
  std::vector<uint64_t> row_lengths;  // per-row valid lengths, where known; every forward adds its length
  const nn::LoraAdapterSet* lora = nullptr;
  uint64_t lora_revision = 0;
  const ple::RudevEzuAdapter* ple_adapter = nullptr;
  const gdn_state::GdnStateAdapter* gdn_state_adapter = nullptr;
  std::vector<uint64_t> layer_ids;  // the plan's layer ids, one per entry of `layers`
  std::vector<std::variant<LinearAttentionLayerCache, FullAttentionLayerCache>> layers;
  // [batch, offset], 1 at real tokens and 0 at padding; present once any forward had a mask.
  std::optional<mlx::core::array> attention_mask;
};

// A gated-delta layer's states after every token of one step, along axis 1.
struct TextBackboneLinearLayerRollbackHistory {
  std::optional<mlx::core::array> conv_state_history;
  std::optional<mlx::core::array> recurrent_state_history;
};

// Lets a speculative step be cut back to its accepted prefix: the gated-delta states before the
// step and after each of its tokens (key-value caches only need their offset moved back). Bound to
// the cache's plan and adapters as prepared; belongs to one generation on one thread.
struct TextBackboneCacheRollbackBuffer {
  uint64_t base_offset = 0;           // the cache's offset when last prepared
  std::vector<uint64_t> row_lengths;  // the cache's row lengths then
  uint64_t capacity = 0;              // the most tokens one step may feed
  uint64_t active_advance = 0;        // the tokens of the step prepared for (<= capacity)
  const nn::LoraAdapterSet* lora = nullptr;
  uint64_t lora_revision = 0;
  const ple::RudevEzuAdapter* ple_adapter = nullptr;
  const gdn_state::GdnStateAdapter* gdn_state_adapter = nullptr;
  std::vector<uint64_t> layer_ids;
  // Per active layer: the gated-delta layer's cache at preparation (empty for full attention),
  // and the histories recorded by the last step.
  std::vector<std::optional<LinearAttentionLayerCache>> base_checkpoints;
  std::vector<std::optional<TextBackboneLinearLayerRollbackHistory>> histories;
};

struct TextBackboneOutput {
  mlx::core::array input_embeddings;
  mlx::core::array hidden_states;  // after the last active layer (and its adapter step)
  mlx::core::array output;         // hidden_states after the final norm
};

}  // namespace vez::qwen35
