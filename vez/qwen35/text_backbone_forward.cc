// The text backbone's cache and its core forward pass.
#include <limits>
#include <stdexcept>
#include <string>

#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "vez/nn/attention_projection.h"
#include "vez/ple/forward_inputs.h"
#include "vez/ple/forward_session.h"
#include "vez/qwen35/text_backbone.h"
#include "vez/qwen35/text_backbone_checks.h"

namespace vez::qwen35 {
namespace {

namespace mx = mlx::core;

constexpr float kMaskedValue = -1e9f;

void ValidateAttentionMask(const mx::array& mask, int batch, int length, const std::string& label) {
  if (mask.ndim() != 2) throw std::runtime_error(label + " must be rank-2 [batch, seq]");
  if (mask.shape(0) != batch || mask.shape(1) != length) throw std::runtime_error(label + " shape mismatch");
}

}  // namespace

void EnsureCacheLayout(const TextBackboneCache& cache, const ActiveTextBackboneExecutionPlan& plan) {
  if (cache.lora != plan.lora || cache.lora_revision != plan.lora_revision)
    throw std::runtime_error("TextBackboneCache cannot be reused after switching the active LoRA adapter");
  if (cache.layers.size() != plan.layers.size() || cache.layer_ids.size() != plan.layers.size())
    throw std::runtime_error("TextBackboneCache layer count does not match model");
  for (size_t i = 0; i < plan.layers.size(); ++i) {
    if (cache.layer_ids[i] != plan.layers[i].layer_id)
      throw std::runtime_error("TextBackboneCache was created for a different LoRA layer-activation profile");
    if (plan.layers[i].spec->kind == HybridLayerKind::kFullAttention) {
      if (!std::holds_alternative<FullAttentionLayerCache>(cache.layers[i]))
        throw std::runtime_error("TextBackboneCache layer kind mismatch for full-attention layer");
    } else if (!std::holds_alternative<LinearAttentionLayerCache>(cache.layers[i])) {
      throw std::runtime_error("TextBackboneCache layer kind mismatch for gated-delta layer");
    }
  }
}

TextBackboneCache TextBackbone::MakeCache() const {
  const ActiveTextBackboneExecutionPlan& plan = ActiveExecutionPlan();
  TextBackboneCache cache;
  cache.lora = plan.lora;
  cache.lora_revision = plan.lora_revision;
  cache.ple_adapter = active_ple_adapter();
  cache.gdn_state_adapter = active_gdn_state_adapter();
  for (const ActiveTextDecoderLayerRef& ref : plan.layers) {
    cache.layer_ids.push_back(ref.layer_id);
    if (ref.spec->kind == HybridLayerKind::kFullAttention) {
      cache.layers.emplace_back(FullAttentionLayerCache{});
    } else {
      cache.layers.emplace_back(LinearAttentionLayerCache{});
    }
  }
  return cache;
}

TextBackboneOutput TextBackbone::ForwardEmbeddingsImpl(const mx::array& input_embeddings, TextBackboneCache& cache,
                                                       std::optional<mx::array> position_ids,
                                                       std::optional<mx::array> attention_mask,
                                                       std::optional<mx::array> rotary_offset,
                                                       std::optional<uint64_t> output_row,
                                                       TextBackboneCacheRollbackBuffer* rollback,
                                                       std::vector<mx::array>* layer_outputs) const {
  if (input_embeddings.ndim() != 3)
    throw std::runtime_error("TextBackbone input_embeddings must be rank-3 [batch, seq, hidden]");
  if (static_cast<size_t>(input_embeddings.shape(2)) != token_embedding.dims())
    throw std::runtime_error("TextBackbone input_embeddings hidden size does not match model hidden size");
  const ActiveTextBackboneExecutionPlan& plan = ActiveExecutionPlan();
  const ple::RudevEzuAdapter* ple = active_ple_adapter();
  const gdn_state::GdnStateAdapter* gdn = active_gdn_state_adapter();
  EnsureCacheLayout(cache, plan);
  if (cache.ple_adapter != ple)
    throw std::runtime_error("TextBackboneCache cannot be reused after switching the active PLE adapter");
  if (cache.gdn_state_adapter != gdn)
    throw std::runtime_error("TextBackboneCache cannot be reused after switching the active GDN-state adapter");
  const int batch = input_embeddings.shape(0);
  const int seq = input_embeddings.shape(1);
  const uint64_t offset = cache.offset;
  if (seq <= 0) throw std::runtime_error("TextBackbone input sequence length must be non-empty");
  if (output_row) {
    if (*output_row >= static_cast<uint64_t>(seq)) throw std::runtime_error("TextBackbone output row index is out of range");
    if (layer_outputs != nullptr)
      throw std::runtime_error("TextBackbone output-row path cannot also capture full layer outputs");
  }

  // The padding of this step, then of every position so far.
  const bool explicit_mask = attention_mask.has_value();
  std::optional<mx::array> step_mask;
  if (attention_mask) {
    ValidateAttentionMask(*attention_mask, batch, seq, "TextBackbone attention_mask");
    step_mask = std::move(attention_mask);
  } else if (cache.attention_mask) {
    step_mask = mx::ones({batch, seq}, cache.attention_mask->dtype());
  }
  std::optional<mx::array> running_mask;
  if (cache.attention_mask) {
    ValidateAttentionMask(*cache.attention_mask, batch, static_cast<int>(offset), "TextBackbone cached attention_mask");
    if (!step_mask) throw std::runtime_error("TextBackbone internal error: missing step attention mask for masked cache");
    if (step_mask->dtype() != cache.attention_mask->dtype()) step_mask = mx::astype(*step_mask, cache.attention_mask->dtype());
    running_mask = mx::concatenate({*cache.attention_mask, *step_mask}, 1);
  } else {
    running_mask = step_mask;
  }

  if (rollback != nullptr) {
    if (rollback->ple_adapter != ple)
      throw std::runtime_error("TextBackbone rollback buffer cannot be reused after switching the active PLE adapter");
    if (rollback->gdn_state_adapter != gdn)
      throw std::runtime_error("TextBackbone rollback buffer cannot be reused after switching the active GDN-state adapter");
    EnsureRollbackBufferLayout(*rollback, plan);
    if (rollback->base_offset != offset) throw std::runtime_error("TextBackbone rollback buffer base offset mismatch");
    if (static_cast<uint64_t>(seq) > rollback->capacity)
      throw std::runtime_error("TextBackbone rollback buffer is smaller than decode length");
    if (static_cast<uint64_t>(seq) > rollback->active_advance)
      throw std::runtime_error("TextBackbone rollback buffer active length mismatch");
    if (rollback->histories.size() != plan.layers.size())
      throw std::runtime_error("TextBackbone rollback buffer layer count mismatch");
  }
  for (size_t i = 0; i < plan.layers.size(); ++i) {
    if (plan.layers[i].spec->kind != HybridLayerKind::kFullAttention) continue;
    const auto* layer_cache = std::get_if<FullAttentionLayerCache>(&cache.layers[i]);
    if (layer_cache == nullptr || layer_cache->kv.offset != offset)
      throw std::runtime_error("TextBackbone full-attention cache offset mismatch");
  }

  // Rotary input: explicit positions, or the fused rope continuing at the offset.
  std::optional<std::pair<mx::array, mx::array>> cos_sin;
  nn::FastRotaryEmbedding rope;
  if (position_ids) {
    if (rotary_offset)
      throw std::runtime_error("TextBackbone cannot use explicit position_ids and fast RoPE offset together");
    cos_sin = BuildQwen35RotaryCosSin(rotary, *position_ids, input_embeddings.dtype());
  } else {
    if (rotary.rotary_dim >= (uint64_t{1} << 31)) throw std::runtime_error("TextBackbone fast RoPE dim exceeds int range");
    rope.dims = static_cast<int>(rotary.rotary_dim);
    rope.traditional = false;
    rope.base = static_cast<float>(rotary.rope_theta);
    rope.scale = 1.0f;
    if (rotary_offset) {
      rope.offset = mx::astype(*rotary_offset, mx::int32);
    } else {
      if (offset >= (uint64_t{1} << 31)) throw std::runtime_error("TextBackbone fast RoPE offset exceeds int range");
      rope.offset = static_cast<int>(offset);
    }
  }

  // Additive float32 mask of the full-attention layers: causal within the step, padding over all.
  const int keys = static_cast<int>(offset) + seq;
  std::optional<mx::array> full_mask;
  if (seq != 1) full_mask = nn::BuildCausalAttentionMask(seq, keys, offset, kMaskedValue, mx::float32);
  if (running_mask) {
    if (running_mask->ndim() != 2) throw std::runtime_error("TextBackbone full attention_mask must be rank-2 [batch, seq]");
    if (running_mask->shape(1) != keys) throw std::runtime_error("TextBackbone full attention_mask shape mismatch");
    const mx::array padding = mx::multiply(
        mx::subtract(mx::array(1.0f), mx::reshape(mx::astype(*running_mask, mx::float32), {running_mask->shape(0), 1, 1, keys})),
        mx::array(kMaskedValue));
    full_mask = full_mask ? mx::add(*full_mask, padding) : padding;
  }
  const std::optional<mx::array> linear_mask = explicit_mask ? step_mask : std::nullopt;

  if (layer_outputs != nullptr) {
    layer_outputs->clear();
    layer_outputs->reserve(plan.layers.size());
  }
  std::optional<ple::RudevEzuForwardSession> session;
  if (ple != nullptr) session.emplace(ple->BeginForward(input_embeddings, ple::CurrentRudevEzuForwardInputs()));

  const bool first = offset == 0;
  mx::array hidden = input_embeddings;
  for (size_t i = 0; i < plan.layers.size(); ++i) {
    const ActiveTextDecoderLayerRef& ref = plan.layers[i];
    if (ref.spec->kind == HybridLayerKind::kFullAttention) {
      const auto* layer = std::get_if<nn::FullAttentionDecoderLayer>(ref.layer);
      if (layer == nullptr) throw std::runtime_error("TextBackbone layer kind/module mismatch for full attention");
      nn::KeyValueCache* kv = &std::get<FullAttentionLayerCache>(cache.layers[i]).kv;
      hidden = cos_sin ? layer->Forward(hidden, cos_sin->first, cos_sin->second, full_mask, kv, first).output
                       : layer->Forward(hidden, rope, full_mask, kv, first).output;
    } else {
      const auto* layer = std::get_if<nn::LinearAttentionDecoderLayer>(ref.layer);
      if (layer == nullptr) throw std::runtime_error("TextBackbone layer kind/module mismatch for gated-delta");
      LinearAttentionLayerCache& state = std::get<LinearAttentionLayerCache>(cache.layers[i]);
      if (first && !state.recurrent_state && gdn != nullptr) {
        if (auto initial = gdn->InitialState(ref.layer_id, static_cast<uint64_t>(batch))) state.recurrent_state = std::move(initial);
      }
      const bool row_only = i + 1 == plan.layers.size() && ple == nullptr && output_row.has_value();
      const bool record = rollback != nullptr;
      nn::LinearAttentionDecoderLayerOutput out =
          row_only ? layer->ForwardOutputRow(hidden, *output_row, state.conv_state, state.recurrent_state, linear_mask,
                                             record, first)
                   : layer->Forward(hidden, state.conv_state, state.recurrent_state, linear_mask, record, first);
      if (record) {
        if (!out.recurrent_state_history)
          throw std::runtime_error("TextBackbone rollback missing recurrent state history");
        rollback->histories[i] = TextBackboneLinearLayerRollbackHistory{out.conv_state_history, out.recurrent_state_history};
      }
      if (layer_outputs != nullptr) {
        if (out.conv_state) mx::eval(*out.conv_state);
        mx::eval(out.recurrent_state);
      }
      state.conv_state = out.conv_state;
      state.recurrent_state = out.recurrent_state;
      hidden = out.output;
    }
    if (session) hidden = session->ApplyAfterLayer(ref.layer_id, hidden);
    if (layer_outputs != nullptr) {
      mx::eval(hidden);
      layer_outputs->push_back(hidden);
    }
  }
  if (session) session->Finish();

  cache.offset += static_cast<uint64_t>(seq);
  for (uint64_t& length : cache.row_lengths) length += static_cast<uint64_t>(seq);
  cache.attention_mask = running_mask;
  return {input_embeddings, hidden, final_norm.Forward(hidden)};
}

TextBackboneOutput TextBackbone::ForwardTokens(const mx::array& token_ids, TextBackboneCache& cache,
                                               std::optional<mx::array> position_ids,
                                               std::optional<mx::array> attention_mask) const {
  ple::ScopedRudevEzuForwardInputs inputs({token_ids, std::nullopt});
  return ForwardEmbeddingsImpl(token_embedding.Forward(token_ids), cache, std::move(position_ids),
                               std::move(attention_mask), std::nullopt, std::nullopt, nullptr, nullptr);
}

TextBackboneOutput TextBackbone::ForwardTokens(const mx::array& token_ids) const {
  TextBackboneCache cache = MakeCache();
  return ForwardTokens(token_ids, cache);
}

TextBackboneOutput TextBackbone::ForwardEmbeddings(const mx::array& input_embeddings, TextBackboneCache& cache,
                                                   std::optional<mx::array> position_ids,
                                                   std::optional<mx::array> attention_mask) const {
  return ForwardEmbeddingsImpl(input_embeddings, cache, std::move(position_ids), std::move(attention_mask),
                               std::nullopt, std::nullopt, nullptr, nullptr);
}

TextBackboneOutput TextBackbone::ForwardEmbeddings(const mx::array& input_embeddings) const {
  TextBackboneCache cache = MakeCache();
  return ForwardEmbeddings(input_embeddings, cache);
}

TextBackboneOutput TextBackbone::ForwardTokensLastOutput(const mx::array& token_ids, TextBackboneCache& cache,
                                                         std::optional<mx::array> position_ids,
                                                         std::optional<mx::array> attention_mask) const {
  ple::ScopedRudevEzuForwardInputs inputs({token_ids, std::nullopt});
  const mx::array embeddings = token_embedding.Forward(token_ids);
  if (embeddings.ndim() != 3)
    throw std::runtime_error("TextBackbone last-output path expects rank-3 [batch, seq, hidden] embeddings");
  if (embeddings.shape(1) <= 0) throw std::runtime_error("TextBackbone last-output path requires non-empty sequence");
  const uint64_t last = static_cast<uint64_t>(embeddings.shape(1) - 1);
  return ForwardEmbeddingsImpl(embeddings, cache, std::move(position_ids), std::move(attention_mask), std::nullopt,
                               last, nullptr, nullptr);
}

TextBackboneOutput TextBackbone::ForwardTokensLastOutput(const mx::array& token_ids) const {
  TextBackboneCache cache = MakeCache();
  return ForwardTokensLastOutput(token_ids, cache);
}

}  // namespace vez::qwen35
