// The shape of a Whisper speech model: widths, layer and head counts, vocabulary size, position
// limits and the special token ids of the model's own config.json. Every member has a default,
// so an empty JSON object gives a complete configuration (a 32-layer encoder, 4-layer decoder of
// width 1280 with 128 mel bins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace asr::whisper {

struct WhisperConfig {
  std::string model_type = "whisper";
  std::vector<std::string> architectures;
  uint64_t d_model = 1280;
  uint64_t encoder_layers = 32;
  uint64_t decoder_layers = 4;
  uint64_t encoder_attention_heads = 20;
  uint64_t decoder_attention_heads = 20;
  uint64_t encoder_ffn_dim = 5120;
  uint64_t decoder_ffn_dim = 5120;
  uint64_t vocab_size = 51866;
  uint64_t num_mel_bins = 128;
  uint64_t max_source_positions = 1500;
  uint64_t max_target_positions = 448;
  // The log-mel geometry travels with the configuration but is never read from config.json.
  uint64_t n_fft = 400;
  uint64_t hop_length = 160;
  uint64_t n_samples = 480000;  // 30 s at 16 kHz
  int64_t bos_token_id = 50257;
  int64_t eos_token_id = 50257;
  int64_t pad_token_id = 50257;
  int64_t decoder_start_token_id = 50258;
  std::string activation_function = "gelu";
  bool scale_embedding = false;

  // d_model / heads; throws std::runtime_error "Whisper d_model must be divisible by
  // encoder_attention_heads" (decoder_… for the decoder) when the count is 0 or leaves a remainder.
  uint64_t encoder_head_dim() const;
  uint64_t decoder_head_dim() const;
};

// Parses config.json text. Unknown keys are ignored and null keeps a default. Every failure is a
// std::runtime_error; per-key messages read source_name + "." + key + a suffix such as
// " must be a non-negative int64". Keys are checked in a fixed order, so the earliest fault wins.
WhisperConfig ParseWhisperConfigJson(std::string_view text, const std::string& source_name);

}  // namespace asr::whisper
