// Rendering of log lines and the RPC layer's logger.
#include "zrpc/log/logger.h"

#include <gtest/gtest.h>

namespace zl = zrpc::log;

namespace {

zl::Format EngineFormat() { return zl::Format{{"time", "level", "userID", "requestID", "file", "func"}, true}; }

std::chrono::system_clock::time_point At() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900, tm.tm_mon = 4, tm.tm_mday = 6, tm.tm_hour = 17, tm.tm_min = 8, tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(42);
}

TEST(LogLine, ValuesThenMessage) {
  zl::Fields fields{{"userID", "u1"}, {"requestID", "r1"}, {"file", "main:12"}, {"func", "pkg.F"}, {"other", "x"}};
  EXPECT_EQ(zl::RenderLine(EngineFormat(), At(), zl::Level::kInfo, fields, "ready"),
            "2024-05-06T17:08:09.042 info u1 r1 main:12 pkg.F ready\n");
  EXPECT_EQ(zl::RenderLine(EngineFormat(), At(), zl::Level::kInfo, {}, "ready"), "2024-05-06T17:08:09.042 info ready\n");
  EXPECT_EQ(zl::RenderLine(EngineFormat(), At(), zl::Level::kWarning, {}, ""), "2024-05-06T17:08:09.042 warning \n");
}

TEST(LogLine, MultiLineMessages) {
  auto render = [](std::string_view msg) { return zl::RenderLine(EngineFormat(), At(), zl::Level::kInfo, {}, msg); };
  EXPECT_EQ(render("a\n"), "2024-05-06T17:08:09.042 info a   \n");
  EXPECT_EQ(render("a\nb"), "2024-05-06T17:08:09.042 info a   b\n");
  EXPECT_EQ(render("a\nb\nc"), "2024-05-06T17:08:09.042 info a\n  b\n  c\n");
}

TEST(LogLine, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(zl::RenderLine(EngineFormat(), At(), zl::Level::kInfo, {{"userID", "u\xff"}}, "a\xc3\x28z"),
            "2024-05-06T17:08:09.042 info u\xef\xbf\xbd a\xef\xbf\xbd(z\n");
}

TEST(LogLine, RpcLoggerUsesSecondsAndZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  zl::Format rpc{{"time", "level", "requestID", "file", "func"}, false};
  auto t = std::chrono::system_clock::from_time_t(1715015289);  // 2024-05-06T17:08:09Z
  EXPECT_EQ(zl::RenderLine(rpc, t, zl::Level::kWarning, {{"userID", "u"}, {"requestID", "r"}}, "m"),
            "2024-05-06T17:08:09Z warning r m\n");
}

TEST(LogLevel, ParsesNamesAndRejectsOthers) {
  zl::Level level;
  EXPECT_FALSE(zl::ParseLevel("warn", &level));
  EXPECT_EQ(level, zl::Level::kWarning);
  EXPECT_EQ(zl::LevelName(level), "warning");
  EXPECT_FALSE(zl::ParseLevel("trace", &level));
  EXPECT_EQ(level, zl::Level::kTrace);
  EXPECT_TRUE(zl::ParseLevel("loud", &level));
}

TEST(RpcLogger, WritesThroughTheCallsEntryWhenThereIsOne) {
  zl::Logger engine(EngineFormat(), zl::Level::kInfo);
  std::vector<std::string> engine_lines, rpc_lines;
  engine.SetOutput([&](std::string_view l) { engine_lines.emplace_back(l); });
  zl::RpcLogger().SetOutput([&](std::string_view l) { rpc_lines.emplace_back(l); });
  auto entry = std::make_shared<zl::CallEntry>(&engine);
  entry->ReplaceFields(std::make_shared<const zl::Fields>(zl::Fields{{"requestID", "r9"}, {"userID", "u9"}}));
  go::Context ctx = go::WithValue(go::Context(), zl::CallEntryKey(), entry);
  zl::WarnWithContextf(ctx, "slow");
  zl::WarnWithContextf(go::Context(), "plain");
  ASSERT_EQ(engine_lines.size(), 1u);
  EXPECT_NE(engine_lines[0].find(" warning u9 r9 slow\n"), std::string::npos);
  ASSERT_EQ(rpc_lines.size(), 1u);
  EXPECT_NE(rpc_lines[0].find(" warning plain\n"), std::string::npos);
  zl::RpcLogger().SetOutput(nullptr);
}

}  // namespace
