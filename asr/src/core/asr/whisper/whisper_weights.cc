#include "asr/src/core/asr/whisper/whisper_weights.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/quantized_linear_projection.h"
#include "vez/weights/affine_quantized_matrix.h"

namespace asr::whisper {

namespace mx = mlx::core;

namespace {

constexpr const char* kConfigBlob = "whisper/config.json";

std::string ShapeText(const std::vector<int64_t>& shape) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << "]";
  return out.str();
}

[[noreturn]] void LayoutMismatch(std::string_view name, const std::vector<int64_t>& actual,
                                 const std::vector<int64_t>& expected) {
  throw std::runtime_error("Whisper tensor " + std::string(name) + " has shape " + ShapeText(actual) +
                           ", expected " + ShapeText(expected));
}

void CheckShape(std::string_view name, const mx::array& a, const std::vector<int64_t>& expected) {
  std::vector<int64_t> actual(a.shape().begin(), a.shape().end());
  if (actual != expected) LayoutMismatch(name, actual, expected);
}

void CheckMatrix(std::string_view name, const vez::weights::AffineQuantizedMatrix& matrix, uint64_t rows,
                 uint64_t cols) {
  if (matrix.rows != rows || matrix.cols != cols) {
    LayoutMismatch(name, {static_cast<int64_t>(matrix.rows), static_cast<int64_t>(matrix.cols)},
                   {static_cast<int64_t>(rows), static_cast<int64_t>(cols)});
  }
}

int64_t I(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

WhisperTensorSource::WhisperTensorSource(std::vector<const vez::weights::AffineQuantizedCache*> caches)
    : caches_(std::move(caches)) {}

bool WhisperTensorSource::Contains(std::string_view name) const {
  for (const auto* cache : caches_) {
    if (cache->ContainsDense(name) || cache->ContainsAffine(name)) return true;
  }
  return false;
}

mx::array WhisperTensorSource::LoadArray(std::string_view name) const {
  std::optional<mx::array> found;
  for (const auto* cache : caches_) {
    if (auto dense = cache->LoadDenseArray(name)) {
      found = *dense;
      break;
    }
    if (auto matrix = cache->LoadMatrix(name)) {
      vez::nn::QuantizedLinearProjection projection(*matrix, std::nullopt, std::string(name));
      found = projection.DequantizeWeight(mx::float16);
      mx::eval(*found);
      break;
    }
  }
  if (!found) throw std::runtime_error("Whisper tensor not found in split .vez caches: " + std::string(name));
  mx::array a = *found;
  if (a.dtype() == mx::bfloat16) {
    a = mx::astype(a, mx::float32);
    mx::eval(a);
  }
  if (a.dtype() != mx::float16) a = mx::astype(a, mx::float16);
  mx::eval(a);
  return a;
}

vez::nn::LinearProjection WhisperTensorSource::LoadLinear(std::string_view weight_name,
                                                          std::optional<std::string_view> bias_name,
                                                          uint64_t out_features, uint64_t in_features) const {
  std::optional<mx::array> bias;
  if (bias_name && Contains(*bias_name)) {
    bias = LoadArray(*bias_name);
    CheckShape(*bias_name, *bias, {I(out_features)});
  }
  for (const auto* cache : caches_) {
    if (auto matrix = cache->LoadMatrix(weight_name)) {
      CheckMatrix(weight_name, *matrix, out_features, in_features);
      return vez::nn::LinearProjection(std::move(*matrix), std::move(bias), std::string(weight_name));
    }
  }
  mx::array weight = LoadArray(weight_name);
  CheckShape(weight_name, weight, {I(out_features), I(in_features)});
  return vez::nn::LinearProjection(std::move(weight), std::move(bias), std::string(weight_name));
}

vez::nn::Conv1d WhisperTensorSource::LoadConv1d(std::string_view weight_name, std::optional<std::string_view> bias_name,
                                                int stride, int padding, uint64_t out_channels,
                                                uint64_t in_channels) const {
  mx::array stored = LoadArray(weight_name);
  // The kernel width is whatever the file holds, as long as there is one.
  if (stored.ndim() != 3 || stored.shape(2) < 1) {
    CheckShape(weight_name, stored, {I(out_channels), I(in_channels), 3});
  }
  CheckShape(weight_name, stored, {I(out_channels), I(in_channels), stored.shape(2)});
  mx::array weight = mx::transpose(stored, {0, 2, 1});
  mx::eval(weight);
  std::optional<mx::array> bias;
  if (bias_name && Contains(*bias_name)) {
    bias = LoadArray(*bias_name);
    CheckShape(*bias_name, *bias, {I(out_channels)});
  }
  return vez::nn::Conv1d(std::move(weight), std::move(bias), stride, padding, 1, 1);
}

vez::nn::LayerNorm WhisperTensorSource::LoadLayerNorm(std::string_view weight_name, std::string_view bias_name,
                                                      uint64_t width) const {
  mx::array weight = LoadArray(weight_name);
  CheckShape(weight_name, weight, {I(width)});
  mx::array bias = LoadArray(bias_name);
  CheckShape(bias_name, bias, {I(width)});
  return vez::nn::LayerNorm(std::move(weight), std::move(bias), 1e-5f);
}

vez::nn::TokenEmbedding WhisperTensorSource::LoadTokenEmbedding(std::string_view name, uint64_t vocab_size,
                                                                uint64_t width) const {
  for (const auto* cache : caches_) {
    if (auto matrix = cache->LoadMatrix(name)) {
      CheckMatrix(name, *matrix, vocab_size, width);
      return vez::nn::TokenEmbedding(std::move(*matrix));
    }
  }
  mx::array table = LoadArray(name);
  CheckShape(name, table, {I(vocab_size), I(width)});
  return vez::nn::TokenEmbedding(std::move(table));
}

WhisperAttention MakeAttention(const WhisperTensorSource& source, const std::string& prefix, uint64_t n_heads,
                               uint64_t head_dim) {
  const uint64_t d = n_heads * head_dim;
  auto q = source.LoadLinear(prefix + ".q_proj.weight", prefix + ".q_proj.bias", d, d);
  auto k = source.LoadLinear(prefix + ".k_proj.weight", std::nullopt, d, d);  // a k_proj bias is never read
  auto v = source.LoadLinear(prefix + ".v_proj.weight", prefix + ".v_proj.bias", d, d);
  auto out = source.LoadLinear(prefix + ".out_proj.weight", prefix + ".out_proj.bias", d, d);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
  return WhisperAttention{std::move(q), std::move(k), std::move(v), std::move(out), n_heads, head_dim, scale};
}

namespace {

WhisperMlp MakeMlp(const WhisperTensorSource& source, const std::string& prefix, uint64_t d, uint64_t ffn) {
  auto fc1 = source.LoadLinear(prefix + ".fc1.weight", prefix + ".fc1.bias", ffn, d);
  auto fc2 = source.LoadLinear(prefix + ".fc2.weight", prefix + ".fc2.bias", d, ffn);
  return WhisperMlp{std::move(fc1), std::move(fc2)};
}

vez::nn::LayerNorm Norm(const WhisperTensorSource& source, const std::string& prefix, uint64_t d) {
  return source.LoadLayerNorm(prefix + ".weight", prefix + ".bias", d);
}

mx::array Positions(const WhisperTensorSource& source, const std::string& name, uint64_t rows, uint64_t d) {
  mx::array table = source.LoadArray(name);
  CheckShape(name, table, {I(rows), I(d)});
  return table;
}

}  // namespace

WhisperModel LoadWhisperModelFromSource(WhisperConfig config, const WhisperTensorSource& source, bool with_encoder) {
  const uint64_t d = config.d_model;
  std::optional<vez::nn::Conv1d> conv1, conv2;
  std::optional<mx::array> encoder_positions;
  std::vector<EncoderLayer> encoder_blocks;
  std::optional<vez::nn::LayerNorm> encoder_layer_norm;
  if (with_encoder) {
    conv1 = source.LoadConv1d("model.encoder.conv1.weight", "model.encoder.conv1.bias", 1, 1, d, config.num_mel_bins);
    conv2 = source.LoadConv1d("model.encoder.conv2.weight", "model.encoder.conv2.bias", 2, 1, d, d);
    encoder_positions = Positions(source, "model.encoder.embed_positions.weight", config.max_source_positions, d);
    encoder_layer_norm = Norm(source, "model.encoder.layer_norm", d);
    const uint64_t head_dim = config.encoder_head_dim();
    for (uint64_t i = 0; i < config.encoder_layers; ++i) {
      const std::string prefix = "model.encoder.layers." + std::to_string(i);
      auto self_norm = Norm(source, prefix + ".self_attn_layer_norm", d);
      auto self_attn = MakeAttention(source, prefix + ".self_attn", config.encoder_attention_heads, head_dim);
      auto final_norm = Norm(source, prefix + ".final_layer_norm", d);
      auto mlp = MakeMlp(source, prefix, d, config.encoder_ffn_dim);
      encoder_blocks.push_back(
          EncoderLayer{std::move(self_norm), std::move(self_attn), std::move(final_norm), std::move(mlp)});
    }
  }
  auto token_embedding = source.LoadTokenEmbedding("model.decoder.embed_tokens.weight", config.vocab_size, d);
  mx::array decoder_positions =
      Positions(source, "model.decoder.embed_positions.weight", config.max_target_positions, d);
  auto decoder_layer_norm = Norm(source, "model.decoder.layer_norm", d);
  std::vector<DecoderLayer> decoder_blocks;
  const uint64_t head_dim = config.decoder_head_dim();
  for (uint64_t i = 0; i < config.decoder_layers; ++i) {
    const std::string prefix = "model.decoder.layers." + std::to_string(i);
    auto self_norm = Norm(source, prefix + ".self_attn_layer_norm", d);
    auto self_attn = MakeAttention(source, prefix + ".self_attn", config.decoder_attention_heads, head_dim);
    auto cross_norm = Norm(source, prefix + ".encoder_attn_layer_norm", d);
    auto cross_attn = MakeAttention(source, prefix + ".encoder_attn", config.decoder_attention_heads, head_dim);
    auto final_norm = Norm(source, prefix + ".final_layer_norm", d);
    auto mlp = MakeMlp(source, prefix, d, config.decoder_ffn_dim);
    decoder_blocks.push_back(DecoderLayer{std::move(self_norm), std::move(self_attn), std::move(cross_norm),
                                          std::move(cross_attn), std::move(final_norm), std::move(mlp)});
  }
  auto impl = std::make_unique<WhisperModelImpl>(WhisperModelImpl{
      .config = std::move(config),
      .compute_dtype = mx::float16,
      .conv1 = std::move(conv1),
      .conv2 = std::move(conv2),
      .encoder_positions = std::move(encoder_positions),
      .encoder_blocks = std::move(encoder_blocks),
      .encoder_layer_norm = std::move(encoder_layer_norm),
      .token_embedding = std::move(token_embedding),
      .decoder_positions = std::move(decoder_positions),
      .decoder_blocks = std::move(decoder_blocks),
      .decoder_layer_norm = std::move(decoder_layer_norm),
  });
  return WhisperModel(std::move(impl));
}

WhisperConfig LoadWhisperConfigFromVez(const std::string& path) {
  const vez::weights::AffineQuantizedCache cache(path, false);
  const auto text = cache.LoadTextBlob(kConfigBlob);
  if (!text) throw std::runtime_error(std::string("Whisper .vez cache is missing config blob: ") + kConfigBlob);
  return ParseWhisperConfigJson(*text, kConfigBlob);
}

WhisperModel LoadWhisperDecoderFromVez(const std::string& decoder_path) {
  WhisperConfig config = LoadWhisperConfigFromVez(decoder_path);
  const vez::weights::AffineQuantizedCache decoder(decoder_path, false);
  return LoadWhisperModelFromSource(std::move(config), WhisperTensorSource({&decoder}), false);
}

WhisperModel LoadWhisperFromSplitVez(const std::string& encoder_path, const std::string& decoder_path) {
  WhisperConfig config = LoadWhisperConfigFromVez(decoder_path);
  const vez::weights::AffineQuantizedCache encoder(encoder_path, false);
  const vez::weights::AffineQuantizedCache decoder(decoder_path, false);
  return LoadWhisperModelFromSource(std::move(config), WhisperTensorSource({&encoder, &decoder}), true);
}

}  // namespace asr::whisper
