// The argument vectors of the router and the model services.
#include "engine/functions/zudivi/command_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/functions/zudivi/supervisor.h"
#include "support/test_support.h"

namespace engine::zudivi {
namespace {

namespace fs = std::filesystem;

PackageEntry Entry(const std::string& package, const std::string& alias) {
  PackageEntry e;
  e.package = package;
  e.version = "1.0";
  e.alias = alias;
  return e;
}

class CommandLines : public ::testing::Test {
 protected:
  CommandLines() {
    plan_.zudivi_dir = dir_.file("zudivi");
    plan_.appdata = "/data/zudivi_services";
    plan_.frontend = "ipc:///s/router.sock";
    plan_.router_config = dir_.file("zudivi/config_router.yaml");
    plan_.tools = "/tools";
    const std::pair<int, const char*> rows[] = {{2, "l2"}, {4, "b4"}, {5, "r5"}, {8, "c8"}, {10, "a10"},
                                                {14, "s14"}, {11, "zi11"}, {12, "di12"}};
    for (const auto& [id, name] : rows) {
      plan_.services[id] = std::string("ipc:///s/") + name + ".sock";
      if (id != 4) plan_.control_services[id] = std::string("ipc:///s/") + name + "-control.sock";
    }
    plan_.services[99] = "ipc:///s/b4-control.sock";
    for (const char* module : {"oc", "mtl", "ms", "gv", "diarization", "spk", "p", "mn"}) {
      plan_.packages[module] = Entry(std::string("pkg_") + module, "");
    }
  }
  std::vector<std::string> Args(const std::string& program, std::string* ready = nullptr) {
    std::vector<std::string> args;
    std::string readiness;
    EXPECT_FALSE(MakeServiceArgs(go::Context::Background(), plan_, program, &args, &readiness));
    if (ready) *ready = readiness;
    return args;
  }
  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  std::string Model(const std::string& name) { return dir_.path() + "/" + name + "_1.0"; }

  zelkor::testing::TempDir dir_;
  CommandLinePlan plan_;
};

TEST_F(CommandLines, RouterAndPlainServiceVectors) {
  std::string ready;
  EXPECT_EQ(Args("vorn_c8", &ready),
            (std::vector<std::string>{plan_.zudivi_dir + "/macos/vorn_c8/config_service.yaml", "--data-dir",
                                      "/data/zudivi_services", "--zmq-endpoint", "ipc:///s/c8.sock",
                                      "--router-frontend", "ipc:///s/router.sock", "--control-endpoint",
                                      "ipc:///s/c8-control.sock"}));
  EXPECT_EQ(ready, kServiceReadyLine);
  const auto router = Args("vorn_r0", &ready);
  EXPECT_EQ(ready, kRouterReadyLine);
  ASSERT_EQ(router.size(), 5u + 18u);
  EXPECT_EQ(router[0], plan_.router_config);
  EXPECT_EQ(router[5], "--backend-endpoint");
  EXPECT_EQ(router[6], "2=ipc:///s/l2.sock");
  EXPECT_EQ(router[10], "99=ipc:///s/b4-control.sock");
  EXPECT_EQ(router[22], "12=ipc:///s/di12.sock");
}

TEST_F(CommandLines, ProducerGetsTheControlPlaneAndEveryControlEndpoint) {
  const auto b4 = Args("vorn_b4");
  EXPECT_FALSE(Has(b4, "--control-endpoint"));
  EXPECT_TRUE(Has(b4, "ipc:///s/b4-control.sock"));
  EXPECT_TRUE(Has(b4, "vorn_l2=ipc:///s/l2-control.sock"));
  EXPECT_TRUE(Has(b4, "vorn_di12=ipc:///s/di12-control.sock"));
  EXPECT_TRUE(Has(b4, Model("pkg_oc")));
  EXPECT_FALSE(Has(b4, "--is-hybrid"));
}

TEST_F(CommandLines, MissingModulesAndHybridMode) {
  auto l2 = Args("vorn_l2");
  EXPECT_TRUE(Has(l2, "translation=" + Model("pkg_mtl") + "/w.bin"));
  EXPECT_TRUE(Has(l2, "summarize_segment=" + Model("pkg_ms") + "/w.bin"));
  EXPECT_TRUE(Has(l2, "--gdn-state"));
  EXPECT_FALSE(Has(l2, "--mlx-vez"));  // module "mbt" is missing: left out
  plan_.packages.erase("oc");
  EXPECT_FALSE(Has(Args("vorn_a10"), "--opencc-dict-dir"));
  plan_.hybrid = true;
  l2 = Args("vorn_l2");
  EXPECT_FALSE(Has(l2, "--opencc-dict-dir"));
  EXPECT_FALSE(Has(l2, "translation=" + Model("pkg_mtl") + "/w.bin"));
  const auto a10 = Args("vorn_a10");
  EXPECT_TRUE(Has(a10, "--is-hybrid"));
  EXPECT_FALSE(Has(a10, "--asr-compute-units"));
  EXPECT_TRUE(Has(a10, Model("pkg_diarization") + "/svad.onnx"));
  EXPECT_TRUE(Has(a10, "/tools/zelkor_ffprobe"));
  EXPECT_TRUE(Has(a10, Model("pkg_p") + "/w.o"));
  EXPECT_TRUE(Has(Args("vorn_zi11"), Model("pkg_mn") + "/w.bin"));
}

TEST_F(CommandLines, TiersAliasesAndBundleFolders) {
  plan_.tier = "low";
  const std::string tiered = plan_.zudivi_dir + "/macos/tier/low/vorn_l2/config_service.yaml";
  fs::create_directories(fs::path(tiered).parent_path());
  zelkor::testing::WriteFile(tiered, "data_dir: d\n");
  fs::create_directories(plan_.zudivi_dir + "/macos/tier/low/vorn_c8/config_service.yaml");  // a folder
  EXPECT_EQ(Args("vorn_l2")[0], tiered);
  EXPECT_EQ(Args("vorn_c8")[0], plan_.zudivi_dir + "/macos/vorn_c8/config_service.yaml");
  EXPECT_EQ(VornConfigPath(plan_, "vorn_r5", "config_video_clips.yaml"),
            plan_.zudivi_dir + "/macos/vorn_r5/config_video_clips.yaml");

  EXPECT_EQ(GetModel(Entry("pkg", "  nice ")), "nice");
  EXPECT_EQ(GetModel(Entry(" pkg ", "   ")), "pkg");

  EXPECT_EQ(VornBundlePath("/opt/app/brel", "/x"), "/opt/app");
  EXPECT_EQ(VornBundlePath("./bin/brel", "/work"), "/work/bin");
  EXPECT_EQ(VornBundlePath("/src/debug/brel", "/x"), "/src/debug/build/dist/darwin/assetvault_server.bundle");
}

}  // namespace
}  // namespace engine::zudivi
