// Fitting images into network input sizes: the scaled sizes and their rounding, where the image
// lands on the canvas and that the rest is black, the refusals with their lines, the centre
// crop, and the file written in the writer's channel order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/common_log.h"
#include "platform/ncnn/pixel.h"
#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/face/toolkit/image.h"

namespace tamsel::image {
namespace {

cv::Mat Noise(int rows, int cols, int channels, uint32_t seed) {
  cv::Mat m(rows, cols, channels);
  for (size_t i = 0; i < m.total() * channels; ++i) {
    seed = seed * 1664525u + 1013904223u;
    m.data[i] = static_cast<uint8_t>(seed >> 24);
  }
  return m;
}

TEST(TamselImageTest, ShortAndLongSideResizesRoundToEvenSizes) {
  struct Case {
    int cols, rows, target;
    bool longside;
    int w, h;
  };
  for (const Case& c : {Case{1280, 720, 360, false, 640, 360}, Case{720, 720, 720, false, 720, 720},
                        Case{1280, 720, 640, true, 640, 360}, Case{720, 1280, 640, true, 360, 640},
                        Case{333, 101, 100, false, 330, 100},
                        Case{100, 100, 64, true, 64, 64}}) {
    const cv::Mat image = Noise(c.rows, c.cols, 3, 7);
    const ncnn::Mat m = c.longside ? resize_with_longside(image, c.target) : resize_with_shortside(image, c.target);
    EXPECT_EQ(m.c, 3);
    EXPECT_EQ(m.w, c.w) << c.cols << "x" << c.rows << " to " << c.target;
    EXPECT_EQ(m.h, c.h) << c.cols << "x" << c.rows << " to " << c.target;
  }
  // Scale 1 converts the pixels themselves.
  const cv::Mat same = Noise(720, 720, 3, 9);
  const ncnn::Mat m = resize_with_shortside(same, 720);
  EXPECT_EQ(m.channel(2)[5], same.data[5 * 3 + 2]);
}

TEST(TamselImageTest, FitPlacesTheScaledImageAndBlacksTheRest) {
  struct Case {
    int cols, rows, channels, w, h;
    bool centred;
    int sw, sh, x0, y0;
  };
  const Case cases[] = {
      {1280, 720, 3, 640, 640, true, 640, 360, 0, 140},
      {721, 721, 3, 641, 641, true, 640, 640, 0, 0},
      {720, 1280, 3, 640, 640, false, 360, 640, 0, 0},
      {721, 721, 1, 641, 641, false, 641, 641, 0, 0},
      {50, 30, 4, 61, 40, true, 60, 36, 0, 2},
      {30, 50, 1, 40, 40, true, 24, 40, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << "x" << c.channels << " into " << c.w << "x" << c.h);
    const cv::Mat image = Noise(c.rows, c.cols, c.channels, 3);
    const ncnn::Mat m = c.centred ? fitIn(image, c.w, c.h) : fitInWithBlackRightOrBottom(image, c.w, c.h);
    ASSERT_EQ(m.w, c.w);
    ASSERT_EQ(m.h, c.h);
    ASSERT_EQ(m.c, c.channels);
    std::vector<uint8_t> scaled(static_cast<size_t>(c.sw) * c.sh * c.channels);
    using Fn = void (*)(const unsigned char*, int, int, unsigned char*, int, int);
    const Fn resize[] = {nullptr, ncnn::resize_bilinear_c1, nullptr, ncnn::resize_bilinear_c3,
                         ncnn::resize_bilinear_c4};
    resize[c.channels](image.data, c.cols, c.rows, scaled.data(), c.sw, c.sh);
    int mismatches = 0;
    for (int q = 0; q < c.channels; ++q) {
      const float* p = m.channel(q);
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < c.w; ++x) {
          const bool inside = x >= c.x0 && x < c.x0 + c.sw && y >= c.y0 && y < c.y0 + c.sh;
          const float want =
              inside ? scaled[((static_cast<size_t>(y - c.y0) * c.sw) + (x - c.x0)) * c.channels + q] : 0.f;
          mismatches += p[y * c.w + x] != want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  // Same size: the pixels unchanged.
  const cv::Mat exact = Noise(8, 6, 3, 5);
  EXPECT_EQ(fitIn(exact, 6, 8).channel(1)[7], exact.data[7 * 3 + 1]);
}

TEST(TamselImageTest, FitRefusesEmptySizesAndOddChannelCounts) {
  zelkor::testing::TempDir dir;
  AppConfig log;
  log.log_file = dir.file("image.log");
  CommonLog::init(log);
  const cv::Mat rgb = Noise(4, 4, 3, 1);
  EXPECT_TRUE(fitIn(rgb, 0, 10).empty());
  EXPECT_TRUE(fitInWithBlackRightOrBottom(cv::Mat(), 10, 10).empty());
  EXPECT_TRUE(fitIn(Noise(4, 4, 2, 1), 10, 10).empty());
  log.log_file.clear();
  CommonLog::init(log);
  const std::string text = zelkor::testing::ReadFile(dir.file("image.log"));
  EXPECT_NE(text.find("src=image.cc msg=invalid argments, output size: 0x10 input image size: 4x4\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=invalid argments, output size: 10x10 input image size: 0x0\n"), std::string::npos);
  EXPECT_NE(text.find("msg=cannot process image with channel:2\n"), std::string::npos);
}

TEST(TamselImageTest, CropInCenterTakesOrCentresTheMiddle) {
  ncnn::Mat src(100, 100, 2, size_t{1});
  for (int q = 0; q < 2; ++q) {
    auto* p = static_cast<uint8_t*>(src.channel(q).data);
    for (int i = 0; i < 100 * 100; ++i) p[i] = static_cast<uint8_t>((i % 100) + q);  // the column, per channel
  }
  const ncnn::Mat crop = cropInCenter(src, 50, 50);
  ASSERT_EQ(crop.elemsize, 1u);
  ASSERT_EQ(crop.c, 2);
  const auto* c1 = static_cast<const uint8_t*>(crop.channel(1).data);
  EXPECT_EQ(c1[0], 25 + 1);
  EXPECT_EQ(c1[49 * 50 + 49], 74 + 1);

  // Wider than tall: columns cropped, rows centred with zero above and below.
  ncnn::Mat small(4, 2, 1);
  for (int i = 0; i < 8; ++i) small[i] = float(i + 1);
  const ncnn::Mat out = cropInCenter(small, 2, 6);
  const float want[12] = {0, 0, 0, 0, 2, 3, 6, 7, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out.data, want, sizeof want), 0);
}

TEST(TamselImageTest, SaveImgWritesRgbImagesAsTheyLook) {
  zelkor::testing::TempDir dir;
  cv::Mat rgb(2, 2, CV_8UC3);
  for (int i = 0; i < 4; ++i) rgb.data[i * 3] = 200, rgb.data[i * 3 + 1] = 100, rgb.data[i * 3 + 2] = 10;
  EXPECT_EQ(saveImg(dir.file("face.png"), rgb), 0);
  const cv::Mat back = cv::imread(dir.file("face.png"));  // B, G, R
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.data[0], 10);
  EXPECT_EQ(back.data[2], 200);
  EXPECT_EQ(rgb.data[0], 200);  // the caller's image is left alone
  EXPECT_EQ(saveImg(dir.file("nowhere/face.png"), rgb), 0);
}

}  // namespace
}  // namespace tamsel::image
