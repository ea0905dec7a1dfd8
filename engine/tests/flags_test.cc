// The engine's command line: syntax, environment twins and exit statuses.
#include "engine/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

struct EnvGuard {
  std::vector<std::string> names;
  void Set(const char* name, const char* value) {
    setenv(name, value, 1);
    names.emplace_back(name);
  }
  ~EnvGuard() {
    for (const auto& n : names) unsetenv(n.c_str());
  }
};

TEST(EngineFlags, DefaultsAndBothSyntaxes) {
  engine::Flags a;
  EXPECT_EQ(*a.host, "localhost:20007");
  EXPECT_EQ(*a.loglevel, "info");
  EXPECT_EQ(*a.analysis_mode, "local");
  EXPECT_EQ(*a.nvk_concurrency, 1);
  EXPECT_EQ(*a.nvk_max_wait, 30s);
  EXPECT_EQ(*a.displayname, "engine_core_test");
  a.ParseOrExit({"--host=x.sock", "-debug", "--nvk-concurrency", "0x10", "-dir", "anything"});
  EXPECT_EQ(*a.host, "x.sock");
  EXPECT_TRUE(*a.debug);
  EXPECT_EQ(*a.nvk_concurrency, 16);
  engine::Flags b;
  b.ParseOrExit({"-host", "x.sock"});
  EXPECT_EQ(*b.host, "x.sock");
}

TEST(EngineFlags, AppDataOnTheCommandLineLeavesTheDefaultPackageList) {
  engine::Flags f;
  std::string before = *f.appconfig;
  f.ParseOrExit({"--appdata", "/elsewhere"});
  EXPECT_EQ(*f.appconfig, before);
  EXPECT_EQ(before.substr(before.size() - std::string("/engine_core_test/package.json").size()),
            "/engine_core_test/package.json");
}

TEST(EngineFlags, EnvironmentTwinsAndCommandLineWins) {
  EnvGuard env;
  env.Set("NVK_CONCURRENCY", "  4 ");
  env.Set("NVK_MAX_WAIT", "45s");
  env.Set("NVK_WORKERMGR_ENDPOINT", " mgr:1 ");
  {
    engine::Flags f;
    EXPECT_EQ(*f.nvk_concurrency, 4);
    EXPECT_EQ(*f.nvk_max_wait, 45s);
    EXPECT_EQ(*f.nvk_workermgr, " mgr:1 ");  // text twins are taken unchanged
    f.ParseOrExit({"--nvk-max-wait", "2m", "--nvk-workermgr=other"});
    EXPECT_EQ(*f.nvk_max_wait, 2min);
    EXPECT_EQ(*f.nvk_workermgr, "other");
  }
  env.Set("NVK_CONCURRENCY", "four");
  env.Set("NVK_MAX_WAIT", "soon");
  engine::Flags g;
  EXPECT_EQ(*g.nvk_concurrency, 1);
  EXPECT_EQ(*g.nvk_max_wait, 30s);
  env.Set("NVK_CONCURRENCY", "0x10");  // twins take plain decimal only
  EXPECT_EQ(engine::EnvIntDefault("NVK_CONCURRENCY", 1), 1);
}

TEST(EngineFlagsDeathTest, HelpExitsZeroAndUnknownFlagExitsTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(engine::Flags().ParseOrExit({"-h"}), testing::ExitedWithCode(0), "Usage of engine_core_test:");
  EXPECT_EXIT(engine::Flags().ParseOrExit({"--verbose"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -verbose");
  EXPECT_EXIT(engine::Flags().ParseOrExit({"--nvk-max-wait", "5"}), testing::ExitedWithCode(2),
              "invalid value \"5\" for flag -nvk-max-wait: parse error");
}

TEST(EngineFlags, DebugNeverTakesTheNextArgument) {
  engine::Flags f;
  f.ParseOrExit({"--debug", "false", "--host", "y.sock"});
  EXPECT_TRUE(*f.debug);
  EXPECT_EQ(*f.host, "localhost:20007");
}

}  // namespace
