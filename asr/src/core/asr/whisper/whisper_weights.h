// Loading a Whisper model from ".vez" weight caches. A decoder file carries the decoder weights
// and the text blobs (configuration, vocabulary, merges); an encoder file carries the encoder
// weights when the encoder runs here. The split load reads both and builds the full model; the
// decoder-only load builds a model whose encoder output comes from elsewhere.
//
// Projection weights and the token embedding stored affine-quantised stay quantised; every other
// tensor becomes an evaluated float16 array. Every tensor's layout is checked against the
// configuration before a layer is built from it, so a crafted file fails with the tensor's name
// instead of inside the first product that uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/src/core/asr/whisper/whisper_config.h"
#include "asr/src/core/asr/whisper/whisper_model.h"
#include "vez/weights/affine_quantized_cache.h"

namespace asr::whisper {

// The caches tensors are looked up in, first match wins (the split load lists the encoder file
// first). The caches are borrowed for the duration of a load.
class WhisperTensorSource {
 public:
  explicit WhisperTensorSource(std::vector<const vez::weights::AffineQuantizedCache*> caches);

  bool Contains(std::string_view name) const;
  // The tensor as an evaluated float16 array (quantised tensors dequantised, bfloat16 through
  // float32). Throws "Whisper tensor not found in split .vez caches: <name>".
  mlx::core::array LoadArray(std::string_view name) const;
  // A projection of weight [out, in]: quantised when any cache holds the weight quantised. A
  // bias held by no cache is simply absent.
  vez::nn::LinearProjection LoadLinear(std::string_view weight_name, std::optional<std::string_view> bias_name,
                                       uint64_t out_features, uint64_t in_features) const;
  // weight stored [out, in, kernel] with in = in_channels; used as [out, kernel, in].
  vez::nn::Conv1d LoadConv1d(std::string_view weight_name, std::optional<std::string_view> bias_name, int stride,
                             int padding, uint64_t out_channels, uint64_t in_channels) const;
  vez::nn::LayerNorm LoadLayerNorm(std::string_view weight_name, std::string_view bias_name, uint64_t width) const;
  vez::nn::TokenEmbedding LoadTokenEmbedding(std::string_view name, uint64_t vocab_size, uint64_t width) const;

 private:
  std::vector<const vez::weights::AffineQuantizedCache*> caches_;
};

WhisperAttention MakeAttention(const WhisperTensorSource& source, const std::string& prefix, uint64_t n_heads,
                               uint64_t head_dim);

// The text blob "whisper/config.json" of the file, parsed.
WhisperConfig LoadWhisperConfigFromVez(const std::string& path);
WhisperModel LoadWhisperModelFromSource(WhisperConfig config, const WhisperTensorSource& source, bool with_encoder);
WhisperModel LoadWhisperDecoderFromVez(const std::string& decoder_path);
WhisperModel LoadWhisperFromSplitVez(const std::string& encoder_path, const std::string& decoder_path);

}  // namespace asr::whisper
