// Media probing against the real probe tool on lavfi files, and against fake probes for the
// duration choice, rates, sizes and failure texts.
#include "reranker/media/media_probe.h"

#include <sys/stat.h>

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "reranker/media/media_settings.h"
#include "reranker/media/tests/media_test_support.h"
#include "support/test_support.h"

namespace video_media {
namespace {

using media_test::scratch;
using media_test::write_script;

class MediaProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch(); }
  void TearDown() override {
    configure_media_ffprobe_executable("");
    configure_media_ffmpeg_executable("");
    configure_media_decode_constraints(MediaDecodeConstraints{});
    EXPECT_TRUE(media_test::leftover_capture_folders().empty());
  }

  // A fake probe that prints `report` whatever it is asked.
  void fake_probe(const std::string& report) {
    const std::string file = scratch() + "/report" + std::to_string(++fakes_) + ".json";
    zelkor::testing::WriteFile(file, report);
    configure_media_ffprobe_executable(write_script("probe" + std::to_string(fakes_), "cat '" + file + "'"));
  }
  int fakes_ = 0;
};

TEST_F(MediaProbeTest, RealFilesGiveSizeRateAndTheDurationChoice) {
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(probe_media_info(media_test::video_25fps(), info, error, {})) << error;
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  EXPECT_EQ(info.frame_rate, 25.0);
  EXPECT_NEAR(info.container_duration_seconds, 7.0, 0.05);  // the audio runs longer
  EXPECT_NEAR(info.video_stream_duration_seconds, 4.0, 1e-9);
  EXPECT_TRUE(info.duration_mismatch);
  EXPECT_EQ(info.duration_seconds, info.video_stream_duration_seconds);

  ASSERT_TRUE(probe_media_info(media_test::video_2997fps(), info, error, {})) << error;
  EXPECT_DOUBLE_EQ(info.frame_rate, 30000.0 / 1001.0);
  EXPECT_FALSE(info.duration_mismatch);

  ASSERT_TRUE(probe_media_info(media_test::png_image(), info, error, {})) << error;
  EXPECT_EQ(info.width, 40);
  EXPECT_EQ(info.height, 30);
}

TEST_F(MediaProbeTest, BadInputsFailWithTheirCodes) {
  const std::string fifo = scratch() + "/fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = scratch() + "/notes.mp4";
  zelkor::testing::WriteFile(text, "this is not a video\n");
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {scratch() + "/missing.mp4", "OPEN_VIDEO_FAILED: cannot open input: " + scratch() + "/missing.mp4"},
      {scratch(), "OPEN_VIDEO_FAILED: cannot open input: " + scratch()},
      {fifo, "OPEN_VIDEO_FAILED: cannot open input: " + fifo},
      {text, "FIND_STREAM_INFO_FAILED: ffprobe media probe failed: "},
      {media_test::audio_only(), "VIDEO_STREAM_NOT_FOUND: ffprobe returned no video stream"},
      {media_test::truncated_video(), "FIND_STREAM_INFO_FAILED: ffprobe media probe failed: "},
  };
  for (const Case& c : cases) {
    MediaInfo info;
    std::string error;
    EXPECT_FALSE(probe_media_info(c.path, info, error, {})) << c.path;
    EXPECT_EQ(error.substr(0, c.prefix.size()), c.prefix) << error;
  }
}

TEST_F(MediaProbeTest, ReportsAreReadAsTheDurationAndRateRulesSay) {
  struct Case {
    std::string stream;  // members of the stream object
    std::string format;  // members of the format object
    double duration;
    bool mismatch;
    double rate;
    int32_t width;
  };
  const Case cases[] = {
      {R"("width":64,"height":48,"duration":"10.050000")", R"("duration":"10.000000")", 10.0, false, 0.0, 64},
      {R"("width":64,"height":48,"duration":"7.000000")", R"("duration":"10.000000")", 7.0, true, 0.0, 64},
      {R"("width":64,"height":48)", R"("duration":"12.500000")", 12.5, false, 0.0, 64},
      {R"("width":64,"height":48,"duration":"3.5")", R"("duration":"N/A")", 3.5, false, 0.0, 64},
      {R"("width":64,"height":48)", R"()", 0.0, false, 0.0, 64},
      {R"("width":64,"height":48,"avg_frame_rate":"0/0","r_frame_rate":"25/1")", "", 0.0, false, 25.0, 64},
      {R"("width":64,"height":48,"avg_frame_rate":"0/0","r_frame_rate":"0/0")", "", 0.0, false, 0.0, 64},
      {R"("width":64,"height":48,"avg_frame_rate":"30000/1001","r_frame_rate":"60/1")", "", 0.0, false,
       30000.0 / 1001.0, 64},
      {R"("width":1920.7,"height":"1080")", "", 0.0, false, 0.0, 1920},
      // 1 % of the longer duration outweighs the absolute second on long files.
      {R"("width":8,"height":8,"duration":"1000.0")", R"("duration":"1009.0")", 1009.0, false, 0.0, 8},
  };
  for (const Case& c : cases) {
    fake_probe(R"({"streams":[{)" + c.stream + R"(}],"format":{)" + c.format + "}}");
    MediaInfo info;
    std::string error;
    ASSERT_TRUE(probe_media_info(media_test::png_image(), info, error, {})) << error << " " << c.stream;
    EXPECT_EQ(info.duration_seconds, c.duration) << c.stream << c.format;
    EXPECT_EQ(info.duration_mismatch, c.mismatch) << c.stream << c.format;
    EXPECT_EQ(info.frame_rate, c.rate) << c.stream;
    EXPECT_EQ(info.width, c.width);
  }
}

TEST_F(MediaProbeTest, BadReportsAndMisbehavingProbesGiveTheirTexts) {
  struct Case {
    std::string report;
    std::string error;
  };
  const std::string dims = "INVALID_FRAME_DIMENSIONS: ffprobe returned invalid video dimensions";
  const Case cases[] = {
      {"garbage", "FIND_STREAM_INFO_FAILED: cannot parse ffprobe JSON: "},
      {R"({"streams":[]})", "VIDEO_STREAM_NOT_FOUND: ffprobe returned no video stream"},
      {R"([1,2])", "VIDEO_STREAM_NOT_FOUND: ffprobe returned no video stream"},
      {R"({"streams":[{"width":-5,"height":48}]})", dims},
      {R"({"streams":[{"width":64,"height":0}]})", dims},
      {R"({"streams":[{"width":64}]})", dims},
      {R"({"streams":[{"width":"wide","height":48}]})", dims},
      {R"({"streams":[{"width":64,"height":48,"duration":"-1.0"}]})",
       "INVALID_VIDEO_TIMELINE: ffprobe returned a negative duration"},
  };
  for (const Case& c : cases) {
    fake_probe(c.report);
    MediaInfo info;
    std::string error;
    EXPECT_FALSE(probe_media_info(media_test::png_image(), info, error, {})) << c.report;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }

  MediaInfo info;
  std::string error;
  configure_media_ffprobe_executable(write_script("failing", "echo 'line one' >&2; printf 'broken\\r\\n' >&2; exit 3"));
  EXPECT_FALSE(probe_media_info(media_test::png_image(), info, error, {}));
  EXPECT_EQ(error, "FIND_STREAM_INFO_FAILED: ffprobe media probe failed: line one\nbroken");
  configure_media_ffprobe_executable(scratch() + "/no-probe");
  EXPECT_FALSE(probe_media_info(media_test::png_image(), info, error, {}));
  EXPECT_EQ(error, "FFMPEG_PATH_INVALID: cannot execute " + scratch() + "/no-probe: No such file or directory");
  MediaDecodeConstraints limits;
  limits.media_probe_timeout_ms = 100;
  configure_media_decode_constraints(limits);
  configure_media_ffprobe_executable(write_script("never_exits", "trap '' TERM\nwhile :; do sleep 0.05; done"));
  EXPECT_FALSE(probe_media_info(media_test::png_image(), info, error, {}));
  EXPECT_EQ(error, "VIDEO_PROBE_TIMEOUT: ffprobe media probe exceeded 100 ms");
  // The caller's own cancellation wins over the deadline.
  EXPECT_FALSE(probe_media_info(media_test::png_image(), info, error, [] { return true; }));
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
}

TEST_F(MediaProbeTest, KeyframesEqualTheProbesKeyPackets) {
  for (const std::string* path : {&media_test::video_25fps(), &media_test::video_2997fps()}) {
    std::vector<double> keyframes;
    std::string error;
    ASSERT_TRUE(probe_video_keyframe_timestamps(*path, keyframes, error, {})) << error;
    const std::string packets =
        media_test::run_tool("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "packet=pts_time,flags", "-of", "csv=p=0", "file:" + *path});
    std::vector<double> expected;
    std::istringstream lines(packets);
    for (std::string line; std::getline(lines, line);) {
      const size_t comma = line.find(',');
      if (comma != std::string::npos && line.find('K', comma) != std::string::npos) {
        expected.push_back(std::stod(line.substr(0, comma)));
      }
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(keyframes.size(), expected.size()) << packets;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(keyframes[i], expected[i], 1e-5);
    EXPECT_GE(keyframes.size(), 2u);
  }
}

TEST_F(MediaProbeTest, KeyframeTimesAreSortedCollapsedAndFiltered) {
  configure_media_ffmpeg_executable(write_script(
      "keyframes", "printf 'x pts_time:4.0\\nx pts_time:0.0002 y\\nx pts_time:2.002\\nx pts_time:-1.5\\n"
                   "x pts_time:0\\nx pts_time:2.0024\\n' >&2"));
  std::vector<double> keyframes;
  std::string error;
  ASSERT_TRUE(probe_video_keyframe_timestamps(media_test::png_image(), keyframes, error, {})) << error;
  EXPECT_EQ(keyframes, (std::vector<double>{0.0, 2.002, 4.0}));

  configure_media_ffmpeg_executable(write_script("no_keyframes", "exit 0"));
  ASSERT_TRUE(probe_video_keyframe_timestamps(media_test::png_image(), keyframes, error, {})) << error;
  EXPECT_TRUE(keyframes.empty());

  configure_media_ffmpeg_executable(write_script("failing_keyframes", "echo 'no such stream' >&2; exit 1"));
  EXPECT_FALSE(probe_video_keyframe_timestamps(media_test::png_image(), keyframes, error, {}));
  EXPECT_EQ(error, "DECODE_FAILED: ffmpeg keyframe probe failed: no such stream");

  MediaDecodeConstraints limits;
  limits.keyframe_probe_timeout_ms = 100;
  configure_media_decode_constraints(limits);
  configure_media_ffmpeg_executable(write_script("stalling_keyframes", "exec sleep 30"));
  EXPECT_FALSE(probe_video_keyframe_timestamps(media_test::png_image(), keyframes, error, {}));
  EXPECT_EQ(error, "VIDEO_KEYFRAME_PROBE_TIMEOUT: ffmpeg keyframe probe exceeded 100 ms");
}

}  // namespace
}  // namespace video_media
