#include "asr/src/core/asr/whisper/log_mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "mlx/mlx.h"

namespace asr::whisper {

namespace mx = mlx::core;

namespace {

constexpr int kFftSize = 400;
constexpr unsigned kMaxThreads = 8;

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kBreakMel = 14.999999999999998;
constexpr double kLogStep = 0.06875177742094912;  // ln 6.4 / 27

double HzToMel(double f) { return f < 1000.0 ? f / kLinearStep : kBreakMel + std::log(f / 1000.0) / kLogStep; }
double MelToHz(double mel) { return mel >= kBreakMel ? 1000.0 * std::exp((mel - kBreakMel) * kLogStep) : mel * kLinearStep; }

// [K][n_mels] triangles with Slaney area normalisation.
std::vector<float> Filterbank(const MelConfig& c) {
  const int bins = kFftSize / 2 + 1;
  const auto n = static_cast<int>(c.n_mels);
  const double top = HzToMel(c.max_frequency);
  std::vector<double> points(static_cast<size_t>(n) + 2);
  for (int i = 0; i < n + 2; ++i) points[i] = MelToHz(top * i / (n + 1));
  std::vector<float> weights(static_cast<size_t>(n) * bins);
  for (int m = 0; m < n; ++m) {
    const double d0 = points[m + 1] - points[m], d1 = points[m + 2] - points[m + 1];
    const double norm = 2.0 / (points[m + 2] - points[m]);
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(c.sample_rate) * k / kFftSize;
      const double w = std::max(0.0, std::min((f - points[m]) / d0, (points[m + 2] - f) / d1));
      weights[static_cast<size_t>(k) * n + m] = static_cast<float>(w * norm);
    }
  }
  return weights;
}

void Validate(const MelConfig& c) {
  if (c.sample_rate * c.pad_seconds == 0 || c.hop_length == 0 || c.n_fft == 0 || c.n_mels == 0) {
    throw std::runtime_error("Whisper MelConfig has invalid n_samples/hop/n_fft/n_mels");
  }
  if (c.n_fft != static_cast<uint64_t>(kFftSize)) {
    throw std::runtime_error("whisper.cpp-compatible MelConfig requires n_fft=400");
  }
}

// Fused multiply-adds are part of the arithmetic: the transform and the power spectrum are
// built for processors with FMA instructions as well, since without them each std::fma is a
// slow library call. Both builds compute identical, exactly rounded results.
#define WHISPER_FMA_CLONES __attribute__((target_clones("fma", "default")))

// The power of bins 0 … 200 of one windowed frame (`in` holds the 400 samples and scratch).
WHISPER_FMA_CLONES void PowerSpectrum(float* in, float* out, float* power, const WhisperFftTables& tables) {
  WhisperFft(in, kFftSize, out, tables);
  for (int k = 0; k <= kFftSize / 2; ++k) {
    const float re = out[2 * k], im = out[2 * k + 1];
    power[k] = std::fma(im, im, re * re);
  }
}

// Band m's energy: Σ over bins k ascending of float(weight · power), kept in double. The bands
// advance together, bin by bin (weights laid out [bin][band]), so each band keeps its own order
// of additions while the bands fill vector lanes.
WHISPER_FMA_CLONES void BandSums(const float* power, const float* weights_by_bin, size_t n_mels, double* sums) {
  std::fill_n(sums, n_mels, 0.0);
  for (int k = 0; k <= kFftSize / 2; ++k) {
    const float p = power[k];
    const float* w = weights_by_bin + static_cast<size_t>(k) * n_mels;
    for (size_t m = 0; m < n_mels; ++m) sums[m] += static_cast<float>(w[m] * p);
  }
}

unsigned DefaultThreads(uint64_t n_frames) {
  unsigned t = std::thread::hardware_concurrency();
  if (t < 2) t = 1;
  return static_cast<unsigned>(std::min<uint64_t>({t, kMaxThreads, n_frames}));
}

}  // namespace

void BuildWhisperFftTables(WhisperFftTables& t) {
  for (int j = 0; j < kFftSize; ++j) {
    const auto theta = static_cast<float>(2.0 * M_PI * j / kFftSize);
    t.sin[j] = sinf(theta);
    t.cos[j] = cosf(theta);
    t.window[j] = 0.5f * (1.0f - t.cos[j]);  // periodic Hann: divisor 400, not 399
  }
  for (int j = 0; j < 25; ++j) {
    for (int k = 0; k < 25; ++k) {
      const int index = (k * j * (kFftSize / 25)) % kFftSize;
      t.dft_cos[j][k] = t.cos[index];
      t.dft_sin[j][k] = t.sin[index];
    }
  }
}

WHISPER_FMA_CLONES void WhisperFft(float* in, int n, float* out, const WhisperFftTables& t) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  const int half = n / 2;
  const int stride = kFftSize / n;
  if (n % 2 == 1) {
    // Each output sums its terms in ascending j. The outputs are independent, so they advance
    // together, j by j: many short dependency chains (vector lanes) instead of one long one.
    float re[kFftSize], im[kFftSize];
    std::fill_n(re, n, 0.0f);
    std::fill_n(im, n, 0.0f);
    if (n == 25) {
      for (int j = 0; j < 25; ++j) {
        const float x = in[j];
        for (int k = 0; k < 25; ++k) {
          re[k] = std::fma(x, t.dft_cos[j][k], re[k]);
          im[k] = std::fma(x, t.dft_sin[j][k], im[k]);
        }
      }
    } else {
      for (int j = 0; j < n; ++j) {
        const float x = in[j];
        for (int k = 0; k < n; ++k) {
          const int index = static_cast<int>((static_cast<int64_t>(k) * j * stride) % kFftSize);
          re[k] = std::fma(x, t.cos[index], re[k]);
          im[k] = std::fma(x, t.sin[index], im[k]);
        }
      }
    }
    for (int k = 0; k < n; ++k) {
      out[2 * k] = re[k];
      out[2 * k + 1] = -im[k];
    }
    return;
  }
  float* scratch = in + n;
  for (int i = 0; i < half; ++i) scratch[i] = in[2 * i];
  float* even = out + 2 * n;
  WhisperFft(scratch, half, even, t);
  for (int i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
  float* odd = out + 3 * n;
  WhisperFft(scratch, half, odd, t);
  for (int k = 0; k < half; ++k) {
    const float c = t.cos[k * stride], s = t.sin[k * stride];
    const float er = even[2 * k], ei = even[2 * k + 1];
    const float orr = odd[2 * k], oi = odd[2 * k + 1];
    out[2 * k] = er + c * orr + s * oi;
    out[2 * k + 1] = ei + c * oi - s * orr;
    out[2 * (k + half)] = er - c * orr - s * oi;
    out[2 * (k + half) + 1] = ei - c * oi + s * orr;
  }
}

WhisperLogMelData ComputeWhisperLogMelFull(const std::vector<float>& pcm, const MelConfig& config) {
  Validate(config);
  const uint64_t pad = config.sample_rate * config.pad_seconds;
  const uint64_t n_frames = (pcm.size() + pad + kFftSize - kFftSize) / config.hop_length;
  return ComputeWhisperLogMelFull(pcm, config, DefaultThreads(n_frames));
}

WhisperLogMelData ComputeWhisperLogMelFull(const std::vector<float>& pcm, const MelConfig& config, unsigned threads) {
  Validate(config);
  const uint64_t n = pcm.size();
  const uint64_t h = kFftSize / 2;
  const uint64_t hop = config.hop_length;
  // Reflection without sample 0 at the start (position i holds sample h − i), silence after.
  std::vector<float> padded(n + config.sample_rate * config.pad_seconds + 2 * h, 0.0f);
  std::copy(pcm.begin(), pcm.end(), padded.begin() + static_cast<std::ptrdiff_t>(h));
  for (uint64_t i = 0; i < h; ++i) padded[i] = h - i < n ? pcm[h - i] : 0.0f;

  WhisperLogMelData mel;
  mel.n_mels = config.n_mels;
  mel.n_frames = (padded.size() - kFftSize) / hop;
  const uint64_t transformed = std::min(mel.n_frames, (n + h) / hop + 1);
  mel.data.assign(mel.n_mels * mel.n_frames, std::log10(config.power_floor));

  WhisperFftTables tables;
  BuildWhisperFftTables(tables);
  const std::vector<float> filters = Filterbank(config);
  threads = std::max(1u, std::min<unsigned>(threads, kMaxThreads));
  threads = static_cast<unsigned>(std::min<uint64_t>(threads, mel.n_frames));
  std::vector<double> maxima(threads, -1e30);

  auto work = [&](unsigned t) {
    constexpr int bins = kFftSize / 2 + 1;
    std::vector<float> in(2 * kFftSize), out(8 * kFftSize), power(bins);
    std::vector<double> sums(mel.n_mels);
    double local_max = -1e30;
    const double floor = config.power_floor;
    for (uint64_t f = t; f < transformed; f += threads) {
      const uint64_t offset = f * hop;
      const uint64_t available = offset < n + h ? std::min<uint64_t>(kFftSize, n + h - offset) : 0;
      for (uint64_t j = 0; j < kFftSize; ++j) in[j] = j < available ? tables.window[j] * padded[offset + j] : 0.0f;
      PowerSpectrum(in.data(), out.data(), power.data(), tables);
      BandSums(power.data(), filters.data(), mel.n_mels, sums.data());
      for (uint64_t m = 0; m < mel.n_mels; ++m) {
        const double value = std::log10(std::max(sums[m], floor));
        mel.data[m * mel.n_frames + f] = static_cast<float>(value);
        local_max = std::max(local_max, value);
      }
    }
    maxima[t] = local_max;
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  try {
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
  } catch (...) {
    for (auto& thread : pool) thread.join();
    throw;
  }
  for (auto& thread : pool) thread.join();

  const double top = *std::max_element(maxima.begin(), maxima.end());
  const float threshold = static_cast<float>(top) - config.dynamic_range;
  const float scale = config.normalization_scale;
  for (float& v : mel.data) v = (scale + std::max(v, threshold)) / scale;
  return mel;
}

std::vector<float> ComputeWhisperLogMelVector(const std::vector<float>& pcm, const MelConfig& config) {
  const WhisperLogMelData mel = ComputeWhisperLogMelFull(pcm, config);
  const uint64_t width = config.sample_rate * config.pad_seconds / config.hop_length;
  const uint64_t copied = std::min(mel.n_frames, width);
  std::vector<float> out(mel.n_mels * width, 0.0f);
  for (uint64_t m = 0; m < mel.n_mels; ++m) {
    std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m * mel.n_frames), copied,
                out.begin() + static_cast<std::ptrdiff_t>(m * width));
  }
  return out;
}

mx::array SliceWhisperLogMel(const WhisperLogMelData& mel, uint64_t start_frame, uint64_t frame_count) {
  if (mel.n_mels == 0 || mel.n_frames == 0 || frame_count == 0 || mel.data.size() != mel.n_mels * mel.n_frames) {
    throw std::runtime_error("SliceWhisperLogMel: invalid complete mel buffer");
  }
  const uint64_t start = std::min(start_frame, mel.n_frames);
  const uint64_t copied = std::min(mel.n_frames - start, frame_count);
  std::vector<float> out(mel.n_mels * frame_count, 0.0f);
  for (uint64_t m = 0; m < mel.n_mels; ++m) {
    std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m * mel.n_frames + start), copied,
                out.begin() + static_cast<std::ptrdiff_t>(m * frame_count));
  }
  return mx::array(out.begin(), {1, static_cast<int>(mel.n_mels), static_cast<int>(frame_count)}, mx::float32);
}

uint64_t OriginalMelFrames(uint64_t samples, uint64_t n_fft, uint64_t hop_length) {
  if (n_fft == 0 || hop_length == 0) throw std::runtime_error("Invalid FFT or hop length for LID frame calculation");
  const auto covered = static_cast<int64_t>(samples) + static_cast<int64_t>(n_fft / 2) - static_cast<int64_t>(n_fft);
  return 1 + static_cast<uint64_t>(std::max<int64_t>(0, covered / static_cast<int64_t>(hop_length)));
}

uint64_t ValidEncoderFrames(uint64_t audio_frames, uint64_t start_frame, uint64_t audio_context) {
  if (audio_context == 0) throw std::runtime_error("Invalid audio context for LID frame calculation");
  if (audio_context > std::numeric_limits<uint64_t>::max() / 2) {
    throw std::runtime_error("LID gate dimension overflow for audio context");
  }
  const uint64_t span = 2 * audio_context;
  // A start this close to the top cannot wrap: the window then reaches past any audio.
  const uint64_t window_end = start_frame > std::numeric_limits<uint64_t>::max() - span ? audio_frames
                                                                                         : std::min(start_frame + span, audio_frames);
  const uint64_t frames = (window_end - std::min(audio_frames, start_frame) + 1) / 2;
  return std::max<uint64_t>(1, std::min(audio_context, frames));
}

}  // namespace asr::whisper
