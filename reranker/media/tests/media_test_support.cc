#include "reranker/media/tests/media_test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "reranker/media/frame_decoder.h"
#include "support/test_support.h"

namespace media_test {
namespace {

using zelkor::testing::TempDir;

constexpr const char* kColourFilter =
    "scale=in_color_matrix=bt601:out_color_matrix=bt601:in_range=tv:out_range=pc:flags=bicubic";

TempDir& folder() {
  static TempDir dir;
  return dir;
}

std::string make(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = scratch() + "/media/" + name;
  std::filesystem::create_directories(scratch() + "/media");
  std::vector<std::string> full{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("file:" + path);
  run_tool("/usr/bin/ffmpeg", full);
  return path;
}

// A frame's index as its luma level, so neighbouring frames always differ.
const char* kIndexedFrames = "geq=lum='16+(N*2)':cb='128+N':cr=128";

}  // namespace

const std::string& scratch() {
  static const std::string path = [] {
    const std::string p = folder().path();
    ::setenv("TMPDIR", p.c_str(), 1);
    return p;
  }();
  return path;
}

std::vector<std::string> leftover_capture_folders() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vorn_r5_ffmpeg_", 0) == 0) names.push_back(name);
  }
  return names;
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  zelkor::testing::RunResult r = zelkor::testing::Run(program, args, std::chrono::seconds(120));
  if (r.status != 0) throw std::runtime_error(program + " failed: " + r.err);
  return r.out;
}

const std::string& video_25fps() {
  static const std::string path =
      make("-v a%d:b.mp4", {"-f", "lavfi", "-i", std::string("nullsrc=s=64x48:r=25:d=4,") + kIndexedFrames, "-f",
                            "lavfi", "-i", "sine=d=7", "-c:v", "libx264", "-g", "50", "-keyint_min", "50", "-sc_threshold",
                            "0", "-pix_fmt", "yuv420p", "-qp", "0", "-c:a", "aac"});
  return path;
}

const std::string& video_2997fps() {
  static const std::string path =
      make("v2997.mp4", {"-f", "lavfi", "-i", std::string("nullsrc=s=64x48:r=30000/1001:d=3,") + kIndexedFrames,
                         "-c:v", "libx264", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                         "-qp", "0"});
  return path;
}

const std::string& audio_only() {
  static const std::string path = make("audio.m4a", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});
  return path;
}

const std::string& png_image() {
  static const std::string path = make("still.png", {"-f", "lavfi", "-i", "testsrc=s=40x30:d=1", "-frames:v", "1"});
  return path;
}

const std::string& truncated_video() {
  static const std::string path = [] {
    const std::string whole = zelkor::testing::ReadFile(video_2997fps());
    const std::string p = scratch() + "/media/truncated.mp4";
    zelkor::testing::WriteFile(p, std::string_view(whole).substr(0, whole.size() / 2));
    return p;
  }();
  return path;
}

std::vector<std::string> all_frames_rgb(const std::string& path) {
  const std::string target = scratch() + "/reference.ppm";
  run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "file:" + path, "-map",
                               "0:v:0", "-vf", kColourFilter, "-pix_fmt", "rgb24", "-f", "image2pipe", "-vcodec", "ppm",
                               "file:" + target});
  const std::string out = zelkor::testing::ReadFile(target);
  std::filesystem::remove(target);
  std::vector<std::string> frames;
  std::string_view rest(out);
  while (!rest.empty()) {
    video_media::DecodedRgbFrame frame;
    std::string error;
    size_t used = 0;
    if (!video_media::parse_ppm(rest, 0.0, frame, error, &used)) throw std::runtime_error(error);
    frames.emplace_back(frame.rgb.begin(), frame.rgb.end());
    rest.remove_prefix(used);
  }
  return frames;
}

std::string accurate_seek_frame_rgb(const std::string& path, double seconds) {
  const std::string target = scratch() + "/reference.rgb";
  run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss",
                               video_media::media_time_argument(seconds), "-i", "file:" + path, "-map", "0:v:0",
                               "-frames:v", "1", "-vf", kColourFilter, "-pix_fmt", "rgb24", "-f", "rawvideo",
                               "file:" + target});
  std::string out = zelkor::testing::ReadFile(target);
  std::filesystem::remove(target);
  return out;
}

std::string write_script(const std::string& name, const std::string& body) {
  std::filesystem::create_directories(scratch() + "/tools");
  const std::string path = scratch() + "/tools/" + name;
  zelkor::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace media_test
