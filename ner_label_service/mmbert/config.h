// The configuration of one mmBERT multi-task model: its ModernBERT encoder, the token label set,
// the sentence classification tasks, the classification head's shape and the names its tensors
// are stored under. Read from the "mmbert/config.json" text blob of the model's weight cache.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ner_label_service/modernbert/config.h"

namespace vez::mmbert {

struct ClassificationTaskConfig {
  std::string name;                 // the task's key in "cls_tasks", never empty
  std::vector<std::string> labels;  // one head output per entry, at least one
};

struct TensorNames {
  std::string encoder_prefix;
  std::string token_head_weight;
  std::string token_head_bias;
  std::string classification_heads_prefix;
  std::string classification_prediction_head_prefix;
  std::string crf_decoder_name;
  // Kept for reference: the CRF loader finds its tensors from the decoder name.
  std::string crf_start_transitions;
  std::string crf_transitions;
  std::string crf_end_transitions;
};

struct Config {
  modernbert::Config encoder;
  std::vector<std::string> architectures;
  std::string classification_pooling;
  std::string classification_head;
  std::string classifier_activation = "gelu";
  bool classifier_bias = false;                     // the shared classification dense layer has a bias
  bool norm_bias = false;                           // every layer norm of the model has a bias
  std::vector<std::string> id2label;                // indexed by label id
  std::vector<ClassificationTaskConfig> cls_tasks;  // sorted by task name
  TensorNames tensor_names;

  size_t token_label_count() const { return id2label.size(); }
};

// Parses and checks the whole blob; `context` (the blob name) prefixes every message. Throws
// std::runtime_error with the first problem found.
Config ParseConfigJson(std::string_view text, const std::string& context);

}  // namespace vez::mmbert
