// What the Core ML runtime tests share: a temporary home for every test (so nothing is written
// under the real one), the probe program that plays other processes, and the tiny model package.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace coreml_runtime::testing {

using zelkor::testing::Process;
using zelkor::testing::TempDir;

inline std::string ProbePath() { return std::string(ZELKOR_BIN_DIR) + "/../tests/coreml_runtime_probe"; }

// Writes the tiny network's package as DIR/tiny.mlpackage.
inline void MakeTinyPackage(const std::string& dir) {
  Process::Options options;
  options.cwd = ZELKOR_SOURCE_DIR;
  auto r = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {"-m", "tests.models.onnx_nets", dir, "tiny"},
                                std::chrono::seconds(120), options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Each test gets a fresh temporary folder and a home inside it; lock and event-log locations
// from the environment are cleared so a test states the ones it wants.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELKOR_TEST_HOME", dir_.file("home").c_str(), 1);
    setenv("TMPDIR", dir_.path().c_str(), 1);
    setenv("ZELKOR_COREML_EVENT_LOG_DIR", dir_.file("events").c_str(), 1);
    unsetenv("VORN_COREML_INITIALIZATION_LOCK");
    unsetenv("VORN_COREML_MIN_FREE_MIB");
  }

  std::unique_ptr<Process> Probe(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    Process::Options options;
    options.env = std::move(env);
    return Process::Start(ProbePath(), args, options);
  }

  TempDir dir_;
};

}  // namespace coreml_runtime::testing
