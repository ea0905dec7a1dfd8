#include "asr/src/core/asr/whisper/whisper_config.h"

#include <stdexcept>

#include "vez/core/json.h"

namespace asr::whisper {
namespace {

namespace json = vez::core::json;

[[noreturn]] void Fail(const std::string& source_name, std::string_view key, const char* suffix) {
  throw std::runtime_error(source_name + "." + std::string(key) + suffix);
}

// The value of `key`, or null when it is absent or JSON null.
const json::Value* Member(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

std::string ReadOptionalString(const json::Object& object, std::string_view key, const std::string& source_name,
                               std::string fallback) {
  const json::Value* value = Member(object, key);
  if (value == nullptr) return fallback;
  if (!value->IsString()) Fail(source_name, key, " must be a string");
  return value->AsString();
}

// Only integers written without fraction or exponent count: 1280.0 is refused like -1.
uint64_t ReadOptionalSize(const json::Object& object, std::string_view key, const std::string& source_name,
                          uint64_t fallback) {
  const json::Value* value = Member(object, key);
  if (value == nullptr) return fallback;
  if (!value->IsInt64() || value->AsInt64() < 0) Fail(source_name, key, " must be a non-negative int64");
  return static_cast<uint64_t>(value->AsInt64());
}

int64_t ReadOptionalInt64(const json::Object& object, std::string_view key, const std::string& source_name,
                          int64_t fallback) {
  const json::Value* value = Member(object, key);
  if (value == nullptr) return fallback;
  if (!value->IsInt64()) Fail(source_name, key, " must be an int64");
  return value->AsInt64();
}

uint64_t HeadDim(uint64_t d_model, uint64_t heads, const char* message) {
  if (heads == 0 || d_model % heads != 0) throw std::runtime_error(message);
  return d_model / heads;
}

constexpr const char* kEncoderHeads = "Whisper d_model must be divisible by encoder_attention_heads";
constexpr const char* kDecoderHeads = "Whisper d_model must be divisible by decoder_attention_heads";

}  // namespace

uint64_t WhisperConfig::encoder_head_dim() const { return HeadDim(d_model, encoder_attention_heads, kEncoderHeads); }
uint64_t WhisperConfig::decoder_head_dim() const { return HeadDim(d_model, decoder_attention_heads, kDecoderHeads); }

WhisperConfig ParseWhisperConfigJson(std::string_view text, const std::string& source_name) {
  const json::Value root = json::Parse(text);
  if (!root.IsObject()) throw std::runtime_error(source_name + " must be a JSON object");
  const json::Object& object = root.AsObject();

  WhisperConfig config;
  config.model_type = ReadOptionalString(object, "model_type", source_name, config.model_type);
  if (const json::Value* list = Member(object, "architectures")) {
    if (!list->IsArray()) Fail(source_name, "architectures", " must be an array");
    for (const json::Value& item : list->AsArray()) {
      if (!item.IsString()) Fail(source_name, "architectures", " must contain strings");
      config.architectures.push_back(item.AsString());
    }
  }
  struct SizeKey {
    const char* key;
    uint64_t WhisperConfig::*member;
  };
  static constexpr SizeKey kSizes[] = {
      {"d_model", &WhisperConfig::d_model},
      {"encoder_layers", &WhisperConfig::encoder_layers},
      {"decoder_layers", &WhisperConfig::decoder_layers},
      {"encoder_attention_heads", &WhisperConfig::encoder_attention_heads},
      {"decoder_attention_heads", &WhisperConfig::decoder_attention_heads},
      {"encoder_ffn_dim", &WhisperConfig::encoder_ffn_dim},
      {"decoder_ffn_dim", &WhisperConfig::decoder_ffn_dim},
      {"vocab_size", &WhisperConfig::vocab_size},
      {"num_mel_bins", &WhisperConfig::num_mel_bins},
      {"max_source_positions", &WhisperConfig::max_source_positions},
      {"max_target_positions", &WhisperConfig::max_target_positions},
  };
  for (const SizeKey& size : kSizes) {
    config.*size.member = ReadOptionalSize(object, size.key, source_name, config.*size.member);
  }
  struct IdKey {
    const char* key;
    int64_t WhisperConfig::*member;
  };
  static constexpr IdKey kIds[] = {
      {"bos_token_id", &WhisperConfig::bos_token_id},
      {"eos_token_id", &WhisperConfig::eos_token_id},
      {"pad_token_id", &WhisperConfig::pad_token_id},
      {"decoder_start_token_id", &WhisperConfig::decoder_start_token_id},
  };
  for (const IdKey& id : kIds) config.*id.member = ReadOptionalInt64(object, id.key, source_name, config.*id.member);
  config.activation_function =
      ReadOptionalString(object, "activation_function", source_name, config.activation_function);
  if (const json::Value* flag = Member(object, "scale_embedding")) {
    if (!flag->IsBool()) Fail(source_name, "scale_embedding", " must be a bool");
    config.scale_embedding = flag->AsBool();
  }
  config.encoder_head_dim();
  config.decoder_head_dim();
  return config;
}

}  // namespace asr::whisper
