// Cache rollback of the text backbone for speculative decoding.
#include <stdexcept>

#include "mlx/ops.h"
#include "vez/ple/forward_inputs.h"
#include "vez/qwen35/text_backbone.h"
#include "vez/qwen35/text_backbone_checks.h"

namespace vez::qwen35 {
namespace {

namespace mx = mlx::core;

void EnsureCacheAdapters(const TextBackboneCache& cache, const ple::RudevEzuAdapter* ple,
                         const gdn_state::GdnStateAdapter* gdn) {
  if (cache.ple_adapter != ple)
    throw std::runtime_error("TextBackboneCache cannot be reused after switching the active PLE adapter");
  if (cache.gdn_state_adapter != gdn)
    throw std::runtime_error("TextBackboneCache cannot be reused after switching the active GDN-state adapter");
}

// Entry `k` of axis 1, that axis removed.
mx::array TakeStep(const mx::array& history, uint64_t k) { return mx::take(history, static_cast<int>(k), 1); }

}  // namespace

void EnsureRollbackBufferLayout(const TextBackboneCacheRollbackBuffer& buffer,
                                const ActiveTextBackboneExecutionPlan& plan) {
  if (buffer.lora != plan.lora || buffer.lora_revision != plan.lora_revision)
    throw std::runtime_error("TextBackbone rollback buffer cannot be reused after switching the active LoRA adapter");
  if (buffer.layer_ids.size() != plan.layers.size())
    throw std::runtime_error("TextBackbone rollback buffer layer count mismatch");
  for (size_t i = 0; i < plan.layers.size(); ++i)
    if (buffer.layer_ids[i] != plan.layers[i].layer_id)
      throw std::runtime_error("TextBackbone rollback buffer was created for a different layer-activation profile");
}

TextBackboneCacheRollbackBuffer TextBackbone::MakeCacheRollbackBuffer(const TextBackboneCache& cache,
                                                                      uint64_t capacity) const {
  TextBackboneCacheRollbackBuffer buffer;
  buffer.capacity = capacity;
  buffer.base_checkpoints.resize(cache.layers.size());
  buffer.histories.resize(cache.layers.size());
  PrepareCacheRollbackBuffer(buffer, cache, capacity);
  return buffer;
}

void TextBackbone::PrepareCacheRollbackBuffer(TextBackboneCacheRollbackBuffer& buffer, const TextBackboneCache& cache,
                                              uint64_t advance) const {
  const ActiveTextBackboneExecutionPlan& plan = ActiveExecutionPlan();
  EnsureCacheLayout(cache, plan);
  EnsureCacheAdapters(cache, active_ple_adapter(), active_gdn_state_adapter());
  if (advance > buffer.capacity) throw std::runtime_error("TextBackbone rollback buffer active advance exceeds capacity");
  buffer.base_checkpoints.resize(plan.layers.size());
  buffer.histories.resize(plan.layers.size());
  buffer.base_offset = cache.offset;
  buffer.row_lengths = cache.row_lengths;
  buffer.active_advance = advance;
  buffer.lora = cache.lora;
  buffer.lora_revision = cache.lora_revision;
  buffer.ple_adapter = cache.ple_adapter;
  buffer.gdn_state_adapter = cache.gdn_state_adapter;
  buffer.layer_ids = cache.layer_ids;
  for (size_t i = 0; i < plan.layers.size(); ++i) {
    buffer.histories[i].reset();
    if (plan.layers[i].spec->kind == HybridLayerKind::kFullAttention) {
      buffer.base_checkpoints[i].reset();
    } else {
      buffer.base_checkpoints[i] = std::get<LinearAttentionLayerCache>(cache.layers[i]);
    }
  }
}

TextBackboneOutput TextBackbone::ForwardTokensWithCacheRollback(const mx::array& token_ids, TextBackboneCache& cache,
                                                                TextBackboneCacheRollbackBuffer& buffer,
                                                                std::optional<mx::array> position_ids) const {
  ple::ScopedRudevEzuForwardInputs inputs({token_ids, std::nullopt});
  return ForwardEmbeddingsImpl(token_embedding.Forward(token_ids), cache, std::move(position_ids), std::nullopt,
                               std::nullopt, std::nullopt, &buffer, nullptr);
}

TextBackboneOutput TextBackbone::ForwardEmbeddingsWithCacheRollback(const mx::array& input_embeddings,
                                                                    TextBackboneCache& cache,
                                                                    TextBackboneCacheRollbackBuffer& buffer,
                                                                    std::optional<mx::array> position_ids) const {
  return ForwardEmbeddingsImpl(input_embeddings, cache, std::move(position_ids), std::nullopt, std::nullopt,
                               std::nullopt, &buffer, nullptr);
}

void TextBackbone::RestoreCacheRollbackPrefix(TextBackboneCache& cache, const TextBackboneCacheRollbackBuffer& buffer,
                                              uint64_t accepted) const {
  const ActiveTextBackboneExecutionPlan& plan = ActiveExecutionPlan();
  EnsureCacheLayout(cache, plan);
  const ple::RudevEzuAdapter* ple = active_ple_adapter();
  const gdn_state::GdnStateAdapter* gdn = active_gdn_state_adapter();
  EnsureCacheAdapters(cache, ple, gdn);
  if (buffer.ple_adapter != ple)
    throw std::runtime_error("TextBackbone rollback buffer cannot be reused after switching the active PLE adapter");
  if (buffer.gdn_state_adapter != gdn)
    throw std::runtime_error("TextBackbone rollback buffer cannot be reused after switching the active GDN-state adapter");
  EnsureRollbackBufferLayout(buffer, plan);
  if (accepted > buffer.capacity || accepted > buffer.active_advance)
    throw std::runtime_error("TextBackbone rollback accepted token count out of range");
  if (buffer.base_checkpoints.size() != plan.layers.size() || buffer.histories.size() != buffer.base_checkpoints.size())
    throw std::runtime_error("TextBackbone rollback buffer layer count mismatch");

  const uint64_t new_offset = buffer.base_offset + accepted;
  for (size_t i = 0; i < plan.layers.size(); ++i) {
    if (plan.layers[i].spec->kind == HybridLayerKind::kFullAttention) {
      std::get<FullAttentionLayerCache>(cache.layers[i]).kv.Truncate(new_offset);
      continue;
    }
    LinearAttentionLayerCache& state = std::get<LinearAttentionLayerCache>(cache.layers[i]);
    if (accepted == 0) {
      if (!buffer.base_checkpoints[i])
        throw std::runtime_error("TextBackbone rollback missing base gated-delta checkpoint");
      state = *buffer.base_checkpoints[i];
      continue;
    }
    const auto& history = buffer.histories[i];
    if (!history || !history->recurrent_state_history)
      throw std::runtime_error("TextBackbone rollback missing gated-delta state history");
    state.recurrent_state = TakeStep(*history->recurrent_state_history, accepted - 1);
    state.conv_state = history->conv_state_history
                           ? std::optional<mx::array>(TakeStep(*history->conv_state_history, accepted - 1))
                           : std::nullopt;
  }
  cache.offset = new_offset;
  cache.row_lengths = buffer.row_lengths;
  for (uint64_t& length : cache.row_lengths) length += accepted;
  if (cache.attention_mask) {
    if (new_offset == 0) {
      cache.attention_mask.reset();
    } else {
      if (cache.attention_mask->ndim() != 2) throw std::runtime_error("TextBackbone cached attention_mask must be rank-2");
      cache.attention_mask =
          mx::slice(*cache.attention_mask, {0, 0}, {cache.attention_mask->shape(0), static_cast<int>(new_offset)});
    }
  }
}

}  // namespace vez::qwen35
