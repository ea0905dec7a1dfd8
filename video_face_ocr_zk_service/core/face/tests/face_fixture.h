// The tiny face models of tests/models/face_nets, generated once per test program into a
// temporary folder that also serves as HOME and TMPDIR, with its numpy references. Archives are
// encrypted with the library's built-in archive key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive_key.h"

namespace tamsel::testing {

struct FaceModels {
  FaceModels() {
    setenv("HOME", dir.path().c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    setenv("TMPDIR", dir.path().c_str(), 1);
    setenv("VORN_COREML_INITIALIZATION_LOCK", dir.file("lock/init.lock").c_str(), 1);
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    auto r = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON,
                                  {"-m", "tests.models.face_nets", dir.file("m"), objc::modelArchiveKeyHex(),
                                   objc::modelArchiveIvHex()},
                                  std::chrono::seconds(180), options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(file("face_refs.json"));
    refs = nlohmann::json::parse(in, nullptr, false);
  }
  std::string file(const std::string& name) const { return dir.file("m/" + name); }
  std::vector<float> floats(const std::string& name) const {
    const std::string bytes = zelkor::testing::ReadFile(file(name));
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  }
  std::string bytes(const std::string& name) const { return zelkor::testing::ReadFile(file(name)); }

  zelkor::testing::TempDir dir;
  nlohmann::json refs;
};

inline const FaceModels& Models() {
  static FaceModels models;
  return models;
}

}  // namespace tamsel::testing
