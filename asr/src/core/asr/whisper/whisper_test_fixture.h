// Shared by the tests that compare with numpy: the files of tests/models/whisper.py (speech, the
// tiny model, the language heads and their references), written once per test program into a
// temporary folder, and small readers for them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlx/mlx.h"
#include "support/test_support.h"
#include "vez/core/json.h"
#include "vez/weights/safetensors.h"
#include "vez/weights/test_fixtures.h"

namespace asr::whisper::testing {

namespace mx = mlx::core;

// The message of the exception a call throws.
using vez::weights::testing::ErrorOf;

inline const std::string& FixtureDir() {
  static const zelkor::testing::TempDir dir;
  static const bool written = [] {
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    const auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON,
                                             {"-m", "tests.models.whisper", dir.path(), "speech", "model", "lid"},
                                             std::chrono::seconds(300), options);
    if (result.status != 0) throw std::runtime_error("whisper fixtures failed: " + result.out + result.err);
    return true;
  }();
  (void)written;
  return dir.path();
}

inline std::string Fixture(const std::string& name) { return FixtureDir() + "/" + name; }

inline std::vector<float> ReadPcm(const std::string& name) {
  std::ifstream in(Fixture(name), std::ios::binary | std::ios::ate);
  const auto size = static_cast<size_t>(in.tellg());
  std::vector<float> pcm(size / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(size));
  return pcm;
}

// A tensor of a safetensors file of the fixture folder.
inline mx::array Ref(const std::string& file, const std::string& name) {
  const auto manifest = vez::weights::LoadSafetensorsFileManifest(Fixture(file));
  return vez::weights::LoadTensorBuffer(manifest, name).ToMlxArray();
}

inline vez::core::json::Value Json(const std::string& name) {
  return vez::core::json::Parse(zelkor::testing::ReadFile(Fixture(name)));
}

// Same shape, every element within atol + rtol · |expected|; reports the worst element.
inline void ExpectClose(const mx::array& actual, const mx::array& expected, double rtol, double atol,
                        const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  const std::vector<double> x = actual.to_vector<double>(), y = expected.to_vector<double>();
  size_t worst = 0;
  double worst_excess = -1;
  for (size_t i = 0; i < x.size(); ++i) {
    const double excess = std::abs(x[i] - y[i]) - (atol + rtol * std::abs(y[i]));
    if (!(excess <= worst_excess)) {
      worst_excess = excess;
      worst = i;
    }
  }
  EXPECT_LE(worst_excess, 0.0) << what << ": element " << worst << " is " << x[worst] << ", numpy " << y[worst];
}

}  // namespace asr::whisper::testing
