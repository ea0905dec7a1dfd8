// Shared by the Qwen3.5 tests: the tiny model and numpy references of tests/models/qwen35.py,
// written once per test program into a temporary folder, and the loaded tiny backbone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mlx/mlx.h"
#include "vez/qwen35/text_backbone.h"
#include "vez/weights/test_fixtures.h"

namespace vez::qwen35::testing {

namespace mx = mlx::core;
using weights::testing::ErrorOf;

inline const std::string& FixtureDir() { return weights::testing::ModelFixtureDir("qwen35"); }

inline std::string Fixture(const std::string& relative) { return FixtureDir() + "/" + relative; }

// One array of a safetensors file of the fixture folder.
inline mx::array Ref(const std::string& relative, const std::string& name) {
  return weights::testing::ModelFixtureArray("qwen35", relative, name);
}

// numpy's hidden states of the tiny model.
inline mx::array BackboneRef(const std::string& name) { return Ref("backbone_refs.safetensors", name); }

// The tiny model, loaded once per test program.
inline const TextBackbone& TinyBackbone() {
  static const TextBackbone backbone = LoadTextBackbone(Fixture("model"));
  return backbone;
}

// Positions [begin, end) of axis 1.
inline mx::array Columns(const mx::array& a, int begin, int end) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[1] = begin;
  stop[1] = end;
  return mx::slice(a, start, stop);
}

// The largest |a - b| over max(1, |b|): relative where values are large, absolute near zero.
inline float MaxRelativeError(const mx::array& a, const mx::array& b) {
  const mx::array fa = mx::astype(a, mx::float32);
  const mx::array fb = mx::astype(b, mx::float32);
  return mx::max(mx::divide(mx::abs(mx::subtract(fa, fb)), mx::maximum(mx::abs(fb), mx::array(1.0f)))).item<float>();
}

}  // namespace vez::qwen35::testing
