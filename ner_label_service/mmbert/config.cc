#include "ner_label_service/mmbert/config.h"

#include <cstdint>
#include <set>
#include <stdexcept>

namespace vez::mmbert {
namespace {

using core::json::Object;
using core::json::Value;

const Object& RequireObject(const Value& value, const std::string& ctx) {
  if (!value.IsObject()) throw std::runtime_error(ctx + " must be a JSON object");
  return value.AsObject();
}

const Value& RequireMember(const Object& members, const std::string& key, const std::string& ctx) {
  auto it = members.find(key);
  if (it == members.end()) throw std::runtime_error(ctx + " is missing required key '" + key + "'");
  return it->second;
}

std::string ReadString(const Object& members, const std::string& key, const std::string& ctx) {
  const Value& v = RequireMember(members, key, ctx);
  if (!v.IsString() || v.AsString().empty()) {
    throw std::runtime_error(ctx + "." + key + " must be a non-empty string");
  }
  return v.AsString();
}

bool ReadOptionalBool(const Object& members, const std::string& key, const std::string& ctx) {
  auto it = members.find(key);
  if (it == members.end() || it->second.IsNull()) return false;
  if (!it->second.IsBool()) throw std::runtime_error(ctx + "." + key + " must be a boolean");
  return it->second.AsBool();
}

// An unsigned decimal of ASCII digits, leading zeros allowed. A number past uint64 is refused
// here rather than wrapped.
uint64_t ParseLabelIndex(const std::string& key, const std::string& ctx) {
  if (key.empty()) throw std::runtime_error(ctx + " contains an empty label ID");
  uint64_t id = 0;
  bool overflow = false;
  for (char ch : key) {
    if (ch < '0' || ch > '9') throw std::runtime_error(ctx + " has a non-numeric label ID: " + key);
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (id > (UINT64_MAX - digit) / 10) overflow = true;
    id = id * 10 + digit;
  }
  if (overflow) throw std::runtime_error(ctx + " has an out-of-range label ID: " + key);
  return id;
}

std::vector<std::string> ReadId2Label(const Object& root, const std::string& c) {
  const std::string ctx = c + ".id2label";
  const Object& members = RequireObject(RequireMember(root, "id2label", c), ctx);
  if (members.empty()) throw std::runtime_error(ctx + " must not be empty");
  for (const auto& [key, value] : members) ParseLabelIndex(key, ctx);

  // Ids must be exactly 0..N-1 for N members, so the list never needs more than N slots: an id
  // past that is kept aside only to tell a duplicate from a gap, never given a slot. A crafted
  // id such as 10^12 thus costs nothing.
  std::vector<std::string> labels(members.size());
  std::set<uint64_t> beyond;
  for (const auto& [key, value] : members) {
    if (!value.IsString()) throw std::runtime_error(ctx + " values must be strings");
    const uint64_t id = ParseLabelIndex(key, ctx);
    const std::string& name = value.AsString();
    if (id < labels.size()) {
      if (!labels[id].empty()) throw std::runtime_error(ctx + " contains a duplicate ID");
      labels[id] = name;
    } else if (!name.empty() && !beyond.insert(id).second) {
      throw std::runtime_error(ctx + " contains a duplicate ID");
    }
  }
  if (!beyond.empty()) throw std::runtime_error(ctx + " IDs must be contiguous");
  for (const std::string& name : labels) {
    if (name.empty()) throw std::runtime_error(ctx + " IDs must be contiguous");
  }
  return labels;
}

std::vector<ClassificationTaskConfig> ReadClassificationTasks(const Object& root, const std::string& c) {
  const std::string ctx = c + ".cls_tasks";
  const Object& members = RequireObject(RequireMember(root, "cls_tasks", c), ctx);
  if (members.empty()) throw std::runtime_error(ctx + " must not be empty");
  std::vector<ClassificationTaskConfig> tasks;
  for (const auto& [name, value] : members) {
    if (name.empty() || !value.IsArray() || value.AsArray().empty()) {
      throw std::runtime_error(ctx + " entries must have a name and labels");
    }
    ClassificationTaskConfig task{name, {}};
    for (const Value& label : value.AsArray()) {
      if (!label.IsString()) throw std::runtime_error(ctx + "." + name + " must contain strings");
      task.labels.push_back(label.AsString());
    }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

TensorNames ReadTensorNames(const Object& root, const std::string& c) {
  const std::string t = c + ".tensor_names";
  const Object& members = RequireObject(RequireMember(root, "tensor_names", c), t);
  const Object& head = RequireObject(RequireMember(members, "token_head", t), t + ".token_head");
  const Object& crf = RequireObject(RequireMember(members, "crf_decoder", t), t + ".crf_decoder");
  TensorNames n;
  n.encoder_prefix = ReadString(members, "encoder_prefix", t);
  n.token_head_weight = ReadString(head, "weight", t + ".token_head");
  n.token_head_bias = ReadString(head, "bias", t + ".token_head");
  n.classification_heads_prefix = ReadString(members, "classification_heads_prefix", t);
  n.classification_prediction_head_prefix = ReadString(members, "classification_prediction_head_prefix", t);
  n.crf_decoder_name = ReadString(crf, "name", t + ".crf_decoder");
  n.crf_start_transitions = ReadString(crf, "start_transitions", t + ".crf_decoder");
  n.crf_transitions = ReadString(crf, "transitions", t + ".crf_decoder");
  n.crf_end_transitions = ReadString(crf, "end_transitions", t + ".crf_decoder");
  return n;
}

}  // namespace

Config ParseConfigJson(std::string_view text, const std::string& c) {
  Value document;
  try {
    document = core::json::Parse(text);
  } catch (const std::out_of_range& e) {
    // The reader reports an integer past int64 as a range error; callers expect every problem
    // of the blob as std::runtime_error.
    throw std::runtime_error(e.what());
  }
  const Object& root = RequireObject(document, c);
  Config config;
  config.encoder = modernbert::ParseConfig(root, c);

  auto arch = root.find("architectures");
  if (arch != root.end() && !arch->second.IsNull()) {
    if (!arch->second.IsArray()) throw std::runtime_error(c + ".architectures must be an array");
    for (const Value& name : arch->second.AsArray()) {
      if (!name.IsString()) throw std::runtime_error(c + ".architectures must contain strings");
      config.architectures.push_back(name.AsString());
    }
  }
  config.classification_pooling = ReadString(root, "classification_pooling", c);
  config.classification_head = ReadString(root, "classification_head", c);
  auto activation = root.find("classifier_activation");
  if (activation != root.end() && !activation->second.IsNull()) {
    if (!activation->second.IsString()) {
      throw std::runtime_error(c + ".classifier_activation must be a string");
    }
    config.classifier_activation = activation->second.AsString();
  }
  config.classifier_bias = ReadOptionalBool(root, "classifier_bias", c);
  config.norm_bias = ReadOptionalBool(root, "norm_bias", c);
  config.id2label = ReadId2Label(root, c);
  config.cls_tasks = ReadClassificationTasks(root, c);
  config.tensor_names = ReadTensorNames(root, c);

  const Value& num_labels = RequireMember(root, "num_labels", c);
  if (!num_labels.IsInt64() || num_labels.AsInt64() < 0) {
    throw std::runtime_error(c + ".num_labels must be a non-negative integer");
  }
  if (static_cast<uint64_t>(num_labels.AsInt64()) != config.id2label.size()) {
    throw std::runtime_error(c + ".num_labels must match the size of id2label");
  }
  if (config.classification_pooling != "bos_first_token") {
    throw std::runtime_error("Unsupported mmBERT classification_pooling: " + config.classification_pooling);
  }
  if (config.classification_head != "modernbert_prediction_head") {
    throw std::runtime_error("Unsupported mmBERT classification_head: " + config.classification_head);
  }
  if (config.classifier_activation != "gelu") {
    throw std::runtime_error("Unsupported mmBERT classifier_activation: " + config.classifier_activation);
  }
  return config;
}

}  // namespace vez::mmbert
