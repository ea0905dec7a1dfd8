// Bilinear resizing, the similarity transform and affine warping against numpy
// (tests/models/pixels.py computes the same fixed-point rule independently), and the pixel
// conversions between 8-bit images and float tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ncnn/mat.h"
#include "platform/ncnn/pixel.h"
#include "support/test_support.h"

namespace ncnn {
namespace {

using Bytes = std::vector<uint8_t>;

class NcnnPixelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    auto r = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {"-m", "tests.models.pixels", dir_->path()},
                                  std::chrono::seconds(120), options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir_->file("pixels_refs.json"));
    refs_ = new nlohmann::json(nlohmann::json::parse(in));
  }
  static void TearDownTestSuite() {
    delete refs_;
    delete dir_;
  }
  static Bytes Load(const nlohmann::json& name) {
    const std::string s = zelkor::testing::ReadFile(dir_->file(name.get<std::string>()));
    return Bytes(s.begin(), s.end());
  }

  static zelkor::testing::TempDir* dir_;
  static nlohmann::json* refs_;
};

zelkor::testing::TempDir* NcnnPixelTest::dir_ = nullptr;
nlohmann::json* NcnnPixelTest::refs_ = nullptr;

using ResizeFn = void (*)(const unsigned char*, int, int, unsigned char*, int, int);
using ResizeStridedFn = void (*)(const unsigned char*, int, int, int, unsigned char*, int, int, int);
using WarpFn = void (*)(const unsigned char*, int, int, int, unsigned char*, int, int, int, const float*, int,
                        unsigned int);
const ResizeFn kResize[] = {nullptr, resize_bilinear_c1, resize_bilinear_c2, resize_bilinear_c3, resize_bilinear_c4};
const ResizeStridedFn kResizeStrided[] = {nullptr, resize_bilinear_c1, resize_bilinear_c2, resize_bilinear_c3,
                                          resize_bilinear_c4};
const WarpFn kWarp[] = {nullptr, warpaffine_bilinear_c1, warpaffine_bilinear_c2, warpaffine_bilinear_c3,
                        warpaffine_bilinear_c4};

// Packed rows copied into rows `stride` bytes apart, the gap filled with a marker.
Bytes Spread(const Bytes& packed, int row_bytes, int rows, int stride) {
  Bytes out(static_cast<size_t>(stride) * rows, 0x5a);
  for (int y = 0; y < rows; ++y) std::memcpy(&out[y * stride], &packed[y * row_bytes], row_bytes);
  return out;
}

TEST_F(NcnnPixelTest, ResizeEqualsNumpyPackedAndStrided) {
  for (const auto& c : (*refs_)["resize"]) {
    const int sw = c["srcw"], sh = c["srch"], ch = c["c"], w = c["w"], h = c["h"];
    SCOPED_TRACE(testing::Message() << sw << "x" << sh << "x" << ch << " -> " << w << "x" << h);
    const Bytes src = Load(c["src"]), want = Load(c["dst"]);
    Bytes got(want.size());
    kResize[ch](src.data(), sw, sh, got.data(), w, h);
    EXPECT_EQ(got, want);

    // Rows with gaps on both sides: the gaps are neither read nor written.
    const int sstride = sw * ch + 7, dstride = w * ch + 5;
    const Bytes spread = Spread(src, sw * ch, sh, sstride);
    Bytes out(static_cast<size_t>(dstride) * h, 0xa5);
    kResizeStrided[ch](spread.data(), sw, sh, sstride, out.data(), w, h, dstride);
    Bytes expect = Spread(want, w * ch, h, dstride);
    for (int y = 0; y < h; ++y) std::memset(&expect[y * dstride + w * ch], 0xa5, 5);
    EXPECT_EQ(out, expect);
  }
}

TEST_F(NcnnPixelTest, SimilarityTransformMatchesLeastSquaresAndInverts) {
  for (const auto& c : (*refs_)["warp"]) {
    const std::vector<float> from = c["from"], to = c["to"], want = c["tm"];
    float tm[6];
    get_affine_transform(from.data(), to.data(), 5, tm);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(tm[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << i;
    float inv[6], round_trip[2];
    invert_affine_transform(tm, inv);
    const float x = 13.f, y = -4.f;
    const float u = tm[0] * x + tm[1] * y + tm[2], v = tm[3] * x + tm[4] * y + tm[5];
    round_trip[0] = inv[0] * u + inv[1] * v + inv[2];
    round_trip[1] = inv[3] * u + inv[4] * v + inv[5];
    EXPECT_NEAR(round_trip[0], x, 1e-3);
    EXPECT_NEAR(round_trip[1], y, 1e-3);
  }
  // Points that all coincide fix no rotation or scale: the centroids' translation.
  const float same[4] = {2, 3, 2, 3}, moved[4] = {7, 1, 9, 1};
  float tm[6];
  get_affine_transform(same, moved, 2, tm);
  const float translation[6] = {1, 0, 6, 0, 1, -2};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(tm[i], translation[i]) << i;
  const float singular[6] = {1, 2, 0, 2, 4, 0};
  float inv[6];
  invert_affine_transform(singular, inv);
  for (float f : inv) EXPECT_EQ(f, 0);
}

TEST_F(NcnnPixelTest, WarpEqualsNumpyAndLeavesUncoveredPixelsWhenAsked) {
  for (const auto& c : (*refs_)["warp"]) {
    const int sw = c["srcw"], sh = c["srch"], ch = c["c"], w = c["w"], h = c["h"];
    const unsigned border = c["border"];
    const std::vector<float> tm = c["tm"];
    SCOPED_TRACE(testing::Message() << ch << " channels, " << w << "x" << h);
    const Bytes src = Load(c["src"]), want = Load(c["dst"]);
    Bytes got(want.size());
    kWarp[ch](src.data(), sw, sh, sw * ch, got.data(), w, h, w * ch, tm.data(), 0, border);
    EXPECT_EQ(got, want);

    // Type -233: a pixel with no source sample around its position keeps what it held.
    Bytes kept(want.size(), 0xab);
    kWarp[ch](src.data(), sw, sh, sw * ch, kept.data(), w, h, w * ch, tm.data(), -233, border);
    int untouched = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double px = tm[0] * double(x) + tm[1] * double(y) + tm[2];
        const double py = tm[3] * double(x) + tm[4] * double(y) + tm[5];
        const bool outside = px <= -1 || py <= -1 || px >= sw || py >= sh;
        for (int k = 0; k < ch; ++k) {
          const size_t i = (static_cast<size_t>(y) * w + x) * ch + k;
          EXPECT_EQ(kept[i], outside ? 0xab : want[i]);
        }
        untouched += outside;
      }
    }
    if (ch != 4) {
      EXPECT_GT(untouched, 0);  // these cases reach past the image
    }
  }
}

TEST_F(NcnnPixelTest, FromPixelsConvertsLayoutsIntoFloatChannels) {
  const auto& g = (*refs_)["gray"];
  const int w = g["w"], h = g["h"];
  const Bytes rgb = Load(g["rgb"]), gray = Load(g["gray"]);
  const size_t n = static_cast<size_t>(w) * h;
  Bytes bgr(rgb), rgba(n * 4);
  for (size_t i = 0; i < n; ++i) {
    std::swap(bgr[i * 3], bgr[i * 3 + 2]);
    for (int k = 0; k < 3; ++k) rgba[i * 4 + k] = rgb[i * 3 + k];
    rgba[i * 4 + 3] = static_cast<uint8_t>(i);
  }
  // Expected channel planes, one byte source per channel: index into rgb (0..2) or alpha (3).
  struct Case {
    const Bytes* pixels;
    int type;
    std::vector<int> channels;
  };
  const Case cases[] = {
      {&rgb, Mat::PIXEL_RGB, {0, 1, 2}},     {&bgr, Mat::PIXEL_BGR, {2, 1, 0}},
      {&bgr, Mat::PIXEL_BGR2RGB, {0, 1, 2}}, {&rgb, Mat::PIXEL_RGB2BGR, {2, 1, 0}},
      {&rgba, Mat::PIXEL_RGBA, {0, 1, 2, 3}}, {&rgba, Mat::PIXEL_RGBA2BGR, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Mat m = Mat::from_pixels(c.pixels->data(), c.type, w, h);
    ASSERT_EQ(m.dims, 3);
    ASSERT_EQ(m.c, static_cast<int>(c.channels.size()));
    for (int q = 0; q < m.c; ++q) {
      const float* p = m.channel(q);
      for (size_t i = 0; i < n; ++i) {
        const int src = c.channels[q];
        EXPECT_EQ(p[i], src == 3 ? float(i & 0xff) : float(rgb[i * 3 + src]));
      }
    }
  }
  // Grey from colour, and grey widened back to three equal channels.
  for (const auto& [pixels, type] : {std::pair{&rgb, int(Mat::PIXEL_RGB2GRAY)}, {&bgr, int(Mat::PIXEL_BGR2GRAY)},
                                     {&rgba, int(Mat::PIXEL_RGBA2GRAY)}}) {
    const Mat m = Mat::from_pixels(pixels->data(), type, w, h);
    ASSERT_EQ(m.c, 1);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(m[i], gray[i]) << type;
  }
  const Mat widened = Mat::from_pixels(gray.data(), Mat::PIXEL_GRAY2RGB, w, h);
  ASSERT_EQ(widened.c, 3);
  EXPECT_EQ(widened.channel(2)[5], gray[5]);

  // Rows with a gap: the stride form reads only the pixels.
  const Bytes spread = Spread(rgb, w * 3, h, w * 3 + 9);
  const Mat strided = Mat::from_pixels(spread.data(), Mat::PIXEL_RGB, w, h, w * 3 + 9);
  const Mat packed = Mat::from_pixels(rgb.data(), Mat::PIXEL_RGB, w, h);
  EXPECT_EQ(std::memcmp(strided.data, packed.data, packed.total() * 4), 0);

  // Nonsense gives the empty tensor.
  EXPECT_TRUE(Mat::from_pixels(rgb.data(), 0, w, h).empty());
  EXPECT_TRUE(Mat::from_pixels(rgb.data(), 9 | (1 << 16), w, h).empty());
  EXPECT_TRUE(Mat::from_pixels(rgb.data(), Mat::PIXEL_RGB, 0, h).empty());
  EXPECT_TRUE(Mat::from_pixels(nullptr, Mat::PIXEL_RGB, w, h).empty());
  EXPECT_TRUE(Mat::from_pixels_resize(rgb.data(), Mat::PIXEL_RGB, w, h, 0, 4).empty());
}

TEST_F(NcnnPixelTest, FromPixelsResizeIsTheResizeThenTheConversion) {
  const auto& c = (*refs_)["resize"][1];  // 37 × 23 × 3 → 16 × 12
  ASSERT_EQ(c["c"], 3);
  const int sw = c["srcw"], sh = c["srch"], w = c["w"], h = c["h"];
  const Bytes src = Load(c["src"]), want = Load(c["dst"]);
  const Bytes spread = Spread(src, sw * 3, sh, sw * 3 + 4);
  for (const Mat& m : {Mat::from_pixels_resize(src.data(), Mat::PIXEL_RGB2BGR, sw, sh, w, h),
                       Mat::from_pixels_resize(spread.data(), Mat::PIXEL_RGB2BGR, sw, sh, sw * 3 + 4, w, h)}) {
    ASSERT_EQ(m.w, w);
    ASSERT_EQ(m.h, h);
    for (int q = 0; q < 3; ++q) {
      for (int i = 0; i < w * h; ++i) EXPECT_EQ(m.channel(q)[i], want[i * 3 + (2 - q)]);
    }
  }
}

TEST_F(NcnnPixelTest, ToPixelsRoundsClampsAndConverts) {
  Mat m(3, 1, 3);
  const float values[3][3] = {{-3.4f, 0.49f, 127.5f}, {255.6f, 1e9f, 12.f}, {-0.5f, 254.5f, 7.f}};
  for (int q = 0; q < 3; ++q)
    for (int x = 0; x < 3; ++x) m.channel(q)[x] = values[q][x];
  uint8_t rgb[9], bgr[9], gray[3];
  m.to_pixels(rgb, Mat::PIXEL_RGB);
  m.to_pixels(bgr, Mat::PIXEL_RGB2BGR);
  m.to_pixels(gray, Mat::PIXEL_RGB2GRAY);
  const uint8_t want_rgb[9] = {0, 255, 0, 0, 255, 255, 128, 12, 7};
  EXPECT_EQ(std::memcmp(rgb, want_rgb, 9), 0);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(bgr[x * 3], rgb[x * 3 + 2]);
    EXPECT_EQ(bgr[x * 3 + 2], rgb[x * 3]);
    EXPECT_EQ(gray[x], (77 * rgb[x * 3] + 150 * rgb[x * 3 + 1] + 29 * rgb[x * 3 + 2] + 128) >> 8);
  }
  // A tensor whose channel count does not fit the type writes nothing.
  uint8_t untouched[16] = {};
  Mat(3, 1, 2).to_pixels(untouched, Mat::PIXEL_RGB);
  for (uint8_t b : untouched) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace ncnn
