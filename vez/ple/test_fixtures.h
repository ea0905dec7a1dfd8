// Shared by the task-adapter tests (vez/gdn_state, vez/ple): the revisions, crafted broken
// revisions and numpy references of tests/models/task_adapters.py, written once per test program
// into a temporary folder, and a seeded mutation run over a revision's files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mlx/mlx.h"
#include "support/test_support.h"
#include "vez/core/json.h"
#include "vez/weights/safetensors.h"
#include "vez/weights/test_fixtures.h"

namespace vez::ple::testing {

namespace mx = mlx::core;
using weights::testing::ErrorOf;

inline const std::string& FixtureDir() { return weights::testing::ModelFixtureDir("task_adapters"); }

inline std::string Fixture(const std::string& relative) { return FixtureDir() + "/" + relative; }

// Every array of a safetensors file of the fixture folder, by name.
inline mx::array Ref(const std::string& relative, const std::string& name) {
  return weights::testing::ModelFixtureArray("task_adapters", relative, name);
}

// The crafted revisions under bad/ whose path starts with `prefix`, each with the message its load
// must fail with.
inline std::vector<std::pair<std::string, std::string>> BadCases(const std::string& prefix) {
  std::ifstream in(Fixture("bad/cases.json"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::string, std::string>> cases;
  const core::json::Value table = core::json::Parse(text);
  for (const auto& entry : table.AsArray()) {
    const std::string& path = entry.Find("path")->AsString();
    if (path.rfind(prefix, 0) != 0) continue;
    std::string message = entry.Find("message")->AsString();
    const auto at = message.find("{root}");
    if (at != std::string::npos) message.replace(at, 6, FixtureDir());
    cases.emplace_back(Fixture(path), message);
  }
  return cases;
}

inline std::vector<float> Floats(const mx::array& a) { return mx::astype(a, mx::float32).to_vector<float>(); }

// Copies the revision at `source` (a folder or a file) `rounds` times, damages a few bytes of one
// of its files chosen by the seeded generator, and loads it: every load must either succeed or
// throw a standard exception.
inline void MutateAndLoad(const std::filesystem::path& source, const std::function<void(const std::string&)>& load,
                          uint32_t seed, int rounds) {
  namespace fs = std::filesystem;
  std::mt19937 gen(seed);
  zelkor::testing::TempDir scratch;
  for (int round = 0; round < rounds; ++round) {
    const fs::path copy = fs::path(scratch.path()) / "revision";
    fs::remove_all(copy);
    fs::copy(source, copy, fs::copy_options::recursive);
    std::vector<fs::path> files;
    if (fs::is_regular_file(copy)) {
      files.push_back(copy);
    } else {
      for (const auto& e : fs::directory_iterator(copy)) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    }
    const fs::path victim = files[gen() % files.size()];
    std::string bytes;
    {
      std::ifstream in(victim, std::ios::binary);
      bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const int damage = 1 + static_cast<int>(gen() % 4);
    for (int d = 0; d < damage && !bytes.empty(); ++d) {
      const size_t at = gen() % bytes.size();
      switch (gen() % 3) {
        case 0: bytes[at] = static_cast<char>(gen()); break;             // any byte
        case 1: bytes[at] = "0123456789-.e\"{}[],:"[gen() % 20]; break;  // JSON-ish byte
        default: bytes.resize(at); break;                                // truncation
      }
    }
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << bytes;
    try {
      load(copy.string());
    } catch (const std::exception&) {
    }
  }
}

}  // namespace vez::ple::testing
