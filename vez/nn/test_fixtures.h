// Shared by the layer tests: the tiny layers and numpy references of tests/models/layers.py,
// written once per test program into a temporary folder, and comparisons of arrays.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "mlx/mlx.h"
#include "support/test_support.h"
#include "vez/nn/linear_attention_decoder_layer.h"
#include "vez/weights/safetensors.h"
#include "vez/weights/test_fixtures.h"

namespace vez::nn::testing {

namespace mx = mlx::core;

// The folder holding decoder/, linear/, lora/ and embedding/.
inline const std::string& FixtureDir() {
  static const auto* dir = [] {
    auto* d = new zelkor::testing::TempDir();
    const std::string script = std::string(ZELKOR_SOURCE_DIR) + "/tests/models/layers.py";
    auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON,
                                       {script, d->path(), std::string(ZELKOR_LIB_DIR) + "/libggml-base.so"},
                                       std::chrono::seconds(120));
    if (result.status != 0) throw std::runtime_error("layer fixtures failed: " + result.out + result.err);
    return d;
  }();
  return dir->path();
}

inline std::string Fixture(const std::string& relative) { return FixtureDir() + "/" + relative; }

// The folder written by tests/models/linear_attention.py (gated_delta/).
inline const std::string& LinearAttentionFixtureDir() {
  static const auto* dir = [] {
    auto* d = new zelkor::testing::TempDir();
    const std::string script = std::string(ZELKOR_SOURCE_DIR) + "/tests/models/linear_attention.py";
    auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {script, d->path()}, std::chrono::seconds(120));
    if (result.status != 0) throw std::runtime_error("linear attention fixtures failed: " + result.out + result.err);
    return d;
  }();
  return dir->path();
}

// A manifest of a file under the given folder, loaded once per program.
inline const weights::SafetensorsManifest& ManifestAt(const std::string& path) {
  static std::map<std::string, std::unique_ptr<weights::SafetensorsManifest>> cache;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[path];
  if (!slot) slot = std::make_unique<weights::SafetensorsManifest>(weights::LoadSafetensorsFileManifest(path));
  return *slot;
}

inline const weights::SafetensorsManifest& Manifest(const std::string& relative) { return ManifestAt(Fixture(relative)); }

// A reference array of `case_dir`/refs.safetensors.
inline mx::array Ref(const std::string& case_dir, const std::string& name) {
  return weights::LoadTensorBuffer(Manifest(case_dir + "/refs.safetensors"), name).ToMlxArray();
}

// ‖a − b‖ / ‖b‖ over all elements, in double.
inline double RelativeError(const mx::array& a, const mx::array& b) {
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  double num = 0, den = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    num += (x[i] - y[i]) * (x[i] - y[i]);
    den += y[i] * y[i];
  }
  return std::sqrt(num / std::max(den, 1e-30));
}

// Same shape and every element within atol + rtol · |expected|.
inline void ExpectClose(const mx::array& actual, const mx::array& expected, double rtol, double atol,
                        const std::string& what = "") {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  const std::vector<double> x = actual.to_vector<double>(), y = expected.to_vector<double>();
  size_t bad = 0;
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double err = std::abs(x[i] - y[i]);
    if (!(err <= atol + rtol * std::abs(y[i]))) {
      ++bad;
      worst = std::max(worst, err);
    }
  }
  EXPECT_EQ(bad, 0u) << what << ": " << bad << " of " << x.size() << " elements differ, worst by " << worst;
}

// The decoder layer of tests/models/linear_attention.py (write_decoder) from its weights file.
inline LinearAttentionDecoderLayer LoadTinyLinearAttentionDecoder(const weights::SafetensorsManifest& model) {
  LinearAttentionDecoderLayerTensorNames names;
  names.input_norm_weight = "input_norm.weight";
  names.attention.input_projection = {{"in_proj_qkv.weight", std::nullopt},
                                      {"in_proj_z.weight", std::nullopt},
                                      {"in_proj_a.weight", std::nullopt},
                                      {"in_proj_b.weight", std::nullopt}};
  names.attention.convolution = {"conv1d.weight", std::nullopt};
  names.attention.state_update = {"A_log", "dt_bias"};
  names.attention.output_norm_weight = "norm.weight";
  names.attention.output_projection = {"out_proj.weight", std::nullopt};
  names.feed_forward = {"post_norm.weight",
                        {"gate_proj.weight", std::nullopt, "up_proj.weight", std::nullopt, "down_proj.weight", std::nullopt}};
  LinearAttentionDecoderLayerConfig config;
  config.attention = {2, 4, 32, 32, 1e-6f, 1e-6f, ActivationKind::Silu, ActivationKind::Silu,
                      Conv1dWeightLayout::OutInKernel};
  return LoadLinearAttentionDecoderLayer(model, names, config);
}

using weights::testing::ErrorOf;

}  // namespace vez::nn::testing
