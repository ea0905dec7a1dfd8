// Reading and relaying child output lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/functions/zudivi/output_lines.h"
#include "engine/functions/zudivi/vorn_log_level.h"
#include "engine/tools/log/log.h"

namespace engine::zudivi {
namespace {

using zrpc::log::Level;

TEST(OutputLines, OverLongLineIsDroppedAndTheStreamKeepsDraining) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer blocks on a full pipe unless the reader keeps reading.
  std::thread writer([fd = fds[1]] {
    std::string data = "first\r\n" + std::string(3000, 'x') + "\nready after\nlast without end";
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::string> lines, errors;
  ReadLines(
      fds[0], 1000, [&](std::string_view l) { lines.emplace_back(l); },
      [&](std::string_view e) { errors.emplace_back(e); });
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "ready after", "last without end"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"token too long"}));
}

TEST(OutputLines, LevelWordsOfServiceLogLines) {
  const struct {
    const char* line;
    bool found;
    Level level;
  } cases[] = {
      {"[2024-05-06 17:08:09.042] [info] loaded", true, Level::kInfo},
      {"  [2024-05-06T17:08:09] \t[WARN] x", true, Level::kWarning},
      {"[2024-05-06 17:08:09.1Z] [Critical] x", true, Level::kError},
      {"[2024-05-06 17:08:09+02:00] [debug] x", true, Level::kDebug},
      {"[2024-05-06 17:08:09-0200] [trace] x", true, Level::kTrace},
      {"[2024-05-06 17:08:09] [err] x", true, Level::kError},
      {"[2024-05-06 17:08:09] [notice] x", false, Level::kInfo},
      {"[2024-05-06 17:08:09][info] x", false, Level::kInfo},
      {"[24-05-06 17:08:09] [info] x", false, Level::kInfo},
      {"[CommonLoop] Entering poll loop...", false, Level::kInfo},
  };
  for (const auto& c : cases) {
    Level level = Level::kPanic;
    EXPECT_EQ(ParseVORNLogLevel(c.line, &level), c.found) << c.line;
    if (c.found) EXPECT_EQ(level, c.level) << c.line;
  }
}

TEST(OutputLines, RelayFollowsTheEngineLevel) {
  auto& logger = engine::log::Engine();
  const Level saved = logger.level();
  logger.SetLevel(Level::kWarning);
  EXPECT_FALSE(ShouldPrintVORNLog("[2024-05-06 17:08:09] [info] x", Level::kInfo));
  EXPECT_FALSE(ShouldPrintVORNLog("plain stdout line", Level::kInfo));
  EXPECT_TRUE(ShouldPrintVORNLog("plain stderr line", Level::kError));
  logger.SetLevel(Level::kInfo);
  EXPECT_TRUE(ShouldPrintVORNLog("[2024-05-06 17:08:09] [info] x", Level::kInfo));
  EXPECT_FALSE(ShouldPrintVORNLog("[2024-05-06 17:08:09] [debug] x", Level::kError));
  logger.SetLevel(Level::kFatal);
  EXPECT_FALSE(ShouldPrintVORNLog("plain stderr line", Level::kError));
  logger.SetLevel(saved);
}

}  // namespace
}  // namespace engine::zudivi
