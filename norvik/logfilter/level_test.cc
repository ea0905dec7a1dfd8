// Level names and the word rules that judge a line's level, and the filter built on them.
#include "norvik/logfilter/filtered_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvik::logfilter {
namespace {

TEST(NormalizeLevel, UnknownTextsBecomeWarn) {
  EXPECT_EQ(NormalizeLevel("WARNING"), "warn");
  EXPECT_EQ(NormalizeLevel(""), "warn");
  EXPECT_EQ(NormalizeLevel("warn"), "warn");
  EXPECT_EQ(NormalizeLevel("verbose"), "warn");
  EXPECT_EQ(NormalizeLevel("Info "), "info");
  EXPECT_EQ(NormalizeLevel(" DEBUG"), "debug");
  EXPECT_EQ(NormalizeLevel("error"), "error");
}

TEST(ClassifyMessage, FirstMatchingRuleWins) {
  struct Case {
    const char* line;
    Level want;
  };
  const Case cases[] = {
      {"2026/01/02 10:00:00 [WARN] [TaskPanelWire] {\"failed\":true}", Level::kWarn},  // "[warn]" before "fail"
      {"Error: failed to open store", Level::kError},
      {"context deadline exceeded", Level::kError},  // "dead"
      {"Warning: [NvkLifecycle] stopping", Level::kWarn},
      {"task cancelled by host", Level::kWarn},
      {"worker is a zombie", Level::kWarn},
      {"[DEBUG_TASK:abc] payload", Level::kDebug},
      {"[debug_task:abc] invalid payload", Level::kError},
      {"Starting NorvikCenter...", Level::kInfo},
      {"[WorkerStartup] app_session_id=x state=STOPPING", Level::kInfo},
      {"unauthorized peer", Level::kError},
      {"Unexpected EOF", Level::kWarn},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyMessage(c.line), c.want) << c.line;
}

struct Sink final : Writer {
  std::vector<std::string> lines;
  WriteResult Write(std::string_view data) override {
    lines.emplace_back(data);
    return {data.size(), nullptr};
  }
};

TEST(FilteredWriter, DropsLinesBelowTheMinimum) {
  Sink sink;
  FilteredWriter warn(&sink, "WARNING");
  EXPECT_EQ(warn.Write("2026/01/02 10:00:00 Starting NorvikCenter...\n").n, 45u);  // dropped, reported written
  warn.Write("2026/01/02 10:00:00 [WorkerStartup] app_session_id=a state=STOPPING\n");
  warn.Write("2026/01/02 10:00:00 dispatch deadline reached\n");
  warn.Write("2026/01/02 10:00:00 Warning: [NvkLifecycle] quiescing\n");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_NE(sink.lines[0].find("deadline"), std::string::npos);

  Sink errors_only;
  FilteredWriter error(&errors_only, "error");
  error.Write("Warning: [NvkLifecycle] quiescing\n");
  error.Write("Warning: [NvkLifecycle] shutdown_task_reconcile_failed err=x\n");
  ASSERT_EQ(errors_only.lines.size(), 1u);
  EXPECT_NE(errors_only.lines[0].find("reconcile_failed"), std::string::npos);

  Sink everything;
  FilteredWriter debug(&everything, "debug");
  debug.Write("[debug_task:1] hello\n");
  debug.Write("plain line\n");
  EXPECT_EQ(everything.lines.size(), 2u);
}

}  // namespace
}  // namespace norvik::logfilter
