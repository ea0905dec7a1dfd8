// The multi-task configuration blob: defaults, the layer pattern and every refusal in the order
// the parser checks keys.
#include "ner_label_service/mmbert/config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vez::mmbert {
namespace {

using core::json::Dump;
using core::json::Object;
using core::json::Parse;
using core::json::Value;

const char kCtx[] = "mmbert/config.json";

Object MinimalBlob() {
  return Parse(R"({
    "vocab_size": 100, "max_position_embeddings": 512, "hidden_size": 768,
    "intermediate_size": 1152, "num_hidden_layers": 22, "num_attention_heads": 12,
    "classification_pooling": "bos_first_token", "classification_head": "modernbert_prediction_head",
    "id2label": {"0": "O", "1": "B-PER", "2": "I-PER"}, "num_labels": 3,
    "cls_tasks": {"topic": ["news", "chat"]},
    "tensor_names": {
      "encoder_prefix": "enc.", "token_head": {"weight": "th.w", "bias": "th.b"},
      "classification_heads_prefix": "cls.", "classification_prediction_head_prefix": "pred.",
      "crf_decoder": {"name": "default", "start_transitions": "s", "transitions": "t",
                      "end_transitions": "e"}}})")
      .AsObject();
}

// The minimal blob with `patch`'s members laid over it; a member set to the string "<drop>" is
// removed, a string "=text" stands for the raw JSON text, and a patch member that is an object
// with "<merge>" merges one level down.
std::string Blob(const std::string& patch) {
  Object blob = MinimalBlob();
  const Value patched = Parse(patch);
  for (const auto& [key, value] : patched.AsObject()) {
    if (value.IsString() && value.AsString() == "<drop>") {
      blob.erase(key);
    } else if (value.IsObject() && value.Find("<merge>") != nullptr) {
      Object& target = blob[key].AsObject();
      for (const auto& [inner, inner_value] : value.AsObject()) {
        if (inner == "<merge>") continue;
        if (inner_value.IsString() && inner_value.AsString() == "<drop>") {
          target.erase(inner);
        } else {
          target[inner] = inner_value;
        }
      }
    } else {
      blob[key] = value;
    }
  }
  // The writer prints 768.0 as 768; a double is given as the string "=768.0" and put back raw.
  std::string text = Dump(Value(std::move(blob)));
  for (size_t at; (at = text.find("\"=")) != std::string::npos;) {
    const size_t close = text.find('"', at + 1);
    text = text.substr(0, at) + text.substr(at + 2, close - at - 2) + text.substr(close + 1);
  }
  return text;
}

std::string ErrorOf(const std::string& text) {
  try {
    ParseConfigJson(text, kCtx);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(MmBertConfigTest, MinimalBlobTakesEveryDefault) {
  const Config c = ParseConfigJson(Blob("{}"), kCtx);
  const modernbert::Config& e = c.encoder;
  EXPECT_EQ(e.model_type, "modernbert");
  EXPECT_EQ(e.local_attention, 128u);
  EXPECT_EQ(e.global_attn_every_n_layers, 3u);
  EXPECT_EQ(e.cls_token_id, 50281);
  EXPECT_EQ(e.sep_token_id, 50282);
  EXPECT_EQ(e.pad_token_id, 50283);
  EXPECT_FLOAT_EQ(e.norm_eps, 1e-5f);
  EXPECT_EQ(e.global_rope_theta, 160000.0f);
  EXPECT_EQ(e.local_rope_theta, 10000.0f);
  EXPECT_FALSE(e.attention_bias);
  EXPECT_FALSE(e.mlp_bias);
  EXPECT_EQ(e.hidden_activation, "gelu");
  EXPECT_EQ(e.HeadDim(), 64u);
  // 22 layers, a full-attention layer every third one from layer 0.
  ASSERT_EQ(e.layer_types.size(), 22u);
  for (size_t i = 0; i < 22; ++i) {
    EXPECT_EQ(e.layer_types[i], i % 3 == 0 ? "full_attention" : "sliding_attention") << i;
  }
  EXPECT_EQ(c.classifier_activation, "gelu");
  EXPECT_FALSE(c.classifier_bias);
  EXPECT_FALSE(c.norm_bias);
  EXPECT_TRUE(c.architectures.empty());
  EXPECT_EQ(c.id2label, (std::vector<std::string>{"O", "B-PER", "I-PER"}));
  EXPECT_EQ(c.token_label_count(), 3u);
  EXPECT_EQ(c.tensor_names.token_head_bias, "th.b");
  EXPECT_EQ(c.tensor_names.crf_decoder_name, "default");
  EXPECT_EQ(c.tensor_names.crf_end_transitions, "e");
}

TEST(MmBertConfigTest, AcceptedValues) {
  // Label ids are positions, not file order; tasks come sorted by name.
  Config c = ParseConfigJson(
      Blob(R"({"id2label": {"1": "A", "0": "B"}, "num_labels": 2, "cls_tasks": {"b": ["x"], "a": ["y", ""]},
               "layer_types": ["full_attention", "x", "y", "z"], "num_hidden_layers": 4,
               "global_attn_every_n_layers": 0, "local_attention": 0, "norm_eps": 0,
               "cls_token_id": -1, "attention_bias": false, "classifier_activation": null,
               "classifier_bias": null, "architectures": ["M"], "id2label_extra": 1})"),
      kCtx);
  EXPECT_EQ(c.id2label, (std::vector<std::string>{"B", "A"}));
  ASSERT_EQ(c.cls_tasks.size(), 2u);
  EXPECT_EQ(c.cls_tasks[0].name, "a");
  EXPECT_EQ(c.cls_tasks[0].labels, (std::vector<std::string>{"y", ""}));
  EXPECT_EQ(c.cls_tasks[1].name, "b");
  EXPECT_EQ(c.encoder.layer_types[1], "x");  // names are checked when the model loads
  EXPECT_EQ(c.encoder.local_attention, 0u);
  EXPECT_EQ(c.encoder.norm_eps, 0.0f);
  EXPECT_EQ(c.encoder.cls_token_id, -1);
  EXPECT_EQ(c.classifier_activation, "gelu");
  EXPECT_EQ(c.architectures, (std::vector<std::string>{"M"}));

  // An empty or null layer list is built from the interval; an interval of 1 makes every layer full.
  for (const char* types : {"[]", "null"}) {
    c = ParseConfigJson(
        Blob(std::string(R"({"num_hidden_layers": 3, "global_attn_every_n_layers": 1, "layer_types": )") + types + "}"),
        kCtx);
    EXPECT_EQ(c.encoder.layer_types, (std::vector<std::string>(3, "full_attention")));
  }
  // Leading zeros are allowed in label ids.
  c = ParseConfigJson(Blob(R"({"id2label": {"000": "O"}, "num_labels": 1})"), kCtx);
  EXPECT_EQ(c.id2label, (std::vector<std::string>{"O"}));
}

TEST(MmBertConfigTest, RefusalsInCheckOrder) {
  const std::string C = kCtx;
  const std::string big(30, '9');
  struct Case {
    std::string patch;
    std::string message;
  };
  const Case cases[] = {
      // Encoder keys.
      {R"({"model_type": "bert", "vocab_size": "<drop>", "hidden_size": "<drop>"})",
       "Unsupported ModernBERT model_type: bert"},
      {R"({"model_type": 1})", C + ".model_type must be a string"},
      {R"({"hidden_size": "<drop>"})", C + " is missing required key 'hidden_size'"},
      {R"({"hidden_size": null})", C + ".hidden_size must be a positive integer"},
      {R"({"hidden_size": "=768.0"})", C + ".hidden_size must be a positive integer"},
      {R"({"hidden_size": "768"})", C + ".hidden_size must be a positive integer"},
      {R"({"num_attention_heads": 0})", C + ".num_attention_heads must be a positive integer"},
      {R"({"vocab_size": -5, "hidden_size": "<drop>"})", C + ".vocab_size must be a positive integer"},
      {R"({"local_attention": -1})", C + ".local_attention must be a non-negative integer"},
      {R"({"pad_token_id": 1.5})", C + ".pad_token_id must be an int64"},
      {R"({"norm_eps": "1e-5"})", C + ".norm_eps must be numeric"},
      {R"({"mlp_bias": 1})", C + ".mlp_bias must be a bool"},
      {R"({"hidden_activation": "GELU"})", "Unsupported ModernBERT activation: GELU"},
      {R"({"layer_types": "full_attention"})", C + ".layer_types must be an array"},
      {R"({"layer_types": [1]})", C + ".layer_types must contain strings"},
      {R"({"global_attn_every_n_layers": 0})", "ModernBERT global_attn_every_n_layers must be positive"},
      {R"({"num_hidden_layers": 2, "layer_types": ["full_attention", "sliding_attention", "full_attention"]})",
       "ModernBERT layer_types size must match num_hidden_layers"},
      {R"({"num_attention_heads": 10})", "ModernBERT hidden_size must be divisible by num_attention_heads"},
      {R"({"mlp_bias": true})", "ModernBERT bias checkpoints are not supported yet"},
      // Multi-task keys.
      {R"({"architectures": "M"})", C + ".architectures must be an array"},
      {R"({"architectures": [1]})", C + ".architectures must contain strings"},
      {R"({"classification_pooling": "<drop>"})", C + " is missing required key 'classification_pooling'"},
      {R"({"classification_head": ""})", C + ".classification_head must be a non-empty string"},
      {R"({"classifier_activation": 3})", C + ".classifier_activation must be a string"},
      {R"({"classifier_bias": 1})", C + ".classifier_bias must be a boolean"},
      {R"({"id2label": "<drop>"})", C + " is missing required key 'id2label'"},
      {R"({"id2label": []})", C + ".id2label must be a JSON object"},
      {R"({"id2label": {}})", C + ".id2label must not be empty"},
      {R"({"id2label": {"": "O"}})", C + ".id2label contains an empty label ID"},
      {R"({"id2label": {"0": "O", "x": "A"}})", C + ".id2label has a non-numeric label ID: x"},
      {R"({"id2label": {"-1": "O"}})", C + ".id2label has a non-numeric label ID: -1"},
      {R"({"id2label": {"x": 5}})", C + ".id2label has a non-numeric label ID: x"},
      {R"({"id2label": {"0": 5}})", C + ".id2label values must be strings"},
      {R"({"id2label": {"0": "O", "2": "A"}})", C + ".id2label IDs must be contiguous"},
      {R"({"id2label": {"0": "O", "00": "A"}})", C + ".id2label contains a duplicate ID"},
      {R"({"id2label": {"0": ""}})", C + ".id2label IDs must be contiguous"},
      // Huge ids are refused without a list of that size.
      {R"({"id2label": {"0": "O", "1000000000000": "A"}})", C + ".id2label IDs must be contiguous"},
      {R"({"id2label": {"0": "O", "1000000000000": "A", "01000000000000": "B"}})",
       C + ".id2label contains a duplicate ID"},
      {R"({"id2label": {"0": "O", ")" + big + R"(": "A"}})", C + ".id2label has an out-of-range label ID: " + big},
      {R"({"cls_tasks": {}})", C + ".cls_tasks must not be empty"},
      {R"({"cls_tasks": {"a": []}})", C + ".cls_tasks entries must have a name and labels"},
      {R"({"cls_tasks": {"": ["x"]}})", C + ".cls_tasks entries must have a name and labels"},
      {R"({"cls_tasks": {"a": [1]}})", C + ".cls_tasks.a must contain strings"},
      {R"({"tensor_names": {"<merge>": 1, "crf_decoder": "<drop>", "token_head": {}}})",
       C + ".tensor_names is missing required key 'crf_decoder'"},
      {R"({"tensor_names": {"<merge>": 1, "token_head": []}})", C + ".tensor_names.token_head must be a JSON object"},
      {R"({"tensor_names": {"<merge>": 1, "token_head": {"weight": "", "bias": "b"}}})",
       C + ".tensor_names.token_head.weight must be a non-empty string"},
      {R"({"tensor_names": {"<merge>": 1, "crf_decoder": {"name": "d", "start_transitions": "s",
           "transitions": "t"}}})",
       C + ".tensor_names.crf_decoder is missing required key 'end_transitions'"},
      {R"({"num_labels": "=3.0"})", C + ".num_labels must be a non-negative integer"},
      {R"({"num_labels": "3"})", C + ".num_labels must be a non-negative integer"},
      {R"({"num_labels": 4, "classification_pooling": "mean"})", C + ".num_labels must match the size of id2label"},
      {R"({"classification_pooling": "mean", "classification_head": "x"})",
       "Unsupported mmBERT classification_pooling: mean"},
      {R"({"classification_head": "x", "classifier_activation": "GELU"})", "Unsupported mmBERT classification_head: x"},
      {R"({"classifier_activation": ""})", "Unsupported mmBERT classifier_activation: "},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(Blob(c.patch)), c.message) << c.patch;

  // Text that is not an object at all, or not JSON, or hostile.
  EXPECT_EQ(ErrorOf("[1]"), C + " must be a JSON object");
  EXPECT_NE(ErrorOf("{"), "");
  EXPECT_NE(ErrorOf(std::string(100000, '[') + std::string(100000, ']')), "");
  EXPECT_EQ(ErrorOf(R"({"num_labels": 100000000000000000000})"), "JSON integer is out of range");
}

TEST(MmBertConfigTest, LayerTypeBuilderAndHeadSize) {
  EXPECT_EQ(modernbert::BuildLayerTypes(4, 2),
            (std::vector<std::string>{"full_attention", "sliding_attention", "full_attention", "sliding_attention"}));
  EXPECT_THROW(
      {
        try {
          modernbert::BuildLayerTypes(0, 0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "ModernBERT global_attn_every_n_layers must be positive");
          throw;
        }
      },
      std::runtime_error);
  modernbert::Config fresh;
  EXPECT_EQ(fresh.hidden_size, 0u);
  EXPECT_THROW(fresh.HeadDim(), std::runtime_error);  // zero heads
}

}  // namespace
}  // namespace vez::mmbert
