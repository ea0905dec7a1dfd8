// Owned copies of borrowed frames (plane sizes by format, line sizes kept, planes inside the one
// block) and the RGB frame's views as an image and as a tensor, borrowed when rows are tight.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video_face_ocr_zk_service/core/face/asset/frame.h"
#include "video_face_ocr_zk_service/core/face/toolkit/image.h"

namespace tamsel::asset {
namespace {

Frame Video(PixelFormat format, int w, int h, std::vector<std::vector<uint8_t>>& planes, std::vector<int> lines) {
  Frame f{};
  f.type = kFrameTypeVideo;
  f.pts = 40000;
  f.duration = INT64_MIN;
  f.videoFormat = {w, h, format, {1, 1}};
  for (size_t i = 0; i < lines.size(); ++i) {
    planes[i].resize(static_cast<size_t>(lines[i]) * h);
    for (size_t k = 0; k < planes[i].size(); ++k) planes[i][k] = static_cast<uint8_t>(k * 13 + i);
    f.data[i] = planes[i].data();
    f.linesize[i] = lines[i];
  }
  return f;
}

TEST(TamselFrameTest, ClonesCopyEachPlaneByFormatIntoOneBlock) {
  std::vector<std::vector<uint8_t>> planes(8);
  struct Case {
    PixelFormat format;
    int w, h;
    std::vector<int> lines;
    std::vector<size_t> bytes;
  };
  const Case cases[] = {
      {kPixelFormatRGB24, 5, 3, {32}, {96}},               // rows wider than 3 × width keep their size
      {kPixelFormatYUV420P, 6, 5, {8, 4, 4}, {40, 10, 10}},  // odd height: (5 × 4) / 2 chroma bytes
      {kPixelFormatNV12, 4, 4, {4, 4}, {16, 8}},
      {kPixelFormatGray8, 3, 2, {3}, {6}},
  };
  for (const Case& c : cases) {
    Frame in = Video(c.format, c.w, c.h, planes, c.lines);
    Frame* copy = nullptr;
    ASSERT_EQ(cloneFrame(&in, &copy), 0) << c.format;
    EXPECT_EQ(copy->pts, 40000);
    EXPECT_EQ(copy->duration, INT64_MIN);
    EXPECT_EQ(copy->videoFormat.width, c.w);
    const uint8_t* next = reinterpret_cast<uint8_t*>(copy + 1);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(copy->linesize[i], c.lines[i]);
      EXPECT_EQ(copy->data[i], next) << "plane " << i << " follows the record and the planes before it";
      EXPECT_EQ(std::memcmp(copy->data[i], in.data[i], c.bytes[i]), 0);
      next += c.bytes[i];
    }
    EXPECT_EQ(copy->data[c.bytes.size()], nullptr);
    EXPECT_EQ(freeFrame(&copy), 0);
    EXPECT_EQ(copy, nullptr);
  }
  // Audio: the non-null planes, linesize bytes each.
  std::vector<uint8_t> left(64, 1), right(64, 2);
  Frame audio{};
  audio.type = kFrameTypeAudio;
  audio.data[0] = left.data(), audio.data[1] = right.data();
  audio.linesize[0] = audio.linesize[1] = 64;
  audio.audioFormat = {48000, 16, 3, 2, 8};
  Frame* copy = nullptr;
  ASSERT_EQ(cloneFrame(&audio, &copy), 0);
  EXPECT_EQ(copy->data[1][63], 2);
  EXPECT_EQ(copy->data[2], nullptr);
  EXPECT_EQ(copy->audioFormat.sampleRate, 48000);
  freeFrame(&copy);

  // Refusals.
  Frame odd = Video(3, 2, 2, planes, {6});
  Frame* untouched = reinterpret_cast<Frame*>(&odd);
  EXPECT_EQ(cloneFrame(&odd, &untouched), -1);
  EXPECT_EQ(untouched, &odd);
  odd.type = 7;
  EXPECT_EQ(cloneFrame(&odd, &copy), -1);
  EXPECT_EQ(cloneFrame(nullptr, &copy), -1);
  EXPECT_EQ(cloneFrame(&audio, nullptr), -1);
  EXPECT_EQ(freeFrame(&copy), -1);
  EXPECT_EQ(freeFrame(nullptr), -1);
}

TEST(TamselFrameTest, RgbFramesBecomeImagesAndTensors) {
  std::vector<std::vector<uint8_t>> planes(8);
  // Tight: 4 × 3 pixels, rows of 12 bytes, borrowed.
  Frame tight = Video(kPixelFormatRGB24, 4, 3, planes, {12});
  const cv::Mat image = image::cvImageFromFrame(&tight);
  EXPECT_EQ(image.data, tight.data[0]);
  EXPECT_EQ(image.rows, 3);
  EXPECT_EQ(image.cols, 4);
  const ncnn::Mat view = image::ncnnMatFromFrame(&tight);
  EXPECT_EQ(view.data, tight.data[0]);
  EXPECT_EQ(view.refcount, nullptr);
  EXPECT_EQ(view.w, 3);
  EXPECT_EQ(view.h, 4);
  EXPECT_EQ(view.c, 3);
  EXPECT_EQ(view.cstep, 12u);

  // Padded rows (20 bytes for 4 pixels): copies with the rows packed.
  std::vector<std::vector<uint8_t>> padded_planes(8);
  Frame padded = Video(kPixelFormatRGB24, 4, 3, padded_planes, {20});
  const cv::Mat packed = image::cvImageFromFrame(&padded);
  EXPECT_NE(packed.data, padded.data[0]);
  const ncnn::Mat rows = image::ncnnMatFromFrame(&padded);
  EXPECT_NE(rows.data, padded.data[0]);
  EXPECT_EQ(rows.cstep, 12u);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(std::memcmp(packed.ptr(r), padded.data[0] + 20 * r, 12), 0) << r;
    EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(rows.data) + 12 * r, padded.data[0] + 20 * r, 12), 0) << r;
  }
  // Into an existing tensor with its own channel step.
  ncnn::Mat target(3, 4, 3, size_t{1});
  target.cstep = 16;
  EXPECT_EQ(image::frame2NcnnImage(&padded, target), 0);
  EXPECT_EQ(static_cast<const uint8_t*>(target.data)[16 * 2 + 11], padded.data[0][20 * 2 + 11]);
}

}  // namespace
}  // namespace tamsel::asset
