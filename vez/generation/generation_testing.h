// Helpers of the generation tests: error messages, int32 read-back and the numpy references
// of tests/models/sampling.py.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mlx/mlx.h"
#include "support/test_support.h"

namespace vez::generation::testing {

// The message of the exception `f` throws, or "" when it throws none.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline std::vector<int32_t> Ints(const mlx::core::array& a) {
  return mlx::core::astype(a, mlx::core::int32).to_vector<int32_t>();
}

// The cases numpy computes for one family of tests/models/sampling.py.
inline nlohmann::json SamplingCases(const std::string& family) {
  zelkor::testing::TempDir dir;
  zelkor::testing::Process::Options options;
  options.cwd = ZELKOR_SOURCE_DIR;
  const auto run = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {"-m", "tests.models.sampling", dir.path(), family},
                                        std::chrono::seconds(120), options);
  EXPECT_EQ(run.status, 0) << run.err;
  if (run.status != 0) return nlohmann::json::array();
  return nlohmann::json::parse(zelkor::testing::ReadFile(dir.file(family + ".json")))["cases"];
}

}  // namespace vez::generation::testing
