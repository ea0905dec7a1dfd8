// Frame decoding against the converter alone: accurate seeks and nominal-frame positioning give
// the very bytes ffmpeg extracts itself, interval times match the frames' PTS, and the PPM
// reader and the fake converters cover the failure texts.
#include "reranker/media/frame_decoder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "reranker/media/media_probe.h"
#include "reranker/media/media_settings.h"
#include "reranker/media/tests/media_test_support.h"
#include "support/test_support.h"

namespace video_media {
namespace {

using media_test::scratch;
using media_test::write_script;

class FrameDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch(); }
  void TearDown() override {
    configure_media_ffmpeg_executable("");
    configure_media_decode_constraints(MediaDecodeConstraints{});
    EXPECT_TRUE(media_test::leftover_capture_folders().empty());
  }
};

std::string bytes(const DecodedRgbFrame& frame) { return std::string(frame.rgb.begin(), frame.rgb.end()); }

TEST_F(FrameDecoderTest, AccurateSeekEqualsTheConverterAlone) {
  for (const std::string* path : {&media_test::video_25fps(), &media_test::video_2997fps()}) {
    MediaInfo info;
    std::string error;
    ASSERT_TRUE(probe_media_info(*path, info, error, {})) << error;
    for (double t : {0.0, 0.7, 1.0, 2.04, 2.9}) {
      DecodedRgbFrame frame;
      ASSERT_TRUE(decode_cli_frame(*path, info, t, false, frame, error, {}, true)) << error << " at " << t;
      EXPECT_EQ(frame.width, 64);
      EXPECT_EQ(frame.height, 48);
      EXPECT_EQ(frame.timestamp_seconds, t);
      EXPECT_TRUE(bytes(frame) == media_test::accurate_seek_frame_rgb(*path, t)) << *path << " at " << t;
    }
  }
}

TEST_F(FrameDecoderTest, PositioningLandsOnTheNominalFrame) {
  struct Case {
    const std::string* path;
    std::vector<double> times;
  };
  const Case cases[] = {
      {&media_test::video_25fps(), {0.0, 0.019, 0.02, 0.7, 1.99, 2.0, 2.02, 3.3, 3.96}},
      {&media_test::video_2997fps(), {0.5, 1.7, 1.68, 2.95}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> all = media_test::all_frames_rgb(*c.path);
    FfmpegPositionFrameDecoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(*c.path, error, {})) << error;
    for (double t : c.times) {
      const int64_t index = static_cast<int64_t>(std::floor(t * decoder.media_info().frame_rate + 0.5));
      ASSERT_LT(index, static_cast<int64_t>(all.size()));
      DecodedRgbFrame frame;
      ASSERT_TRUE(decoder.decode(t, frame, error, {})) << error << " at " << t;
      EXPECT_EQ(frame.timestamp_seconds, t);
      EXPECT_TRUE(bytes(frame) == all[index]) << *c.path << " at " << t << " wants frame " << index;
    }
  }
}

TEST_F(FrameDecoderTest, FirstPictureOfStillsAndVideos) {
  DecodedRgbFrame frame;
  std::string error;
  ASSERT_TRUE(decode_rgb_image(media_test::png_image(), frame, error, {})) << error;
  EXPECT_EQ(frame.width, 40);
  EXPECT_EQ(frame.height, 30);
  EXPECT_EQ(frame.timestamp_seconds, 0.0);
  EXPECT_EQ(frame.rgb.size(), 40u * 30u * 3u);

  ASSERT_TRUE(decode_rgb_image(media_test::video_2997fps(), frame, error, {})) << error;
  EXPECT_TRUE(bytes(frame) == media_test::all_frames_rgb(media_test::video_2997fps())[0]);

  EXPECT_FALSE(decode_rgb_image(media_test::audio_only(), frame, error, {}));
  EXPECT_EQ(error.rfind("DECODE_FAILED: ffmpeg frame decode failed: ", 0), 0u) << error;
  EXPECT_TRUE(frame.rgb.empty());
}

TEST_F(FrameDecoderTest, TimesOutsideTheTimelineAreRefused) {
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(probe_media_info(media_test::video_2997fps(), info, error, {})) << error;
  DecodedRgbFrame frame;
  const double nan = std::nan("");
  for (double t : {-0.5, nan, double(INFINITY)}) {
    EXPECT_FALSE(decode_cli_frame(media_test::video_2997fps(), info, t, true, frame, error, {}, true));
    EXPECT_EQ(error, "INVALID_VIDEO_TIMELINE: requested timestamp must be finite and non-negative");
  }
  EXPECT_FALSE(decode_cli_frame(media_test::video_2997fps(), info, info.duration_seconds + 0.002, false, frame, error,
                                {}, true));
  EXPECT_EQ(error, "INVALID_VIDEO_TIMELINE: requested timestamp exceeds video duration");
  decode_cli_frame(media_test::video_2997fps(), info, info.duration_seconds + 0.0005, false, frame, error, {}, true);
  EXPECT_EQ(error.find("INVALID_VIDEO_TIMELINE"), std::string::npos) << error;
}

TEST_F(FrameDecoderTest, DecoderOpensOnlyOnProbedFiles) {
  FfmpegPositionFrameDecoder decoder;
  DecodedRgbFrame frame;
  std::string error;
  EXPECT_FALSE(decoder.decode(0.0, frame, error, {}));
  EXPECT_EQ(error, "DECODER_OPEN_FAILED: ffmpeg executable decoder is not open");
  EXPECT_FALSE(decoder.open(media_test::audio_only(), error, {}));
  EXPECT_EQ(error, "VIDEO_STREAM_NOT_FOUND: ffprobe returned no video stream");
  EXPECT_FALSE(decoder.is_open());
  ASSERT_TRUE(decoder.open(media_test::video_2997fps(), error, {})) << error;
  // A failed open keeps the decoder on its earlier file.
  EXPECT_FALSE(decoder.open(scratch() + "/missing.mp4", error, {}));
  EXPECT_TRUE(decoder.is_open());
  FfmpegPositionFrameDecoder moved = std::move(decoder);
  EXPECT_FALSE(decoder.is_open());
  EXPECT_TRUE(moved.decode(1.0, frame, error, {})) << error;
}

TEST_F(FrameDecoderTest, LegacyPositioningBacksOffAndGivesUp) {
  FfmpegPositionFrameDecoder decoder;
  std::string error;
  ASSERT_TRUE(decoder.open(media_test::video_25fps(), error, {})) << error;
  // A converter that decodes nothing: every attempt comes back empty.
  const std::string runs = scratch() + "/runs.txt";
  configure_media_ffmpeg_executable(write_script("empty", "echo \"$@\" >> '" + runs + "'"));
  MediaDecodeConstraints limits;
  limits.max_legacy_seek_attempts = 2;
  configure_media_decode_constraints(limits);

  DecodedRgbFrame frame;
  EXPECT_FALSE(decoder.decode(3.0, frame, error, {}));
  EXPECT_EQ(error, "VIDEO_DECODE_RETRY_LIMIT: legacy nominal-frame recovery exhausted 2 attempts near timestamp 3.000000");
  std::string log = zelkor::testing::ReadFile(runs);
  // Frame 75: back-offs 16 then 24, so seeks to frames 59 and 51.
  EXPECT_NE(log.find("-ss 2.360000000000000 -noaccurate_seek"), std::string::npos) << log;
  EXPECT_NE(log.find("-ss 2.040000000000000 -noaccurate_seek"), std::string::npos) << log;
  EXPECT_NE(log.find("-protocol_whitelist file -i file:/"), std::string::npos) << log;

  std::filesystem::remove(runs);
  EXPECT_FALSE(decoder.decode(0.3, frame, error, {}));  // window already starts at frame 0
  EXPECT_EQ(error, "VIDEO_DECODE_NO_FRAMES: legacy nominal frame is unavailable near timestamp 0.300000");
  log = zelkor::testing::ReadFile(runs);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("-ss 0.000000000000000 -noaccurate_seek"), std::string::npos) << log;
  EXPECT_NE(log.find("eq(n,8-floor(st(0,t+0.000000000000000)*25.000000000000000+0.5))"), std::string::npos) << log;

  EXPECT_FALSE(decoder.decode(0.019, frame, error, {}));
  EXPECT_EQ(error, "VIDEO_DECODE_NO_FRAMES: ffmpeg emitted no first video frame");
}

TEST_F(FrameDecoderTest, MisbehavingConvertersGiveTheirTexts) {
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(probe_media_info(media_test::video_2997fps(), info, error, {})) << error;
  struct Case {
    std::string body;
    std::string error;
    int32_t timeout_ms;  // short only where the converter never ends
  };
  const Case cases[] = {
      {"trap '' TERM\nwhile :; do sleep 0.05; done", "VIDEO_DECODE_TIMEOUT: ffmpeg frame decode exceeded 300 ms", 300},
      {"echo 'Invalid data found' >&2; exit 1", "DECODE_FAILED: ffmpeg frame decode failed: Invalid data found", 15000},
      {"printf 'garbage'", "DECODE_FAILED: FFmpeg did not emit a binary PPM frame", 15000},
      {"printf 'P6\\n2 2\\n255\\n0123456789a'", "VIDEO_DECODE_NO_FRAMES: FFmpeg emitted a truncated RGB frame", 15000},
      {"exit 0", "VIDEO_DECODE_NO_FRAMES: ffmpeg emitted no frame near timestamp 1.500000", 15000},
  };
  MediaDecodeConstraints limits;
  for (const Case& c : cases) {
    limits.frame_decode_timeout_ms = c.timeout_ms;
    configure_media_decode_constraints(limits);
    configure_media_ffmpeg_executable(write_script("converter", c.body));
    DecodedRgbFrame frame;
    EXPECT_FALSE(decode_cli_frame(media_test::video_2997fps(), info, 1.5, false, frame, error, {}, true)) << c.body;
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(frame.rgb.empty());
  }
  limits.frame_decode_timeout_ms = 300;
  configure_media_decode_constraints(limits);
  configure_media_ffmpeg_executable(write_script("slow", "exec sleep 30"));
  DecodedFrameTimestamp pts;
  EXPECT_FALSE(decode_video_frame_pts(media_test::video_2997fps(), 1.0, 2.0, pts, error, {}));
  EXPECT_EQ(error, "VIDEO_DECODE_TIMEOUT: interval frame decode exceeded deadline");
}

TEST_F(FrameDecoderTest, IntervalTimesAreTheFirstFramesPts) {
  struct Case {
    const std::string* path;
    double start;
    double end;
    double seconds;
    uint64_t milliseconds;
  };
  const Case cases[] = {
      {&media_test::video_25fps(), 2.0, 2.5, 2.0, 2000},
      {&media_test::video_25fps(), 1.01, 1.05, 1.04, 1040},
      {&media_test::video_2997fps(), 1.0, 1.1, 30 * 1001 / 30000.0, 1001},
      {&media_test::video_2997fps(), 0.0, 0.01, 0.0, 0},
  };
  for (const Case& c : cases) {
    DecodedFrameTimestamp pts;
    std::string error;
    ASSERT_TRUE(decode_video_frame_pts(*c.path, c.start, c.end, pts, error, {})) << error << " " << c.start;
    EXPECT_NEAR(pts.seconds, c.seconds, 1e-9) << c.start;
    EXPECT_EQ(pts.milliseconds, c.milliseconds) << c.start;
  }
  DecodedFrameTimestamp pts;
  std::string error;
  EXPECT_FALSE(decode_video_frame_pts(media_test::video_2997fps(), 10.0, 11.0, pts, error, {}));
  EXPECT_EQ(error, "VIDEO_DECODE_NO_FRAMES: no decoded frame in interval");
  for (auto [s, e] : {std::pair{1.0, 1.0}, {-1.0, 1.0}, {0.0, double(INFINITY)}}) {
    EXPECT_FALSE(decode_video_frame_pts(media_test::video_2997fps(), s, e, pts, error, {}));
    EXPECT_EQ(error, "INVALID_VIDEO_TIMELINE: invalid frame decode interval");
  }
  configure_media_ffmpeg_executable(write_script(
      "showinfo", "echo 'config in time_base: 1/25, frame_rate: 25/1' >&2; echo 'n:   0 pts:     50 pts_time:2' >&2"));
  ASSERT_TRUE(decode_video_frame_pts(media_test::video_2997fps(), 2.0, 2.5, pts, error, {})) << error;
  EXPECT_EQ(pts.seconds, 2.0);
  EXPECT_EQ(pts.milliseconds, 2000u);
  EXPECT_FALSE(decode_video_frame_pts(media_test::video_2997fps(), 0.0, 1.0, pts, error, {}));
  EXPECT_EQ(error, "VIDEO_DECODE_NO_FRAMES: decoded PTS is outside interval");
}

TEST(ParsePpmTest, HeadersAndPayloads) {
  const std::string pixels = "abcdefghijkl";  // 2 × 2 × 3
  struct Case {
    std::string data;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"P6\n2 2\n255\n" + pixels, ""},
      {"P6\n2\n# a comment\n2\n255\n" + pixels, ""},
      {"P6 2 2 255\r\n" + pixels, ""},
      {"P6\n2 2\n255\n" + pixels + "trailing", ""},
      {"P6\n2 2\n65535\n" + pixels + pixels, "DECODE_FAILED: FFmpeg emitted an invalid PPM header"},
      {"P6\n0 2\n255\n", "DECODE_FAILED: FFmpeg emitted an invalid PPM header"},
      {"P3\n2 2\n255\n" + pixels, "DECODE_FAILED: FFmpeg did not emit a binary PPM frame"},
      {"", "DECODE_FAILED: FFmpeg did not emit a binary PPM frame"},
      {"P6\n2 x\n255\n" + pixels, "DECODE_FAILED: cannot parse FFmpeg PPM output"},
      {"P6\n2 99999999999\n255\n" + pixels, "DECODE_FAILED: cannot parse FFmpeg PPM output"},
      {"P6\n2 2\n255", "DECODE_FAILED: FFmpeg PPM payload has no header separator"},
      {"P6\n2 2\n255\n" + pixels.substr(1), "VIDEO_DECODE_NO_FRAMES: FFmpeg emitted a truncated RGB frame"},
  };
  for (const Case& c : cases) {
    DecodedRgbFrame frame;
    frame.width = 7;
    std::string error;
    size_t consumed = 0;
    const bool ok = parse_ppm(c.data, 1.25, frame, error, &consumed);
    EXPECT_EQ(ok, c.error.empty()) << c.data;
    if (ok) {
      EXPECT_EQ(frame.width, 2);
      EXPECT_EQ(frame.height, 2);
      EXPECT_EQ(frame.timestamp_seconds, 1.25);
      EXPECT_EQ(bytes(frame), pixels);
      EXPECT_EQ(c.data.substr(consumed - pixels.size(), pixels.size()), pixels);
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(frame.width, 7);  // untouched on failure
    }
  }
}

}  // namespace
}  // namespace video_media
