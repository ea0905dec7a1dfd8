// The log-mel front end: mono 16 kHz PCM to the normalised log-mel spectrogram the Whisper
// encoder consumes. A 400-point short-time Fourier transform with a periodic Hann window and a
// hop of 160 samples, a Slaney mel filterbank, log10, a clamp of `dynamic_range` below the
// maximum and the scaling (x + 4) / 4. The frames are split over up to eight threads; the
// result is mel-major. The spectrogram of a whole recording is computed once and 30-second
// windows are cut out of it (SliceWhisperLogMel).
#pragma once

#include <cstdint>
#include <vector>

#include "mlx/array.h"

namespace asr::whisper {

// Filled by each caller; every caller uses 16000, 400, 160, the model's num_mel_bins, 30, 8000,
// 1e-10, 8 and 4.
struct MelConfig {
  uint64_t sample_rate = 0;
  uint64_t n_fft = 0;  // must be 400
  uint64_t hop_length = 0;
  uint64_t n_mels = 0;
  uint64_t pad_seconds = 0;  // silence appended after the audio
  double max_frequency = 0.0;
  float power_floor = 0.0f;
  float dynamic_range = 0.0f;
  float normalization_scale = 0.0f;
};

struct WhisperLogMelData {
  uint64_t n_mels = 0;
  uint64_t n_frames = 0;
  std::vector<float> data;  // band m, frame t at m · n_frames + t
};

// The whole recording plus pad_seconds of silence. Throws std::runtime_error on a bad config.
WhisperLogMelData ComputeWhisperLogMelFull(const std::vector<float>& pcm, const MelConfig& config);
// The same on exactly `threads` worker threads (1 to 8); the result does not depend on it.
WhisperLogMelData ComputeWhisperLogMelFull(const std::vector<float>& pcm, const MelConfig& config, unsigned threads);

// n_mels × W floats, W = sample_rate · pad_seconds / hop_length: the first 30-second window.
std::vector<float> ComputeWhisperLogMelVector(const std::vector<float>& pcm, const MelConfig& config);

// {1, n_mels, frame_count} float32: frames from start_frame on, zeros past the end.
mlx::core::array SliceWhisperLogMel(const WhisperLogMelData& mel, uint64_t start_frame, uint64_t frame_count);

// Frames that cover real audio: 1 + max(0, (samples + n_fft/2 − n_fft) / hop).
uint64_t OriginalMelFrames(uint64_t samples, uint64_t n_fft, uint64_t hop_length);
// Encoder positions (two mel frames each) of a window starting at frame `start_frame` that hold
// real audio, given the audio's frame count and the audio context X: at least 1, at most X.
uint64_t ValidEncoderFrames(uint64_t audio_frames, uint64_t start_frame, uint64_t audio_context);

// The tables of the 400-point transform: a periodic Hann window and sin/cos of 2πj/400 (angles
// in double, rounded to float, then sinf/cosf), plus the same values laid out as the matrix of
// the 25-point transforms at the bottom of the recursion.
struct WhisperFftTables {
  float window[400];
  float sin[400];
  float cos[400];
  float dft_cos[25][25];  // [j][k]: cos of angle index (k · j · 16) mod 400
  float dft_sin[25][25];
};
void BuildWhisperFftTables(WhisperFftTables& tables);

// One 400-point-family FFT of N real inputs (N = 400, 200, 100, 50, 25 or 1), as N interleaved
// complex outputs. `in` holds 2 · 400 floats (scratch after the inputs), `out` 8 · 400.
void WhisperFft(float* in, int n, float* out, const WhisperFftTables& tables);

}  // namespace asr::whisper
