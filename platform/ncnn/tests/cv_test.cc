// The image type's sharing, copying and cropping, the file reader and writer (channel order
// checked against stb's own decoding, bad and hostile files refused with an empty image) and
// the bilinear resize.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ncnn/cv.h"
#include "platform/ncnn/pixel.h"
#include "support/test_support.h"

namespace cv {
namespace {

using zelkor::testing::TempDir;

// A rows × cols image whose sample (y, x, k) is y * 40 + x * 4 + k.
Mat Pattern(int rows, int cols, int channels) {
  Mat m(rows, cols, channels);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      for (int k = 0; k < channels; ++k) m.ptr(y)[x * channels + k] = static_cast<uint8_t>(y * 40 + x * 4 + k);
  return m;
}

bool SamePixels(const Mat& a, const Mat& b) {
  return a.rows == b.rows && a.cols == b.cols && a.c == b.c && std::memcmp(a.data, b.data, a.total() * a.c) == 0;
}

TEST(CvMatTest, CopiesShareClonesCopyAndCropsClip) {
  Mat a = Pattern(4, 5, 3);
  Mat b = a;
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(*a.refcount, 2);
  Mat c = a.clone();
  EXPECT_NE(c.data, a.data);
  EXPECT_TRUE(SamePixels(a, c));
  b.release();
  EXPECT_EQ(*a.refcount, 1);

  // Crops copy the covered pixels; a box reaching past the image is clipped to it.
  struct Case {
    Rect roi;
    Rect kept;
  };
  for (const Case& k : {Case{{1, 2, 3, 2}, {1, 2, 3, 2}}, Case{{3, 1, 10, 10}, {3, 1, 2, 3}},
                        Case{{-2, -1, 3, 3}, {0, 0, 1, 2}}, Case{{5, 0, 2, 2}, {0, 0, 0, 0}}}) {
    const Mat crop = a(k.roi);
    ASSERT_EQ(crop.cols, k.kept.width);
    ASSERT_EQ(crop.rows, k.kept.height);
    if (k.kept.empty()) {
      EXPECT_TRUE(crop.empty());
      continue;
    }
    EXPECT_EQ(crop.ptr(0)[0], a.ptr(k.kept.y)[k.kept.x * 3]);
    EXPECT_EQ(crop.ptr(crop.rows - 1)[crop.cols * 3 - 1],
              a.ptr(k.kept.y + k.kept.height - 1)[(k.kept.x + k.kept.width) * 3 - 1]);
  }

  uint8_t outside[12] = {1, 2, 3};
  Mat borrowed(2, 2, CV_8UC3, outside);
  EXPECT_EQ(borrowed.refcount, nullptr);
  EXPECT_EQ(borrowed.ptr(0)[2], 3);
  EXPECT_TRUE(Mat(0, 3, CV_8UC3).empty());
  EXPECT_TRUE(Mat(2, 2, 5).empty());  // no such pixel type
  const Mat z = Mat::zeros(3, 2, CV_8UC1);
  for (size_t i = 0; i < z.total(); ++i) EXPECT_EQ(z.data[i], 0);
}

TEST(CvImageFileTest, WritesBgrAsRgbFilesAndReadsThemBack) {
  TempDir dir;
  for (int channels : {1, 3, 4}) {
    const Mat image = Pattern(6, 7, channels);
    const std::string png = dir.file("img" + std::to_string(channels) + ".PNG");
    ASSERT_TRUE(imwrite(png, image));
    EXPECT_TRUE(SamePixels(imread(png, IMREAD_UNCHANGED), image)) << channels;
    // stb reads the file on its own: the first sample on disk is the image's third (red).
    int w = 0, h = 0, n = 0;
    stbi_uc* raw = stbi_load(png.c_str(), &w, &h, &n, 0);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(n, channels);
    EXPECT_EQ(raw[0], image.data[channels >= 3 ? 2 : 0]);
    stbi_image_free(raw);
  }
  // Colour mode always gives three B, G, R channels; grey mode one.
  const std::string rgba = dir.file("img4.PNG");
  const Mat colour = imread(rgba);
  ASSERT_EQ(colour.channels(), 3);
  EXPECT_EQ(colour.ptr(1)[3 * 2 + 2], Pattern(6, 7, 4).ptr(1)[4 * 2 + 2]);
  EXPECT_EQ(imread(rgba, IMREAD_GRAYSCALE).channels(), 1);

  // Lossy and uncompressed formats decode at the right size and close to the pixels.
  Mat flat(16, 16, CV_8UC3);  // a smooth gradient, which JPEG keeps closely
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 48; ++x) flat.ptr(y)[x] = static_cast<uint8_t>(y * 8 + x * 3);
  for (const char* name : {"a.jpg", "a.jpeg", "a.bmp"}) {
    ASSERT_TRUE(imwrite(dir.file(name), flat, {IMWRITE_JPEG_QUALITY, 100})) << name;
    const Mat back = imread(dir.file(name));
    ASSERT_EQ(back.size(), flat.size()) << name;
    EXPECT_NEAR(back.ptr(8)[8 * 3], flat.ptr(8)[8 * 3], 12) << name;
  }

  // Refusals: nothing to write, or nowhere to write it.
  EXPECT_FALSE(imwrite(dir.file("x.png"), Mat()));
  EXPECT_FALSE(imwrite(dir.file("x.tiff"), flat));
  EXPECT_FALSE(imwrite(dir.file("noext"), flat));
  EXPECT_FALSE(imwrite(dir.file("missing/x.png"), flat));
}

TEST(CvImageFileTest, UnreadableFilesGiveAnEmptyImage) {
  TempDir dir;
  ASSERT_TRUE(imwrite(dir.file("good.png"), Pattern(20, 20, 3)));
  const std::string png = zelkor::testing::ReadFile(dir.file("good.png"));
  zelkor::testing::WriteFile(dir.file("truncated.png"), png.substr(0, png.size() / 2));
  zelkor::testing::WriteFile(dir.file("text.png"), "not an image at all\n");
  zelkor::testing::WriteFile(dir.file("empty.png"), "");
  ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder.png").c_str(), 0700), 0);
  // The FIFO has no writer: opening it for reading would wait for one forever.
  for (const char* name : {"truncated.png", "text.png", "empty.png", "fifo.png", "folder.png", "missing.png"}) {
    EXPECT_TRUE(imread(dir.file(name)).empty()) << name;
  }
  EXPECT_TRUE(imread("").empty());
  EXPECT_FALSE(imread(dir.file("good.png")).empty());
}

TEST(CvResizeTest, ResizesBilinearlyToASizeOrByFactors) {
  const Mat src = Pattern(9, 13, 3);
  Mat by_size;
  resize(src, by_size, Size(5, 4));
  Mat want(4, 5, CV_8UC3);
  ncnn::resize_bilinear_c3(src.data, 13, 9, want.data, 5, 4);
  EXPECT_TRUE(SamePixels(by_size, want));

  Mat by_factor;
  resize(src, by_factor, Size(), 2.f, 0.5f);
  EXPECT_EQ(by_factor.size(), Size(26, 5));  // 4.5 rows round to 5

  // In place: the source's pixels are read before the destination is replaced.
  Mat same = src.clone();
  resize(same, same, Size(13, 9));
  EXPECT_TRUE(SamePixels(same, src));

  Mat none;
  resize(Mat(), none, Size(3, 3));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace cv
