// Diagnostics of a Core ML load: with the default tools (the event-log follower and the stack
// sampler) the capture holds its begin record, the Core ML layer's own events and the outcome,
// and a time-out adds a stack sample; with scripted collectors, an early exit, a missing
// readiness, the size limit and a sample without call graph are each recorded as such; and
// retention keeps the newest captures and any capture another live process holds.
#include "coreml_runtime/initialization_diagnostics.h"

#include <filesystem>
#include <thread>

#include "platform/coreml/model.h"
#include "runtime_test_support.h"

namespace coreml_runtime {
namespace {

namespace fs = std::filesystem;
using testing::MakeTinyPackage;
using testing::RuntimeTest;
using zelkor::testing::ReadFile;
using zelkor::testing::WriteFile;

class DiagnosticsTest : public RuntimeTest {
 protected:
  InitializationDiagnostics::LogSink Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits (up to 20 s) until the capture file holds `text`.
  bool WaitForCapture(const std::string& path, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (ReadFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static InitializationDiagnostics::Options Scripted(const std::string& script) {
    InitializationDiagnostics::Options options;
    options.collector_command = {"/bin/sh", "-c", script};
    return options;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DiagnosticsTest, DefaultToolsCaptureTheLoadAndSampleTheStacks) {
  MakeTinyPackage(dir_.path());
  const fs::path folder = dir_.file("diagnostics");
  std::string capture;
  {
    InitializationDiagnostics diagnostics;
    diagnostics.start(folder, Sink());
    capture = diagnostics.capture_path();
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(Lines()[0], "[CoreMLDiagnostics] file=" + capture);
    zelkor::coreml::ErrorRef error;
    std::string compiled = zelkor::coreml::Model::CompileModel(dir_.file("tiny.mlpackage"), &error);
    ASSERT_TRUE(zelkor::coreml::Model::Load(compiled, &error));
    ASSERT_TRUE(WaitForCapture(capture, "load.end path=" + compiled)) << ReadFile(capture);
    diagnostics.finish(true, "");
    diagnostics.finish(false, "ignored: only the first finish acts");
  }
  const std::string text = ReadFile(capture);
  EXPECT_NE(text.find(" capture.begin client_pid=" + std::to_string(getpid()) + " level=debug"), std::string::npos);
  EXPECT_NE(text.find("[com.apple.coreml:compiler] compile.begin path="), std::string::npos);
  EXPECT_NE(text.find("[com.apple.coreml:loader] load.begin path=" ), std::string::npos);
  EXPECT_NE(text.find(" initialization.success\n"), std::string::npos);
  EXPECT_EQ(text.find("ignored"), std::string::npos);
  for (const char* absent : {"Timestamp ", "Filtering the log data", "vorn-coreml-diagnostics-ready", "startup_not_confirmed"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }

  // A time-out on an object that never started: a capture of its own with the stack sample.
  lines_.clear();
  InitializationDiagnostics timed_out;
  timed_out.capture_timeout_stack(folder, Sink(), std::string(10000, 'e'));
  const std::string second = timed_out.capture_path();
  const std::string sample = InitializationDiagnostics::stack_path(second);
  const std::string record = ReadFile(second);
  EXPECT_NE(record.find(" capture.begin client_pid="), std::string::npos);
  EXPECT_NE(record.find(" model_load.timeout error=" + std::string(2048, 'e') + "\n"), std::string::npos);
  EXPECT_NE(record.find(" stack.file=" + sample + "\n"), std::string::npos);
  EXPECT_NE(record.find(" stack.success file=" + sample + "\n"), std::string::npos) << record;
  const std::string report = ReadFile(sample);
  EXPECT_NE(report.find("\nCall graph:\n"), std::string::npos);
  EXPECT_NE(report.find(" state="), std::string::npos);
  EXPECT_NE(report.find(" stack.success\n"), std::string::npos);
  EXPECT_EQ(Lines().back(), "[CoreMLDiagnostics] stack.success file=" + sample);
  timed_out.finish(false, std::string(10000, 'f'));
  EXPECT_NE(ReadFile(second).find(" initialization.failed error=" + std::string(8192, 'f') + "\n"), std::string::npos);
}

TEST_F(DiagnosticsTest, ScriptedCollectorsEndAsRecorded) {
  struct Case {
    const char* name;
    InitializationDiagnostics::Options options;
    std::vector<std::string> sink_has;  // lines the sink must have seen
    std::vector<std::string> file_has;  // records the capture must hold, in order
  };
  InitializationDiagnostics::Options small = Scripted("echo 'Timestamp x'; while :; do echo 0123456789abcdef; done");
  small.capture_max_bytes = 4096;
  InitializationDiagnostics::Options invalid;
  invalid.retained_captures = 0;
  const Case cases[] = {
      {"exits with 64", Scripted("exit 64"), {},
       {" capture.incomplete reason=log_stream_exited exit_code=64\n", " initialization.success\n"}},
      {"never ready", Scripted("sleep 30"), {"[CoreMLDiagnostics] capture.incomplete reason=startup_not_confirmed"},
       {" capture.incomplete reason=startup_not_confirmed\n", " initialization.success\n"}},
      {"closes its output", Scripted("echo 'Timestamp x'; exec >&- 2>&-; sleep 30"), {},
       {" capture.incomplete reason=log_stream_closed\n", " initialization.success\n"}},
      {"size limit", small, {}, {" capture.incomplete reason=size_limit\n", " initialization.success\n"}},
      {"invalid limits", invalid, {"[CoreMLDiagnostics] capture.unavailable reason=invalid diagnostic limits"}, {}},
      {"no such program", []{ InitializationDiagnostics::Options o; o.collector_command = {"/nonexistent/log"}; return o; }(),
       {"[CoreMLDiagnostics] capture.unavailable reason=No such file or directory"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    const fs::path folder = dir_.file(std::string("scripted-") + std::to_string(&c - cases));
    std::string capture;
    {
      InitializationDiagnostics diagnostics;
      diagnostics.start(folder, Sink(), c.options);
      capture = diagnostics.capture_path();
      if (c.file_has.size() > 1 && std::string(c.name) != "never ready") {
        ASSERT_TRUE(WaitForCapture(capture, c.file_has[0])) << ReadFile(capture);
      }
      diagnostics.finish(true, "");
    }
    for (const std::string& want : c.sink_has) {
      const auto lines = Lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
    const std::string text = capture.empty() ? "" : ReadFile(capture);
    size_t at = 0;
    for (const std::string& want : c.file_has) {
      const size_t found = text.find(want, at);
      EXPECT_NE(found, std::string::npos) << want << "\n" << text.substr(0, 600);
      if (found != std::string::npos) at = found;
    }
    if (std::string(c.name) == "size limit") {
      // Collector lines stop at the budget less the reserve; the records still fit.
      EXPECT_EQ(text.find("\n", 2047) == std::string::npos ? std::string() : text.substr(2048, 1), "\n");
      EXPECT_LE(text.size(), 4096u);
      EXPECT_EQ(text.find("Timestamp "), std::string::npos);
    }
  }
}

TEST_F(DiagnosticsTest, SamplesWithoutCallGraphOrFailingSamplersAreNotSuccesses) {
  struct Case { const char* script; std::string outcome; };
  for (const Case& c : {Case{"echo hello", "unavailable reason=no_call_graph"}, Case{"echo 'Call graph:'; exit 3", "unavailable exit_code=3"},
                        Case{"echo 'Call graph:'; kill -TERM $$", "unavailable signal=15"}}) {
    SCOPED_TRACE(c.script);
    InitializationDiagnostics::Options options = Scripted("sleep 30");
    options.stack_command = {"/bin/sh", "-c", c.script};
    InitializationDiagnostics diagnostics;
    diagnostics.start(dir_.file("stack"), Sink(), options);
    diagnostics.capture_timeout_stack(dir_.file("stack"), Sink(), "timed out");
    const std::string sample = InitializationDiagnostics::stack_path(diagnostics.capture_path());
    EXPECT_NE(ReadFile(diagnostics.capture_path()).find(" stack." + c.outcome + " file=" + sample + "\n"), std::string::npos)
        << ReadFile(diagnostics.capture_path());
    EXPECT_NE(ReadFile(sample).find(" stack." + c.outcome + "\n"), std::string::npos);
  }
}

TEST_F(DiagnosticsTest, RetentionKeepsTheNewestAndLiveCaptures) {
  const fs::path folder = dir_.file("retained");
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> old;
  for (int i = 0; i < 11; ++i) {
    const std::string path = (folder / ("coreml-init-2020010" + std::to_string(i % 10) + "T000000Z-" + std::to_string(100000 + i) + ".log")).string();
    WriteFile(path, "old");
    WriteFile(InitializationDiagnostics::stack_path(path), "sample");
    fs::last_write_time(path, now - std::chrono::hours(100 - i));  // i = 0 is the oldest
    old.push_back(path);
  }
  fs::create_symlink(old[5], folder / "coreml-init-link.log");
  // The oldest is held by a live process, the way a running capture holds its file.
  auto holder = Probe({"lease", "capture", dir_.file("release")}, {"VORN_COREML_INITIALIZATION_LOCK=" + old[0]});
  ASSERT_TRUE(holder->WaitForStdout("held", std::chrono::seconds(20))) << holder->AllOutput();
  fs::last_write_time(old[0], now - std::chrono::hours(100));  // the holder's record touched it

  InitializationDiagnostics diagnostics;
  diagnostics.start(folder, Sink(), Scripted("echo 'Timestamp x'; sleep 30"));
  diagnostics.finish(true, "");
  EXPECT_TRUE(fs::exists(old[0]));
  EXPECT_FALSE(fs::exists(old[1]));
  EXPECT_FALSE(fs::exists(InitializationDiagnostics::stack_path(old[1])));
  for (int i = 2; i < 11; ++i) EXPECT_TRUE(fs::exists(old[i])) << i;
  EXPECT_TRUE(fs::is_symlink(folder / "coreml-init-link.log"));
  WriteFile(dir_.file("release"), "");
  EXPECT_EQ(holder->Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace coreml_runtime
