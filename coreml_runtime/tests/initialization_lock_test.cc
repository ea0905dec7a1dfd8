// The initialization lock between real processes: the log lines and the owner record, a waiter
// that sees the holder, a hung asynchronous load that keeps the lock after its waiter gave up,
// and a killed holder whose lock passes to the waiter; and the lock path resolution.
#include "coreml_runtime/initialization_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "runtime_test_support.h"

namespace coreml_runtime {
namespace {

namespace fs = std::filesystem;
using testing::MakeTinyPackage;
using testing::RuntimeTest;
using zelkor::testing::ReadFile;
using zelkor::testing::WriteFile;

using LockTest = RuntimeTest;

TEST_F(LockTest, HolderAndWaiterProcessesLogAndRecordTheOwner) {
  const std::string lock = dir_.file("locks/init.lock");
  const std::vector<std::string> env = {"VORN_COREML_INITIALIZATION_LOCK=" + lock};
  auto alpha = Probe({"lease", "alpha", dir_.file("release-alpha")}, env);
  ASSERT_TRUE(alpha->WaitForStdout("held", std::chrono::seconds(20))) << alpha->AllOutput();
  const std::string tail = " owner=alpha pid=" + std::to_string(alpha->pid()) + " lock=" + lock;
  std::vector<std::string> lines = alpha->StdoutLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[CoreMLInit] wait.begin" + tail);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[CoreMLInit\\] acquired wait_ms=\\d+" + std::string(" owner=alpha pid=") +
                                                    std::to_string(alpha->pid()) + " lock=.*")))
      << lines[1];
  EXPECT_EQ(ReadFile(lock), "alpha pid=" + std::to_string(alpha->pid()));
  struct stat st;
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto beta = Probe({"lease", "beta", dir_.file("release-beta")}, env);
  auto waiting = beta->WaitForStdout("waiting", std::chrono::seconds(20));
  ASSERT_TRUE(waiting) << beta->AllOutput();
  EXPECT_NE(waiting->find("[CoreMLInit] waiting elapsed_ms="), std::string::npos);
  EXPECT_NE(waiting->find(" holder=alpha pid=" + std::to_string(alpha->pid()) + " owner=beta"), std::string::npos);
  EXPECT_FALSE(beta->WaitForStdout("held", std::chrono::milliseconds(300)));

  WriteFile(dir_.file("release-alpha"), "");
  EXPECT_EQ(alpha->Wait(std::chrono::seconds(20)), 0);
  alpha->JoinReaders();
  EXPECT_EQ(alpha->StdoutLines().back().rfind("[CoreMLInit] released held_ms=", 0), 0u);
  ASSERT_TRUE(beta->WaitForStdout("held", std::chrono::seconds(20))) << beta->AllOutput();
  EXPECT_EQ(ReadFile(lock), "beta pid=" + std::to_string(beta->pid()));
  WriteFile(dir_.file("release-beta"), "");
  EXPECT_EQ(beta->Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(ReadFile(lock), "");
}

TEST_F(LockTest, HungAsynchronousLoadKeepsTheLockUntilItsProcessIsKilled) {
  MakeTinyPackage(dir_.path());
  // Without the environment variable the data root is unset and the home decides: the probe
  // inherits the test's temporary home.
  auto loader = Probe({"lease-load", "loader", dir_.file("tiny.mlpackage")}, {"ZELKOR_COREML_FAULTS=load=hang"});
  ASSERT_TRUE(loader->WaitForStdout("dropped", std::chrono::seconds(20))) << loader->AllOutput();
  EXPECT_TRUE(loader->WaitForStdout("gave-up", std::chrono::seconds(1)));
  // The caller's reference is gone, the completion handler's keeps the lock.
  EXPECT_FALSE(loader->WaitForStdout("released", std::chrono::milliseconds(100)));
  const fs::path lock = fs::path(dir_.file("home")) / "Library/Application Support/com.zelkor.mac/CoreML/initialization.lock";
  EXPECT_EQ(ReadFile(lock), "loader pid=" + std::to_string(loader->pid()));

  auto waiter = Probe({"lease", "waiter", dir_.file("release")});
  ASSERT_TRUE(waiter->WaitForStdout("holder=loader pid=", std::chrono::seconds(20))) << waiter->AllOutput();
  EXPECT_FALSE(waiter->WaitForStdout("held", std::chrono::milliseconds(300)));
  loader->Kill();
  ASSERT_TRUE(waiter->WaitForStdout("held", std::chrono::seconds(20))) << waiter->AllOutput();
  WriteFile(dir_.file("release"), "");
  EXPECT_EQ(waiter->Wait(std::chrono::seconds(20)), 0);
}

TEST_F(LockTest, LockPathResolution) {
  const std::string cwd = fs::current_path();
  struct Case {
    const char* env;        // VORN_COREML_INITIALIZATION_LOCK, nullptr for unset
    const char* data_root;  // configured data root
    std::string want;       // expected path, or the error text
  };
  const Case cases[] = {
      {"/tmp/x/../locks/init.lock", "", "/tmp/locks/init.lock"},
      {"relative/init.lock", "", "VORN_COREML_INITIALIZATION_LOCK must be an absolute path"},
      {"", "/srv/data/./d", "/srv/data/d/CoreML/initialization.lock"},
      {nullptr, "data", cwd + "/data/CoreML/initialization.lock"},
      {nullptr, "", dir_.file("home") + "/Library/Application Support/com.zelkor.mac/CoreML/initialization.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) setenv("VORN_COREML_INITIALIZATION_LOCK", c.env, 1);
    else unsetenv("VORN_COREML_INITIALIZATION_LOCK");
    configure_initialization_data_root(c.data_root);
    try {
      EXPECT_EQ(initialization_lock_path().string(), c.want);
      InitializationLockLease lease("x", nullptr);
      EXPECT_EQ(lease.path().string(), c.want);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  configure_initialization_data_root("");
}

TEST_F(LockTest, BadLockFilesAndHolderTexts) {
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  // A link, a folder: refused with the system's reason; nothing is logged at destruction.
  fs::create_directories(dir_.file("folder.lock"));
  fs::create_symlink(dir_.file("target"), dir_.file("link.lock"));
  for (const char* name : {"link.lock", "folder.lock"}) {
    setenv("VORN_COREML_INITIALIZATION_LOCK", dir_.file(name).c_str(), 1);
    {
      auto lease = std::make_shared<InitializationLockLease>("owner", sink);
      try {
        lease->acquire();
        ADD_FAILURE() << name;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Core ML initialization lock open failed: " + dir_.file(name) + ": ", 0), 0u)
            << e.what();
      }
      EXPECT_FALSE(lease->is_held());
    }
    EXPECT_FALSE(fs::exists(dir_.file("target")));
  }
  EXPECT_TRUE(log.empty());

  // The holder text shows line feeds as blanks and at most 512 bytes; an empty file is unavailable.
  setenv("VORN_COREML_INITIALIZATION_LOCK", dir_.file("ok.lock").c_str(), 1);
  InitializationLockLease lease("a\nb", sink);
  lease.acquire();
  EXPECT_EQ(lease.holder(), "a b pid=" + std::to_string(getpid()));
  WriteFile(dir_.file("ok.lock"), std::string(600, 'z'));
  EXPECT_EQ(lease.holder(), std::string(512, 'z'));
  WriteFile(dir_.file("ok.lock"), "");
  EXPECT_EQ(lease.holder(), "<unavailable>");
  EXPECT_EQ(log.size(), 2u);
  // A sink that throws does not stop locking.
  setenv("VORN_COREML_INITIALIZATION_LOCK", dir_.file("other.lock").c_str(), 1);
  InitializationLockLease second("b", [](const std::string&) { throw std::runtime_error("sink"); });
  second.acquire();
  EXPECT_TRUE(second.is_held());
}

}  // namespace
}  // namespace coreml_runtime
