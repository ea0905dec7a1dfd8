// Runs a fixture script of weights/testdata with the system Python (numpy, ggml via ctypes)
// into a fresh temporary folder, once per test suite.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

#include "mlx/array.h"
#include "support/test_support.h"
#include "vez/weights/safetensors.h"

namespace vez::weights::testing {

inline std::string TestdataPath(const std::string& name) {
  return std::string(ZELKOR_SOURCE_DIR) + "/vez/weights/testdata/" + name;
}

inline std::string GgmlLibraryPath() { return std::string(ZELKOR_LIB_DIR) + "/libggml-base.so"; }

// Runs `script` with the folder and the ggml library path as arguments, plus `extra`.
inline void RunFixtureScript(const std::string& script, const std::string& folder,
                             std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {TestdataPath(script), folder, GgmlLibraryPath()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, args, std::chrono::seconds(120));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
}

// The message of the std::exception `f` throws, or "(no error)".
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The folder that the tiny-model module tests/models/<module>.py writes, run once per test
// program with the folder as its argument.
inline const std::string& ModelFixtureDir(const std::string& module) {
  static std::mutex mu;
  static std::map<std::string, zelkor::testing::TempDir> dirs;
  std::lock_guard<std::mutex> lock(mu);
  auto it = dirs.find(module);
  if (it != dirs.end()) return it->second.path();
  it = dirs.emplace(std::piecewise_construct, std::forward_as_tuple(module), std::forward_as_tuple()).first;
  const std::string script = std::string(ZELKOR_SOURCE_DIR) + "/tests/models/" + module + ".py";
  auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {script, it->second.path()}, std::chrono::seconds(120));
  if (result.status != 0) {
    dirs.erase(it);
    throw std::runtime_error(module + " fixtures failed: " + result.out + result.err);
  }
  return it->second.path();
}

// One array of a safetensors file (a path relative to the module's folder) of a tiny-model module.
inline mlx::core::array ModelFixtureArray(const std::string& module, const std::string& relative,
                                          const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, SafetensorsManifest> manifests;
  const std::string path = ModelFixtureDir(module) + "/" + relative;
  std::lock_guard<std::mutex> lock(mu);
  auto it = manifests.find(path);
  if (it == manifests.end()) it = manifests.emplace(path, LoadSafetensorsFileManifest(path)).first;
  return LoadTensorBuffer(it->second, name).ToMlxArray();
}

}  // namespace vez::weights::testing
