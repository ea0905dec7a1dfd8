// Rearming the speech service's health journals in a temporary data folder.
#include "engine/internal/a10health/a10health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/config_text.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace a10health {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

std::string Journal(const std::string& stage, const std::string& status, const std::string& level,
                    const std::string& detail = "\"d\"") {
  return "vorn-coreml-health-v1\n\"vorn_a10\"\n\"plan\"\n" + stage + "\n" + status + "\n" + level + "\n" + detail + "\n";
}

class A10Health : public ::testing::Test {
 protected:
  A10Health() {
    WriteFile(dir_.file("svc.yaml"), "data_dir: data\n");
    fs::create_directories(Health());
  }
  std::string Health() const { return dir_.file("cli/data/CoreML/Health"); }
  int Clean(go::Error* err = nullptr) {
    int count = -1;
    go::Error e = a10health::Clean(go::Context::Background(), dir_.file("svc.yaml"), dir_.file("cli"), &count);
    if (err) *err = e;
    else EXPECT_FALSE(e) << e.Text();
    return count;
  }
  TempDir dir_;
};

TEST_F(A10Health, RearmsOnlyUnfinishedJournalsAboveLevelZero) {
  const struct {
    std::string name;
    std::string content;
    bool rearmed;
  } cases[] = {
      {"vorn_a10.health", Journal("smoke_inference", "failed", "2"), true},
      {"vorn_a10-0123456789abcdef.health", Journal("ready", "failed", "1"), true},
      {"vorn_a10-1111111111111111.health", Journal("ready", "succeeded", "2"), false},
      {"vorn_a10-2222222222222222.health", Journal("load", "failed", "0"), false},
      {"vorn_a10-0123456789ABCDEF.health", Journal("load", "failed", "1"), false},
      {"vorn_a10-0123.health", Journal("load", "failed", "1"), false},
      {"vorn_s14.health", Journal("load", "failed", "1"), false},
      {"vorn_a10-3333333333333333.health", Journal("load", "failed", "3"), false},
      {"vorn_a10-4444444444444444.health", "other-tag\n" + Journal("load", "failed", "1").substr(22), false},
      {"vorn_a10-5555555555555555.health", Journal("load", "failed", "1") + "extra\n", false},
      {"vorn_a10-6666666666666666.health", Journal("load", "failed", "1", "\"unterminated"), false},
  };
  for (const auto& c : cases) WriteFile(Health() + "/" + c.name, c.content);
  EXPECT_EQ(Clean(), 2);
  for (const auto& c : cases) {
    const std::string now = ReadFile(Health() + "/" + c.name);
    if (c.rearmed) {
      EXPECT_EQ(now, Journal("load", "failed", "0")) << c.name;
    } else {
      EXPECT_EQ(now, c.content) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(Health() + "/vorn_a10.health.brel-reset.tmp"));
}

TEST_F(A10Health, DetailWithQuotesAndBackslashesSurvives) {
  WriteFile(Health() + "/vorn_a10.health", Journal("load", "failed", "1", R"("say \"hi\" C:\\dir")"));
  EXPECT_EQ(Clean(), 1);
  auto j = ParseJournal(ReadFile(Health() + "/vorn_a10.health"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->detail, R"(say "hi" C:\dir)");
  EXPECT_EQ(j->level, "0");
}

TEST_F(A10Health, SizeLimitLinksFoldersAndStaleTemporaries) {
  std::string exact = Journal("load", "failed", "1");
  exact += std::string(65536 - exact.size(), ' ');
  WriteFile(Health() + "/vorn_a10.health", exact);
  WriteFile(Health() + "/vorn_a10-aaaaaaaaaaaaaaaa.health", exact + " ");
  const std::string outside = dir_.file("outside.health");
  WriteFile(outside, Journal("load", "failed", "1"));
  fs::create_symlink(outside, Health() + "/vorn_a10-bbbbbbbbbbbbbbbb.health");
  fs::create_directories(Health() + "/vorn_a10-cccccccccccccccc.health");
  WriteFile(Health() + "/vorn_a10.health.brel-reset.tmp", "stale");
  EXPECT_EQ(Clean(), 1);
  EXPECT_EQ(ReadFile(Health() + "/vorn_a10.health"), Journal("load", "failed", "0"));
  EXPECT_EQ(ReadFile(outside), Journal("load", "failed", "1"));
  EXPECT_EQ(fs::file_size(Health() + "/vorn_a10-aaaaaaaaaaaaaaaa.health"), 65537u);
  EXPECT_FALSE(fs::exists(Health() + "/vorn_a10.health.brel-reset.tmp"));
}

TEST_F(A10Health, DataFolderRulesAndFailures) {
  std::string dir;
  const auto ctx = go::Context::Background();
  ASSERT_FALSE(DataDirectory(ctx, dir_.file("svc.yaml"), "", &dir));
  EXPECT_EQ(dir, dir_.file("data"));
  ASSERT_FALSE(DataDirectory(ctx, dir_.file("svc.yaml"), "/x/y", &dir));
  EXPECT_EQ(dir, "/x/y/data");
  WriteFile(dir_.file("abs.yaml"), "data_dir: /abs/d\n");
  ASSERT_FALSE(DataDirectory(ctx, dir_.file("abs.yaml"), "/x/y", &dir));
  EXPECT_EQ(dir, "/x/y");
  ASSERT_FALSE(DataDirectory(ctx, dir_.file("abs.yaml"), "", &dir));
  EXPECT_EQ(dir, "/abs/d");
  // The encrypted form is read like the plain one.
  write_binary_file(dir_.file("enc.yaml"), xxtea_encrypt_bytes(bytes_from_string("data_dir: enc\n")));
  ASSERT_FALSE(DataDirectory(ctx, dir_.file("enc.yaml"), "", &dir));
  EXPECT_EQ(dir, dir_.file("enc"));

  WriteFile(dir_.file("none.yaml"), "thread_pool: 1\n");
  go::Error err = DataDirectory(ctx, dir_.file("none.yaml"), "", &dir);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1000);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "A10 config is missing data_dir");
  WriteFile(dir_.file("root.yaml"), "data_dir: /\n");
  err = DataDirectory(ctx, dir_.file("root.yaml"), "", &dir);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "refusing A10 health cleanup at filesystem root");
  EXPECT_TRUE(DataDirectory(ctx, dir_.file("missing.yaml"), "", &dir));

  // A data folder that does not exist yet is the first launch: nothing to do.
  int count = -1;
  EXPECT_FALSE(a10health::Clean(ctx, dir_.file("svc.yaml"), dir_.file("nowhere"), &count));
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace a10health
