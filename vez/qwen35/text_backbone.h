// The Qwen3.5 text backbone: token embedding, the hybrid stack of gated-delta linear-attention and
// full-attention decoder layers, the final norm and the rotary table. It yields hidden states;
// the output head belongs to the language model that owns it.
//
// One backbone is shared by several worker threads, each of which may run it with its own LoRA
// set (possibly keeping only some layers) and its own task adapters. What a thread runs is its
// execution plan, kept per thread and per backbone under the backbone's process-unique
// execution_plan_context_id: moving a backbone moves the id with the data, so plans and adapter
// choices follow it, while a copy is a new identity. Nothing here takes a lock; SetLora, SetPle
// and SetGdnState change the shared object and must not overlap a forward on another thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "vez/gdn_state/adapter.h"
#include "vez/nn/full_attention.h"
#include "vez/nn/linear_attention_decoder_layer.h"
#include "vez/nn/lora_adapter_set.h"
#include "vez/nn/norms.h"
#include "vez/nn/token_embedding.h"
#include "vez/ple/adapter.h"
#include "vez/qwen35/config.h"
#include "vez/qwen35/rotary.h"
#include "vez/qwen35/text_backbone_cache.h"

namespace vez::qwen35 {

using TextDecoderLayer = std::variant<nn::LinearAttentionDecoderLayer, nn::FullAttentionDecoderLayer>;

// One layer a plan runs; the pointers refer into the backbone's lists.
struct ActiveTextDecoderLayerRef {
  uint64_t layer_id = 0;
  const HybridLayerSpec* spec = nullptr;
  const TextDecoderLayer* layer = nullptr;
};

struct ActiveTextBackboneExecutionPlan {
  const nn::LoraAdapterSet* lora = nullptr;  // the set the plan was built for
  uint64_t lora_revision = 0;                // its revision then; 0 without a set
  std::vector<ActiveTextDecoderLayerRef> layers;
};

class TextBackbone {
 public:
  // Builds the rotary table and takes a new context id, then checks "TextBackbone layer_specs and
  // layers size mismatch", "TextBackbone final norm dims must match embedding dims" and
  // "TextBackbone layers size must match num_hidden_layers". Whether each layer's kind matches its
  // spec is checked by the forward.
  TextBackbone(nn::TokenEmbedding token_embedding, std::vector<HybridLayerSpec> layer_specs,
               std::vector<TextDecoderLayer> layers, nn::RmsNorm final_norm, Qwen35TextConfig config);
  // A new identity sharing the weights; bound to the thread's active LoRA set when there is one.
  TextBackbone(const TextBackbone& other);
  // Keeps this object's id; its plan on this thread is rebuilt for the thread's active LoRA set.
  TextBackbone& operator=(const TextBackbone& other);
  // The id moves with the data; the source takes a fresh id.
  TextBackbone(TextBackbone&& other) noexcept;
  TextBackbone& operator=(TextBackbone&& other) noexcept;
  // Drops this id's entries on the destroying thread.
  ~TextBackbone();

  // Binds `set` (null: none) to every layer and stores this thread's plan for it: every layer, or
  // the set's layer-activation profile. The adapters in effect on this thread are validated
  // against the plan first; a failure changes nothing.
  void SetLora(const nn::LoraAdapterSet* set);
  // Registered adapters, validated when non-null.
  void SetPle(std::shared_ptr<const ple::RudevEzuAdapter> adapter);
  void SetGdnState(std::shared_ptr<const gdn_state::GdnStateAdapter> adapter);
  // This thread's choice for this backbone, over the registered one; null hides it. Unvalidated.
  void SetActivePleForCurrentThread(const ple::RudevEzuAdapter* adapter) const;
  void SetActiveGdnStateForCurrentThread(const gdn_state::GdnStateAdapter* adapter) const;
  // In effect on this thread: a scoped override, else this thread's choice, else the registered.
  const ple::RudevEzuAdapter* active_ple_adapter() const;
  const gdn_state::GdnStateAdapter* active_gdn_state_adapter() const;
  // The layer ids of this thread's plan, in execution order (the plan is created if missing).
  std::vector<uint64_t> active_layer_ids() const;
  void ValidatePleAdapter(const ple::RudevEzuAdapter& adapter) const;
  void ValidateGdnStateAdapter(const gdn_state::GdnStateAdapter& adapter) const;

  // This thread's plan: built without LoRA on first use when the thread has no active set;
  // "Qwen3.5 TextBackbone requires SetLora before use on a thread with an active adapter",
  // "Qwen3.5 TextBackbone active LoRA changed without resetting its execution plan" and
  // "Qwen3.5 LoRA adapter changed after SetLora; call SetLora again before inference" otherwise.
  // Valid until this thread's entry is replaced or erased.
  const ActiveTextBackboneExecutionPlan& ActiveExecutionPlan() const;

  // A new cache for this thread's plan and the adapters in effect.
  TextBackboneCache MakeCache() const;

  // The one forward pass every entry point runs: the plan's layers over `input_embeddings`
  // [batch, seq, hidden], advancing `cache`. `position_ids` ([batch, seq] or [3, batch, seq]) or a
  // `rotary_offset` (per-row int array) place the tokens; otherwise they continue at the cache
  // offset. `attention_mask` [batch, seq] marks real tokens (1) and padding (0); once given, the
  // cache keeps the mask over every position. With `output_row` r and a gated-delta last layer
  // (and no RudevEZU adapter in effect) only row r is computed and the outputs are [batch, hidden].
  // With `rollback`, the gated-delta layers' per-token states are recorded in it. `layer_outputs`,
  // when given, receives every layer's evaluated output. Failures before the first layer leave
  // the cache unchanged.
  TextBackboneOutput ForwardEmbeddingsImpl(const mlx::core::array& input_embeddings, TextBackboneCache& cache,
                                           std::optional<mlx::core::array> position_ids,
                                           std::optional<mlx::core::array> attention_mask,
                                           std::optional<mlx::core::array> rotary_offset,
                                           std::optional<uint64_t> output_row,
                                           TextBackboneCacheRollbackBuffer* rollback,
                                           std::vector<mlx::core::array>* layer_outputs) const;
  // Token ids [batch, seq] are embedded and installed as the thread's RudevEZU forward inputs.
  TextBackboneOutput ForwardTokens(const mlx::core::array& token_ids, TextBackboneCache& cache,
                                   std::optional<mlx::core::array> position_ids = std::nullopt,
                                   std::optional<mlx::core::array> attention_mask = std::nullopt) const;
  TextBackboneOutput ForwardTokens(const mlx::core::array& token_ids) const;
  TextBackboneOutput ForwardEmbeddings(const mlx::core::array& input_embeddings, TextBackboneCache& cache,
                                       std::optional<mlx::core::array> position_ids = std::nullopt,
                                       std::optional<mlx::core::array> attention_mask = std::nullopt) const;
  TextBackboneOutput ForwardEmbeddings(const mlx::core::array& input_embeddings) const;
  // Only the last position's output where the last layer allows it ([batch, hidden]); otherwise
  // the whole [batch, seq, hidden].
  TextBackboneOutput ForwardTokensLastOutput(const mlx::core::array& token_ids, TextBackboneCache& cache,
                                             std::optional<mlx::core::array> position_ids = std::nullopt,
                                             std::optional<mlx::core::array> attention_mask = std::nullopt) const;
  TextBackboneOutput ForwardTokensLastOutput(const mlx::core::array& token_ids) const;

  // Speculative steps: make (prepared for `capacity` tokens) or re-prepare the buffer before each
  // step of `advance` tokens, run the step with recording, then keep the first `accepted` tokens.
  TextBackboneCacheRollbackBuffer MakeCacheRollbackBuffer(const TextBackboneCache& cache, uint64_t capacity) const;
  void PrepareCacheRollbackBuffer(TextBackboneCacheRollbackBuffer& buffer, const TextBackboneCache& cache,
                                  uint64_t advance) const;
  TextBackboneOutput ForwardTokensWithCacheRollback(const mlx::core::array& token_ids, TextBackboneCache& cache,
                                                    TextBackboneCacheRollbackBuffer& buffer,
                                                    std::optional<mlx::core::array> position_ids = std::nullopt) const;
  TextBackboneOutput ForwardEmbeddingsWithCacheRollback(const mlx::core::array& input_embeddings,
                                                        TextBackboneCache& cache, TextBackboneCacheRollbackBuffer& buffer,
                                                        std::optional<mlx::core::array> position_ids = std::nullopt) const;
  // Checks run before the cache is touched.
  void RestoreCacheRollbackPrefix(TextBackboneCache& cache, const TextBackboneCacheRollbackBuffer& buffer,
                                  uint64_t accepted) const;

  // Every projection of every layer, whether the current plan runs it or not.
  void VisitLinearProjections(const nn::LinearProjectionVisitor& visit);

  nn::TokenEmbedding token_embedding;
  std::vector<HybridLayerSpec> layer_specs;
  std::vector<TextDecoderLayer> layers;
  nn::RmsNorm final_norm;
  Qwen35TextConfig config;
  Qwen35RotaryEmbeddingCache rotary;
  std::shared_ptr<const ple::RudevEzuAdapter> ple_adapter;
  std::shared_ptr<const gdn_state::GdnStateAdapter> gdn_state_adapter;
  uint64_t execution_plan_context_id = 0;

 private:
  std::vector<uint64_t> LinearAttentionLayerIds() const;
  void ValidateAdaptersInEffect(const std::vector<uint64_t>& active_ids) const;
};

// From directory/"config.json" and the directory's safetensors weights. "TextBackbone does not
// yet support mlp_only_layers != []" before any weight is read.
TextBackbone LoadTextBackbone(const std::filesystem::path& model_directory);

// Empties the calling thread's plans and adapter choices for every backbone.
void ClearThreadLocalTextBackboneExecutionPlans();

// Overrides, for every backbone on this thread while it lives, the adapter of each kind whose
// flag is set (a null pointer meaning none); restores what it found when destroyed.
class ScopedTextBackboneAdapterOverrides {
 public:
  ScopedTextBackboneAdapterOverrides(bool override_ple, const ple::RudevEzuAdapter* ple, bool override_gdn_state,
                                     const gdn_state::GdnStateAdapter* gdn_state);
  ~ScopedTextBackboneAdapterOverrides();
  ScopedTextBackboneAdapterOverrides(const ScopedTextBackboneAdapterOverrides&) = delete;
  ScopedTextBackboneAdapterOverrides& operator=(const ScopedTextBackboneAdapterOverrides&) = delete;

 private:
  bool saved_override_ple_;
  const ple::RudevEzuAdapter* saved_ple_;
  bool saved_override_gdn_state_;
  const gdn_state::GdnStateAdapter* saved_gdn_state_;
};

}  // namespace vez::qwen35
