// Rotation by size into numbered gzip backups, recovery of an interrupted rotation, pruning by
// age and by the folder quota, on real files.
#include "norvik/logfilter/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <zlib.h>

#include "tests/support/test_support.h"

namespace norvik::logfilter {
namespace {

using zelkor::testing::ReadFile;
using zelkor::testing::WriteFile;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timeval tv[2];
  const auto t = std::chrono::system_clock::now() - age;
  tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class RotatingFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFile> Open(RotationConfig config) {
    std::unique_ptr<RotatingFile> file;
    go::Error err = RotatingFile::Open(path_, config, &file);
    EXPECT_FALSE(err) << err.Text();
    return file;
  }
  zelkor::testing::TempDir dir_;
  std::string path_ = dir_.file("center.log");
  RotationConfig config_{100, 5, go::Duration(0), 1 << 30};
};

TEST_F(RotatingFileTest, RecordCrossingTheLimitIsSplit) {
  auto file = Open(config_);
  ASSERT_FALSE(file->WriteAll(std::string(90, 'a')));
  ASSERT_FALSE(file->WriteAll(std::string(10, 'b') + std::string(20, 'c')));
  EXPECT_EQ(ReadFile(path_), std::string(20, 'c'));
  EXPECT_EQ(Gunzip(path_ + ".1.gz"), std::string(90, 'a') + std::string(10, 'b'));
  EXPECT_FALSE(Exists(path_ + ".rotating"));
  EXPECT_EQ(file->size(), 20);
}

TEST_F(RotatingFileTest, RotationShiftsBackupsAndDropsTheOldest) {
  for (int i = 1; i <= 5; ++i) WriteFile(path_ + "." + std::to_string(i) + ".gz", "old" + std::to_string(i));
  WriteFile(path_, std::string(100, 'z'));
  auto file = Open(config_);
  ASSERT_FALSE(file->WriteAll("new"));
  for (int i = 2; i <= 5; ++i) {
    EXPECT_EQ(ReadFile(path_ + "." + std::to_string(i) + ".gz"), "old" + std::to_string(i - 1)) << i;
  }
  EXPECT_EQ(Gunzip(path_ + ".1.gz"), std::string(100, 'z'));
  EXPECT_FALSE(Exists(path_ + ".6.gz"));
  EXPECT_EQ(ReadFile(path_), "new");
}

TEST_F(RotatingFileTest, InterruptedRotationIsFinishedAtOpening) {
  WriteFile(path_ + ".1.gz", "older backup");
  WriteFile(path_ + ".rotating", "rotated before the crash\n");
  WriteFile(path_, "active\n");
  auto file = Open(config_);
  EXPECT_FALSE(Exists(path_ + ".rotating"));
  EXPECT_EQ(ReadFile(path_ + ".2.gz"), "older backup");
  EXPECT_EQ(Gunzip(path_ + ".1.gz"), "rotated before the crash\n");
  EXPECT_EQ(ReadFile(path_), "active\n");
  EXPECT_EQ(file->size(), 7);
}

TEST_F(RotatingFileTest, WithoutBackupsRotatedDataIsDropped) {
  RotationConfig config = config_;
  config.max_backups = 0;
  WriteFile(path_ + ".rotating", "left over");
  auto file = Open(config);
  EXPECT_FALSE(Exists(path_ + ".rotating"));
  ASSERT_FALSE(file->WriteAll(std::string(150, 'q')));
  EXPECT_EQ(ReadFile(path_), std::string(50, 'q'));
  EXPECT_FALSE(Exists(path_ + ".1.gz"));
  EXPECT_FALSE(Exists(path_ + ".1"));
}

TEST_F(RotatingFileTest, ExpiredBackupsArePruned) {
  RotationConfig config = config_;
  config.max_age = std::chrono::hours(14 * 24);
  WriteFile(path_ + ".1.gz", "fresh");
  WriteFile(path_ + ".2.gz", "stale");
  WriteFile(path_ + ".3", "stale, uncompressed");
  SetAge(path_ + ".2.gz", std::chrono::hours(15 * 24));
  SetAge(path_ + ".3", std::chrono::hours(15 * 24));
  auto file = Open(config);
  EXPECT_TRUE(Exists(path_ + ".1.gz"));
  EXPECT_FALSE(Exists(path_ + ".2.gz"));
  EXPECT_FALSE(Exists(path_ + ".3"));
}

TEST_F(RotatingFileTest, QuotaRemovesOldestBackupsOnly) {
  RotationConfig config = config_;
  config.directory_quota_bytes = 1000;
  WriteFile(dir_.file("other.data"), std::string(700, 'o'));
  WriteFile(dir_.file("events.jsonl.2.gz"), std::string(200, 'e'));  // another log's backup
  WriteFile(path_ + ".1.gz", std::string(200, '1'));
  WriteFile(path_ + ".2.gz", std::string(200, '2'));
  SetAge(dir_.file("events.jsonl.2.gz"), std::chrono::hours(3));
  SetAge(path_ + ".2.gz", std::chrono::hours(2));
  SetAge(path_ + ".1.gz", std::chrono::hours(1));
  auto file = Open(config);
  // 1300 bytes: the two oldest backups go, which brings the folder to 900.
  EXPECT_FALSE(Exists(dir_.file("events.jsonl.2.gz")));
  EXPECT_FALSE(Exists(path_ + ".2.gz"));
  EXPECT_TRUE(Exists(path_ + ".1.gz"));
  EXPECT_TRUE(Exists(dir_.file("other.data")));
}

TEST_F(RotatingFileTest, QuotaNeverTouchesOtherFiles) {
  RotationConfig config = config_;
  config.directory_quota_bytes = 100;
  WriteFile(dir_.file("big.bin"), std::string(1500, 'b'));
  WriteFile(path_ + ".rotating.keep", "x");
  auto file = Open(config);
  EXPECT_TRUE(Exists(dir_.file("big.bin")));
  EXPECT_TRUE(Exists(path_ + ".rotating.keep"));
}

TEST(IsRotatedLogBackup, Names) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"center.log.3", true},      {"center.log.1.gz", true},       {"events.jsonl.2.gz", true},
      {"center.log.-1", true},     {"center.log", false},           {"center.log.rotating", false},
      {"center.log.1.gz.tmp", false}, {"center.txt.1", false},      {"center.log.", false},
      {"center.log.gz", false},    {"center.log.1a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRotatedLogBackup(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace norvik::logfilter
