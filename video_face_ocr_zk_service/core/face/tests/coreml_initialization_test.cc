// Loads under the initialisation lock: which attempts take it (first load of an identity, a new
// policy) and which do not (a loaded identity, a touched but unchanged model), a model changed
// during its load, paths that are no model, the digest of a package with a linked file, and a
// second thread that waits while the first holds the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/face/toolkit/coreml_initialization.h"

namespace di12_coreml {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

class CoreMLInitializationTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VORN_COREML_INITIALIZATION_LOCK", dir_.file("lock/init.lock").c_str(), 1); }

  InitializationAttempt::Callback Recorder() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CoreMLInitializationTest, OnlyTheFirstLoadOfAnIdentityTakesTheLock) {
  const std::string model = dir_.file("detector.onnx");
  WriteFile(model, "weights-1");
  {
    InitializationAttempt first(model, "ALL", Recorder());
    EXPECT_TRUE(first.holds_lock());
    first.mark_succeeded();
  }
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().rfind("[CoreMLInit] wait.begin owner=vorn_di12 detector.onnx pid=", 0), 0u) << lines.front();
  EXPECT_NE(lines[1].find("acquired wait_ms="), std::string::npos);
  EXPECT_NE(lines.back().find("released held_ms="), std::string::npos);

  {
    InitializationAttempt again(model, "ALL", Recorder());
    EXPECT_FALSE(again.holds_lock());
  }
  EXPECT_EQ(Lines().size(), lines.size());  // no lock, no lines
  {
    InitializationAttempt other_policy(model, "CPU_ONLY", Recorder());
    EXPECT_TRUE(other_policy.holds_lock());
  }
  // Touched but unchanged: a new stamp, the same identity, no lock.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);
  {
    InitializationAttempt touched(model, "ALL", Recorder());
    EXPECT_FALSE(touched.holds_lock());
  }
  // Other content: another identity.
  WriteFile(model, "weights-2");
  InitializationAttempt changed(model, "ALL", Recorder());
  EXPECT_TRUE(changed.holds_lock());
}

TEST_F(CoreMLInitializationTest, AModelChangedDuringItsLoadIsNotRecorded) {
  const std::string package = dir_.file("embed.mlpackage");
  fs::create_directories(package + "/Data");
  WriteFile(package + "/Data/model.onnx", "abc");
  WriteFile(package + "/model.json", "{}");
  std::string identity;
  {
    InitializationAttempt attempt(package, "CPU_AND_NE", Recorder());
    identity = attempt.identity();
    WriteFile(package + "/Data/model.onnx", "abd");  // replaced while loading
    try {
      attempt.mark_succeeded();
      FAIL() << "a changed model was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "DI12 Core ML model changed during initialization: " + fs::canonical(package).string());
    }
  }
  EXPECT_FALSE(detail::succeeded(identity));
}

TEST_F(CoreMLInitializationTest, PathsThatAreNoModelFail) {
  EXPECT_THROW(InitializationAttempt(dir_.file("missing.onnx"), "ALL", Recorder()), fs::filesystem_error);
  const std::string fifo = dir_.file("model.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    InitializationAttempt attempt(fifo, "ALL", Recorder());
    FAIL() << "a FIFO was taken for a model";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "DI12 Core ML model is not a file or package: " + fs::canonical(fifo).string());
  }
  EXPECT_TRUE(Lines().empty());  // refused before any lock
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

TEST_F(CoreMLInitializationTest, PackageDigestCoversLinkedFilesUnderTheirOwnNames) {
  const fs::path package = fs::canonical(dir_.path()) / "linked.mlpackage";
  fs::create_directories(package / "sub");
  WriteFile(dir_.file("outside.bin"), "hello");
  fs::create_symlink(dir_.file("outside.bin"), package / "sub" / "w.bin");
  fs::create_directory_symlink(dir_.path(), package / "loop");  // a linked folder is not entered
  WriteFile((package / "a.json").string(), "{}");

  EXPECT_EQ(detail::source_files(package), (std::vector<fs::path>{package / "a.json", package / "sub" / "w.bin"}));
  const std::string stamp = detail::source_stamp(package);
  EXPECT_EQ(detail::content_digest(package, stamp), Sha256Hex("6:a.json1:2{}" "9:sub/w.bin1:5hello"));
  const fs::path file = dir_.file("outside.bin");
  EXPECT_EQ(detail::content_digest(file, detail::source_stamp(file)), Sha256Hex("1:.1:5hello"));
  std::string field;
  detail::append_field(field, "abc");
  EXPECT_EQ(field, "3:abc");
}

TEST_F(CoreMLInitializationTest, ASecondLoaderWaitsForTheLockHolder) {
  WriteFile(dir_.file("a.onnx"), "model-a");
  WriteFile(dir_.file("b.onnx"), "model-b");
  auto first = std::make_unique<InitializationAttempt>(dir_.file("a.onnx"), "ALL", Recorder());
  ASSERT_TRUE(first->holds_lock());
  std::atomic<bool> second_holds{false};
  std::thread second([&] {
    InitializationAttempt attempt(dir_.file("b.onnx"), "ALL", Recorder());
    second_holds = attempt.holds_lock();
  });
  // The waiter reports the holder right after its first refused try.
  auto waiting = [&] {
    for (const std::string& line : Lines())
      if (line.find("waiting elapsed_ms=") != std::string::npos) return line;
    return std::string();
  };
  while (waiting().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(waiting().find("holder=vorn_di12 a.onnx pid="), std::string::npos) << waiting();
  EXPECT_NE(waiting().find("owner=vorn_di12 b.onnx"), std::string::npos) << waiting();
  first.reset();
  second.join();
  EXPECT_TRUE(second_holds);
}

}  // namespace
}  // namespace di12_coreml
