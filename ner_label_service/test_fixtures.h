// Shared by the entity encoder tests: the tiny files of tests/models/mmbert.py, written once per
// test suite into a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_support.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/test_fixtures.h"

namespace vez::mmbert::testing {

using vez::weights::testing::ErrorOf;

// A temporary folder holding the files of one fixture family ("tokenizer", "encoder", ...), with
// the family's own arguments after it.
inline std::unique_ptr<zelkor::testing::TempDir> WriteFixture(const std::string& family,
                                                              const std::vector<std::string>& extra = {}) {
  auto dir = std::make_unique<zelkor::testing::TempDir>();
  zelkor::testing::Process::Options options;
  options.cwd = ZELKOR_SOURCE_DIR;
  std::vector<std::string> args = {"-m", "tests.models.mmbert", dir->path(), family};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto run = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, args, std::chrono::seconds(300), options);
  EXPECT_EQ(run.status, 0) << run.err;
  return dir;
}

// One fixture family's folder with its .vez cache `file` open, kept for a whole test suite.
struct FixtureCache {
  FixtureCache(const std::string& family, const std::string& file)
      : dir(WriteFixture(family)), cache(dir->file(file), false) {}
  std::unique_ptr<zelkor::testing::TempDir> dir;
  weights::AffineQuantizedCache cache;
};

}  // namespace vez::mmbert::testing
