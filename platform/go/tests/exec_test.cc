// Running child programs: output, exit statuses, Go's error texts, and the context's end
// killing the child.
#include "go/exec.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(GoExec, CollectsOutputAndStatus) {
  go::ExecResult r;
  go::Error err = go::RunCommand(go::Context(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exit status 3");
  ASSERT_NE(go::As<go::ExitError>(err), nullptr);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_data, "out\n");
  EXPECT_EQ(r.stderr_data, "err\n");

  go::ExecOptions combined;
  combined.combined_output = true;
  EXPECT_FALSE(go::RunCommand(go::Context(), "sh", {"-c", "echo a; echo b >&2"}, combined, &r));
  EXPECT_EQ(r.stdout_data, "a\nb\n");
}

TEST(GoExec, MissingProgramUsesGoText) {
  go::ExecResult r;
  go::Error err = go::RunCommand(go::Context(), "no-such-tool-zk", {}, {}, &r);
  EXPECT_EQ(err.Text(), "exec: \"no-such-tool-zk\": executable file not found in $PATH");
  EXPECT_FALSE(r.started);
}

TEST(GoExec, ContextEndKillsTheChild) {
  auto [ctx, cancel] = go::WithTimeout(go::Context(), 100ms);
  go::ExecResult r;
  auto start = std::chrono::steady_clock::now();
  go::Error err = go::RunCommand(ctx, "/bin/sleep", {"30"}, {}, &r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(err, go::DeadlineExceeded());
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(GoExec, ArgumentsReachTheChildUnchanged) {
  go::ExecResult r;
  EXPECT_FALSE(go::RunCommand(go::Context(), "/bin/printf", {"%s|", "a b", "-x", "$(id)"}, {}, &r));
  EXPECT_EQ(r.stdout_data, "a b|-x|$(id)|");
}

}  // namespace
