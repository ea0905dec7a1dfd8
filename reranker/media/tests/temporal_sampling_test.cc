// Temporal sampling: bags from real files equal the nominal frames, and fake converters that
// decode only some positions (or stall) drive the recovery ladder, substitution and counters.
#include "reranker/media/temporal_sampling.h"

#include <cmath>

#include <gtest/gtest.h>

#include "reranker/media/media_probe.h"
#include "reranker/media/media_settings.h"
#include "reranker/media/tests/media_test_support.h"
#include "support/test_support.h"

namespace video_media {
namespace {

using media_test::scratch;
using media_test::write_script;

std::string bytes(const DecodedRgbFrame& frame) { return std::string(frame.rgb.begin(), frame.rgb.end()); }

class TemporalSamplingTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch(); }
  void TearDown() override {
    configure_media_ffmpeg_executable("");
    configure_media_ffprobe_executable("");
    configure_media_decode_constraints(MediaDecodeConstraints{});
    EXPECT_TRUE(media_test::leftover_capture_folders().empty());
  }

  // A 10 s, 25 fps "video" whose converter answers a 1 × 1 frame, holding the first three
  // characters of the seek time, only for accurate seeks to the `decodable` times and inexact
  // (positioning) seeks to the `positioned` ones; `stalling` seek times never end. Each sample
  // has `timeout_ms`.
  void fake_tools(const std::string& decodable, const std::string& stalling, const std::string& positioned = "none",
                  int32_t timeout_ms = 20000) {
    const std::string report = scratch() + "/fake_report.json";
    zelkor::testing::WriteFile(
        report, R"({"streams":[{"width":1,"height":1,"duration":"10.0","avg_frame_rate":"25/1"}],"format":{}})");
    configure_media_ffprobe_executable(write_script("fake_probe", "cat '" + report + "'"));
    configure_media_ffmpeg_executable(write_script(
        "fake_converter",
        "ss=''; accurate=1\n"
        "while [ $# -gt 0 ]; do case \"$1\" in -ss) ss=\"$2\"; shift;; -noaccurate_seek) accurate=0;; esac; shift; done\n"
        "case \"$ss\" in " + stalling + ") exec sleep 30;; esac\n"
        "frame() { printf 'P6\\n1 1\\n255\\n%.3s' \"$ss\"; }\n"
        "if [ $accurate = 1 ]; then case \"$ss\" in " + decodable + ") frame;; esac\n"
        "else case \"$ss\" in " + positioned + ") frame;; esac; fi"));
    MediaDecodeConstraints limits;
    limits.max_legacy_seek_attempts = 1;
    limits.temporal_sample_timeout_ms = timeout_ms;
    configure_media_decode_constraints(limits);
  }
};

TEST(TemporalRatiosTest, DurationPolicy) {
  const std::vector<double> eight{0.06, 0.18, 0.30, 0.42, 0.58, 0.70, 0.82, 0.94};
  EXPECT_EQ(video_temporal_sample_ratios(0.0), eight);
  EXPECT_EQ(video_temporal_sample_ratios(std::nan("")), eight);
  EXPECT_EQ(video_temporal_sample_ratios(60.0), eight);
  EXPECT_EQ(video_temporal_sample_ratios(5.0), std::vector<double>{0.5});
  EXPECT_EQ(video_temporal_sample_ratios(15.0), (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(video_temporal_sample_ratios(30.0), (std::vector<double>{0.5 / 3, 1.5 / 3, 2.5 / 3}));
  EXPECT_EQ(video_temporal_sample_ratios(59.9), (std::vector<double>{0.125, 0.375, 0.625, 0.875}));
  EXPECT_EQ(round_to_millisecond(0.0625), 0.062);  // exact ties go to the even millisecond
  EXPECT_EQ(round_to_millisecond(0.1875), 0.188);
  EXPECT_EQ(round_to_millisecond(1.0005), 1.0);  // stored a little below the tie
  EXPECT_EQ(round_to_millisecond(0.0025), 0.003);  // stored a little above it
  EXPECT_EQ(round_to_millisecond(3.0004999), 3.0);
  EXPECT_EQ(round_to_millisecond(-0.0), -0.0);
}

TEST_F(TemporalSamplingTest, BagsFromRealFilesAreTheNominalFrames) {
  const std::vector<std::string> all = media_test::all_frames_rgb(media_test::video_25fps());
  MediaInfo info;
  std::vector<DecodedRgbFrame> frames;
  std::vector<double> requested;
  std::vector<double> decoded;
  std::string error;
  TemporalBagDecodeReport report;
  report.substituted_samples = 9;
  // 4 s (the video stream's duration, not the container's 7 s): one frame in the middle.
  ASSERT_TRUE(decode_temporal_bag(media_test::video_25fps(), {}, info, frames, requested, decoded, {}, error, &report,
                                  true))
      << error;
  EXPECT_EQ(requested, std::vector<double>{2.0});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(bytes(frames[0]) == all[50]);
  EXPECT_EQ(report.substituted_samples, 0u);

  ASSERT_TRUE(decode_temporal_bag(media_test::video_25fps(), {0.1, 0.5, 0.9}, info, frames, requested, decoded, {},
                                  error, &report, false))
      << error;
  EXPECT_EQ(requested, (std::vector<double>{0.4, 2.0, 3.6}));
  EXPECT_EQ(decoded, requested);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(bytes(frames[0]) == all[10]);
  EXPECT_TRUE(bytes(frames[1]) == all[50]);
  EXPECT_TRUE(bytes(frames[2]) == all[90]);
  EXPECT_EQ(report.nearby_seek_recoveries + report.substituted_samples + report.timed_out_samples, 0u);
}

TEST_F(TemporalSamplingTest, FailedSamplesTakeTheNearestDecodedFrame) {
  struct Case {
    std::string decodable;
    std::vector<double> requested;
    std::vector<std::string> pixels;
    std::vector<double> decoded;
    TemporalBagDecodeReport report;
  };
  const Case cases[] = {
      {"4.000000000000000", {2.0, 4.0, 7.0}, {"4.0", "4.0", "4.0"}, {4.0, 4.0, 4.0}, {0, 2, 0}},
      // A tie goes to the lower slot.
      {"1.000000000000000|3.000000000000000", {1.0, 2.0, 3.0}, {"1.0", "1.0", "3.0"}, {1.0, 1.0, 3.0}, {0, 1, 0}},
      {"4.000000000000000|5.900000000000000", {4.0, 6.0}, {"4.0", "5.9"}, {4.0, 5.9}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    fake_tools(c.decodable, "none");
    MediaInfo info;
    std::string error;
    ASSERT_TRUE(probe_media_info(media_test::png_image(), info, error, {})) << error;
    std::vector<DecodedRgbFrame> frames;
    std::vector<double> decoded;
    TemporalBagDecodeReport report;
    ASSERT_TRUE(decode_temporal_samples(media_test::png_image(), info, c.requested, frames, decoded, {}, error, &report))
        << error;
    ASSERT_EQ(frames.size(), c.pixels.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(bytes(frames[i]), c.pixels[i]) << i;
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(report.nearby_seek_recoveries, c.report.nearby_seek_recoveries);
    EXPECT_EQ(report.substituted_samples, c.report.substituted_samples);
    EXPECT_EQ(report.timed_out_samples, c.report.timed_out_samples);
  }

  // Nothing decodes: the last candidate's error (8 − 8 = 0 s, by accurate seeking).
  fake_tools("none", "none");
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(probe_media_info(media_test::png_image(), info, error, {})) << error;
  std::vector<DecodedRgbFrame> frames;
  std::vector<double> decoded;
  TemporalBagDecodeReport report;
  EXPECT_FALSE(decode_temporal_samples(media_test::png_image(), info, {8.0}, frames, decoded, {}, error, &report));
  EXPECT_EQ(error, "VIDEO_DECODE_NO_FRAMES: ffmpeg emitted no frame near timestamp 0.000000");
}

TEST_F(TemporalSamplingTest, StallingSamplesTimeOutOneByOne) {
  // Positioning near 2 s seeks to frame 34 (1.36 s), which stalls; near 4 s it seeks to frame 84
  // (3.36 s), which decodes.
  fake_tools("none", "1.*", "3.360000000000000", 1000);
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(probe_media_info(media_test::png_image(), info, error, {})) << error;
  std::vector<DecodedRgbFrame> frames;
  std::vector<double> decoded;
  TemporalBagDecodeReport report;
  ASSERT_TRUE(decode_temporal_samples(media_test::png_image(), info, {2.0, 4.0}, frames, decoded, {}, error, &report))
      << error;
  EXPECT_EQ(decoded, (std::vector<double>{4.0, 4.0}));
  EXPECT_EQ(bytes(frames[0]), "3.3");
  EXPECT_EQ(report.timed_out_samples, 1u);
  EXPECT_EQ(report.substituted_samples, 1u);

  EXPECT_FALSE(decode_temporal_samples(media_test::png_image(), info, {2.0}, frames, decoded, {}, error, &report));
  EXPECT_EQ(error, "VIDEO_TEMPORAL_SAMPLE_TIMEOUT: temporal frame recovery exceeded 1000 ms near timestamp 2.000000");
  EXPECT_EQ(report.timed_out_samples, 1u);

  EXPECT_FALSE(decode_temporal_samples(media_test::png_image(), info, {2.0, 4.0}, frames, decoded,
                                       [] { return true; }, error, &report));
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
}

TEST_F(TemporalSamplingTest, PlansAreValidated) {
  fake_tools("*", "none");
  struct Case {
    std::vector<double> ratios;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {{0.3, 0.3 - 1e-13}, ""},
      {{0.3, 0.2}, "INVALID_PAYLOAD: temporal sample ratios must be finite, ordered, and in [0,1]"},
      {{1.0000001}, "INVALID_PAYLOAD: temporal sample ratios must be finite, ordered, and in [0,1]"},
      {{-0.1}, "INVALID_PAYLOAD: temporal sample ratios must be finite, ordered, and in [0,1]"},
      {{std::nan("")}, "INVALID_PAYLOAD: temporal sample ratios must be finite, ordered, and in [0,1]"},
      {{}, "INVALID_PAYLOAD: temporal sample ratios are empty"},
  };
  for (const Case& c : cases) {
    MediaInfo info;
    std::vector<DecodedRgbFrame> frames;
    std::vector<double> requested;
    std::vector<double> decoded;
    std::string error;
    EXPECT_EQ(decode_temporal_bag(media_test::png_image(), c.ratios, info, frames, requested, decoded, {}, error,
                                  nullptr, false),
              c.error.empty());
    EXPECT_EQ(error, c.error);
  }

  MediaInfo info;
  info.duration_seconds = 10.0;
  std::vector<DecodedRgbFrame> frames;
  std::vector<double> decoded;
  std::string error;
  const std::string order = "INVALID_PAYLOAD: temporal timestamps must be finite, ordered, and within the video timeline";
  for (const std::vector<double>& times : {std::vector<double>{2.0, 1.0}, {10.002}, {-1.0}, {INFINITY}}) {
    EXPECT_FALSE(decode_temporal_samples(media_test::png_image(), info, times, frames, decoded, {}, error, nullptr));
    EXPECT_EQ(error, order);
  }
  EXPECT_FALSE(decode_temporal_samples(media_test::png_image(), info, {}, frames, decoded, {}, error, nullptr));
  EXPECT_EQ(error, "VIDEO_DECODE_NO_FRAMES: temporal sampling decoded no usable frames");
  info.duration_seconds = 0.0;
  EXPECT_FALSE(decode_temporal_samples(media_test::png_image(), info, {0.0}, frames, decoded, {}, error, nullptr));
  EXPECT_EQ(error, "INVALID_VIDEO_TIMELINE: temporal sampling requires positive duration");
}

}  // namespace
}  // namespace video_media
