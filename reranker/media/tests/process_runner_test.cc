// The tool runner against real child processes: exit codes, signals, cancellation with a child
// that ignores SIGTERM, the permit pool and deadlines; no capture folder may outlive a run.
#include "reranker/media/process_runner.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "reranker/media/media_settings.h"
#include "reranker/media/tests/media_test_support.h"
#include "support/test_support.h"

namespace video_media {
namespace {

using media_test::leftover_capture_folders;
using media_test::scratch;
using media_test::write_script;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch(); }
  void TearDown() override {
    EXPECT_TRUE(leftover_capture_folders().empty());
    configure_media_decode_constraints(MediaDecodeConstraints{});
  }
};

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST_F(ProcessRunnerTest, ExitCodesAndOutputsOfFinishedChildren) {
  struct Case {
    const char* body;
    int32_t exit_code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf 'out'; printf 'bad input\\n' >&2; exit 1", 1, "out", "bad input\n"},
      {"printf 'ok'", 0, "ok", ""},
      {"kill -9 $$", 137, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string program = write_script("case" + std::to_string(n++), c.body);
    ProcessResult result;
    std::string error;
    ASSERT_TRUE(run_process(program, {}, {}, result, error)) << error;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.body;
    EXPECT_EQ(result.stdout_bytes, c.out);
    EXPECT_EQ(result.stderr_bytes, c.err);
  }
  // Binary output comes back byte for byte.
  ProcessResult result;
  std::string error;
  ASSERT_TRUE(run_process(write_script("binary", "printf '\\000\\001P6'"), {}, {}, result, error));
  EXPECT_EQ(result.stdout_bytes, std::string("\0\1P6", 4));
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheChildUnchangedAndBareNamesUsePath) {
  const std::string echo = write_script("echo_args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  ProcessResult result;
  std::string error;
  ASSERT_TRUE(run_process(echo, {"a b", "$HOME", "'q'", "-x;y"}, {}, result, error)) << error;
  EXPECT_EQ(result.stdout_bytes, "[a b][$HOME]['q'][-x;y]");

  ASSERT_TRUE(run_process("printf", {"%s", "found"}, {}, result, error)) << error;
  EXPECT_EQ(result.stdout_bytes, "found");
}

TEST_F(ProcessRunnerTest, MissingProgramIsReportedWithoutLeavingAFolder) {
  ProcessResult result;
  std::string error;
  EXPECT_FALSE(run_process(scratch() + "/no/such/tool", {}, {}, result, error));
  EXPECT_EQ(error, "FFMPEG_PATH_INVALID: cannot execute " + scratch() + "/no/such/tool: No such file or directory");
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(run_process("zelkor-no-such-tool", {}, {}, result, error));
  EXPECT_EQ(error, "FFMPEG_PATH_INVALID: cannot execute zelkor-no-such-tool: No such file or directory");
}

TEST_F(ProcessRunnerTest, CancelEndsAChildThatIgnoresSigtermWithSigkillAndReapsIt) {
  const std::string pid_file = scratch() + "/stubborn.pid";
  const std::string program =
      write_script("stubborn", "trap '' TERM\necho $$ > '" + pid_file + "'\nwhile :; do sleep 0.05; done");
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  ProcessResult result;
  std::string error;
  EXPECT_FALSE(run_process(program, {}, [&] { return stop.load(); }, result, error));
  canceller.join();
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  const pid_t pid = std::stoi(zelkor::testing::ReadFile(pid_file));
  EXPECT_FALSE(process_alive(pid));  // reaped: not even a zombie remains
}

TEST_F(ProcessRunnerTest, ChildThatHonoursSigtermEndsWithItsStatus) {
  const std::string ready = scratch() + "/sleeper.ready";
  const std::string program = write_script("sleeper", "touch '" + ready + "'\nexec sleep 30");
  ProcessResult result;
  std::string error;
  EXPECT_FALSE(run_process(program, {}, [&] { return std::filesystem::exists(ready); }, result, error));
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
}

TEST_F(ProcessRunnerTest, CancelledWaiterForTheOnlyPermitStartsNoChild) {
  MediaDecodeConstraints limits;
  limits.max_concurrent_processes = 1;
  configure_media_decode_constraints(limits);

  const std::string started = scratch() + "/holder.started";
  const std::string release = scratch() + "/holder.release";
  configure_media_ffmpeg_executable(write_script(
      "holder", "if [ -e '" + started + "' ]; then touch '" + scratch() + "/second.started'; exit 0; fi\ntouch '" +
                    started + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done"));
  std::thread first([&] {
    ProcessResult result;
    std::string error;
    EXPECT_TRUE(run_ffmpeg({}, {}, result, error)) << error;
  });
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<int> asked{0};
  ProcessResult result;
  std::string error;
  EXPECT_FALSE(run_ffmpeg({}, [&] { return ++asked > 3; }, result, error));
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
  EXPECT_EQ(result.exit_code, -1);

  // Raising the limit lets a waiter through while the first run still holds its permit.
  std::thread second([&] {
    ProcessResult r;
    std::string e;
    EXPECT_TRUE(run_ffmpeg({}, {}, r, e)) << e;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(std::filesystem::exists(scratch() + "/second.started"));
  limits.max_concurrent_processes = 2;
  configure_media_decode_constraints(limits);
  second.join();
  EXPECT_TRUE(std::filesystem::exists(scratch() + "/second.started"));
  zelkor::testing::WriteFile(release, "");
  first.join();
  configure_media_ffmpeg_executable("");
}

TEST_F(ProcessRunnerTest, ExpiredDeadlineSpawnsNothingAndIsRemembered) {
  const std::string marker = scratch() + "/spawned";
  const std::string program = write_script("marker", "touch '" + marker + "'");
  OperationDeadline deadline({}, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ProcessResult result;
  std::string error;
  EXPECT_FALSE(run_process(program, {}, deadline.callback(), result, error));
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
  EXPECT_TRUE(deadline.timed_out());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(deadline_error(deadline, {}, error, "TIMEOUT"), "TIMEOUT");
  EXPECT_EQ(deadline_error(deadline, [] { return true; }, error, "TIMEOUT"), "RUNTIME_CANCELLED");

  // A deadline that fires while the child runs ends it the same way.
  OperationDeadline short_one({}, 1000);
  EXPECT_FALSE(run_process(write_script("never_exits", "exec sleep 30"), {}, short_one.callback(), result, error));
  EXPECT_TRUE(short_one.timed_out());
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
}

TEST(ConciseDiagnosticTest, KeepsTheLastBytesWithoutTrailingLineEnds) {
  const std::string long_text = std::string(4996, 'x') + "\r\n\r\n";
  EXPECT_EQ(concise_diagnostic(long_text), std::string(1196, 'x'));
  EXPECT_EQ(concise_diagnostic("abc\n"), "abc");
  EXPECT_EQ(concise_diagnostic("a\nb\r\n\n\r"), "a\nb");
  EXPECT_EQ(concise_diagnostic(""), "");
  EXPECT_EQ(read_binary_file("/nonexistent/zelkor"), "");
}

TEST(MediaSettingsTest, ConstraintsAreClampedIntoTheirRanges) {
  MediaDecodeConstraints c;
  c.frame_decode_timeout_ms = 5;
  c.media_probe_timeout_ms = 5000000;
  c.max_concurrent_processes = 0;
  c.max_legacy_seek_attempts = 100;
  c.duration_mismatch_absolute_seconds = -2.0;
  c.duration_mismatch_relative_ratio = std::numeric_limits<double>::quiet_NaN();
  configure_media_decode_constraints(c);
  const MediaDecodeConstraints stored = configured_media_constraints();
  EXPECT_EQ(stored.frame_decode_timeout_ms, 100);
  EXPECT_EQ(stored.media_probe_timeout_ms, 3600000);
  EXPECT_EQ(stored.max_concurrent_processes, 1);
  EXPECT_EQ(stored.max_legacy_seek_attempts, 64);
  EXPECT_EQ(stored.duration_mismatch_absolute_seconds, 0.0);
  EXPECT_EQ(stored.duration_mismatch_relative_ratio, 0.01);
  configure_media_decode_constraints(MediaDecodeConstraints{});
}

TEST(MediaInputArgumentTest, NamesAreAbsoluteFileUrlsThatNoToolReadsAsOptionsOrProtocols) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(media_input_argument("-i.mp4"), "file:" + cwd + "/-i.mp4");
  EXPECT_EQ(media_input_argument("concat:a.mp4|b.mp4"), "file:" + cwd + "/concat:a.mp4|b.mp4");
  EXPECT_EQ(media_input_argument("/v/./a b%d.mp4"), "file:/v/a b%d.mp4");
}

}  // namespace
}  // namespace video_media
