// Owned copies of borrowed frames (plane sizes by format, line sizes kept, planes inside the one
// block) and the RGB frame's views as an image and as a tensor, borrowed when rows are tight.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/common_log.h"
#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/face/asset/ffmpeg/ffmpeg_utils.h"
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

namespace tamsel::asset {
namespace {

TEST(TamselFrameMergeTest, VideoFramesSideBySideWithEvenSizes) {
  std::vector<std::vector<uint8_t>> a(8), b(8);
  Frame left = Video(kPixelFormatRGB24, 5, 3, a, {15});
  Frame right = Video(kPixelFormatRGB24, 7, 3, b, {24});
  left.pts = 1000, left.duration = 500, right.pts = 200, right.duration = 100;
  const Frame* inputs[] = {&left, &right};
  Frame* merged = nullptr;
  ASSERT_EQ(mergeFrames2Frame(inputs, 2, &merged), 0);
  EXPECT_EQ(merged->videoFormat.width, 10);
  EXPECT_EQ(merged->videoFormat.height, 2);
  EXPECT_EQ(merged->linesize[0], 32);
  EXPECT_EQ(merged->pts, 200);
  EXPECT_EQ(merged->duration, 1300);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(std::memcmp(merged->data[0] + 32 * r, left.data[0] + 15 * r, 12), 0);
    EXPECT_EQ(std::memcmp(merged->data[0] + 32 * r + 12, right.data[0] + 24 * r, 18), 0);
    EXPECT_EQ(merged->data[0][32 * r + 30], 0);  // the row's padding stays zero
  }
  freeFrame(&merged);

  // Planar 4:2:0: chroma rows go to half the luma offset, in planes a quarter of the luma apart.
  std::vector<std::vector<uint8_t>> c(8), d(8);
  Frame y1 = Video(kPixelFormatYUV420P, 4, 4, c, {4, 2, 2});
  Frame y2 = Video(kPixelFormatYUV420P, 7, 4, d, {8, 4, 4});
  const Frame* yuv[] = {&y1, &y2};
  ASSERT_EQ(mergeFrames2Frame(yuv, 2, &merged), 0);
  EXPECT_EQ(merged->videoFormat.width, 10);
  EXPECT_EQ(merged->linesize[1], 5);
  EXPECT_EQ(merged->data[1], merged->data[0] + 40);
  EXPECT_EQ(merged->data[2], merged->data[1] + 10);
  EXPECT_EQ(merged->data[0][10 * 3 + 4 + 5], y2.data[0][8 * 3 + 5]);
  EXPECT_EQ(merged->data[2][5 * 1 + 2 + 2], y2.data[2][4 * 1 + 2]);
  EXPECT_EQ(merged->data[1][5 * 1 + 1], y1.data[1][2 * 1 + 1]);
  freeFrame(&merged);

  // One frame: an even-sized copy.
  std::vector<std::vector<uint8_t>> e(8);
  Frame nv = Video(kPixelFormatNV12, 5, 3, e, {6, 6});
  const Frame* one[] = {&nv};
  ASSERT_EQ(mergeFrames2Frame(one, 1, &merged), 0);
  EXPECT_EQ(merged->videoFormat.width, 4);
  EXPECT_EQ(merged->videoFormat.height, 2);
  EXPECT_EQ(merged->data[1][3], nv.data[1][3]);
  EXPECT_EQ(merged->pts, nv.pts);
  freeFrame(&merged);
}

TEST(TamselFrameMergeTest, AudioPlanesJoinAndDisagreeingInputsAreRefused) {
  std::vector<uint8_t> a0(2048, 1), a1(2048, 2), b0(1024, 3), b1(1024, 4);
  Frame first{}, second{};
  for (Frame* f : {&first, &second}) {
    f->type = kFrameTypeAudio;
    f->audioFormat = {44100, 0, 3, 2, 8};
  }
  first.audioFormat.samples = 1024, second.audioFormat.samples = 512;
  first.data[0] = a0.data(), first.data[1] = a1.data(), first.linesize[0] = first.linesize[1] = 2048;
  second.data[0] = b0.data(), second.data[1] = b1.data(), second.linesize[0] = second.linesize[1] = 1024;
  const Frame* both[] = {&first, &second};
  Frame* merged = nullptr;
  ASSERT_EQ(mergeFrames2Frame(both, 2, &merged), 0);
  EXPECT_EQ(merged->audioFormat.samples, 1536);
  EXPECT_EQ(merged->audioFormat.sampleRate, 44100);
  EXPECT_EQ(merged->linesize[0], 3072);
  EXPECT_EQ(merged->linesize[1], 3072);
  EXPECT_EQ(merged->data[0][2047], 1);
  EXPECT_EQ(merged->data[0][2048], 3);
  EXPECT_EQ(merged->data[1], merged->data[0] + 3072);
  EXPECT_EQ(merged->data[1][3071], 4);
  freeFrame(&merged);

  std::vector<std::vector<uint8_t>> v(8), g(8);
  Frame video = Video(kPixelFormatRGB24, 4, 2, v, {12});
  Frame grey = Video(kPixelFormatGray8, 4, 2, g, {4});
  Frame taller = video;
  taller.videoFormat.height = 4;
  Frame other_rate = second;
  other_rate.audioFormat.sampleRate = 48000;
  const Frame* mixed[] = {&video, &first};
  const Frame* heights[] = {&video, &taller};
  const Frame* rates[] = {&first, &other_rate};
  const Frame* greys[] = {&grey};
  Frame* untouched = &video;
  zelkor::testing::TempDir dir;
  AppConfig log;
  log.log_file = dir.file("merge.log");
  CommonLog::init(log);
  EXPECT_EQ(mergeFrames2Frame(mixed, 2, &untouched), -1);
  EXPECT_EQ(mergeFrames2Frame(heights, 2, &untouched), -1);
  EXPECT_EQ(mergeFrames2Frame(rates, 2, &untouched), -1);
  EXPECT_EQ(mergeFrames2Frame(greys, 1, &untouched), -1);
  EXPECT_EQ(mergeFrames2Frame(mixed, 0, &untouched), -1);
  EXPECT_EQ(mergeFrames2Frame(nullptr, 2, &untouched), -1);
  EXPECT_EQ(untouched, &video);
  log.log_file.clear();
  CommonLog::init(log);
  const std::string text = zelkor::testing::ReadFile(dir.file("merge.log"));
  for (const char* line : {"src=frame.cc msg=frame type shoudle be same!\n", "msg=video format shoudle be same!\n",
                           "msg=audio format shoudle be same!\n",
                           "msg=FAILED TO CALL inCount>0 && ppInFrames != nullptr with error: -1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
}  // namespace tamsel::asset

namespace tamsel::asset {
namespace {

TEST(TamselFrameFormatsTest, SampleFormatsAndDecodedPixelFormats) {
  struct Case {
    SampleFormat format;
    bool planar;
    int bytes;
    const char* name;
  };
  for (const Case& c : {Case{0, false, 1, "u8"}, Case{1, false, 2, "s16"}, Case{3, false, 4, "flt"},
                        Case{8, true, 4, "fltp"}, Case{9, true, 8, "dblp"}, Case{11, true, 8, "s64p"}}) {
    EXPECT_EQ(sampleFormatIsPlanar(c.format), c.planar) << c.name;
    EXPECT_EQ(sampleSizeInBytes(c.format), c.bytes) << c.name;
    EXPECT_STREQ(sampleFormatName(c.format), c.name);
  }
  EXPECT_EQ(sampleFormatName(99), nullptr);
  EXPECT_EQ(sampleSizeInBytes(99), 0);
  EXPECT_FALSE(sampleFormatIsPlanar(99));

  const AVChannelLayout layout = ffmpeg::utils::channelLayoutFromAudioFormat({48000, 0, AV_CH_LAYOUT_STEREO, 2, 8});
  EXPECT_EQ(layout.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_EQ(layout.nb_channels, 2);
  EXPECT_EQ(layout.u.mask, AV_CH_LAYOUT_STEREO);

  EXPECT_EQ(ffmpeg::s_formatMap.lookup(AV_PIX_FMT_RGB24), kPixelFormatRGB24);
  EXPECT_EQ(ffmpeg::s_formatMap.lookup(AV_PIX_FMT_GRAY8), kPixelFormatGray8);
  EXPECT_EQ(ffmpeg::s_formatMap.lookup(AV_PIX_FMT_YUV420P), kPixelFormatUnknown);
}

}  // namespace
}  // namespace tamsel::asset
