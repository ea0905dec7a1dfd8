// The log-mel spectrogram of a 10-minute espeak recording (default threads and one thread)
// beside numpy's time for the same steps with numpy's FFT, and the 400-point transform of the
// front end beside FFTW's single-precision real FFT on the same windowed frames. The ratios are
// printed at the end.
//
//   build/bench/whisper_log_mel_bench
//
// The recording and numpy's time come from tests/models/whisper.py ("bench 600"), run once into
// a temporary folder at start.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/src/core/asr/whisper/log_mel.h"
#include "bench/rate_reporter.h"
#include "support/test_support.h"
#include "vez/core/json.h"

namespace {

using asr::whisper::MelConfig;

constexpr int kSeconds = 600;
constexpr int kFrames = 4096;

MelConfig Config() { return MelConfig{16000, 400, 160, 80, 30, 8000.0, 1e-10f, 8.0f, 4.0f}; }

struct Recording {
  std::vector<float> pcm;
  double numpy_seconds = 0;
};

const Recording& TheRecording() {
  static const zelkor::testing::TempDir dir;
  static const Recording recording = [] {
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    const auto run = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON,
                                          {"-m", "tests.models.whisper", dir.path(), "bench", std::to_string(kSeconds)},
                                          std::chrono::seconds(900), options);
    if (run.status != 0) throw std::runtime_error("bench fixture failed: " + run.out + run.err);
    Recording r;
    std::ifstream in(dir.file("bench.f32"), std::ios::binary | std::ios::ate);
    r.pcm.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(r.pcm.data()), static_cast<std::streamsize>(r.pcm.size() * sizeof(float)));
    r.numpy_seconds = vez::core::json::Parse(zelkor::testing::ReadFile(dir.file("bench.json")))
                          .Find("numpy_seconds")
                          ->AsDouble();
    return r;
  }();
  return recording;
}

void BM_LogMelTenMinutes(benchmark::State& state) {
  const auto& pcm = TheRecording().pcm;
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto mel = threads == 0 ? asr::whisper::ComputeWhisperLogMelFull(pcm, Config())
                            : asr::whisper::ComputeWhisperLogMelFull(pcm, Config(), threads);
    benchmark::DoNotOptimize(mel.data.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// kFrames windowed 400-sample frames of the recording.
const std::vector<float>& Frames() {
  static const std::vector<float> frames = [] {
    const auto& pcm = TheRecording().pcm;
    std::vector<float> out(static_cast<size_t>(kFrames) * 400);
    for (int f = 0; f < kFrames; ++f) {
      for (int j = 0; j < 400; ++j) {
        const float window = 0.5f * (1.0f - cosf(static_cast<float>(2.0 * M_PI * j / 400)));
        out[static_cast<size_t>(f) * 400 + j] = window * pcm[static_cast<size_t>(f) * 160 + j];
      }
    }
    return out;
  }();
  return frames;
}

void BM_WhisperFft400(benchmark::State& state) {
  const auto& frames = Frames();
  asr::whisper::WhisperFftTables tables;
  asr::whisper::BuildWhisperFftTables(tables);
  std::vector<float> in(800), out(3200);
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(f) * 400, 400, in.begin());
      asr::whisper::WhisperFft(in.data(), 400, out.data(), tables);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FftwRealFft400(benchmark::State& state) {
  const auto& frames = Frames();
  float* in = fftwf_alloc_real(400);
  fftwf_complex* out = fftwf_alloc_complex(201);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(400, in, out, FFTW_MEASURE);
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(f) * 400, 400, in);
      fftwf_execute(plan);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

BENCHMARK(BM_LogMelTenMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperFft400)->UseRealTime();
BENCHMARK(BM_FftwRealFft400)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheRecording();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double numpy = TheRecording().numpy_seconds;
  for (const char* run : {"BM_LogMelTenMinutes/0/real_time", "BM_LogMelTenMinutes/1/real_time"}) {
    const double rate = reporter.rates[run];
    if (rate > 0) {
      std::printf("log-mel of %d s (%s): numpy %.3f s, ours %.3f s; ratio numpy / ours = %.2f\n", kSeconds,
                  run[20] == '0' ? "default threads" : "one thread", numpy, 1.0 / rate, numpy * rate);
    }
  }
  const double ours = reporter.rates["BM_WhisperFft400/real_time"], fftw = reporter.rates["BM_FftwRealFft400/real_time"];
  if (ours > 0 && fftw > 0) {
    std::printf("400-point frame FFT: FFTW %.0f frames/s, ours %.0f frames/s; ratio ours / FFTW = %.3f\n", fftw, ours,
                ours / fftw);
  }
  return 0;
}
