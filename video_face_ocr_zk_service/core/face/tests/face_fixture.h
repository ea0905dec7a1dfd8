// The tiny face models of tests/models/face_nets, generated once per test program into a
// temporary folder that also serves as HOME and TMPDIR, with its numpy references. Archives are
// encrypted with the library's built-in archive key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/common_log.h"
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

// Captures the library's warning and error lines (CommonLog) and its informational lines
// (standard output) while alive. Assertions go after finish(): gtest reports on standard output.
class LogCapture {
 public:
  LogCapture() {
    AppConfig log;
    log.log_file = dir_.file("face.log");
    CommonLog::init(log);
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() { finish(); }
  // Everything logged so far; ends the capture.
  const std::string& finish() {
    if (!done_) {
      done_ = true;
      out_ = ::testing::internal::GetCapturedStdout();
      CommonLog::init(AppConfig());
      out_ += zelkor::testing::ReadFile(dir_.file("face.log"));
    }
    return out_;
  }

 private:
  zelkor::testing::TempDir dir_;
  bool done_ = false;
  std::string out_;
};

inline const FaceModels& Models() {
  static FaceModels models;
  return models;
}

}  // namespace tamsel::testing
