// De-duplication, summaries, partial lines and closing of the managed writer, on real files.
#include "norvik/logfilter/managed_writer.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "tests/support/test_support.h"

namespace norvik::logfilter {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

class ManagedWriterTest : public ::testing::Test {
 protected:
  void Open(ManagedLogConfig config = CenterLogConfig()) {
    path_ = dir_.file("logs/center.log");
    ASSERT_FALSE(ManagedWriter::New(path_, config, &writer_)) << "open";
    writer_->SetClockForTesting([this] { return now_; });
  }
  void Log(const std::string& line) {
    auto result = writer_->Write(line + "\n");
    ASSERT_FALSE(result.err) << result.err.Text();
    ASSERT_EQ(result.n, line.size() + 1);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(zelkor::testing::ReadFile(path_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static int Count(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }

  zelkor::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<ManagedWriter> writer_;
  TimePoint now_ = TimePoint(seconds(1'800'000'000));
};

TEST_F(ManagedWriterTest, FloodIsCountedAndSummarised) {
  Open();
  const TimePoint t0 = now_;
  for (int i = 0; i < 8; ++i) {
    now_ = t0 + seconds(i);
    Log("2026/01/02 10:00:0" + std::to_string(i) + " Error: dispatch failed for worker w-1");
  }
  auto lines = Lines();
  EXPECT_EQ(lines.size(), 5u);  // 5 written, 3 counted
  // The next occurrence at least 60 s after the first suppressed one (the 6th) writes a
  // summary instead of itself.
  now_ = t0 + seconds(5 + 60);
  Log("2026/01/02 10:01:05 Error: dispatch failed for worker w-1");
  lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[LogDedup\] Error: suppressed=4 )"
                               R"(fingerprint=[0-9a-f]{12} duration=1m0s sample="Error: dispatch failed for worker w-1")")))
      << lines.back();
  // Lines that differ only in their time prefix were one series, each written with its own bytes.
  EXPECT_EQ(lines[1], "2026/01/02 10:00:01 Error: dispatch failed for worker w-1");
}

TEST_F(ManagedWriterTest, SilenceStartsANewSeriesAfterTheOldSummary) {
  Open();
  const TimePoint t0 = now_;
  for (int i = 0; i < 7; ++i) {
    now_ = t0 + seconds(i);
    Log("Warning: worker w-2 rejected task");
  }
  now_ = t0 + seconds(6 + 11 * 60);
  Log("Warning: worker w-2 rejected task");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[5].find("[LogDedup] Warning: suppressed=2 "), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("duration=1s"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], "Warning: worker w-2 rejected task");
}

TEST_F(ManagedWriterTest, EntriesAreBoundedAndExpire) {
  ManagedLogConfig config = CenterLogConfig();
  config.dedup_first = 1;
  config.dedup_max_entries = 2;
  Open(config);
  const TimePoint t0 = now_;
  Log("line a");
  now_ = t0 + seconds(1);
  Log("line a");  // suppressed
  now_ = t0 + seconds(2);
  Log("line b");
  now_ = t0 + seconds(3);
  Log("line c");  // the map is full: "line a", seen longest ago, is summarised and dropped
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("[LogDedup] Info: suppressed=1"), std::string::npos) << lines[2];

  now_ = t0 + seconds(3 + 1801);
  Log("line b");  // "line b" and "line c" expired; "line b" starts again
  EXPECT_EQ(Lines().back(), "line b");
}

TEST_F(ManagedWriterTest, PartialLinesWaitAndLongOnesAreCut) {
  Open();
  auto result = writer_->Write("first half, ");
  EXPECT_EQ(result.n, 12u);
  EXPECT_EQ(Lines().size(), 0u);
  writer_->Write("second half\nnext");
  EXPECT_EQ(Lines(), std::vector<std::string>{"first half, second half"});

  const std::string big(3 * 1048576 + 10, 'x');
  writer_->Write(big);
  EXPECT_EQ(zelkor::testing::ReadFile(path_).size(), 24u + 3 * 1048576);  // three 1 MiB records
  ASSERT_FALSE(writer_->Close());
  // Close writes the rest as a last record.
  EXPECT_EQ(zelkor::testing::ReadFile(path_).size(), 24u + 4 + big.size());
}

TEST_F(ManagedWriterTest, CloseSummarisesAndRefusesLaterWrites) {
  Open();
  for (int i = 0; i < 7; ++i) Log("same line");
  ASSERT_FALSE(writer_->Close());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines.back().find("suppressed=2"), std::string::npos);
  auto result = writer_->Write("late\n");
  EXPECT_EQ(result.n, 0u);
  EXPECT_EQ(result.err.Text(), "file already closed");
  EXPECT_FALSE(writer_->Close());
}

TEST_F(ManagedWriterTest, BlankLinesPassUnchanged) {
  Open();
  writer_->Write("\n");
  writer_->Write("   \n");
  EXPECT_EQ(zelkor::testing::ReadFile(path_), "\n   \n");
}

TEST(NormalizeDedupMessage, DropsTheLoggerPrefixOnly) {
  EXPECT_EQ(NormalizeDedupMessage("2026/01/02 10:00:00 hello \n"), "hello");
  EXPECT_EQ(NormalizeDedupMessage("  2026/01/02 10:00:00   hello"), "hello");
  EXPECT_EQ(NormalizeDedupMessage("2026-01-02 10:00:00 hello"), "2026-01-02 10:00:00 hello");
  EXPECT_EQ(NormalizeDedupMessage("2026/01/02 10:00:00"), "2026/01/02 10:00:00");
}

}  // namespace
}  // namespace norvik::logfilter
