// Staged start and supervision against real programs: vorn_r0 and vorn_echo copies named after
// every model service in a temporary bundle.
#include "engine/functions/zudivi/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "go/exec.h"
#include "engine/functions/zudivi/tests/test_bundle.h"

#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::TestBundle;

// Collects runtime resets reported by lifecycles.
struct Resets {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<go::Error> errors;
  SupervisionOptions Options() {
    SupervisionOptions o;
    o.timing.first_delay = 20ms;
    o.report_reset = [this](const go::Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back(err);
      cv.notify_all();
    };
    return o;
  }
  go::Error WaitFirst(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, limit, [&] { return !errors.empty(); });
    return errors.empty() ? go::Error() : errors.front();
  }
};

// A running set of services; ends them and waits for every lifecycle when it goes away.
struct Running {
  std::pair<go::Context, go::CancelFunc> ctx = go::WithCancel(go::Context::Background());
  std::vector<std::shared_future<void>> lifecycles;
  ~Running() { Stop(); }
  void Stop() {
    ctx.second();
    for (auto& f : lifecycles) EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    lifecycles.clear();
  }
};

pid_t PidOf(TestBundle& bundle, const std::string& program) {
  const std::string instance = bundle.Instances().Get(program);
  return instance.empty() ? -1 : std::stoi(instance.substr(0, instance.find(':')));
}

TEST(Supervision, FourStagesStartAndACallReachesAService) {
  TestBundle bundle;
  Resets resets;
  Running run;
  ASSERT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  for (const auto& stage : ServiceStages(false)) {
    for (const auto& program : stage) EXPECT_GT(PidOf(bundle, program), 0) << program;
  }
  EXPECT_EQ(run.lifecycles.size(), 9u);
  nlohmann::json reply = Call(bundle.Frontend(), 8, {{"mode", "echo"}, {"text", "hello"}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["status"], 2);
  EXPECT_NE(reply["payload"].get<std::string>().find("hello"), std::string::npos) << reply.dump();

  const pid_t c8 = PidOf(bundle, "vorn_c8");
  run.Stop();
  // Every child was stopped and reaped; nothing was reported as lost.
  EXPECT_EQ(::kill(c8, 0), -1);
  EXPECT_EQ(bundle.Instances().Get("vorn_c8"), "");
  EXPECT_TRUE(resets.errors.empty());
}

TEST(Supervision, HybridStartsThreeStagesWithoutL2A10C8) {
  TestBundle bundle;
  bundle.hybrid = true;
  Resets resets;
  Running run;
  ASSERT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  EXPECT_EQ(run.lifecycles.size(), 6u);
  for (const char* absent : {"vorn_l2", "vorn_a10", "vorn_c8"}) EXPECT_EQ(PidOf(bundle, absent), -1) << absent;
  EXPECT_GT(PidOf(bundle, "vorn_b4"), 0);
}

TEST(Supervision, FailedStageStopsEveryStartedChildAndWaits) {
  TestBundle bundle;
  bundle.extra_args["vorn_c8"] = {"--exit-before-ready", "0"};
  Resets resets;
  Running run;
  go::Error err = RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles);
  ASSERT_TRUE(err);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1200);
  EXPECT_EQ(zrpc::errors::ErrMsg(err),
            "VORN " + bundle.BundlePath() + "/vorn_c8 exited before readiness: exit status 0");
  // RunServices returned only after every started child had ended and been reaped.
  for (const auto& stage : ServiceStages(false)) {
    for (const auto& program : stage) EXPECT_EQ(bundle.Instances().Get(program), "") << program;
  }
  EXPECT_TRUE(run.lifecycles.empty());
  EXPECT_TRUE(resets.errors.empty());
}

TEST(Supervision, MissingBundleStartsNothingAndIsNoError) {
  TestBundle bundle;
  bundle.SetBundlePath(bundle.BundlePath() + "/missing");
  Resets resets;
  Running run;
  EXPECT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  EXPECT_EQ(bundle.prepared.load(), 0);
  EXPECT_TRUE(run.lifecycles.empty());
}

TEST(Supervision, TakenRouterSocketMovesToAFreshFolder) {
  TestBundle bundle;
  ASSERT_FALSE(bundle.PrepareRuntimeEndpoints(go::Context::Background()));
  // A live listener on the first plan's frontend: the router refuses it and exits 87.
  zmq::context_t zctx;
  zmq::socket_t squatter(zctx, zmq::socket_type::router);
  squatter.bind(bundle.Frontend());
  const std::string first = bundle.Frontend();
  Resets resets;
  Running run;
  ASSERT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  EXPECT_EQ(bundle.replacements.load(), 1);
  EXPECT_NE(bundle.Frontend(), first);
  nlohmann::json reply = Call(bundle.Frontend(), 5, {{"mode", "echo"}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["status"], 2);
}

TEST(Supervision, EndpointConflictRetriesStopAfterFiveReplacements) {
  TestBundle bundle;
  bundle.extra_args["vorn_c8"] = {"--exit-before-ready", "87"};
  Resets resets;
  Running run;
  const auto begin = std::chrono::steady_clock::now();
  go::Error err = RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles);
  ASSERT_TRUE(err);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 999);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "VORN_ENDPOINT_RETRY_EXHAUSTED: " + bundle.BundlePath() +
                                           "/vorn_c8 still conflicts after 5 replacements");
  EXPECT_EQ(bundle.replacements.load(), 5);
  // Waits of 1, 2, 4, 8 and 16 times the first delay (20 ms here) came before the restarts.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 620ms);
}

TEST(Supervision, LostServiceAfterReadinessIsAResetNotARestart) {
  TestBundle bundle;
  Resets resets;
  Running run;
  ASSERT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  const pid_t r5 = PidOf(bundle, "vorn_r5");
  ASSERT_GT(r5, 0);
  ::kill(r5, SIGKILL);
  go::Error reset = resets.WaitFirst(20s);
  ASSERT_TRUE(reset);
  EXPECT_EQ(zrpc::errors::ErrCode(reset), 12002);
  EXPECT_EQ(zrpc::errors::ErrMsg(reset),
            "VORN process lost: bin=" + bundle.BundlePath() + "/vorn_r5 error=signal: killed");
  // Not started again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(PidOf(bundle, "vorn_r5"), -1);
}

TEST(Supervision, LanguageServiceExit86IsFatalOthersRestartRequired) {
  TestBundle bundle;
  Resets resets;
  Running run;
  ASSERT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  (void)Call(bundle.Frontend(), 2, {{"mode", "exit"}, {"status", 86}}, 500);
  go::Error reset = resets.WaitFirst(20s);
  ASSERT_TRUE(reset);
  EXPECT_EQ(zrpc::errors::ErrCode(reset), 12001);
  EXPECT_EQ(zrpc::errors::ErrMsg(reset),
            "VORN process lost: bin=" + bundle.BundlePath() + "/vorn_l2 error=exit status 86");
  (void)Call(bundle.Frontend(), 5, {{"mode", "exit"}, {"status", 86}}, 500);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(resets.mu);
      if (resets.errors.size() >= 2) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard<std::mutex> lock(resets.mu);
  ASSERT_EQ(resets.errors.size(), 2u);
  EXPECT_EQ(zrpc::errors::ErrCode(resets.errors[1]), 12002);
}

TEST(Supervision, SpeechServiceJournalsAreRearmedBeforeLaunch) {
  TestBundle bundle;
  const std::string health = bundle.AppData() + "/zudivi_services/vorn_a10/CoreML/Health";
  std::filesystem::create_directories(health);
  const std::string journal = health + "/vorn_a10-0123456789abcdef.health";
  zelkor::testing::WriteFile(journal,
                             "vorn-coreml-health-v1\n\"vorn_a10\"\n\"plan\"\nsmoke_inference\nfailed\n2\n\"gave up\"\n");
  Resets resets;
  Running run;
  ASSERT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  EXPECT_EQ(zelkor::testing::ReadFile(journal),
            "vorn-coreml-health-v1\n\"vorn_a10\"\n\"plan\"\nload\nfailed\n0\n\"gave up\"\n");
}

// A bundle whose speech service takes a socket that is in use at its first launch; the
// service wrote a failed journal again before it ended.
class ConflictOnceBundle : public TestBundle {
 public:
  std::string journal;
  go::Error ReplaceConflictingEndpoints(const go::Context& ctx, const std::string& program) override {
    zelkor::testing::WriteFile(journal, "vorn-coreml-health-v1\n\"vorn_a10\"\n\"plan\"\nload\nfailed\n1\n\"again\"\n");
    extra_args.erase(program);
    return TestBundle::ReplaceConflictingEndpoints(ctx, program);
  }
};

TEST(Supervision, SpeechServiceJournalsAreRearmedBeforeEveryLaunch) {
  ConflictOnceBundle bundle;
  const std::string health = bundle.AppData() + "/zudivi_services/vorn_a10/CoreML/Health";
  std::filesystem::create_directories(health);
  bundle.journal = health + "/vorn_a10.health";
  zelkor::testing::WriteFile(bundle.journal,
                             "vorn-coreml-health-v1\n\"vorn_a10\"\n\"plan\"\nload\nfailed\n2\n\"first\"\n");
  bundle.extra_args["vorn_a10"] = {"--exit-before-ready", "87"};
  Resets resets;
  Running run;
  ASSERT_FALSE(RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles));
  EXPECT_EQ(bundle.replacements.load(), 1);
  // Rearmed before the second launch too.
  EXPECT_EQ(zelkor::testing::ReadFile(bundle.journal),
            "vorn-coreml-health-v1\n\"vorn_a10\"\n\"plan\"\nload\nfailed\n0\n\"again\"\n");
}

TEST(Supervision, StartFailuresOfTheLaunchItself) {
  // A program that cannot be started, and a speech service whose configuration lacks data_dir
  // (the health cleanup fails, the service is not launched).
  TestBundle bundle;
  std::filesystem::remove(bundle.BundlePath() + "/vorn_zi11");
  Resets resets;
  Running run;
  go::Error err = RunServices(run.ctx.first, bundle, resets.Options(), &run.lifecycles);
  ASSERT_TRUE(err);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1200);
  EXPECT_EQ(zrpc::errors::ErrMsg(err).rfind("start VORN " + bundle.BundlePath() + "/vorn_zi11: ", 0), 0u)
      << err.Text();

  TestBundle second;
  zelkor::testing::WriteFile(second.ConfigPath("vorn_a10"), "thread_pool: 1\n");
  Running run2;
  err = RunServices(run2.ctx.first, second, resets.Options(), &run2.lifecycles);
  ASSERT_TRUE(err);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1000);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "A10 config is missing data_dir");
}

TEST(Supervision, RestartDelaysDoubleFromTheFirstAndAreCancelable) {
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  EXPECT_TRUE(WaitVORNRestart(ctx, 1ms));
  cancel();
  EXPECT_FALSE(WaitVORNRestart(ctx, 10s));
  EXPECT_TRUE(VORNEndpointConflict(go::Error(std::make_shared<go::ExitError>(87, 0))));
  EXPECT_FALSE(VORNEndpointConflict(go::Error(std::make_shared<go::ExitError>(86, 0))));
  EXPECT_FALSE(VORNEndpointConflict(go::New("exit status 87")));
  EXPECT_EQ(VORNProcessLostError("/b/vorn_r5", false, nullptr).Text(),
            "code: 12002, message: VORN process lost: bin=/b/vorn_r5 error=process exited");
}

}  // namespace
}  // namespace engine::zudivi
