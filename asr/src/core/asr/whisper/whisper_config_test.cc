// The configuration parser: defaults, null members, every wrong kind of key and the head checks.
#include "asr/src/core/asr/whisper/whisper_config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace asr::whisper {
namespace {

const std::string kSource = "whisper/config.json";

std::string ErrorOf(const std::string& text) {
  try {
    ParseWhisperConfigJson(text, kSource);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void ExpectDefaults(const WhisperConfig& c) {
  EXPECT_EQ(c.model_type, "whisper");
  EXPECT_TRUE(c.architectures.empty());
  EXPECT_EQ(c.d_model, 1280u);
  EXPECT_EQ(c.encoder_layers, 32u);
  EXPECT_EQ(c.decoder_layers, 4u);
  EXPECT_EQ(c.encoder_attention_heads, 20u);
  EXPECT_EQ(c.decoder_attention_heads, 20u);
  EXPECT_EQ(c.encoder_ffn_dim, 5120u);
  EXPECT_EQ(c.decoder_ffn_dim, 5120u);
  EXPECT_EQ(c.vocab_size, 51866u);
  EXPECT_EQ(c.num_mel_bins, 128u);
  EXPECT_EQ(c.max_source_positions, 1500u);
  EXPECT_EQ(c.max_target_positions, 448u);
  EXPECT_EQ(c.n_fft, 400u);
  EXPECT_EQ(c.hop_length, 160u);
  EXPECT_EQ(c.n_samples, 480000u);
  EXPECT_EQ(c.bos_token_id, 50257);
  EXPECT_EQ(c.eos_token_id, 50257);
  EXPECT_EQ(c.pad_token_id, 50257);
  EXPECT_EQ(c.decoder_start_token_id, 50258);
  EXPECT_EQ(c.activation_function, "gelu");
  EXPECT_FALSE(c.scale_embedding);
  EXPECT_EQ(c.encoder_head_dim(), 64u);
  EXPECT_EQ(c.decoder_head_dim(), 64u);
}

// An empty object, nulls everywhere, and unknown keys (also the fixed members' names) all leave
// the defaults.
TEST(WhisperConfigTest, DefaultsNullsAndUnknownKeys) {
  ExpectDefaults(ParseWhisperConfigJson("{}", kSource));
  ExpectDefaults(ParseWhisperConfigJson(
      R"( {"model_type": null, "architectures": null, "d_model": null, "scale_embedding": null,
           "bos_token_id": null, "n_fft": 512, "hop_length": 10, "n_samples": 1, "other": [1, 2]} )",
      kSource));
}

TEST(WhisperConfigTest, ReadsEveryMember) {
  const WhisperConfig c = ParseWhisperConfigJson(
      R"({"model_type": "m", "architectures": ["A", "B"], "d_model": 64, "encoder_layers": 2,
          "decoder_layers": 3, "encoder_attention_heads": 4, "decoder_attention_heads": 8,
          "encoder_ffn_dim": 128, "decoder_ffn_dim": 96, "vocab_size": 1000, "num_mel_bins": 80,
          "max_source_positions": 100, "max_target_positions": 50, "bos_token_id": -1,
          "eos_token_id": 2, "pad_token_id": 3, "decoder_start_token_id": 4,
          "activation_function": "relu", "scale_embedding": true})",
      kSource);
  EXPECT_EQ(c.model_type, "m");
  EXPECT_EQ(c.architectures, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.d_model, 64u);
  EXPECT_EQ(c.encoder_layers, 2u);
  EXPECT_EQ(c.decoder_layers, 3u);
  EXPECT_EQ(c.encoder_head_dim(), 16u);
  EXPECT_EQ(c.decoder_head_dim(), 8u);
  EXPECT_EQ(c.encoder_ffn_dim, 128u);
  EXPECT_EQ(c.decoder_ffn_dim, 96u);
  EXPECT_EQ(c.vocab_size, 1000u);
  EXPECT_EQ(c.num_mel_bins, 80u);
  EXPECT_EQ(c.max_source_positions, 100u);
  EXPECT_EQ(c.max_target_positions, 50u);
  EXPECT_EQ(c.bos_token_id, -1);
  EXPECT_EQ(c.eos_token_id, 2);
  EXPECT_EQ(c.pad_token_id, 3);
  EXPECT_EQ(c.decoder_start_token_id, 4);
  EXPECT_EQ(c.activation_function, "relu");
  EXPECT_TRUE(c.scale_embedding);
}

TEST(WhisperConfigTest, RefusesEachWrongKind) {
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"[]", kSource + " must be a JSON object"},
      {"\"x\"", kSource + " must be a JSON object"},
      {R"({"model_type": 1})", kSource + ".model_type must be a string"},
      {R"({"architectures": "A"})", kSource + ".architectures must be an array"},
      {R"({"architectures": ["A", 1]})", kSource + ".architectures must contain strings"},
      {R"({"d_model": 1280.0})", kSource + ".d_model must be a non-negative int64"},
      {R"({"d_model": -1})", kSource + ".d_model must be a non-negative int64"},
      {R"({"vocab_size": "51866"})", kSource + ".vocab_size must be a non-negative int64"},
      {R"({"max_target_positions": true})", kSource + ".max_target_positions must be a non-negative int64"},
      {R"({"eos_token_id": 1.5})", kSource + ".eos_token_id must be an int64"},
      {R"({"decoder_start_token_id": "1"})", kSource + ".decoder_start_token_id must be an int64"},
      {R"({"activation_function": []})", kSource + ".activation_function must be a string"},
      {R"({"scale_embedding": 1})", kSource + ".scale_embedding must be a bool"},
      {R"({"decoder_attention_heads": 0})", "Whisper d_model must be divisible by decoder_attention_heads"},
      {R"({"encoder_attention_heads": 0})", "Whisper d_model must be divisible by encoder_attention_heads"},
      // Both head counts fail to divide 1281: the encoder check comes first.
      {R"({"d_model": 1281})", "Whisper d_model must be divisible by encoder_attention_heads"},
      // Several faults: the earliest key in reading order is reported.
      {R"({"scale_embedding": 2, "d_model": -5, "model_type": 3})", kSource + ".model_type must be a string"},
      {R"({"scale_embedding": 2, "bos_token_id": "x"})", kSource + ".bos_token_id must be an int64"},
      // The reader's own errors pass through.
      {R"({"d_model": 64} x)", "Unexpected trailing JSON content"},
      {R"({"d_model": )", "Unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.message) << c.text;
}

TEST(WhisperConfigTest, HeadWidthsCheckTheirCounts) {
  WhisperConfig c;
  c.d_model = 64;
  c.encoder_attention_heads = 3;
  c.decoder_attention_heads = 0;
  EXPECT_THROW(c.encoder_head_dim(), std::runtime_error);
  EXPECT_THROW(c.decoder_head_dim(), std::runtime_error);
}

}  // namespace
}  // namespace asr::whisper
