// The Qwen3.5 processor: writes the model's chat format around a user's text, expands an image
// into its run of "<|image_pad|>" placeholder tokens, tokenizes the prompt and packs token ids,
// image patches and grid as MLX arrays ready for the language and vision-language models.
//
// A processor is immutable once built, so one processor may serve several threads at once. The
// arrays it returns are built from host vectors and left unevaluated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mlx/array.h"
#include "vez/preprocess/image.h"
#include "vez/tokenization/qwen35_tokenizer.h"

namespace vez::weights {
class AffineQuantizedCache;
}

namespace vez::qwen35 {

struct Qwen35ProcessorOutput {
  mlx::core::array input_ids{0};                       // int64 [1, n]
  std::optional<mlx::core::array> pixel_values;        // float32 [patch rows, patch width]
  std::optional<mlx::core::array> image_grid_thw;      // int64 [1, 3]
  std::optional<mlx::core::array> video_grid_thw;      // never set by the processor
  std::optional<mlx::core::array> attention_mask;      // int64 [1, n], all ones
  std::string prompt;                                  // the exact text that was tokenized
};

// "<|vision_start|>", `image_token_count` copies of "<|image_pad|>", "<|vision_end|>".
// Throws "image_token_count must be positive" for a count of 0 or less.
std::string VisionImagePlaceholder(int64_t image_token_count);

// Reads a "preprocessor_config.json" document. Every key is required; the first missing one is
// reported as "Missing JSON key: <key>", a mean or std of another length as
// "<key> must have 3 entries". Values are not range-checked here: the preprocessing checks its
// own preconditions when it runs.
vez::preprocess::QwenVlImagePreprocessConfig LoadImageConfigFromText(std::string_view json_text);

class Qwen35Processor {
 public:
  Qwen35Processor(vez::tokenization::Qwen35Tokenizer tokenizer, vez::preprocess::QwenVlImagePreprocessConfig image_config);

  // Tokenizer and "preprocessor_config.json" of a model directory (the file is required).
  static Qwen35Processor Load(const std::filesystem::path& model_directory);
  // Tokenizer from the GGUF metadata, default image settings.
  static Qwen35Processor LoadTextFromGguf(const std::filesystem::path& gguf_path);
  // Tokenizer from the cache; image settings from its text blob "qwen35/preprocessor_config.json"
  // or the defaults when the blob is absent.
  static Qwen35Processor LoadFromCache(const vez::weights::AffineQuantizedCache& cache);
  // Opens the file, loads as LoadFromCache and closes it again.
  static Qwen35Processor LoadFromVez(const std::filesystem::path& vez_path);

  std::string ApplyTextChatTemplate(std::string_view text) const;
  // The image placeholder stands before the text inside the one user turn.
  std::string ApplyImageTextChatTemplate(std::string_view text, int64_t image_token_count) const;

  Qwen35ProcessorOutput BuildTextInputs(std::string_view text) const;
  Qwen35ProcessorOutput BuildTextInputsFromTemplate(std::string_view templated_text) const;
  Qwen35ProcessorOutput BuildImageTextInputs(std::string_view text, const std::filesystem::path& image_path) const;
  Qwen35ProcessorOutput BuildImageTextInputs(std::string_view text, const vez::preprocess::RgbImage& image) const;
  // Every occurrence of `needle` is replaced by the image placeholder; an inserted placeholder is
  // never searched again. A text without the needle still gets the image arrays. An empty needle
  // throws "ReplaceAll needle must not be empty".
  Qwen35ProcessorOutput BuildImageTextInputsFromTemplate(std::string_view templated_text,
                                                         const std::filesystem::path& image_path,
                                                         std::string_view needle) const;
  Qwen35ProcessorOutput BuildImageTextInputsFromTemplate(std::string_view templated_text,
                                                         const vez::preprocess::RgbImage& image,
                                                         std::string_view needle) const;

  const vez::tokenization::Qwen35Tokenizer& tokenizer() const { return tokenizer_; }
  const vez::preprocess::QwenVlImagePreprocessConfig& image_config() const { return image_config_; }

 private:
  // One placeholder token per merged block of merge_size x merge_size patches.
  int64_t ImageTokenCount(const vez::preprocess::QwenVlImagePreprocessOutput& patches) const;
  Qwen35ProcessorOutput Pack(std::string prompt, const vez::preprocess::QwenVlImagePreprocessOutput* patches) const;

  vez::tokenization::Qwen35Tokenizer tokenizer_;
  vez::preprocess::QwenVlImagePreprocessConfig image_config_;
};

}  // namespace vez::qwen35
