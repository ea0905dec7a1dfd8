// The text backbone: loading the tiny model in both norm layouts, the loader's and constructor's
// refusals, context ids through copy and move, and the per-thread execution plans with LoRA sets
// and layer-activation profiles.
#include "vez/qwen35/text_backbone.h"

#include <gtest/gtest.h>

#include <thread>

#include "vez/nn/lora_registry.h"
#include "vez/qwen35/test_fixtures.h"

namespace vez::qwen35 {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::Fixture;

const auto& Tiny = testing::TinyBackbone;

// Every norm of the backbone in a fixed order: per layer input, post-attention (and for full
// attention the query and key norms), then the final norm.
std::vector<mx::array> Norms(const TextBackbone& b) {
  std::vector<mx::array> norms;
  for (const TextDecoderLayer& layer : b.layers) {
    std::visit(
        [&](const auto& l) {
          norms.push_back(l.input_norm().weight());
          norms.push_back(l.feed_forward().norm().weight());
        },
        layer);
  }
  norms.push_back(b.final_norm.weight());
  return norms;
}

size_t ProjectionCount(TextBackbone& b) {
  size_t n = 0;
  b.VisitLinearProjections([&](nn::LinearProjection&) { ++n; });
  return n;
}

// Runs `f` on a fresh thread with `set` as its active LoRA set and returns its error, if any.
std::string OnThreadWith(const nn::LoraAdapterSet* set, const std::function<void()>& f) {
  std::string error = "(no error)";
  std::thread([&] {
    nn::SetThreadLocalActiveLoraAdapter(set);
    error = ErrorOf(f);
    nn::ClearThreadLocalActiveLoraAdapter();
  }).join();
  return error;
}

nn::LoraAdapterSet Profile(std::string architecture, uint64_t original, std::vector<uint64_t> retained) {
  nn::LoraAdapterSet set;
  set.layer_activation = nn::LoraLayerActivationConfig{1, std::move(architecture), original, std::move(retained), "p"};
  return set;
}

TEST(TextBackboneTest, LoadsTheTinyModelAndBothNormLayoutsAgree) {
  const TextBackbone& b = Tiny();
  ASSERT_EQ(b.layers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.layer_specs[i].layer_id, i);
    const bool full = b.layer_specs[i].kind == HybridLayerKind::kFullAttention;
    EXPECT_EQ(full, i == 3);
    EXPECT_EQ(std::holds_alternative<nn::FullAttentionDecoderLayer>(b.layers[i]), full);
  }
  EXPECT_EQ(b.token_embedding.vocab_size(), 320u);
  EXPECT_EQ(b.token_embedding.dims(), 64u);
  EXPECT_EQ(b.rotary.rotary_dim, 8u);
  EXPECT_EQ(b.config.hidden_size, 64u);
  EXPECT_EQ(b.ple_adapter, nullptr);
  EXPECT_EQ(b.gdn_state_adapter, nullptr);

  // The checkpoint stores its norms minus one; a draft-head tensor asks for the same shift.
  const TextBackbone with_mtp = LoadTextBackbone(Fixture("model_mtp"));
  const std::vector<mx::array> loaded = Norms(b), loaded_mtp = Norms(with_mtp);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    const std::string p = "model.language_model.layers." + std::to_string(i) + ".";
    names.push_back(p + "input_layernorm.weight");
    names.push_back(p + "post_attention_layernorm.weight");
  }
  names.push_back("model.language_model.norm.weight");
  ASSERT_EQ(loaded.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const mx::array stored = testing::Ref("model/model.safetensors", names[i]);
    EXPECT_TRUE(mx::array_equal(loaded[i], mx::add(stored, mx::array(1.0f)))) << names[i];
    EXPECT_TRUE(mx::array_equal(loaded_mtp[i], loaded[i])) << names[i];
  }
  // The gated norm inside a linear-attention block is never shifted.
  EXPECT_TRUE(mx::array_equal(
      std::get<nn::LinearAttentionDecoderLayer>(b.layers[0]).attention_block().output_norm().norm().weight(),
      testing::Ref("model/model.safetensors", "model.language_model.layers.0.linear_attn.norm.weight")));
}

TEST(TextBackboneTest, RefusalsOfTheLoaderAndTheConstructor) {
  // The configuration alone decides: the folder has no weights at all.
  EXPECT_EQ(ErrorOf([] { LoadTextBackbone(Fixture("model_mlp_only")); }),
            "TextBackbone does not yet support mlp_only_layers != []");
  EXPECT_EQ(ErrorOf([] { LoadTextBackbone(Fixture("model_missing")); }),
            "Tensor not found in manifest: model.language_model.layers.2.linear_attn.dt_bias");
  EXPECT_EQ(ErrorOf([] { LoadTextBackbone(Fixture("nothing")); }),
            "Failed to open file: " + Fixture("nothing") + "/config.json");

  const TextBackbone& b = Tiny();
  auto build = [&](std::vector<HybridLayerSpec> specs, std::vector<TextDecoderLayer> layers, nn::RmsNorm norm,
                   uint64_t num_layers) {
    Qwen35TextConfig config = b.config;
    config.num_hidden_layers = num_layers;
    TextBackbone(b.token_embedding, std::move(specs), std::move(layers), std::move(norm), config);
  };
  std::vector<HybridLayerSpec> three(b.layer_specs.begin(), b.layer_specs.begin() + 3);
  std::vector<TextDecoderLayer> layers3(b.layers.begin(), b.layers.begin() + 3);
  const nn::RmsNorm narrow(mx::ones({32}), 1e-6f);
  EXPECT_EQ(ErrorOf([&] { build(three, b.layers, b.final_norm, 4); }), "TextBackbone layer_specs and layers size mismatch");
  EXPECT_EQ(ErrorOf([&] { build(b.layer_specs, b.layers, narrow, 4); }),
            "TextBackbone final norm dims must match embedding dims");
  EXPECT_EQ(ErrorOf([&] { build(three, layers3, b.final_norm, 4); }),
            "TextBackbone layers size must match num_hidden_layers");
  EXPECT_EQ(ErrorOf([&] { build(three, layers3, b.final_norm, 3); }), "(no error)");
}

TEST(TextBackboneTest, ContextIdsFollowTheData) {
  TextBackbone a = Tiny();
  TextBackbone b = Tiny();
  EXPECT_EQ(b.execution_plan_context_id, a.execution_plan_context_id + 1);
  EXPECT_NE(a.execution_plan_context_id, Tiny().execution_plan_context_id);

  // A plan built on this thread moves with its backbone.
  nn::LoraAdapterSet profile = Profile("qwen35", 4, {0, 2});
  a.SetLora(&profile);
  nn::SetThreadLocalActiveLoraAdapter(&profile);
  const uint64_t id = a.execution_plan_context_id;
  TextBackbone moved(std::move(a));
  EXPECT_EQ(moved.execution_plan_context_id, id);
  EXPECT_GT(a.execution_plan_context_id, b.execution_plan_context_id);
  EXPECT_EQ(moved.active_layer_ids(), (std::vector<uint64_t>{0, 2}));
  // A copy is a new identity bound to the thread's active set.
  TextBackbone copy(moved);
  EXPECT_NE(copy.execution_plan_context_id, id);
  EXPECT_EQ(copy.active_layer_ids(), (std::vector<uint64_t>{0, 2}));
  // Self-assignment keeps the plan.
  TextBackbone& alias = copy;
  copy = alias;
  EXPECT_EQ(copy.active_layer_ids(), (std::vector<uint64_t>{0, 2}));
  nn::ClearThreadLocalActiveLoraAdapter();
  // Move assignment takes the source's id and drops the target's old entries.
  b = std::move(moved);
  EXPECT_EQ(b.execution_plan_context_id, id);
  // The plan was built for the profile set; with no set active it no longer applies.
  EXPECT_EQ(ErrorOf([&] { b.active_layer_ids(); }),
            "Qwen3.5 TextBackbone active LoRA changed without resetting its execution plan");
  // Copy assignment rebuilds the target's plan for the thread (no set: every layer).
  b = Tiny();
  EXPECT_EQ(b.execution_plan_context_id, id);
  EXPECT_EQ(b.active_layer_ids(), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(TextBackboneTest, PerThreadPlansAndTheirErrors) {
  TextBackbone b = Tiny();
  const size_t projections = ProjectionCount(b);
  EXPECT_GT(projections, 0u);
  // No set, no SetLora: every layer, plan created on first use.
  EXPECT_EQ(b.active_layer_ids(), (std::vector<uint64_t>{0, 1, 2, 3}));

  nn::LoraAdapterSet keep02 = Profile("qwen35", 4, {0, 2});
  nn::LoraAdapterSet other;
  // Each thread has its own plan for the same backbone.
  std::vector<uint64_t> seen;
  EXPECT_EQ(OnThreadWith(&keep02,
                         [&] {
                           b.SetLora(&keep02);
                           seen = b.active_layer_ids();
                           EXPECT_EQ(b.ActiveExecutionPlan().layers[1].layer, &b.layers[2]);
                           EXPECT_EQ(b.ActiveExecutionPlan().layers[1].spec, &b.layer_specs[2]);
                         }),
            "(no error)");
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(b.active_layer_ids(), (std::vector<uint64_t>{0, 1, 2, 3}));
  // The projections of skipped layers are still visited.
  EXPECT_EQ(ProjectionCount(b), projections);

  EXPECT_EQ(OnThreadWith(&keep02, [&] { b.active_layer_ids(); }),
            "Qwen3.5 TextBackbone requires SetLora before use on a thread with an active adapter");
  EXPECT_EQ(OnThreadWith(&other,
                         [&] {
                           // Binding a set makes it the thread's active set; choosing another
                           // afterwards leaves the plan stale.
                           b.SetLora(&keep02);
                           nn::SetThreadLocalActiveLoraAdapter(&other);
                           b.active_layer_ids();
                         }),
            "Qwen3.5 TextBackbone active LoRA changed without resetting its execution plan");
  EXPECT_EQ(OnThreadWith(&keep02,
                         [&] {
                           b.SetLora(&keep02);
                           ++keep02.revision;  // an adapter was added to the set
                           b.active_layer_ids();
                         }),
            "Qwen3.5 LoRA adapter changed after SetLora; call SetLora again before inference");
  EXPECT_EQ(OnThreadWith(&keep02,
                         [&] {
                           b.SetLora(&keep02);
                           EXPECT_EQ(b.active_layer_ids(), (std::vector<uint64_t>{0, 2}));
                           // Cleared plans need SetLora again.
                           ClearThreadLocalTextBackboneExecutionPlans();
                           b.active_layer_ids();
                         }),
            "Qwen3.5 TextBackbone requires SetLora before use on a thread with an active adapter");

  const std::vector<std::pair<nn::LoraAdapterSet, std::string>> bad{
      {Profile("qwen3", 4, {0}), "Qwen3.5 TextBackbone cannot apply LoRA layer activation for architecture 'qwen3'"},
      {Profile("qwen35", 32, {0}), "Qwen3.5 LoRA layer activation original_num_layers does not match the base model"},
      {Profile("qwen35", 4, {0, 2, 40}), "Qwen3.5 LoRA layer activation contains an out-of-range layer ID"},
      {Profile("qwen35", 4, {}), "Qwen3.5 TextBackbone execution plan must not be empty"},
  };
  for (const auto& [set, message] : bad) {
    // A refused SetLora keeps the plan in place.
    EXPECT_EQ(ErrorOf([&] { b.SetLora(&set); }), message);
    EXPECT_EQ(b.active_layer_ids(), (std::vector<uint64_t>{0, 1, 2, 3}));
  }
  ClearThreadLocalTextBackboneExecutionPlans();
}

}  // namespace
}  // namespace vez::qwen35
