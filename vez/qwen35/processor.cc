#include "vez/qwen35/processor.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "vez/core/json.h"
#include "vez/core/read_file.h"
#include "vez/weights/affine_quantized_cache.h"

namespace vez::qwen35 {

namespace mx = mlx::core;
namespace json = vez::core::json;
using vez::preprocess::QwenVlImagePreprocessConfig;
using vez::preprocess::QwenVlImagePreprocessOutput;
using vez::preprocess::RgbImage;
using vez::tokenization::Qwen35Tokenizer;

namespace {

constexpr std::string_view kImStart = "<|im_start|>user\n";
constexpr std::string_view kImEnd = "<|im_end|>\n";
constexpr std::string_view kAssistant = "<|im_start|>assistant\n";
// The prompt ends with an empty reasoning block so that the model answers directly.
constexpr std::string_view kEmptyThink = "<think>\n\n</think>\n\n";

const json::Value& RequiredValue(const json::Value& object, std::string_view key) {
  const json::Value* value = object.Find(key);
  if (value == nullptr) throw std::runtime_error("Missing JSON key: " + std::string(key));
  return *value;
}

void ReadDoubleArray3(const json::Value& root, std::string_view key, float (&out)[3]) {
  const json::Array& values = RequiredValue(root, key).AsArray();
  if (values.size() != 3) throw std::runtime_error(std::string(key) + " must have 3 entries");
  for (size_t i = 0; i < 3; ++i) out[i] = static_cast<float>(values[i].AsDouble());
}

mx::array RowOfIds(const std::vector<int64_t>& ids) {
  return mx::array(ids.begin(), {1, static_cast<int>(ids.size())}, mx::int64);
}

}  // namespace

std::string VisionImagePlaceholder(int64_t image_token_count) {
  if (image_token_count <= 0) throw std::runtime_error("image_token_count must be positive");
  std::string out;
  out.reserve(static_cast<size_t>(13 * image_token_count + 32));
  out += "<|vision_start|>";
  for (int64_t i = 0; i < image_token_count; ++i) out += "<|image_pad|>";
  out += "<|vision_end|>";
  return out;
}

QwenVlImagePreprocessConfig LoadImageConfigFromText(std::string_view json_text) {
  const json::Value root = json::Parse(json_text);
  QwenVlImagePreprocessConfig config;
  // A "size" that is not an object has no "shortest_edge": Find answers null for it.
  const json::Value& size = RequiredValue(root, "size");
  config.shortest_edge = RequiredValue(size, "shortest_edge").AsInt64();
  config.longest_edge = RequiredValue(size, "longest_edge").AsInt64();
  config.patch_size = RequiredValue(root, "patch_size").AsInt64();
  config.temporal_patch_size = RequiredValue(root, "temporal_patch_size").AsInt64();
  config.merge_size = RequiredValue(root, "merge_size").AsInt64();
  ReadDoubleArray3(root, "image_mean", config.image_mean);
  ReadDoubleArray3(root, "image_std", config.image_std);
  return config;
}

Qwen35Processor::Qwen35Processor(Qwen35Tokenizer tokenizer, QwenVlImagePreprocessConfig image_config)
    : tokenizer_(std::move(tokenizer)), image_config_(image_config) {}

Qwen35Processor Qwen35Processor::Load(const std::filesystem::path& model_directory) {
  Qwen35Tokenizer tokenizer = Qwen35Tokenizer::Load(model_directory);
  QwenVlImagePreprocessConfig config =
      LoadImageConfigFromText(vez::core::ReadWholeFile(model_directory / "preprocessor_config.json"));
  return Qwen35Processor(std::move(tokenizer), config);
}

Qwen35Processor Qwen35Processor::LoadTextFromGguf(const std::filesystem::path& gguf_path) {
  return Qwen35Processor(Qwen35Tokenizer::LoadFromGguf(gguf_path), QwenVlImagePreprocessConfig{});
}

Qwen35Processor Qwen35Processor::LoadFromCache(const vez::weights::AffineQuantizedCache& cache) {
  Qwen35Tokenizer tokenizer = Qwen35Tokenizer::LoadFromCache(cache);
  QwenVlImagePreprocessConfig config;
  if (std::optional<std::string> text = cache.LoadTextBlob("qwen35/preprocessor_config.json")) {
    config = LoadImageConfigFromText(*text);
  }
  return Qwen35Processor(std::move(tokenizer), config);
}

Qwen35Processor Qwen35Processor::LoadFromVez(const std::filesystem::path& vez_path) {
  vez::weights::AffineQuantizedCache cache(vez_path, /*eager_eval=*/false);
  return LoadFromCache(cache);
}

std::string Qwen35Processor::ApplyTextChatTemplate(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 96);
  out.append(kImStart).append(text).append(kImEnd).append(kAssistant).append(kEmptyThink);
  return out;
}

std::string Qwen35Processor::ApplyImageTextChatTemplate(std::string_view text, int64_t image_token_count) const {
  std::string placeholder = VisionImagePlaceholder(image_token_count);
  std::string out;
  out.reserve(text.size() + static_cast<size_t>(13 * image_token_count + 128));
  out.append(kImStart).append(placeholder).append(text).append(kImEnd).append(kAssistant).append(kEmptyThink);
  return out;
}

int64_t Qwen35Processor::ImageTokenCount(const QwenVlImagePreprocessOutput& patches) const {
  int64_t product = 1;
  for (int64_t v : patches.grid_thw) product *= v;
  return product / (image_config_.merge_size * image_config_.merge_size);
}

Qwen35ProcessorOutput Qwen35Processor::Pack(std::string prompt, const QwenVlImagePreprocessOutput* patches) const {
  const std::vector<int64_t> ids = tokenizer_.Encode(prompt, /*add_special_tokens=*/false, /*match_special=*/true);
  Qwen35ProcessorOutput out;
  out.input_ids = RowOfIds(ids);
  out.attention_mask = RowOfIds(std::vector<int64_t>(ids.size(), 1));
  if (patches != nullptr) {
    out.pixel_values = mx::array(patches->pixel_values.begin(),
                                 {static_cast<int>(patches->patch_count), static_cast<int>(patches->patch_dim)},
                                 mx::float32);
    out.image_grid_thw = mx::array(patches->grid_thw.begin(), {1, 3}, mx::int64);
  }
  out.prompt = std::move(prompt);
  return out;
}

Qwen35ProcessorOutput Qwen35Processor::BuildTextInputs(std::string_view text) const {
  return Pack(ApplyTextChatTemplate(text), nullptr);
}

Qwen35ProcessorOutput Qwen35Processor::BuildTextInputsFromTemplate(std::string_view templated_text) const {
  return Pack(std::string(templated_text), nullptr);
}

Qwen35ProcessorOutput Qwen35Processor::BuildImageTextInputs(std::string_view text,
                                                            const std::filesystem::path& image_path) const {
  return BuildImageTextInputs(text, vez::preprocess::LoadRgbImage(image_path));
}

Qwen35ProcessorOutput Qwen35Processor::BuildImageTextInputs(std::string_view text, const RgbImage& image) const {
  const QwenVlImagePreprocessOutput patches = vez::preprocess::PreprocessQwen35Image(image, image_config_);
  return Pack(ApplyImageTextChatTemplate(text, ImageTokenCount(patches)), &patches);
}

Qwen35ProcessorOutput Qwen35Processor::BuildImageTextInputsFromTemplate(std::string_view templated_text,
                                                                        const std::filesystem::path& image_path,
                                                                        std::string_view needle) const {
  return BuildImageTextInputsFromTemplate(templated_text, vez::preprocess::LoadRgbImage(image_path), needle);
}

Qwen35ProcessorOutput Qwen35Processor::BuildImageTextInputsFromTemplate(std::string_view templated_text,
                                                                        const RgbImage& image,
                                                                        std::string_view needle) const {
  const QwenVlImagePreprocessOutput patches = vez::preprocess::PreprocessQwen35Image(image, image_config_);
  const std::string placeholder = VisionImagePlaceholder(ImageTokenCount(patches));
  if (needle.empty()) throw std::runtime_error("ReplaceAll needle must not be empty");
  std::string prompt(templated_text);
  // Resume after each inserted placeholder so the needle is never matched inside one.
  for (size_t at = prompt.find(needle); at != std::string::npos; at = prompt.find(needle, at)) {
    prompt.replace(at, needle.size(), placeholder);
    at += placeholder.size();
  }
  return Pack(std::move(prompt), &patches);
}

}  // namespace vez::qwen35
