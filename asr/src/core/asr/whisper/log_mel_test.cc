// The log-mel spectrogram of espeak speech, of empty PCM and of one second against numpy (its
// own FFT and filterbank), and thread counts that must not change a single byte.
#include "asr/src/core/asr/whisper/log_mel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "asr/src/core/asr/whisper/whisper_test_fixture.h"

namespace asr::whisper {
namespace {

namespace mx = mlx::core;

MelConfig Config() { return MelConfig{16000, 400, 160, 80, 30, 8000.0, 1e-10f, 8.0f, 4.0f}; }

TEST(LogMelTest, MatchesNumpy) {
  const struct {
    const char* pcm;
    const char* ref;
    uint64_t frames;
  } cases[] = {{"speech.f32", "speech", 0}, {"empty.f32", "empty", 3000}, {"one_second.f32", "one_second", 3100}};
  for (const auto& c : cases) {
    const std::vector<float> pcm = testing::ReadPcm(c.pcm);
    const WhisperLogMelData mel = ComputeWhisperLogMelFull(pcm, Config());
    const mx::array expected = testing::Ref("mel.safetensors", c.ref);
    EXPECT_EQ(mel.n_mels, 80u);
    if (c.frames != 0) EXPECT_EQ(mel.n_frames, c.frames) << c.ref;
    const mx::array actual(mel.data.begin(), {80, static_cast<int>(mel.n_frames)}, mx::float32);
    testing::ExpectClose(actual, expected, 0, 1e-4, c.ref);
  }
  // Empty PCM: every value is the floor, log10(1e-10) = −10, scaled to (4 − 10) / 4.
  for (float v : ComputeWhisperLogMelFull({}, Config()).data) ASSERT_NEAR(v, -1.5f, 1e-6f);
}

TEST(LogMelTest, ThreadCountsGiveIdenticalBytes) {
  const std::vector<float> pcm = testing::ReadPcm("speech.f32");
  const WhisperLogMelData one = ComputeWhisperLogMelFull(pcm, Config(), 1);
  for (unsigned threads : {3u, 8u}) {
    const WhisperLogMelData many = ComputeWhisperLogMelFull(pcm, Config(), threads);
    ASSERT_EQ(many.data.size(), one.data.size());
    EXPECT_EQ(std::memcmp(many.data.data(), one.data.data(), one.data.size() * sizeof(float)), 0) << threads;
  }
  // The first 30-second window and a slice of it.
  const std::vector<float> window = ComputeWhisperLogMelVector(pcm, Config());
  ASSERT_EQ(window.size(), 80u * 3000u);
  for (uint64_t m = 0; m < 80; m += 13) {
    for (uint64_t t = 0; t < 3000; t += 7) ASSERT_EQ(window[m * 3000 + t], one.data[m * one.n_frames + t]);
  }
  const std::vector<float> slice = SliceWhisperLogMel(one, 100, 3000).to_vector<float>();
  EXPECT_EQ(slice[0], one.data[100]);
  EXPECT_EQ(slice[3000 * 79 + 2999], one.data[79 * one.n_frames + 3099]);
}

}  // namespace
}  // namespace asr::whisper
