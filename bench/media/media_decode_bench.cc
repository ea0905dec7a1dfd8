// The media layer's decode path against the converter alone, on a 10-minute 720p H.264 file
// (made once with ffmpeg at 10 fps, GOP 50, and removed when the run ends): an 8-frame temporal
// bag (probe plus eight nominal-frame decodes) and 100 accurate-seek frames, each beside the same
// argument vectors spawned directly with their output discarded. The ratio is the layer's own
// cost: permits, capture folders and files, polling, reading and parsing the PPM output.
//
//   build/bench/media_decode_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/rate_reporter.h"
#include "reranker/media/frame_decoder.h"
#include "reranker/media/media_probe.h"
#include "reranker/media/process_runner.h"
#include "reranker/media/temporal_sampling.h"

extern char** environ;

namespace {

using namespace video_media;

const char* kVideo = "/tmp/zelkor_media_decode_bench_10min_720p.mp4";
constexpr const char* kColourFilter =
    "scale=in_color_matrix=bt601:out_color_matrix=bt601:in_range=tv:out_range=pc:flags=bicubic";

// Spawns `program` with `args`, output to /dev/null, and waits; returns the exit status.
int spawn_discarding(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot spawn " + program);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const MediaInfo& video_info() {
  static const MediaInfo info = [] {
    if (!std::filesystem::exists(kVideo)) {
      const int status = spawn_discarding(
          "ffmpeg", {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=10:d=600", "-c:v",
                     "libx264", "-preset", "ultrafast", "-b:v", "300k", "-g", "50", "-pix_fmt", "yuv420p", kVideo});
      if (status != 0) throw std::runtime_error("cannot make the benchmark video");
    }
    MediaInfo probed;
    std::string error;
    if (!probe_media_info(kVideo, probed, error, {})) throw std::runtime_error(error);
    return probed;
  }();
  return info;
}

std::vector<std::string> with_input(std::vector<std::string> head, const std::vector<std::string>& tail) {
  const auto& whitelist = media_protocol_whitelist();
  head.insert(head.end(), whitelist.begin(), whitelist.end());
  head.push_back("-i");
  head.push_back(media_input_argument(kVideo));
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::vector<std::string> frame_output(const std::string& filter) {
  return {"-map", "0:v:0", "-frames:v", "1", "-vf", filter, "-pix_fmt", "rgb24", "-f", "image2pipe", "-vcodec", "ppm",
          "pipe:1"};
}

// The argument vectors the layer runs for one 8-frame bag on a clean file: the probe, then the
// first positioning attempt of each sample.
std::vector<std::pair<std::string, std::vector<std::string>>> bag_runs() {
  const MediaInfo& info = video_info();
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  const std::vector<std::string> probe{"-v", "error", "-protocol_whitelist", "file", "-select_streams", "v:0",
                                       "-show_entries",
                                       "stream=width,height,avg_frame_rate,r_frame_rate,duration:format=duration",
                                       "-of", "json", media_input_argument(kVideo)};
  // The bag probes once and its decoder once more.
  runs.emplace_back("ffprobe", probe);
  runs.emplace_back("ffprobe", probe);
  for (double ratio : video_temporal_sample_ratios(info.duration_seconds)) {
    const double t = round_to_millisecond(ratio * info.duration_seconds);
    const int64_t g = static_cast<int64_t>(std::floor(std::fma(t, info.frame_rate, 0.5)));
    const double w = static_cast<double>(std::max<int64_t>(g - 16, 0)) / info.frame_rate;
    const std::string gs = std::to_string(g), ws = media_time_argument(w), rs = media_time_argument(info.frame_rate);
    const std::string filter = "select='if(eq(n,0),eq(n," + gs + "-floor(st(0,t+" + ws + ")*" + rs + "+0.5)),eq(n," +
                               gs + "-floor(ld(0)*" + rs + "+0.5)))'," + kColourFilter;
    runs.emplace_back("ffmpeg", with_input({"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", ws,
                                            "-noaccurate_seek"},
                                           frame_output(filter)));
  }
  return runs;
}

std::vector<double> seek_times() {
  std::vector<double> times;
  for (int i = 0; i < 100; ++i) times.push_back(round_to_millisecond((i + 0.5) * video_info().duration_seconds / 100));
  return times;
}

void BM_LayerBag8(benchmark::State& state) {
  for (auto _ : state) {
    MediaInfo info;
    std::vector<DecodedRgbFrame> frames;
    std::vector<double> requested, decoded;
    std::string error;
    if (!decode_temporal_bag(kVideo, {}, info, frames, requested, decoded, {}, error, nullptr, true) ||
        frames.size() != 8) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

void BM_DirectBag8(benchmark::State& state) {
  const auto runs = bag_runs();
  for (auto _ : state) {
    for (const auto& [program, args] : runs) spawn_discarding(program, args);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

void BM_LayerSeek100(benchmark::State& state) {
  const MediaInfo& info = video_info();
  for (auto _ : state) {
    for (double t : seek_times()) {
      DecodedRgbFrame frame;
      std::string error;
      if (!decode_cli_frame(kVideo, info, t, false, frame, error, {}, true)) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_DirectSeek100(benchmark::State& state) {
  std::vector<std::vector<std::string>> runs;
  for (double t : seek_times()) {
    runs.push_back(with_input({"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", media_time_argument(t)},
                              frame_output(kColourFilter)));
  }
  for (auto _ : state) {
    for (const auto& args : runs) spawn_discarding("ffmpeg", args);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

BENCHMARK(BM_DirectBag8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LayerBag8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DirectSeek100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LayerSeek100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  try {
    video_info();
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove(kVideo, ignored);
  auto ratio = [&](const char* layer, const char* direct) {
    const double a = reporter.rates[layer], b = reporter.rates[direct];
    if (a > 0 && b > 0) std::printf("%s / %s frames per second: %.3f\n", layer, direct, a / b);
  };
  ratio("BM_LayerBag8/min_time:3.000/real_time", "BM_DirectBag8/min_time:3.000/real_time");
  ratio("BM_LayerSeek100/iterations:1/real_time", "BM_DirectSeek100/iterations:1/real_time");
  return 0;
}
