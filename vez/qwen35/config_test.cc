// The Qwen3.5 configuration: the tiny model's records from a folder and from a .vez blob, every
// reader's accepted values, defaults and messages, the hybrid plans and the norm-shift rule.
#include "vez/qwen35/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "vez/core/json.h"
#include "vez/core/read_file.h"
#include "vez/qwen35/test_fixtures.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/safetensors.h"

namespace vez::qwen35 {
namespace {
using testing::ErrorOf;
using testing::Fixture;
namespace json = core::json;

std::vector<HybridLayerKind> Kinds(const std::vector<HybridLayerSpec>& plan) {
  std::vector<HybridLayerKind> kinds;
  for (size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].layer_id, i);
    kinds.push_back(plan[i].kind);
  }
  return kinds;
}

constexpr auto L = HybridLayerKind::kLinearAttention;
constexpr auto F = HybridLayerKind::kFullAttention;

TEST(Qwen35ConfigTest, FolderAndVezBlobLoadTheSameRecords) {
  std::vector<Qwen35Config> loaded;
  loaded.push_back(LoadQwen35Config(Fixture("model")));
  loaded.push_back(LoadQwen35ConfigFromVez(Fixture("config.vez")));
  const weights::AffineQuantizedCache cache(Fixture("config.vez"), false);
  loaded.push_back(LoadQwen35ConfigFromCache(cache));
  for (const Qwen35Config& c : loaded) {
    EXPECT_EQ(c.model_type, "qwen3_5");
    EXPECT_EQ(c.architectures, std::vector<std::string>{"Qwen3_5ForConditionalGeneration"});
    EXPECT_TRUE(c.tie_word_embeddings);
    EXPECT_EQ(c.vision_start_token_id, 300);
    EXPECT_EQ(c.vision_end_token_id, 301);
    EXPECT_EQ(c.image_token_id, 302);
    EXPECT_EQ(c.video_token_id, 303);
    const Qwen35TextConfig& t = c.text_config;
    EXPECT_EQ(t.model_type, "qwen3_5_text");
    EXPECT_EQ(t.eos_token_id, (std::vector<int64_t>{248044, 248046}));
    EXPECT_EQ(t.hidden_size, 64u);
    EXPECT_EQ(t.num_hidden_layers, 4u);
    EXPECT_EQ(t.num_attention_heads, 4u);
    EXPECT_EQ(t.num_key_value_heads, 2u);
    EXPECT_EQ(t.intermediate_size, 96u);
    EXPECT_EQ(t.vocab_size, 320u);
    EXPECT_EQ(t.max_position_embeddings, 4096u);
    EXPECT_EQ(t.full_attention_interval, 4u);
    EXPECT_EQ(t.head_dim, 32u);
    EXPECT_EQ(t.linear_num_key_heads, 2u);
    EXPECT_EQ(t.linear_num_value_heads, 4u);
    EXPECT_EQ(t.linear_key_head_dim, 32u);
    EXPECT_EQ(t.linear_value_head_dim, 32u);
    EXPECT_EQ(t.linear_conv_kernel_dim, 4u);
    EXPECT_DOUBLE_EQ(t.rms_norm_eps, 1e-6);
    EXPECT_EQ(t.mtp_num_hidden_layers, 1u);
    EXPECT_FALSE(t.mtp_use_dedicated_embeddings);
    EXPECT_EQ(t.rope_parameters.rope_type, "default");
    EXPECT_DOUBLE_EQ(t.rope_parameters.rope_theta, 1e7);  // written as an integer
    EXPECT_DOUBLE_EQ(t.rope_parameters.partial_rotary_factor, 0.25);
    EXPECT_TRUE(t.rope_parameters.mrope_interleaved);
    EXPECT_EQ(t.rope_parameters.mrope_section, (std::vector<uint64_t>{2, 1, 1}));
    EXPECT_EQ(t.layer_types.size(), 4u);
    EXPECT_TRUE(t.mlp_only_layers.empty());
    const Qwen35VisionConfig& v = c.vision_config;
    EXPECT_EQ(v.model_type, "qwen3_5");
    EXPECT_EQ((std::vector<uint64_t>{v.hidden_size, v.out_hidden_size, v.depth, v.intermediate_size, v.num_heads,
                                     v.in_channels, v.num_position_embeddings, v.patch_size, v.temporal_patch_size,
                                     v.spatial_merge_size}),
              (std::vector<uint64_t>{32, 64, 2, 48, 2, 3, 16, 16, 2, 2}));
    EXPECT_TRUE(v.deepstack_visual_indexes.empty());

    const Qwen35ArchitectureSpec spec = c.BuildArchitectureSpec();
    EXPECT_EQ(spec.hidden_size, 64u);
    EXPECT_EQ(spec.num_hidden_layers, 4u);
    EXPECT_EQ(spec.full_attention_interval, 4u);
    EXPECT_EQ(Kinds(spec.layers), (std::vector<HybridLayerKind>{L, L, L, F}));
  }
  // The same layers given by interval.
  const Qwen35Config interval = LoadQwen35Config(Fixture("model_interval"));
  EXPECT_TRUE(interval.text_config.layer_types.empty());
  EXPECT_EQ(Kinds(interval.BuildArchitectureSpec().layers), (std::vector<HybridLayerKind>{L, L, L, F}));
}

TEST(Qwen35ConfigTest, MissingFilesAndBlobs) {
  EXPECT_EQ(ErrorOf([] { LoadQwen35Config("/nonexistent"); }), "Failed to open file: /nonexistent/config.json");
  const weights::AffineQuantizedCache cache(Fixture("empty.vez"), false);
  EXPECT_EQ(ErrorOf([&] { LoadQwen35ConfigFromCache(cache); }),
            "Qwen3.5 .vez cache is missing config blob: qwen35/config.json");
  EXPECT_EQ(ErrorOf([] { LoadQwen35ConfigFromVez(Fixture("empty.vez")); }),
            "Qwen3.5 .vez cache is missing config blob: qwen35/config.json");
  EXPECT_EQ(ErrorOf([] { ParseQwen35ConfigJson("[1]", "somewhere/config.json"); }),
            "somewhere/config.json must be a JSON object");
  EXPECT_EQ(ErrorOf([] { ParseQwen35ConfigJson("{", "x"); }), "Unexpected end of JSON input");
}

// A value written into the text as is: the writer prints a whole double such as 2.0 as "2",
// which would read back as an integer.
json::Value Raw(const std::string& text) { return "@raw:" + text; }

// The tiny model's configuration with one edit applied.
Qwen35Config ParseEdited(const std::function<void(json::Object& root, json::Object& text)>& edit) {
  json::Value root = json::Parse(core::ReadWholeFile(Fixture("model/config.json")));
  edit(root.AsObject(), root.Find("text_config")->AsObject());
  std::string text = json::Dump(root);
  for (size_t at; (at = text.find("\"@raw:")) != std::string::npos;) {
    const size_t end = text.find('"', at + 1);
    text.replace(at, end + 1 - at, text.substr(at + 6, end - at - 6));
  }
  return ParseQwen35ConfigJson(text, "edited");
}

TEST(Qwen35ConfigTest, EveryReaderRefusesItsBadValuesWithFixedLabels) {
  using Edit = std::function<void(json::Object&, json::Object&)>;
  auto text = [](const std::string& key, json::Value v) -> Edit {
    return [key, v](json::Object&, json::Object& t) { t[key] = v; };
  };
  auto top = [](const std::string& key, json::Value v) -> Edit {
    return [key, v](json::Object& r, json::Object&) { r[key] = v; };
  };
  auto rope = [](const std::string& key, json::Value v) -> Edit {
    return [key, v](json::Object&, json::Object& t) { t["rope_parameters"].AsObject()[key] = v; };
  };
  const std::string T = "config.json.text_config.";
  const std::vector<std::pair<Edit, std::string>> cases{
      {top("model_type", 1), "config.json.model_type must be a string"},
      {top("architectures", "x"), "config.json.architectures must be a JSON array"},
      {top("architectures", json::Array{1}), "config.json.architectures must contain strings"},
      {top("tie_word_embeddings", 1), "config.json.tie_word_embeddings must be a bool"},
      {top("image_token_id", 1.5), "config.json.image_token_id must be an int64"},
      {[](json::Object& r, json::Object&) { r.erase("video_token_id"); },
       "config.json is missing required key 'video_token_id'"},
      {top("text_config", json::Array{}), "config.json.text_config must be a JSON object"},
      {[](json::Object& r, json::Object&) { r.erase("vision_config"); },
       "config.json is missing required key 'vision_config'"},
      {top("vision_config", 3), "config.json.vision_config must be a JSON object"},
      {[](json::Object& r, json::Object&) { r["vision_config"].AsObject().erase("depth"); },
       "config.json.vision_config is missing required key 'depth'"},
      {[](json::Object& r, json::Object&) { r["vision_config"].AsObject()["deepstack_visual_indexes"] = json::Array{-1}; },
       "config.json.vision_config.deepstack_visual_indexes must contain non-negative ints"},
      {text("eos_token_id", json::Array{1, "a"}), T + "eos_token_id must contain int64 values"},
      {text("eos_token_id", "7"), T + "eos_token_id must be a JSON array"},
      {text("hidden_size", Raw("2.0")), T + "hidden_size must be an int64"},
      {text("hidden_size", -1), T + "hidden_size must be non-negative"},
      {text("max_position_embeddings", -5), T + "max_position_embeddings must be a non-negative int64"},
      {text("mtp_num_hidden_layers", "1"), T + "mtp_num_hidden_layers must be a non-negative int64"},
      {text("mtp_use_dedicated_embeddings", 1), T + "mtp_use_dedicated_embeddings must be a bool"},
      {text("rms_norm_eps", "small"), T + "rms_norm_eps must be numeric"},
      {text("rope_parameters", 1), T + "rope_parameters must be a JSON object"},
      {rope("rope_type", json::Value()), T + "rope_parameters.rope_type must be a string"},
      {rope("rope_theta", true), T + "rope_parameters.rope_theta must be numeric"},
      {rope("mrope_interleaved", 0), T + "rope_parameters.mrope_interleaved must be a bool"},
      {rope("mrope_section", json::Array{1, -2}), T + "rope_parameters.mrope_section must contain non-negative ints"},
      {rope("mrope_section", 3), T + "rope_parameters.mrope_section must be a JSON array"},
      {[](json::Object&, json::Object& t) { t.erase("layer_types"); },
       "config.json.text_config is missing required key 'layer_types'"},
      {text("layer_types", json::Array{json::Array{}}), T + "layer_types must contain strings"},
      {text("mlp_only_layers", json::Array{Raw("1.0")}), T + "mlp_only_layers must contain non-negative ints"},
      // The first faulty key in member order decides.
      {[](json::Object&, json::Object& t) {
         t["vocab_size"] = -1;
         t["hidden_size"] = "64";
       },
       T + "hidden_size must be an int64"},
  };
  for (const auto& [edit, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(ErrorOf([&] { ParseEdited(edit); }), message);
  }
}

TEST(Qwen35ConfigTest, DefaultsAndAcceptedForms) {
  const Qwen35Config absent = ParseEdited([](json::Object& r, json::Object& t) {
    for (const char* key : {"eos_token_id", "max_position_embeddings", "mtp_num_hidden_layers", "unknown_text_key"})
      t.erase(key);
    t["rope_parameters"].AsObject().erase("mrope_section");
    r["vision_config"].AsObject().erase("deepstack_visual_indexes");
  });
  EXPECT_TRUE(absent.text_config.eos_token_id.empty());
  EXPECT_EQ(absent.text_config.max_position_embeddings, 0u);
  EXPECT_EQ(absent.text_config.mtp_num_hidden_layers, 0u);
  EXPECT_TRUE(absent.text_config.rope_parameters.mrope_section.empty());
  EXPECT_TRUE(absent.vision_config.deepstack_visual_indexes.empty());

  const Qwen35Config forms = ParseEdited([](json::Object& r, json::Object& t) {
    t["eos_token_id"] = 7;
    t["rms_norm_eps"] = 1;
    t["mtp_use_dedicated_embeddings"] = true;
    t["mlp_only_layers"] = json::Array{0, 2};
    r["image_token_id"] = -4;
    r["architectures"] = json::Array{};
  });
  EXPECT_EQ(forms.text_config.eos_token_id, std::vector<int64_t>{7});
  EXPECT_DOUBLE_EQ(forms.text_config.rms_norm_eps, 1.0);
  EXPECT_TRUE(forms.text_config.mtp_use_dedicated_embeddings);
  EXPECT_EQ(forms.text_config.mlp_only_layers, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(forms.image_token_id, -4);
  EXPECT_TRUE(forms.architectures.empty());
}

TEST(Qwen35ConfigTest, HybridPlans) {
  EXPECT_EQ(Kinds(BuildDefaultHybridPlan(8, 4)), (std::vector<HybridLayerKind>{L, L, L, F, L, L, L, F}));
  EXPECT_EQ(Kinds(BuildDefaultHybridPlan(3, 1)), (std::vector<HybridLayerKind>{F, F, F}));
  EXPECT_TRUE(BuildDefaultHybridPlan(0, 4).empty());
  EXPECT_THROW(BuildDefaultHybridPlan(4, 0), std::invalid_argument);
  EXPECT_EQ(ErrorOf([] { BuildDefaultHybridPlan(4, 0); }), "full_attention_interval must be greater than zero");

  auto spec = [](const std::function<void(json::Object&)>& edit) {
    return ParseEdited([&](json::Object&, json::Object& t) { edit(t); }).BuildArchitectureSpec();
  };
  // With layer types the interval is not consulted, even when it is 0.
  EXPECT_EQ(Kinds(spec([](json::Object& t) {
              t["full_attention_interval"] = 0;
              t["layer_types"] = json::Array{"full_attention", "linear_attention", "full_attention", "full_attention"};
            }).layers),
            (std::vector<HybridLayerKind>{F, L, F, F}));
  EXPECT_EQ(ErrorOf([&] {
              spec([](json::Object& t) {
                t["full_attention_interval"] = 0;
                t["layer_types"] = json::Array{};
              });
            }),
            "full_attention_interval must be greater than zero");
  EXPECT_EQ(ErrorOf([&] { spec([](json::Object& t) { t["layer_types"] = json::Array{"linear_attention"}; }); }),
            "text_config.layer_types length does not match num_hidden_layers");
  EXPECT_EQ(ErrorOf([&] {
              spec([](json::Object& t) {
                t["layer_types"] = json::Array{"linear_attention", "sliding_attention", "x", "full_attention"};
              });
            }),
            "Unsupported Qwen3.5 layer type: sliding_attention");
}

TEST(Qwen35ConfigTest, NormShiftRule) {
  auto manifest = [](std::vector<std::pair<std::string, std::vector<int64_t>>> tensors) {
    weights::SafetensorsManifest m;
    for (auto& [name, shape] : tensors) {
      weights::TensorMetadata t;
      t.name = name;
      t.shape = shape;
      m.tensors.push_back(t);
    }
    return m;
  };
  const std::string conv = "model.language_model.layers.0.linear_attn.conv1d.weight";
  const std::vector<std::pair<weights::SafetensorsManifest, bool>> cases{
      {manifest({{conv, {192, 4, 1}}, {"mtp.fc.weight", {64, 128}}}), true},
      {manifest({{conv, {192, 1, 4}}}), true},
      {manifest({{conv, {192, 4, 1}}}), false},
      {manifest({{conv, {}}}), false},
      {manifest({{"model.language_model.norm.weight", {64}}}), false},
      {manifest({}), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ShouldShiftNormWeights(cases[i].first), cases[i].second) << i;

  for (const char* name :
       {"model.language_model.layers.0.input_layernorm.weight", "x.post_attention_layernorm.weight",
        "model.language_model.layers.3.self_attn.q_norm.weight", "a.k_norm.weight", "mtp.pre_fc_norm_hidden.weight",
        "mtp.pre_fc_norm_embedding.weight", "model.language_model.norm.weight", "mtp.norm.weight"})
    EXPECT_TRUE(IsShiftedNormTensor(name)) << name;
  for (const char* name : {"model.norm.weight", "model.language_model.layers.0.linear_attn.norm.weight",
                           "q_norm.weight", "model.language_model.layers.0.input_layernorm.bias", ""})
    EXPECT_FALSE(IsShiftedNormTensor(name)) << name;
}

}  // namespace
}  // namespace vez::qwen35
