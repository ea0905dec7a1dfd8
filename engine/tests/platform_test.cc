// Process title and ending stale copies of a program by executable, never by command text.
#include "engine/functions/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;

namespace {

TEST(SetTitle, NeverGrowsTheArgumentArea) {
  size_t len = std::strlen(program_invocation_name);
  std::string saved(program_invocation_name, len);
  engine::platform::SetTitle(std::string(len + 10, 'x'));
  EXPECT_EQ(std::string(program_invocation_name), std::string(len, 'x'));
  engine::platform::SetTitle("ab");
  EXPECT_EQ(std::string(program_invocation_name), "ab");
  for (size_t i = 2; i < len; ++i) EXPECT_EQ(program_invocation_name[i], '\0');
  std::memcpy(program_invocation_name, saved.data(), len);
}

TEST(KillByExecutable, EndsOnlyProcessesOfThatExecutable) {
  zt::TempDir dir;
  std::string exe = dir.file("stale-tool");
  std::filesystem::copy_file("/bin/sleep", exe);
  // The copy runs as the stale process; a shell whose command line merely contains the path
  // must survive.
  auto stale = zt::Process::Start(exe, {"30"});
  auto bystander = zt::Process::Start("/bin/sh", {"-c", "echo ready; exec sleep 30 # " + exe});
  ASSERT_TRUE(bystander->WaitForStdout("ready", 5s));
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(stale->pid()) + "/exe", ec).string() == exe) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(engine::platform::KillByExecutable(go::Context(), exe), 1);
  EXPECT_EQ(stale->Wait(5s), 128 + SIGTERM);
  EXPECT_FALSE(bystander->Wait(200ms));
  bystander->Kill();
}

}  // namespace
