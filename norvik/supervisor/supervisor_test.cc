// The supervisor watch, the liveness check and the environment integer the center and the
// worker read their supervisor settings with.
#include "norvik/supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "support/test_support.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;
using norvik::supervisor::EnvInt;
using norvik::supervisor::IsSupervisorPidAlive;
using norvik::supervisor::WatchSupervisor;

namespace {

TEST(Supervisor, PidAliveness) {
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // reaped: that pid is gone
  struct Case {
    pid_t pid;
    bool alive;
  } cases[] = {{0, true}, {-5, true}, {::getpid(), true}, {1, true}, {child, false}};
  for (const Case& c : cases) EXPECT_EQ(IsSupervisorPidAlive(c.pid), c.alive) << c.pid;
}

TEST(Supervisor, EnvIntReadsTrimmedDecimals) {
  struct Case {
    const char* value;
    long long want;
  } cases[] = {{" 42 \n", 42}, {"-7", -7}, {"0x10", 0}, {"12abc", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    ::setenv("NVK_TEST_INT", c.value, 1);
    EXPECT_EQ(EnvInt("NVK_TEST_INT"), c.want) << c.value;
  }
  ::unsetenv("NVK_TEST_INT");
  EXPECT_EQ(EnvInt("NVK_TEST_INT"), 0);
}

TEST(Supervisor, WatchFiresOnceForTheFileOrALostParent) {
  zt::TempDir dir;
  {
    std::promise<std::string> fired;
    auto stop = WatchSupervisor(0, dir.file("shutdown"), [&](const std::string& r) { fired.set_value(r); });
    auto future = fired.get_future();
    EXPECT_EQ(future.wait_for(600ms), std::future_status::timeout);  // nothing yet
    zt::WriteFile(dir.file("shutdown"), "analysis_mode_changed");
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "supervisor_control_file");
    stop();
  }
  {
    // A live process that is not our parent counts as a lost parent.
    std::promise<std::string> fired;
    auto stop = WatchSupervisor(::getpid(), "", [&](const std::string& r) { fired.set_value(r); });
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "supervisor_parent_lost");
    stop();
  }
  {
    // Our real parent, alive, and no file: the watch stays quiet until stopped.
    bool fired = false;
    auto stop = WatchSupervisor(::getppid(), dir.file("absent"), [&](const std::string&) { fired = true; });
    std::this_thread::sleep_for(700ms);
    stop();
    EXPECT_FALSE(fired);
  }
}

TEST(Supervisor, SocketFolderIsPrivateWithoutTmpdir) {
  ::setenv("TMPDIR", "/some/where", 1);
  std::string error;
  EXPECT_EQ(norvik::supervisor::SocketDir(&error), "/some/where");
  ::unsetenv("TMPDIR");
  std::string dir = norvik::supervisor::SocketDir(&error);
  ASSERT_EQ(dir, "/tmp/norvik-" + std::to_string(::getuid())) << error;
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
