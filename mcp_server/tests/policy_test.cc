// The access policy: strict reading, the size limit, failing closed, reloading on every use,
// and the revision that snapshots are bound to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "mcp_server/common/error.h"
#include "mcp_server/tests/error_outcome.h"
#include "mcp_server/policy/policy.h"
#include "tests/support/test_support.h"

namespace zelkor::mcp::policy {
namespace {

using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

std::string Outcome(const std::string& path) {
  return zelkor::mcp::test::Outcome([&] { Policy::Load(path); });
}

std::int64_t RevisionOf(const TempDir& dir, const std::string& text) {
  WriteFile(dir.file("p.json"), text);
  return Policy::Load(dir.file("p.json")).Revision();
}

TEST(Policy, DefaultWithoutFile) {
  Policy p = Policy::Load(std::nullopt);
  EXPECT_TRUE(p.enabled && p.return_names);
  EXPECT_FALSE(p.allowed_collections);
  EXPECT_TRUE(p.hidden_asset_ids.empty());
  EXPECT_EQ(p.CanonicalText(),
            R"({"enabled":true,"return_names":true,"allowed_collections":null,"hidden_asset_ids":[]})");
  TempDir dir;
  EXPECT_EQ(RevisionOf(dir, "{}"), p.Revision());
  // Fixed by the canonical text alone: the first eight SHA-256 bytes, little-endian.
  EXPECT_EQ(p.Revision(), Policy::Load(std::nullopt).Revision());
}

TEST(Policy, ReadsTheFourKeysStrictly) {
  TempDir dir;
  WriteFile(dir.file("p.json"),
            R"({"return_names":false,"allowed_collections":["col_2","col_1","col_2"],"hidden_asset_ids":["a"]})");
  Policy p = Policy::Load(dir.file("p.json"));
  EXPECT_FALSE(p.return_names);
  EXPECT_EQ(p.allowed_collections, (std::vector<std::string>{"col_2", "col_1", "col_2"}));
  EXPECT_EQ(p.hidden_asset_ids, (std::vector<std::string>{"a"}));

  for (const char* bad : {R"({"Enabled":true})", R"({"enabled":true,"enabled":true})", R"({"enabled":null})",
                          R"({"hidden_asset_ids":null})", R"({"return_names":"yes"})", R"({"allowed_collections":[1]})",
                          R"({} [])", "[]"}) {
    WriteFile(dir.file("p.json"), bad);
    EXPECT_EQ(Outcome(dir.file("p.json")).substr(0, 12), "json error: ") << bad;
  }
  WriteFile(dir.file("p.json"), R"({"allowed_collections":null})");
  EXPECT_EQ(Outcome(dir.file("p.json")), "ok");
}

TEST(Policy, FailsClosedAndIsReadAgainOnEveryUse) {
  TempDir dir;
  std::string path = dir.file("p.json");
  EXPECT_EQ(Outcome(path), "io error: No such file or directory");
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_EQ(Outcome(dir.file("folder")), "io error: Is a directory");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(Outcome(dir.file("fifo")), "io error: not a regular file");

  WriteFile(path, R"({"enabled":false})");
  EXPECT_EQ(Outcome(path), "permission_denied: Enable MCP in the local access policy before retrying.");
  WriteFile(path, R"({"enabled":true})");
  EXPECT_EQ(Outcome(path), "ok");

  std::string exact = "{}" + std::string(65534, ' ');
  WriteFile(path, exact);
  EXPECT_EQ(Outcome(path), "ok");
  WriteFile(path, exact + " ");
  EXPECT_EQ(Outcome(path), "permission_denied: Reduce the policy file to at most 64 KiB.");
}

TEST(Policy, RevisionFollowsValuesNotLayout) {
  TempDir dir;
  auto a = RevisionOf(dir, R"({"allowed_collections":["2","1"],"return_names":false})");
  auto b = RevisionOf(dir, "{\n  \"return_names\": false,\n  \"allowed_collections\": [ \"2\", \"1\" ]\n}\n");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, RevisionOf(dir, R"({"allowed_collections":["1","2"],"return_names":false})"));
  EXPECT_NE(RevisionOf(dir, R"({"allowed_collections":[]})"), RevisionOf(dir, R"({"allowed_collections":null})"));
  EXPECT_NE(RevisionOf(dir, R"({"hidden_asset_ids":["a\nb"]})"), RevisionOf(dir, R"({"hidden_asset_ids":["ab"]})"));
}

}  // namespace
}  // namespace zelkor::mcp::policy
