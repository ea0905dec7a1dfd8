// The router record's own endpoint plan: a private folder with one socket per table row, moved
// to fresh folders after endpoint conflicts, removed by Dispose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/functions/zudivi/router.h"
#include "go/format.h"
#include "support/test_support.h"

namespace engine::zudivi {
namespace {

namespace fs = std::filesystem;
namespace zt = zelkor::testing;

TEST(RouterPlan, PrivateFolderReplacementsAndDisposal) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("package.json"), R"([{"module":"zudivi","package":"zudivi","version":"1"}])");
  fs::create_directories(dir.file("t"));
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", dir.file("t").c_str(), 1);
  std::shared_ptr<Router> router;
  ASSERT_FALSE(Router::New(go::Context(), dir.file("package.json"), dir.file("data"), false, {}, &router));
  ASSERT_FALSE(router->PrepareRuntimeEndpoints(go::Context()));
  if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  const std::string folder = router->runtime_dir();
  ASSERT_EQ(folder.rfind(dir.file("t/zelkor-vorn-"), 0), 0u) << folder;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(router->frontend(), "ipc://" + folder + "/router.sock");
  EXPECT_EQ(router->ServiceEndpoint(2), "ipc://" + folder + "/l2.sock");
  EXPECT_EQ(router->ServiceEndpoint(99), "ipc://" + folder + "/b4-control.sock");
  EXPECT_EQ(router->ControlEndpoint(10), "ipc://" + folder + "/a10-control.sock");
  EXPECT_EQ(router->ControlEndpoint(4), "");

  // A second plan keeps the first.
  ASSERT_FALSE(router->PrepareRuntimeEndpoints(go::Context()));
  EXPECT_EQ(router->runtime_dir(), folder);

  // A service moves only its control socket.
  ASSERT_FALSE(router->ReplaceConflictingEndpoints(go::Context(), "vorn_a10"));
  const std::string moved = router->ControlEndpoint(10);
  EXPECT_NE(moved, "ipc://" + folder + "/a10-control.sock");
  EXPECT_EQ(moved.rfind("ipc://" + folder + "/", 0), 0u);
  EXPECT_EQ(router->ServiceEndpoint(10), "ipc://" + folder + "/a10.sock");

  // The router moves everything it binds.
  ASSERT_FALSE(router->ReplaceConflictingEndpoints(go::Context(), "vorn_r0"));
  EXPECT_NE(router->frontend(), "ipc://" + folder + "/router.sock");
  EXPECT_EQ(fs::path(router->ServiceEndpoint(2).substr(6)).parent_path(),
            fs::path(router->frontend().substr(6)).parent_path());

  // vorn_b4 binds nothing of its own.
  go::Error err = router->ReplaceConflictingEndpoints(go::Context(), "vorn_b4");
  ASSERT_TRUE(err);
  EXPECT_NE(go::Sprintf("%v", err).find("VORN vorn_b4 has no replaceable bind endpoint"), std::string::npos);

  // The command line uses the current plan.
  std::vector<std::string> args;
  ASSERT_FALSE(router->MakeServiceArgsForStart(go::Context(), "vorn_r0", &args));
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[2], router->frontend());

  router->Dispose();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(router->runtime_dir(), "");
  router->Dispose();
}

}  // namespace
}  // namespace engine::zudivi
