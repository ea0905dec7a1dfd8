#include "vez/qwen35/text_backbone.h"

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "vez/nn/lora_registry.h"
#include "vez/weights/safetensors.h"

namespace vez::qwen35 {
namespace {

std::atomic<uint64_t> next_context_id{1};

uint64_t NewContextId() { return next_context_id.fetch_add(1, std::memory_order_relaxed); }

// Everything a thread selects, keyed by backbone context id. Created on first need and destroyed
// at thread exit; `live_state` lets the operations that only erase or clear avoid creating it
// (and avoid touching it while the thread is being torn down).
struct TextBackboneThreadState {
  std::map<uint64_t, ActiveTextBackboneExecutionPlan> plans;
  std::map<uint64_t, const ple::RudevEzuAdapter*> ple_choices;
  std::map<uint64_t, const gdn_state::GdnStateAdapter*> gdn_state_choices;
};

thread_local TextBackboneThreadState* live_state = nullptr;

struct ThreadOverrides {
  bool override_ple = false;
  const ple::RudevEzuAdapter* ple = nullptr;
  bool override_gdn_state = false;
  const gdn_state::GdnStateAdapter* gdn_state = nullptr;
};
thread_local ThreadOverrides overrides;

TextBackboneThreadState& ThreadState() {
  struct Owner {
    TextBackboneThreadState state;
    Owner() { live_state = &state; }
    ~Owner() { live_state = nullptr; }
  };
  thread_local Owner owner;
  return owner.state;
}

void EraseLiveThreadExecutionPlan(uint64_t id) {
  if (live_state == nullptr) return;
  live_state->plans.erase(id);
  live_state->ple_choices.erase(id);
  live_state->gdn_state_choices.erase(id);
}

std::vector<ActiveTextDecoderLayerRef> BuildActiveLayerRefs(const std::vector<HybridLayerSpec>& specs,
                                                            const std::vector<TextDecoderLayer>& layers,
                                                            const nn::LoraAdapterSet* set) {
  if (specs.size() != layers.size())
    throw std::runtime_error("TextBackbone cannot build an execution plan from mismatched layers/specs");
  std::vector<uint64_t> ids;
  if (set != nullptr && set->layer_activation) {
    const nn::LoraLayerActivationConfig& profile = *set->layer_activation;
    if (profile.architecture != "qwen35")
      throw std::runtime_error("Qwen3.5 TextBackbone cannot apply LoRA layer activation for architecture '" +
                               profile.architecture + "'");
    if (profile.original_num_layers != layers.size())
      throw std::runtime_error("Qwen3.5 LoRA layer activation original_num_layers does not match the base model");
    ids = profile.retained_layer_ids;
  } else {
    for (uint64_t i = 0; i < layers.size(); ++i) ids.push_back(i);
  }
  std::vector<ActiveTextDecoderLayerRef> refs;
  refs.reserve(ids.size());
  for (uint64_t id : ids) {
    if (id >= layers.size()) throw std::runtime_error("Qwen3.5 LoRA layer activation contains an out-of-range layer ID");
    if (specs[id].layer_id != id)
      throw std::runtime_error("Qwen3.5 base layer spec no longer preserves original layer IDs");
    refs.push_back({id, &specs[id], &layers[id]});
  }
  if (refs.empty()) throw std::runtime_error("Qwen3.5 TextBackbone execution plan must not be empty");
  return refs;
}

void StoreExecutionPlan(uint64_t id, const nn::LoraAdapterSet* set, std::vector<ActiveTextDecoderLayerRef> refs) {
  ActiveTextBackboneExecutionPlan& plan = ThreadState().plans[id];
  plan.lora = set;
  plan.lora_revision = set == nullptr ? 0 : set->revision;
  plan.layers = std::move(refs);
}

std::vector<uint64_t> IdsOf(const std::vector<ActiveTextDecoderLayerRef>& refs) {
  std::vector<uint64_t> ids;
  ids.reserve(refs.size());
  for (const auto& ref : refs) ids.push_back(ref.layer_id);
  return ids;
}

// A scoped override, else this thread's choice for the backbone, else its registered adapter.
template <typename Adapter>
const Adapter* AdapterInEffect(bool overridden, const Adapter* override_adapter,
                               std::map<uint64_t, const Adapter*> TextBackboneThreadState::*choices, uint64_t id,
                               const Adapter* registered) {
  if (overridden) return override_adapter;
  if (live_state != nullptr) {
    const auto& table = live_state->*choices;
    auto it = table.find(id);
    if (it != table.end()) return it->second;
  }
  return registered;
}

const nn::LoraAdapterSet* ThreadActiveLora() {
  return nn::HasThreadLocalActiveLoraAdapter() ? nn::ThreadLocalActiveLoraAdapter() : nullptr;
}

}  // namespace

TextBackbone::TextBackbone(nn::TokenEmbedding token_embedding_in, std::vector<HybridLayerSpec> layer_specs_in,
                           std::vector<TextDecoderLayer> layers_in, nn::RmsNorm final_norm_in,
                           Qwen35TextConfig config_in)
    : token_embedding(std::move(token_embedding_in)),
      layer_specs(std::move(layer_specs_in)),
      layers(std::move(layers_in)),
      final_norm(std::move(final_norm_in)),
      config(std::move(config_in)),
      rotary(BuildQwen35RotaryEmbeddingCache(config)),
      execution_plan_context_id(NewContextId()) {
  if (layers.size() != layer_specs.size()) throw std::runtime_error("TextBackbone layer_specs and layers size mismatch");
  if (token_embedding.dims() != static_cast<size_t>(final_norm.weight().size()))
    throw std::runtime_error("TextBackbone final norm dims must match embedding dims");
  if (config.num_hidden_layers != layers.size())
    throw std::runtime_error("TextBackbone layers size must match num_hidden_layers");
}

TextBackbone::TextBackbone(const TextBackbone& other)
    : token_embedding(other.token_embedding),
      layer_specs(other.layer_specs),
      layers(other.layers),
      final_norm(other.final_norm),
      config(other.config),
      rotary(other.rotary),
      ple_adapter(other.ple_adapter),
      gdn_state_adapter(other.gdn_state_adapter),
      execution_plan_context_id(NewContextId()) {
  if (const nn::LoraAdapterSet* set = ThreadActiveLora()) SetLora(set);
}

TextBackbone& TextBackbone::operator=(const TextBackbone& other) {
  if (this == &other) return *this;
  token_embedding = other.token_embedding;
  layer_specs = other.layer_specs;
  layers = other.layers;
  final_norm = other.final_norm;
  config = other.config;
  rotary = other.rotary;
  ple_adapter = other.ple_adapter;
  gdn_state_adapter = other.gdn_state_adapter;
  // The old plan points into the lists just replaced.
  EraseLiveThreadExecutionPlan(execution_plan_context_id);
  if (const nn::LoraAdapterSet* set = ThreadActiveLora()) {
    SetLora(set);
  } else {
    StoreExecutionPlan(execution_plan_context_id, nullptr, BuildActiveLayerRefs(layer_specs, layers, nullptr));
  }
  return *this;
}

// A moved vector keeps its buffer, so the plan's pointers into layer_specs and layers stay valid.
TextBackbone::TextBackbone(TextBackbone&& other) noexcept
    : token_embedding(std::move(other.token_embedding)),
      layer_specs(std::move(other.layer_specs)),
      layers(std::move(other.layers)),
      final_norm(std::move(other.final_norm)),
      config(std::move(other.config)),
      rotary(std::move(other.rotary)),
      ple_adapter(std::move(other.ple_adapter)),
      gdn_state_adapter(std::move(other.gdn_state_adapter)),
      execution_plan_context_id(other.execution_plan_context_id) {
  other.execution_plan_context_id = NewContextId();
}

TextBackbone& TextBackbone::operator=(TextBackbone&& other) noexcept {
  if (this == &other) return *this;
  EraseLiveThreadExecutionPlan(execution_plan_context_id);
  token_embedding = std::move(other.token_embedding);
  layer_specs = std::move(other.layer_specs);
  layers = std::move(other.layers);
  final_norm = std::move(other.final_norm);
  config = std::move(other.config);
  rotary = std::move(other.rotary);
  ple_adapter = std::move(other.ple_adapter);
  gdn_state_adapter = std::move(other.gdn_state_adapter);
  execution_plan_context_id = other.execution_plan_context_id;
  other.execution_plan_context_id = NewContextId();
  return *this;
}

TextBackbone::~TextBackbone() { EraseLiveThreadExecutionPlan(execution_plan_context_id); }

std::vector<uint64_t> TextBackbone::LinearAttentionLayerIds() const {
  std::vector<uint64_t> ids;
  for (const HybridLayerSpec& spec : layer_specs)
    if (spec.kind == HybridLayerKind::kLinearAttention) ids.push_back(spec.layer_id);
  return ids;
}

void TextBackbone::ValidateAdaptersInEffect(const std::vector<uint64_t>& active_ids) const {
  if (const ple::RudevEzuAdapter* ple = active_ple_adapter())
    ple->ValidateModel(token_embedding.vocab_size(), token_embedding.dims(), layers.size(), active_ids);
  if (const gdn_state::GdnStateAdapter* gdn = active_gdn_state_adapter())
    gdn->ValidateModel(layers.size(), config.linear_num_value_heads, config.linear_key_head_dim,
                       config.linear_value_head_dim, LinearAttentionLayerIds(), active_ids);
}

void TextBackbone::SetLora(const nn::LoraAdapterSet* set) {
  std::vector<ActiveTextDecoderLayerRef> refs = BuildActiveLayerRefs(layer_specs, layers, set);
  ValidateAdaptersInEffect(IdsOf(refs));
  for (TextDecoderLayer& layer : layers) std::visit([&](auto& l) { l.SetLora(set); }, layer);
  StoreExecutionPlan(execution_plan_context_id, set, std::move(refs));
}

void TextBackbone::SetPle(std::shared_ptr<const ple::RudevEzuAdapter> adapter) {
  if (adapter) ValidatePleAdapter(*adapter);
  ple_adapter = std::move(adapter);
}

void TextBackbone::SetGdnState(std::shared_ptr<const gdn_state::GdnStateAdapter> adapter) {
  if (adapter) ValidateGdnStateAdapter(*adapter);
  gdn_state_adapter = std::move(adapter);
}

void TextBackbone::SetActivePleForCurrentThread(const ple::RudevEzuAdapter* adapter) const {
  ThreadState().ple_choices[execution_plan_context_id] = adapter;
}

void TextBackbone::SetActiveGdnStateForCurrentThread(const gdn_state::GdnStateAdapter* adapter) const {
  ThreadState().gdn_state_choices[execution_plan_context_id] = adapter;
}

const ple::RudevEzuAdapter* TextBackbone::active_ple_adapter() const {
  return AdapterInEffect(overrides.override_ple, overrides.ple, &TextBackboneThreadState::ple_choices,
                         execution_plan_context_id, ple_adapter.get());
}

const gdn_state::GdnStateAdapter* TextBackbone::active_gdn_state_adapter() const {
  return AdapterInEffect(overrides.override_gdn_state, overrides.gdn_state, &TextBackboneThreadState::gdn_state_choices,
                         execution_plan_context_id, gdn_state_adapter.get());
}

std::vector<uint64_t> TextBackbone::active_layer_ids() const { return IdsOf(ActiveExecutionPlan().layers); }

void TextBackbone::ValidatePleAdapter(const ple::RudevEzuAdapter& adapter) const {
  adapter.ValidateModel(token_embedding.vocab_size(), token_embedding.dims(), layers.size(), active_layer_ids());
}

void TextBackbone::ValidateGdnStateAdapter(const gdn_state::GdnStateAdapter& adapter) const {
  adapter.ValidateModel(layers.size(), config.linear_num_value_heads, config.linear_key_head_dim,
                        config.linear_value_head_dim, LinearAttentionLayerIds(), active_layer_ids());
}

const ActiveTextBackboneExecutionPlan& TextBackbone::ActiveExecutionPlan() const {
  const nn::LoraAdapterSet* active = ThreadActiveLora();
  TextBackboneThreadState& state = ThreadState();
  auto it = state.plans.find(execution_plan_context_id);
  if (it == state.plans.end()) {
    if (active != nullptr)
      throw std::runtime_error("Qwen3.5 TextBackbone requires SetLora before use on a thread with an active adapter");
    StoreExecutionPlan(execution_plan_context_id, nullptr, BuildActiveLayerRefs(layer_specs, layers, nullptr));
    return state.plans.at(execution_plan_context_id);
  }
  const ActiveTextBackboneExecutionPlan& plan = it->second;
  if (plan.lora != active)
    throw std::runtime_error("Qwen3.5 TextBackbone active LoRA changed without resetting its execution plan");
  if (active != nullptr && plan.lora_revision != active->revision)
    throw std::runtime_error("Qwen3.5 LoRA adapter changed after SetLora; call SetLora again before inference");
  return plan;
}

void TextBackbone::VisitLinearProjections(const nn::LinearProjectionVisitor& visit) {
  for (TextDecoderLayer& layer : layers) std::visit([&](auto& l) { l.VisitLinearProjections(visit); }, layer);
}

void ClearThreadLocalTextBackboneExecutionPlans() {
  if (live_state == nullptr) return;
  live_state->plans.clear();
  live_state->ple_choices.clear();
  live_state->gdn_state_choices.clear();
}

ScopedTextBackboneAdapterOverrides::ScopedTextBackboneAdapterOverrides(bool override_ple,
                                                                       const ple::RudevEzuAdapter* ple,
                                                                       bool override_gdn_state,
                                                                       const gdn_state::GdnStateAdapter* gdn_state)
    : saved_override_ple_(overrides.override_ple),
      saved_ple_(overrides.ple),
      saved_override_gdn_state_(overrides.override_gdn_state),
      saved_gdn_state_(overrides.gdn_state) {
  if (override_ple) {
    overrides.override_ple = true;
    overrides.ple = ple;
  }
  if (override_gdn_state) {
    overrides.override_gdn_state = true;
    overrides.gdn_state = gdn_state;
  }
}

ScopedTextBackboneAdapterOverrides::~ScopedTextBackboneAdapterOverrides() {
  overrides = {saved_override_ple_, saved_ple_, saved_override_gdn_state_, saved_gdn_state_};
}

TextBackbone LoadTextBackbone(const std::filesystem::path& model_directory) {
  const Qwen35Config loaded = LoadQwen35Config(model_directory);
  const Qwen35TextConfig& text = loaded.text_config;
  if (!text.mlp_only_layers.empty()) throw std::runtime_error("TextBackbone does not yet support mlp_only_layers != []");
  const weights::SafetensorsManifest manifest = weights::LoadSafetensorsManifest(model_directory);
  const bool shift = ShouldShiftNormWeights(manifest);
  const float layer_offset = shift && IsShiftedNormTensor("model.language_model.layers.0.input_layernorm.weight") ? 1.0f : 0.0f;
  const float eps = static_cast<float>(text.rms_norm_eps);
  const Qwen35ArchitectureSpec spec = loaded.BuildArchitectureSpec();

  std::vector<TextDecoderLayer> layers;
  layers.reserve(spec.layers.size());
  for (const HybridLayerSpec& layer : spec.layers) {
    const std::string p = "model.language_model.layers." + std::to_string(layer.layer_id) + ".";
    const std::string input_norm = p + "input_layernorm.weight";
    const std::string post_norm = p + "post_attention_layernorm.weight";
    const std::string gate = p + "mlp.gate_proj.weight", up = p + "mlp.up_proj.weight", down = p + "mlp.down_proj.weight";
    const nn::DecoderFeedForwardTensorNames feed_forward{post_norm, {gate, std::nullopt, up, std::nullopt, down, std::nullopt}};
    const nn::DecoderFeedForwardConfig feed_forward_config{eps, layer_offset, nn::ActivationKind::Silu};
    if (layer.kind == HybridLayerKind::kFullAttention) {
      const std::string a = p + "self_attn.";
      const std::string q = a + "q_proj.weight", k = a + "k_proj.weight", v = a + "v_proj.weight";
      const std::string q_norm = a + "q_norm.weight", k_norm = a + "k_norm.weight", o = a + "o_proj.weight";
      nn::FullAttentionDecoderLayerTensorNames names{
          input_norm,
          {{q, std::nullopt, k, std::nullopt, v, std::nullopt, q_norm, k_norm}, o, std::nullopt},
          feed_forward};
      nn::FullAttentionDecoderLayerConfig c;
      c.input_norm_eps = eps;
      c.input_norm_weight_offset = layer_offset;
      c.attention.num_query_heads = text.num_attention_heads;
      c.attention.num_key_value_heads = text.num_key_value_heads;
      c.attention.query_head_dim = c.attention.key_head_dim = c.attention.value_head_dim = text.head_dim;
      c.attention.scaling = static_cast<float>(std::pow(static_cast<double>(text.head_dim), -0.5));
      c.attention.output_gate = true;
      c.attention.q_norm_eps = eps;
      c.attention.k_norm_eps = eps;
      c.attention.q_norm_weight_offset = layer_offset;
      c.attention.k_norm_weight_offset = layer_offset;
      c.attention.rotary_unsqueeze_dim = 1;
      c.attention.precise_softmax = true;
      c.attention.gate_activation = nn::ActivationKind::Sigmoid;
      c.feed_forward = feed_forward_config;
      layers.emplace_back(nn::LoadFullAttentionDecoderLayer(manifest, names, c));
    } else {
      const std::string a = p + "linear_attn.";
      const std::string qkv = a + "in_proj_qkv.weight", z = a + "in_proj_z.weight", in_a = a + "in_proj_a.weight",
                        in_b = a + "in_proj_b.weight", conv = a + "conv1d.weight", a_log = a + "A_log",
                        dt_bias = a + "dt_bias", norm = a + "norm.weight", out = a + "out_proj.weight";
      nn::LinearAttentionDecoderLayerTensorNames names{
          input_norm,
          {{{qkv, std::nullopt}, {z, std::nullopt}, {in_a, std::nullopt}, {in_b, std::nullopt}},
           {conv, std::nullopt},
           {a_log, dt_bias},
           norm,
           {out, std::nullopt}},
          feed_forward};
      nn::LinearAttentionDecoderLayerConfig c;
      c.input_norm_eps = eps;
      c.input_norm_weight_offset = layer_offset;
      c.attention.num_key_heads = text.linear_num_key_heads;
      c.attention.num_value_heads = text.linear_num_value_heads;
      c.attention.key_head_dim = text.linear_key_head_dim;
      c.attention.value_head_dim = text.linear_value_head_dim;
      c.attention.qk_preparation_eps = 1e-6f;
      c.attention.output_norm_eps = eps;
      c.attention.conv_activation = nn::ActivationKind::Silu;
      c.attention.output_norm_activation = nn::ActivationKind::Silu;
      c.attention.conv_weight_layout = nn::Conv1dWeightLayout::OutInKernel;
      c.feed_forward = feed_forward_config;
      layers.emplace_back(nn::LoadLinearAttentionDecoderLayer(manifest, names, c));
    }
  }
  nn::TokenEmbedding embedding = nn::LoadTokenEmbedding(manifest, "model.language_model.embed_tokens.weight");
  const std::string final_name = "model.language_model.norm.weight";
  nn::RmsNorm final_norm =
      nn::LoadRmsNorm(manifest, final_name, eps, shift && IsShiftedNormTensor(final_name) ? 1.0f : 0.0f);
  return TextBackbone(std::move(embedding), spec.layers, std::move(layers), std::move(final_norm), text);
}

}  // namespace vez::qwen35
