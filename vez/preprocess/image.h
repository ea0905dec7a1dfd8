// Still images for the vision towers: decoding to RGB, bicubic resizing, and the Qwen-VL patch
// preprocessing that turns an image into flattened, normalised patches in the order in which the
// vision tower merges neighbouring patches.
//
// The image is resized so that both sides are multiples of patch_size * merge_size and its pixel
// count lies within [shortest_edge, longest_edge] (despite the names, both bound height x width),
// then normalised per channel and cut into patches of 3 x temporal_patch_size x patch_size x
// patch_size values (a still image repeated temporal_patch_size times). All functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vez::preprocess {

// Rows top to bottom, each pixel R, G, B; pixels.size() == width * height * 3.
struct RgbImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;
};

// A non-owning view with the same layout.
struct RgbImageView {
  int64_t width = 0;
  int64_t height = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct QwenVlImagePreprocessConfig {
  int64_t shortest_edge = 65536;     // minimum pixel count after resizing
  int64_t longest_edge = 16777216;   // maximum pixel count after resizing
  int64_t patch_size = 16;
  int64_t temporal_patch_size = 2;
  int64_t merge_size = 2;
  float image_mean[3] = {0.5f, 0.5f, 0.5f};
  float image_std[3] = {0.5f, 0.5f, 0.5f};
};

struct QwenVlImagePreprocessOutput {
  std::vector<float> pixel_values;  // patch_count * patch_dim values, patch after patch
  std::vector<int64_t> grid_thw;    // {1, grid height, grid width}
  int64_t patch_count = 0;
  int64_t patch_dim = 0;
  int64_t resized_height = 0;
  int64_t resized_width = 0;
};

// Decodes any image stb_image reads into RGB (grey and alpha converted, alpha dropped).
// Throws "Failed to load image: <path>".
RgbImage LoadRgbImage(const std::filesystem::path& path);

// Keys bicubic (a = -0.5) with edge pixels repeated, rounded to bytes (halves away from zero).
RgbImage ResizeRgbImageBicubic(const RgbImage& image, int64_t width, int64_t height);

QwenVlImagePreprocessOutput PreprocessQwenVlImage(const RgbImageView& image, const QwenVlImagePreprocessConfig& config);
QwenVlImagePreprocessOutput PreprocessQwenVlImage(const RgbImage& image, const QwenVlImagePreprocessConfig& config);
// The same computation under the names its callers use.
QwenVlImagePreprocessOutput PreprocessQwen35Image(const RgbImageView& image, const QwenVlImagePreprocessConfig& config);
QwenVlImagePreprocessOutput PreprocessQwen35Image(const RgbImage& image, const QwenVlImagePreprocessConfig& config);
QwenVlImagePreprocessOutput PreprocessJinaImage(const RgbImageView& image, const QwenVlImagePreprocessConfig& config);
QwenVlImagePreprocessOutput PreprocessJinaImage(const RgbImage& image, const QwenVlImagePreprocessConfig& config);

}  // namespace vez::preprocess
