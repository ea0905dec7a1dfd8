// The engine's start modes for model services started elsewhere: a separately started router
// named by --router-endpoint, and the endpoints of the bundle's router configuration (without
// --databridge). The engine serves in both; a configuration it cannot use ends it with status 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/test_support.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;

namespace {

class BrelZudivi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("pkg/zudivi_1/macos"));
    zt::WriteFile(dir.file("pkg/package.json"), R"([{"module":"zudivi","package":"zudivi","version":"1"}])");
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args{"--host", dir.file("e.sock"), "--appconfig", dir.file("pkg/package.json"), "--appdata",
                                  dir.file("data"), "--analysis-mode", "local"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void ExpectServesThenStops(std::vector<std::string> extra) {
    auto engine = zt::Process::Start(zt::BinaryPath("brel"), Args(std::move(extra)));
    ASSERT_TRUE(engine->WaitForStdout("to start grpc server", 20s)) << engine->AllOutput();
    engine->Signal(SIGTERM);
    EXPECT_EQ(engine->Wait(15s), 0) << engine->AllOutput();
  }
  void ExpectFails(std::vector<std::string> extra, const std::string& message) {
    zt::RunResult r = zt::Run(zt::BinaryPath("brel"), Args(std::move(extra)), 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
  }
  zt::TempDir dir;
};

TEST_F(BrelZudivi, SeparatelyStartedRouter) {
  ExpectServesThenStops({"--router-endpoint", "ipc://" + dir.file("router.sock")});
  ExpectFails({"--router-endpoint", "   "}, "zudivi startup failed: code: 1000, message: vorn_r0 router endpoint is empty");
}

TEST_F(BrelZudivi, ConfiguredEndpoints) {
  const std::string config = dir.file("pkg/zudivi_1/macos/config_router.yaml");
  zt::WriteFile(config, "frontend: ipc://" + dir.file("router.sock") + "\nservices:\n  - {serviceID: 2, backend: ipc://" +
                            dir.file("l2.sock") + "}\n");
  ExpectServesThenStops({});
  zt::WriteFile(config, "services:\n  - {serviceID: 2, backend: ipc://" + dir.file("l2.sock") + "}\n");
  ExpectFails({}, "zudivi startup failed: code: 1200, message: router config missing frontend endpoint");
  zt::WriteFile(config, "frontend: ipc://" + dir.file("router.sock") + "\n");
  ExpectFails({}, "router config contains no services");
}

}  // namespace
