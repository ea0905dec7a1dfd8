#include "vez/preprocess/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/test_support.h"
#include "vez/core/json.h"

namespace vez::preprocess {
namespace {

namespace json = vez::core::json;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

RgbImage Gradient(int64_t width, int64_t height) {
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 3))};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7 % 256);
  return image;
}

TEST(ImagePreprocessTest, PatchesMatchTheNumpyReference) {
  zelkor::testing::TempDir dir;
  auto result = zelkor::testing::Run(
      ZELKOR_SYSTEM_PYTHON, {std::string(ZELKOR_SOURCE_DIR) + "/vez/preprocess/testdata/image_reference.py", dir.path()},
      std::chrono::seconds(60));
  ASSERT_EQ(result.status, 0) << result.err;
  json::Value cases = json::Parse(zelkor::testing::ReadFile(dir.file("cases.json")));
  ASSERT_EQ(cases.AsArray().size(), 3u);
  for (const json::Value& c : cases.AsArray()) {
    const std::string name = c.Find("name")->AsString();
    QwenVlImagePreprocessConfig config;
    config.shortest_edge = c.Find("shortest_edge")->AsInt64();
    config.longest_edge = c.Find("longest_edge")->AsInt64();
    config.patch_size = c.Find("patch_size")->AsInt64();
    config.temporal_patch_size = c.Find("temporal_patch_size")->AsInt64();
    config.merge_size = c.Find("merge_size")->AsInt64();
    for (int k = 0; k < 3; ++k) {
      config.image_mean[k] = static_cast<float>(c.Find("image_mean")->AsArray()[k].AsDouble());
      config.image_std[k] = static_cast<float>(c.Find("image_std")->AsArray()[k].AsDouble());
    }
    RgbImage image = LoadRgbImage(dir.file(name + ".ppm"));
    QwenVlImagePreprocessOutput out = PreprocessQwen35Image(image, config);
    const int64_t gh = c.Find("grid")->AsArray()[0].AsInt64(), gw = c.Find("grid")->AsArray()[1].AsInt64();
    EXPECT_EQ(out.grid_thw, (std::vector<int64_t>{1, gh, gw})) << name;
    EXPECT_EQ(out.resized_height, c.Find("resized")->AsArray()[0].AsInt64());
    EXPECT_EQ(out.resized_width, c.Find("resized")->AsArray()[1].AsInt64());
    EXPECT_EQ(out.patch_count, gh * gw);
    std::string expected = zelkor::testing::ReadFile(dir.file(name + ".f32"));
    ASSERT_EQ(out.pixel_values.size() * 4, expected.size()) << name;
    const auto* reference = reinterpret_cast<const float*>(expected.data());
    float worst = 0;
    for (size_t i = 0; i < out.pixel_values.size(); ++i) worst = std::max(worst, std::fabs(out.pixel_values[i] - reference[i]));
    EXPECT_LT(worst, 1e-4f) << name;
  }
}

TEST(ImagePreprocessTest, TargetSizes) {
  QwenVlImagePreprocessConfig config;
  struct Case {
    int64_t width, height, resized_width, resized_height;
  } cases[] = {
      {640, 480, 640, 480},
      {48, 48, 256, 256},
      {16, 16, 256, 256},
  };
  for (const Case& c : cases) {
    QwenVlImagePreprocessOutput out = PreprocessQwenVlImage(Gradient(c.width, c.height), config);
    EXPECT_EQ(out.resized_width, c.resized_width) << c.width;
    EXPECT_EQ(out.resized_height, c.resized_height) << c.height;
  }
  QwenVlImagePreprocessOutput out = PreprocessJinaImage(Gradient(640, 480), config);
  EXPECT_EQ(out.grid_thw, (std::vector<int64_t>{1, 30, 40}));
  EXPECT_EQ(out.patch_count, 1200);
  EXPECT_EQ(out.patch_dim, 1536);
  EXPECT_EQ(out.pixel_values.size(), 1200u * 1536);

  EXPECT_EQ(ErrorOf([&] { PreprocessQwenVlImage(Gradient(10000, 40), config); }), "Image aspect ratio is too large");
  QwenVlImagePreprocessConfig small = config;
  small.shortest_edge = 1024;
  EXPECT_NO_THROW(PreprocessQwenVlImage(Gradient(8000, 40), small));
  EXPECT_EQ(ErrorOf([&] { PreprocessQwenVlImage(RgbImageView{0, 4, nullptr, 0}, config); }),
            "Image dimensions must be positive");
  QwenVlImagePreprocessConfig zero = config;
  zero.merge_size = 0;
  EXPECT_EQ(ErrorOf([&] { PreprocessQwenVlImage(Gradient(4, 4), zero); }), "Image resize factor must be positive");
  RgbImage bad = Gradient(4, 4);
  bad.pixels.pop_back();
  EXPECT_EQ(ErrorOf([&] { PreprocessQwenVlImage(bad, config); }), "Image RGB pixel count does not match its dimensions");
}

TEST(ImagePreprocessTest, PatchOrderFollowsMergedBlocks) {
  // 64 x 32 with patch 16 and merge 2 is not resized: patch k of the output is grid cell
  // (row, col) in the order (0,0) (0,1) (1,0) (1,1) (0,2) (0,3) (1,2) (1,3).
  QwenVlImagePreprocessConfig config;
  config.shortest_edge = 2048;
  config.temporal_patch_size = 1;
  config.image_mean[0] = config.image_mean[1] = config.image_mean[2] = 0;
  config.image_std[0] = config.image_std[1] = config.image_std[2] = 1;
  RgbImage image{64, 32, std::vector<uint8_t>(64 * 32 * 3)};
  for (int64_t y = 0; y < 32; ++y) {
    for (int64_t x = 0; x < 64; ++x) image.pixels[(y * 64 + x) * 3] = static_cast<uint8_t>((y / 16) * 4 + x / 16);
  }
  QwenVlImagePreprocessOutput out = PreprocessQwenVlImage(image, config);
  const int expected_cells[] = {0, 1, 4, 5, 2, 3, 6, 7};
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(out.pixel_values[static_cast<size_t>(k * out.patch_dim)] * 255.0f, expected_cells[k]) << k;
  }
}

TEST(ImagePreprocessTest, BicubicResize) {
  RgbImage one{1, 1, {10, 20, 30}};
  RgbImage big = ResizeRgbImageBicubic(one, 3, 3);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(big.pixels[i * 3], 10);
    EXPECT_EQ(big.pixels[i * 3 + 2], 30);
  }
  // Halving a two-pixel row 0, 255 samples exactly between them: 127.5 rounds up to 128.
  RgbImage pair{2, 1, {0, 0, 0, 255, 255, 255}};
  EXPECT_EQ(ResizeRgbImageBicubic(pair, 1, 1).pixels[0], 128);
  EXPECT_EQ(ErrorOf([&] { ResizeRgbImageBicubic(one, 0, 3); }), "Resized image dimensions must be positive");
  EXPECT_EQ(ErrorOf([&] { LoadRgbImage("/nonexistent.png"); }), "Failed to load image: /nonexistent.png");
}

}  // namespace
}  // namespace vez::preprocess
