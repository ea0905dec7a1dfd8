// The log-mel helpers on hand-made input: frame counts, slicing, the FFT against a direct DFT and
// the configuration refusals. The spectrogram itself is checked against numpy in log_mel_test.cc.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "asr/src/core/asr/whisper/log_mel.h"

namespace asr::whisper {
namespace {

MelConfig Config() { return MelConfig{16000, 400, 160, 80, 30, 8000.0, 1e-10f, 8.0f, 4.0f}; }

std::string ErrorOf(const MelConfig& config) {
  try {
    ComputeWhisperLogMelFull({}, config);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(LogMelHelpersTest, FrameCounts) {
  EXPECT_EQ(OriginalMelFrames(16000, 400, 160), 99u);
  EXPECT_EQ(OriginalMelFrames(0, 400, 160), 1u);
  EXPECT_EQ(OriginalMelFrames(199, 400, 160), 1u);   // (199 − 200) / 160 truncates toward zero
  EXPECT_EQ(OriginalMelFrames(360, 400, 160), 2u);
  EXPECT_EQ(ValidEncoderFrames(99, 0, 1500), 50u);
  EXPECT_EQ(ValidEncoderFrames(99, 500, 1500), 1u);  // a start past the audio still gives 1
  EXPECT_EQ(ValidEncoderFrames(10000, 0, 1500), 1500u);
  EXPECT_EQ(ValidEncoderFrames(10000, 9000, 1500), 500u);
  EXPECT_EQ(ValidEncoderFrames(100, std::numeric_limits<uint64_t>::max() - 10, 1500), 1u);
  const auto error = [](auto f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error([] { OriginalMelFrames(1, 0, 160); }), "Invalid FFT or hop length for LID frame calculation");
  EXPECT_EQ(error([] { OriginalMelFrames(1, 400, 0); }), "Invalid FFT or hop length for LID frame calculation");
  EXPECT_EQ(error([] { ValidEncoderFrames(1, 0, 0); }), "Invalid audio context for LID frame calculation");
  EXPECT_EQ(error([] { ValidEncoderFrames(1, 0, std::numeric_limits<uint64_t>::max() / 2 + 1); }),
            "LID gate dimension overflow for audio context");
}

TEST(LogMelHelpersTest, ConfigRefusals) {
  const std::string invalid = "Whisper MelConfig has invalid n_samples/hop/n_fft/n_mels";
  MelConfig c = Config();
  c.n_fft = 512;
  EXPECT_EQ(ErrorOf(c), "whisper.cpp-compatible MelConfig requires n_fft=400");
  c.hop_length = 0;  // the zero check comes first
  EXPECT_EQ(ErrorOf(c), invalid);
  for (auto member : {&MelConfig::sample_rate, &MelConfig::pad_seconds, &MelConfig::n_fft, &MelConfig::n_mels}) {
    c = Config();
    c.*member = 0;
    EXPECT_EQ(ErrorOf(c), invalid);
  }
}

TEST(LogMelHelpersTest, SliceCopiesAndPads) {
  WhisperLogMelData mel{2, 5, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}};
  auto values = [](const mlx::core::array& a) { return a.to_vector<float>(); };
  const auto middle = SliceWhisperLogMel(mel, 3, 4);
  EXPECT_EQ(middle.shape(), (mlx::core::Shape{1, 2, 4}));
  EXPECT_EQ(middle.dtype(), mlx::core::float32);
  EXPECT_EQ(values(middle), (std::vector<float>{3, 4, 0, 0, 13, 14, 0, 0}));
  EXPECT_EQ(values(SliceWhisperLogMel(mel, 0, 2)), (std::vector<float>{0, 1, 10, 11}));
  EXPECT_EQ(values(SliceWhisperLogMel(mel, 99, 3)), std::vector<float>(6, 0.0f));
  for (auto bad : {WhisperLogMelData{0, 5, {}}, WhisperLogMelData{2, 0, {}}, WhisperLogMelData{2, 5, {1, 2}}}) {
    try {
      SliceWhisperLogMel(bad, 0, 3);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "SliceWhisperLogMel: invalid complete mel buffer");
    }
  }
  EXPECT_THROW(SliceWhisperLogMel(mel, 0, 0), std::runtime_error);
}

// The recursive 400-point transform equals a direct DFT in double precision.
TEST(LogMelHelpersTest, FftEqualsTheDirectTransform) {
  WhisperFftTables tables;
  BuildWhisperFftTables(tables);
  std::vector<float> in(800), out(3200), x(400);
  for (int j = 0; j < 400; ++j) x[j] = static_cast<float>(std::sin(0.37 * j) + 0.5 * std::cos(1.3 * (j * j % 17)));
  std::copy(x.begin(), x.end(), in.begin());
  WhisperFft(in.data(), 400, out.data(), tables);
  for (int k = 0; k < 400; ++k) {
    double re = 0, im = 0;
    for (int j = 0; j < 400; ++j) {
      re += x[j] * std::cos(2 * M_PI * k * j / 400);
      im -= x[j] * std::sin(2 * M_PI * k * j / 400);
    }
    EXPECT_NEAR(out[2 * k], re, 2e-4) << k;
    EXPECT_NEAR(out[2 * k + 1], im, 2e-4) << k;
  }
  in[0] = 2.5f;
  WhisperFft(in.data(), 1, out.data(), tables);
  EXPECT_EQ(out[0], 2.5f);
  EXPECT_EQ(out[1], 0.0f);
}

}  // namespace
}  // namespace asr::whisper
