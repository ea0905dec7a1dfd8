#include "vez/preprocess/image.h"

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vez::preprocess {

namespace {

struct CubicAxisSample {
  int64_t index[4];
  double weight[4];
};

double CubicKernel(double d) {
  if (d <= 1.0) return 1.5 * d * d * d - 2.5 * d * d + 1.0;
  if (d < 2.0) return -0.5 * d * d * d + 2.5 * d * d - 4.0 * d + 2.0;
  return 0.0;
}

// Four taps per output coordinate; the kernel is not widened when shrinking.
std::vector<CubicAxisSample> BuildCubicAxisSamples(int64_t in, int64_t out) {
  std::vector<CubicAxisSample> samples(static_cast<size_t>(out));
  const double ratio = static_cast<double>(in) / static_cast<double>(out);
  for (int64_t i = 0; i < out; ++i) {
    const double src = std::fma(static_cast<double>(i) + 0.5, ratio, -0.5);
    const auto j = static_cast<int64_t>(std::floor(src));
    CubicAxisSample& s = samples[static_cast<size_t>(i)];
    for (int k = 0; k < 4; ++k) {
      const int64_t tap = j - 1 + k;
      s.index[k] = std::clamp<int64_t>(tap, 0, in - 1);
      s.weight[k] = CubicKernel(std::fabs(src - static_cast<double>(tap)));
    }
  }
  return samples;
}

// Planar float values in [0, 255]: the R plane, then G, then B.
std::vector<float> ResizeBicubic(const RgbImageView& view, int64_t out_height, int64_t out_width) {
  if (view.width <= 0 || view.height <= 0 || view.data == nullptr) {
    throw std::runtime_error("Image dimensions and RGB pixels must be valid");
  }
  uint64_t expected = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(view.width), static_cast<uint64_t>(view.height), &expected) ||
      __builtin_mul_overflow(expected, uint64_t{3}, &expected) || expected != view.size) {
    throw std::runtime_error("Image RGB pixel count does not match its dimensions");
  }
  const std::vector<CubicAxisSample> rows = BuildCubicAxisSamples(view.height, out_height);
  const std::vector<CubicAxisSample> cols = BuildCubicAxisSamples(view.width, out_width);
  const size_t plane = static_cast<size_t>(out_height) * static_cast<size_t>(out_width);
  std::vector<float> out(plane * 3);
  for (int64_t y = 0; y < out_height; ++y) {
    const CubicAxisSample& rs = rows[static_cast<size_t>(y)];
    for (int64_t x = 0; x < out_width; ++x) {
      const CubicAxisSample& cs = cols[static_cast<size_t>(x)];
      for (int c = 0; c < 3; ++c) {
        double value = 0.0;
        double weight_sum = 0.0;
        for (int r = 0; r < 4; ++r) {
          const uint8_t* row = view.data + static_cast<size_t>(rs.index[r] * view.width) * 3;
          for (int k = 0; k < 4; ++k) {
            const double w = rs.weight[r] * cs.weight[k];
            value = std::fma(static_cast<double>(row[cs.index[k] * 3 + c]), w, value);
            weight_sum += w;
          }
        }
        if (weight_sum != 0.0) value /= weight_sum;
        out[static_cast<size_t>(c) * plane + static_cast<size_t>(y * out_width + x)] =
            static_cast<float>(std::clamp(value, 0.0, 255.0));
      }
    }
  }
  return out;
}

RgbImageView ViewOf(const RgbImage& image) {
  return RgbImageView{image.width, image.height, image.pixels.data(), image.pixels.size()};
}

}  // namespace

RgbImage LoadRgbImage(const std::filesystem::path& path) {
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
  if (pixels == nullptr) throw std::runtime_error("Failed to load image: " + path.string());
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  stbi_image_free(pixels);
  return image;
}

RgbImage ResizeRgbImageBicubic(const RgbImage& image, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) throw std::runtime_error("Resized image dimensions must be positive");
  std::vector<float> planar = ResizeBicubic(ViewOf(image), height, width);
  const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(plane * 3);
  for (size_t i = 0; i < plane; ++i) {
    for (size_t c = 0; c < 3; ++c) out.pixels[i * 3 + c] = static_cast<uint8_t>(std::round(planar[c * plane + i]));
  }
  return out;
}

QwenVlImagePreprocessOutput PreprocessQwenVlImage(const RgbImageView& image, const QwenVlImagePreprocessConfig& config) {
  if (image.height < 1 || image.width < 1) throw std::runtime_error("Image dimensions must be positive");
  const int64_t factor = config.patch_size * config.merge_size;
  if (factor < 1) throw std::runtime_error("Image resize factor must be positive");
  const double height = static_cast<double>(image.height);
  const double width = static_cast<double>(image.width);
  if (std::max(width, height) / std::min(width, height) > 200.0) throw std::runtime_error("Image aspect ratio is too large");

  const double f = static_cast<double>(factor);
  // nearbyint rounds exact halves to the even neighbour in the default rounding mode.
  int64_t h = factor * static_cast<int64_t>(std::nearbyint(height / f));
  int64_t w = factor * static_cast<int64_t>(std::nearbyint(width / f));
  if (static_cast<double>(h) * static_cast<double>(w) > static_cast<double>(config.longest_edge)) {
    const double beta = std::sqrt(height * width / static_cast<double>(config.longest_edge));
    h = std::max(factor, factor * static_cast<int64_t>(std::floor(height / beta / f)));
    w = std::max(factor, factor * static_cast<int64_t>(std::floor(width / beta / f)));
  } else if (static_cast<double>(h) * static_cast<double>(w) < static_cast<double>(config.shortest_edge)) {
    const double beta = std::sqrt(static_cast<double>(config.shortest_edge) / (height * width));
    h = factor * static_cast<int64_t>(std::ceil(height * beta / f));
    w = factor * static_cast<int64_t>(std::ceil(width * beta / f));
  }

  std::vector<float> planar = ResizeBicubic(image, h, w);
  const size_t plane = static_cast<size_t>(h) * static_cast<size_t>(w);
  if (h >= 1 && w >= 1) {
    for (size_t c = 0; c < 3; ++c) {
      float* values = planar.data() + c * plane;
      for (size_t i = 0; i < plane; ++i) {
        values[i] = (values[i] / 255.0f - config.image_mean[c]) / config.image_std[c];
      }
    }
  }

  const int64_t p = config.patch_size, t = config.temporal_patch_size, m = config.merge_size;
  const int64_t gh = h / p, gw = w / p;
  QwenVlImagePreprocessOutput out;
  out.patch_count = gh * gw;
  out.patch_dim = 3 * t * p * p;
  out.grid_thw = {1, gh, gw};
  out.resized_height = h;
  out.resized_width = w;
  out.pixel_values.assign(static_cast<size_t>(out.patch_count * out.patch_dim), 0.0f);
  if (gh / m >= 1 && gw / m >= 1 && m >= 1 && t >= 1 && p >= 1) {
    float* dst = out.pixel_values.data();
    for (int64_t bj = 0; bj < gh / m; ++bj) {
      for (int64_t bk = 0; bk < gw / m; ++bk) {
        for (int64_t l = 0; l < m; ++l) {
          for (int64_t n = 0; n < m; ++n) {
            const int64_t top = (bj * m + l) * p, left = (bk * m + n) * p;
            for (int64_t c = 0; c < 3; ++c) {
              for (int64_t copy = 0; copy < t; ++copy) {
                for (int64_t y = 0; y < p; ++y) {
                  const float* src = planar.data() + static_cast<size_t>(c) * plane + static_cast<size_t>((top + y) * w + left);
                  std::memcpy(dst, src, static_cast<size_t>(p) * sizeof(float));
                  dst += p;
                }
              }
            }
          }
        }
      }
    }
  }
  return out;
}

QwenVlImagePreprocessOutput PreprocessQwenVlImage(const RgbImage& image, const QwenVlImagePreprocessConfig& config) {
  return PreprocessQwenVlImage(ViewOf(image), config);
}
QwenVlImagePreprocessOutput PreprocessQwen35Image(const RgbImageView& image, const QwenVlImagePreprocessConfig& config) {
  return PreprocessQwenVlImage(image, config);
}
QwenVlImagePreprocessOutput PreprocessQwen35Image(const RgbImage& image, const QwenVlImagePreprocessConfig& config) {
  return PreprocessQwenVlImage(ViewOf(image), config);
}
QwenVlImagePreprocessOutput PreprocessJinaImage(const RgbImageView& image, const QwenVlImagePreprocessConfig& config) {
  return PreprocessQwenVlImage(image, config);
}
QwenVlImagePreprocessOutput PreprocessJinaImage(const RgbImage& image, const QwenVlImagePreprocessConfig& config) {
  return PreprocessQwenVlImage(ViewOf(image), config);
}

}  // namespace vez::preprocess
