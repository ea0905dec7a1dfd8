// The engine logger: per-call ids from the request head, caller fields, error stacks, levels
// and the rotating file.
#include "engine/tools/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/tools/log/rotating_file.h"
#include "support/test_support.h"

namespace zt = zelkor::testing;
namespace elog = engine::log;

namespace {

class EngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    elog::Engine().SetOutput([this](std::string_view l) { lines.emplace_back(l); });
    elog::Engine().SetLevel(elog::Level::kInfo);
  }
  void TearDown() override {
    elog::Engine().SetOutput(nullptr);
    elog::Engine().ClearHooks();
    elog::SetCallerReporting(false);
  }
  std::vector<std::string> lines;
};

TEST_F(EngineLog, HeadFillsRequestAndUserIds) {
  go::Context ctx = elog::WithContext(go::Context());
  EXPECT_EQ(elog::WithContext(ctx).Value(zrpc::log::CallEntryKey()), ctx.Value(zrpc::log::CallEntryKey()));
  zrpc::common::RequestHead head;
  head.mutable_commhead();  // present, with an empty requestId
  head.mutable_user()->set_id("u1");
  elog::AddHead(ctx, &head);
  std::string id = head.commhead().requestid();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(elog::RequestIDFromContext(ctx), id);
  // A later message of the same stream without an id gets the first one.
  zrpc::common::RequestHead second;
  second.mutable_commhead();
  elog::AddHead(ctx, &second);
  EXPECT_EQ(second.commhead().requestid(), id);

  elog::InfoWithContextf(ctx, "loaded %d", 3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" info u1 " + id + " loaded 3\n"), std::string::npos) << lines[0];
}

TEST_F(EngineLog, HeadWithoutCommonHeadSetsNoRequestId) {
  go::Context ctx = elog::WithContext(go::Context());
  zrpc::common::RequestHead head;
  head.mutable_user()->set_id("u2");
  elog::AddHead(ctx, &head);
  EXPECT_EQ(elog::RequestIDFromContext(ctx), "");
  EXPECT_EQ(elog::RequestIDFromContext(go::Context()), "");
  elog::AddHead(go::Context(), &head);  // no entry: nothing happens
  elog::AddHead(ctx, nullptr);
}

TEST_F(EngineLog, CallerFieldsOnlyInDebugMode) {
  elog::InfoWithContext(go::Context(), "a", 1, 2);
  elog::SetCallerReporting(true);
  elog::InfoWithContext(go::Context(), "b"); int line = __LINE__;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" info a1 2\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("log_test.cc:" + std::to_string(line) + " "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("CallerFieldsOnlyInDebugMode"), std::string::npos) << lines[1];
}

void FailingStep() { elog::ErrorWithContextf(go::Context(), "failed to open %s: %+v", "x", go::New("gone")); }

TEST_F(EngineLog, ErrorsCarryTheCallStack) {
  FailingStep();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_NE(l.find(" error calltacks:\n"), std::string::npos) << l;
  EXPECT_NE(l.find("\n  "), std::string::npos);
  EXPECT_NE(l.find("FailingStep"), std::string::npos) << l;
  EXPECT_EQ(l.find("/engine/tools/log/"), std::string::npos) << l;  // the logger's own frames are left out
  EXPECT_NE(l.find("\n  failed to open x: gone\n"), std::string::npos) << l;
}

TEST_F(EngineLog, LevelFiltersStandardOutputAndFile) {
  zt::TempDir dir;
  std::shared_ptr<zrpc::log::Hook> hook;
  std::string path = dir.path() + "/logs/brel.log";
  ASSERT_FALSE(elog::NewRotatingFileHook(go::Context(), path, elog::Level::kInfo, 7, &hook));
  elog::Engine().AddHook(hook);
  elog::DebugWithContextf(go::Context(), "hidden");
  elog::WarnWithContextf(go::Context(), "shown %q", "x");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" warning shown \"x\"\n"), std::string::npos);
  std::string file = zt::ReadFile(path);  // through the link to the current file
  EXPECT_EQ(file, lines[0]);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(RotatingFile, NewPeriodNewFileAndOldOnesRemoved) {
  zt::TempDir dir;
  std::string path = dir.path() + "/x.log";
  std::unique_ptr<elog::RotatingFile> file;
  ASSERT_FALSE(elog::RotatingFile::Open(path, std::chrono::hours(24), 2, &file));
  auto now = std::chrono::system_clock::now();
  for (int day = 0; day < 4; ++day) file->Write("line\n", now + std::chrono::hours(24 * day));
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("x.log.", 0) == 0) ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::filesystem::read_symlink(path).string(),
            std::filesystem::path(file->current_path()).filename().string());
}

TEST(RotatingFile, UnwritableFolderIsAnError) {
  zt::TempDir dir;
  zt::WriteFile(dir.path() + "/file", "");
  std::shared_ptr<zrpc::log::Hook> hook;
  elog::Engine().SetOutput([](std::string_view) {});
  EXPECT_TRUE(elog::NewRotatingFileHook(go::Context(), dir.path() + "/file/logs/a.log", elog::Level::kInfo, 7, &hook));
  elog::Engine().SetOutput(nullptr);
}

}  // namespace
