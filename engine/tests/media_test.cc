// Media metadata and frame extraction against fake zelkor_ffprobe / zelkor_ffmpeg scripts that
// record their arguments and behave as a control file says.
#include "engine/utils/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/tests/log_capture.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace zt = zelkor::testing;
namespace eu = engine::utils;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each run appends its arguments (one per line) and a separator to calls.
    Script("zelkor_ffprobe",
           "for a in \"$@\"; do echo \"$a\" >> \"$D/probe.calls\"; done\n"
           "[ -f \"$D/probe.err\" ] && cat \"$D/probe.err\" >&2\n"
           "cat \"$D/probe.json\"\n"
           "exit $(cat \"$D/probe.status\" 2>/dev/null || echo 0)\n");
    Script("zelkor_ffmpeg",
           "for a in \"$@\"; do echo \"$a\" >> \"$D/ffmpeg.calls\"; done\n"
           "echo --- >> \"$D/ffmpeg.calls\"\n"
           "for last; do :; done\n"
           "n=$(grep -c -- --- \"$D/ffmpeg.calls\")\n"
           "mode=$(cat \"$D/mode\" 2>/dev/null || echo ok)\n"
           "case $mode in\n"
           "  ok) printf img > \"${last#file:}\" ;;\n"
           "  fail-with-image) printf img > \"${last#file:}\"; echo broken >&2; exit 1 ;;\n"
           "  noimage) ;;\n"
           "  noimage-fail) echo 'Output file is empty' >&2; exit 1 ;;\n"
           "  image-second) [ \"$n\" -ge 2 ] && printf img > \"${last#file:}\" ;;\n"
           "esac\n"
           "exit 0\n");
    eu::SetFfmpegBinRoot(dir.path());
  }
  void TearDown() override {
    eu::SetFfmpegBinRoot("");
  }
  void Script(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    zt::WriteFile(path, "#!/bin/sh\nD=" + dir.path() + "\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> FfmpegCalls() { return Lines(zt::ReadFile(dir.file("ffmpeg.calls"))); }

  zt::TempDir dir;
  engine::testing::LogCapture log;
};

TEST_F(Media, ProbeArgumentsAndVideoStreams) {
  zt::WriteFile(dir.file("probe.json"), R"({"streams":[
      {"codec_type":"audio","r_frame_rate":"0/0"},
      {"codec_type":"video","width":1920,"height":1080,"r_frame_rate":"30000/1001","avg_frame_rate":"30000/1001",
       "start_time":"0.000000","time_base":"1/30000"},
      {"codec_type":"video","width":640,"height":360,"r_frame_rate":"25","avg_frame_rate":"25/1",
       "start_time":"0.021","time_base":"1/0"}],
    "format":{"duration":"12.5"}})");
  eu::MediaMetadata meta;
  ASSERT_FALSE(eu::MetadataFromFilePath(go::Context(), "-rel name.mp4", &meta));
  std::string abs = std::filesystem::current_path().string() + "/-rel name.mp4";
  EXPECT_EQ(Lines(zt::ReadFile(dir.file("probe.calls"))),
            (std::vector<std::string>{"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                      "-protocol_whitelist", "file", "file:" + abs}));
  ASSERT_EQ(meta.VideoStreams.size(), 2u);
  EXPECT_EQ(meta.VideoStreams[0].Width, 1920);
  EXPECT_EQ(meta.VideoStreams[0].FrameRate, (eu::Ratio{30000, 1001}));
  EXPECT_EQ(meta.VideoStreams[0].SeekFrameRate, (eu::Ratio{30000, 1001}));
  EXPECT_EQ(meta.VideoStreams[0].TimeBase, (eu::Ratio{1, 30000}));
  EXPECT_EQ(meta.VideoStreams[1].FrameRate, (eu::Ratio{25, 1}));
  EXPECT_TRUE(meta.VideoStreams[1].SeekFrameRate.zero());  // start time not 0
  EXPECT_TRUE(meta.VideoStreams[1].TimeBase.zero());
  EXPECT_FLOAT_EQ(meta.Duration, 12.5f);
}

TEST_F(Media, ProbeEdgeCases) {
  struct Case {
    const char* json;
    bool ok;
    const char* check;
  } cases[] = {
      {R"({"streams":[{"codec_type":"video","r_frame_rate":"0/0"}],"format":{}})", true, "duration"},
      {R"({"streams":[{"codec_type":"video","r_frame_rate":"x/1"}]})", false, "invalid raio: x/1"},
      {R"({"streams":[{"codec_type":"video"}]})", false, "invalid raio: "},
      {R"({"format":{"duration":"abc"}})", false, "failed to parse duration abc"},
      {"not json", false, "failed to unmarshal not json"},
  };
  for (const auto& c : cases) {
    log.clear();
    zt::WriteFile(dir.file("probe.json"), c.json);
    eu::MediaMetadata meta;
    go::Error err = eu::MetadataFromFilePath(go::Context(), "/m.mp4", &meta);
    EXPECT_EQ(!err, c.ok) << c.json;
    if (c.ok) {
      EXPECT_FLOAT_EQ(meta.Duration, 0.04f);
      EXPECT_TRUE(meta.VideoStreams[0].SeekFrameRate.zero());
    } else {
      EXPECT_NE(log.text().find(c.check), std::string::npos) << log.text();
    }
  }
}

TEST_F(Media, ProbeFailureCarriesExitStatusAndStandardError) {
  zt::WriteFile(dir.file("probe.json"), "");
  zt::WriteFile(dir.file("probe.err"), "  /m.mp4: No such file or directory\n");
  zt::WriteFile(dir.file("probe.status"), "3");
  eu::MediaMetadata meta;
  go::Error err = eu::MetadataFromFilePath(go::Context(), "/m.mp4", &meta);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 3);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "exit status 3 - /m.mp4: No such file or directory");
  EXPECT_NE(log.text().find("failed to run commands " + dir.file("zelkor_ffprobe") + " [-v error"), std::string::npos);

  ::unlink(dir.file("probe.err").c_str());  // failing silently: the plain exit error
  err = eu::MetadataFromFilePath(go::Context(), "/m.mp4", &meta);
  EXPECT_EQ(err.Text(), "exit status 3");
}

TEST_F(Media, ToolsAreFoundOnPathWithoutAFolder) {
  eu::SetFfmpegBinRoot("");
  EXPECT_EQ(eu::FfprobePath(), "zelkor_ffprobe");
  std::string old_path = getenv("PATH");
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  zt::WriteFile(dir.file("probe.json"), R"({"format":{"duration":"1"}})");
  eu::MediaMetadata meta;
  go::Error err = eu::MetadataFromFilePath(go::Context(), "/m.mp4", &meta);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FLOAT_EQ(meta.Duration, 1);
}

TEST_F(Media, AlignedSeekAndConverterArguments) {
  std::string out = dir.file("frame.jpg");
  ASSERT_FALSE(eu::ExtractFrameMillisWithTiming(go::Context(), "/v/-x.mp4", 1000, {30000, 1001}, {1, 30000}, out));
  EXPECT_EQ(FfmpegCalls(), (std::vector<std::string>{"-y", "-ss", "1.001000", "-protocol_whitelist", "file", "-i",
                                                     "file:/v/-x.mp4", "-frames:v", "1", "file:" + out, "---"}));
  EXPECT_NE(log.text().find("[ExtractFrame] aligned frame timestamp video=/v/-x.mp4 requested_ms=1000 seek_us=1001000 "
                     "inferred_pts=30030 time_base=1/30000 fps=30000/1001"),
            std::string::npos);
}

TEST_F(Media, SeekPositions) {
  struct Case {
    int32_t ms;
    eu::Ratio rate, base;
    int64_t micros;
    bool aligned;
  } cases[] = {
      {1000, {30000, 1001}, {1, 30000}, 1001000, true}, {0, {25, 1}, {1, 90000}, 0, false},
      {500, {}, {}, 500000, false},                     {1234, {25, 1}, {1, 90000}, 1234000, false},
      {1000, {25, 1}, {1, 90000}, 1000000, true},       {-5, {}, {}, 0, false},
  };
  for (const auto& c : cases) {
    eu::SeekPosition s = eu::FrameSeekMicros(c.ms, c.rate, c.base);
    EXPECT_EQ(s.micros, c.micros) << c.ms;
    EXPECT_EQ(s.aligned, c.aligned) << c.ms;
  }
  EXPECT_EQ(eu::RescaleNearest(1000, 1, 1000, 1001, 30000), 30);
  EXPECT_FALSE(eu::RescaleNearest(-1, 1, 1, 1, 1));
  EXPECT_FALSE(eu::RescaleNearest(INT64_MAX, 2147483647, 1, 1, 1));
}

TEST_F(Media, NoImageRetriesOnceSlightlyEarlier) {
  std::string out = dir.file("f.jpg");
  zt::WriteFile(dir.file("mode"), "image-second");
  ASSERT_FALSE(eu::ExtractFrameMillis(go::Context(), "/v.mp4", 500, out));
  auto calls = FfmpegCalls();
  EXPECT_EQ(calls[2], "0.500000");
  EXPECT_EQ(calls[13], "0.499000");
  EXPECT_NE(log.text().find("[ExtractFrame] tail retry succeeded video=/v.mp4 requested_ms=500 actual_us=499000"),
            std::string::npos);
}

TEST_F(Media, NoImageOutcomes) {
  std::string out = dir.file("f.jpg");
  zt::WriteFile(dir.file("mode"), "noimage");
  go::Error err = eu::ExtractFrameMillis(go::Context(), "/v.mp4", 1, out);
  EXPECT_EQ(err.Text(), "code: 1200, message: ffmpeg returned success but produced no image");
  auto calls = FfmpegCalls();
  // 1 ms seeks 1000 us; the retry runs without a seek.
  EXPECT_EQ(calls[1], "-ss");
  EXPECT_EQ(calls[2], "0.001000");
  EXPECT_EQ(calls[11], "-y");
  EXPECT_EQ(calls[12], "-protocol_whitelist");

  ::unlink(dir.file("ffmpeg.calls").c_str());
  err = eu::ExtractFrameMillis(go::Context(), "/v.mp4", 0, out);  // position 0: no retry
  EXPECT_TRUE(err);
  calls = FfmpegCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "---"), 1);

  zt::WriteFile(dir.file("mode"), "noimage-fail");
  err = eu::ExtractFrameMillis(go::Context(), "/v.mp4", 0, out);
  EXPECT_EQ(err.Text(), "exit status 1");

  zt::WriteFile(dir.file("mode"), "fail-with-image");
  EXPECT_FALSE(eu::ExtractFrameMillis(go::Context(), "/v.mp4", 0, out));
}

TEST_F(Media, EndedContextStopsBeforeAnAttempt) {
  auto [ctx, cancel] = go::WithCancel(go::Context());
  cancel();
  EXPECT_EQ(eu::ExtractFrameMillis(ctx, "/v.mp4", 10, dir.file("f.jpg")), go::Canceled());
  EXPECT_NE(log.text().find("[ExtractFrame] canceled before attempt video=/v.mp4 requested_ms=10 seek_us=10000"),
            std::string::npos);
}

}  // namespace
