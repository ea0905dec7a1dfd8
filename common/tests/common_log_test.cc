// CommonLog: level, format, file output and rotation.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/common_log.h"
#include "support/test_support.h"

namespace {

using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;

TEST(CommonLog, LevelFormatAndAlwaysLines) {
  TempDir dir;
  AppConfig config;
  config.log_file = dir.file("svc.log");
  config.log_level = LogLevel::WARN;
  CommonLog::init(config);
  CommonLog::info("[ZMQ] Context created.");
  CommonLog::warn("[X] braces {} and 100% kept");
  CommonLog::always("[Router] Ready.");
  const std::string text = ReadFile(config.log_file);
  EXPECT_EQ(text.find("Context created"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warning\] \[X\] braces \{\} and 100% kept\n)")))
      << text;
  EXPECT_NE(text.find("] [info] [Router] Ready.\n"), std::string::npos) << text;

  config.log_level = static_cast<LogLevel>(7);  // out of range behaves as INFO
  CommonLog::init(config);
  CommonLog::debug("hidden");
  CommonLog::info("shown");
  EXPECT_EQ(ReadFile(config.log_file).find("hidden"), std::string::npos);
  EXPECT_NE(ReadFile(config.log_file).find("[info] shown"), std::string::npos);
}

TEST(CommonLog, RotatesAndSurvivesUnopenableFile) {
  TempDir dir;
  AppConfig config;
  config.log_file = dir.file("r.log");
  config.log_max_size = 1024;
  config.log_max_files = 3;
  CommonLog::init(config);
  for (int i = 0; i < 100; ++i) CommonLog::info("line " + std::to_string(i) + std::string(60, '.'));
  EXPECT_TRUE(std::filesystem::exists(dir.file("r.1.log")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("r.3.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.4.log")));

  config.log_file = dir.file("r.log") + "/not-a-folder/x.log";
  CommonLog::init(config);  // must not throw; logs to the console only
  CommonLog::info("still logging");
  config.log_file.clear();
  CommonLog::init(config);
}

}  // namespace
