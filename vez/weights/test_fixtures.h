// Runs a fixture script of weights/testdata with the system Python (numpy, ggml via ctypes)
// into a fresh temporary folder, once per test suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_support.h"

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

}  // namespace vez::weights::testing
