// The engine control client: reply classification, the control connection pool, and whole
// handoffs against vorn_echo copies (engine control on their control endpoints, producer
// control through the router to the control plane of the vorn_b4 copy).
#include "engine/functions/zudivi/engine_control_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/functions/zudivi/control.h"
#include "engine/functions/zudivi/router.h"
#include "engine/functions/zudivi/supervisor.h"
#include "engine/functions/zudivi/tests/test_bundle.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {
namespace {

using namespace std::chrono_literals;
using enginehandoff::ProducerReply;
using enginehandoff::Reply;
using testing::TestBundle;
using zrpc::errors::ErrCode;
using zrpc::errors::ErrMsg;

TEST(EngineControlReply, RefusalsAreClassifiedByTheEngineCode) {
  const std::string engine = R"("engine":{"state":"Idle","generation":4})";
  const struct {
    std::string reply;
    int64_t code;
    std::string message;
  } cases[] = {
      {R"({"status":2,"service":{"status":2,"code":"Ok",)" + engine + "}}", 0, ""},
      {R"({"status":3,"error":"runtime control queue is full; request was not executed"})", 12004,
       "service does not expose VEZ engine control: runtime control queue is full; request was not executed"},
      {R"({"status":2,"service":{"status":3,"code":"StaleGeneration","error":"gen",)" + engine + "}}", 12005,
       "engine control rejected: StaleGeneration gen "},
      {R"({"status":2,"service":{"status":3,"code":"Faulted"}})", 12002, "engine control rejected: Faulted  "},
      {R"({"status":2,"service":{"status":3,"code":"InProgress"}})", 12003, "engine control rejected: InProgress  "},
      {R"({"status":2,"service":{"status":3,"code":"WouldDeadlock"}})", 1000, "engine control rejected: WouldDeadlock  "},
      {R"({"status":3,"error":"x","service":{"status":3,"code":"TimedOut"}})", 12006, "engine control rejected: TimedOut  x"},
      {R"({"status":2,"service":{"status":2,"code":"Ok"}})", 12006, "engine control response is missing engine state"},
      {"not json", 12006, "decode engine control response: reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    Reply reply;
    go::Error err = DecodeEngineControlReply(c.reply, &reply);
    EXPECT_EQ(err ? ErrCode(err) : 0, c.code) << c.reply;
    EXPECT_EQ(ErrMsg(err), c.message) << c.reply;
  }
  Reply reply;
  (void)DecodeEngineControlReply(cases[2].reply, &reply);
  EXPECT_EQ(reply.engine.generation, 4u);  // a refusal still carries the engine's state
}

TEST(EngineControlReply, OnlyACompleteProducerReceiptCounts) {
  const nlohmann::json good = {
      {"status", 2},
      {"partial", false},
      {"targetResults",
       {{"vorn_b4",
         {{"status", 2},
          {"cancelGeneration", 5},
          {"runtimeLoaded", false},
          {"activeTasks", 0},
          {"service", {{"producerDrainVersion", 1}, {"producerDrainConfirmed", true}}}}}}}};
  ProducerReply reply;
  ASSERT_FALSE(DecodeProducerControlReply(good.dump(), &reply));
  EXPECT_EQ(reply.cancel_generation, 5u);
  EXPECT_FALSE(reply.runtime_loaded);
  std::vector<nlohmann::json> bad(6, good);
  bad[0]["partial"] = true;
  bad[1]["targetResults"]["vorn_l2"] = good["targetResults"]["vorn_b4"];
  bad[2]["targetResults"]["vorn_b4"]["service"]["producerDrainVersion"] = 2;
  bad[3]["targetResults"]["vorn_b4"].erase("activeTasks");
  bad[4]["targetResults"]["vorn_b4"]["activeTasks"] = -1;
  bad[5]["status"] = 3;
  for (const auto& b : bad) {
    go::Error err = DecodeProducerControlReply(b.dump(), &reply);
    EXPECT_EQ(ErrCode(err), 12006) << b.dump();
    EXPECT_EQ(ErrMsg(err), "B4 did not return a complete version-1 producer lifecycle receipt");
  }
}

// A connection whose requests answer at once or hang until their context ends.
struct FakeConnection : ControlConnection {
  std::atomic<bool>* hang;
  std::atomic<int>* entered;
  FakeConnection(std::atomic<bool>* h, std::atomic<int>* e) : hang(h), entered(e) {}
  go::Error Request(const go::Context& ctx, const std::string& payload, std::string* reply) override {
    ++*entered;
    if (hang->load()) {
      ctx.Wait();
      return ctx.Err();
    }
    *reply = payload;
    return nullptr;
  }
  bool Reusable() override { return true; }
};

void WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(ControlPool, InterruptedRequestsRedialNoSoonerThanTheDelay) {
  std::atomic<bool> hang{false};
  std::atomic<int> entered{0};
  std::mutex dial_mu;
  std::vector<std::chrono::steady_clock::time_point> dials;
  ControlPool pool(
      1,
      [&](const go::Context&, const std::string&, std::unique_ptr<ControlConnection>* c) {
        std::lock_guard<std::mutex> lock(dial_mu);
        dials.push_back(std::chrono::steady_clock::now());
        *c = std::make_unique<FakeConnection>(&hang, &entered);
        return go::Error();
      },
      200ms);
  std::string reply;
  ASSERT_FALSE(pool.Request(go::Context::Background(), "ipc://a", "one", &reply));
  ASSERT_FALSE(pool.Request(go::Context::Background(), "ipc://a", "two", &reply));
  EXPECT_EQ(reply, "two");
  EXPECT_EQ(dials.size(), 1u);  // kept open between requests

  // A request whose context ends while it waits for its reply drops the connection.
  hang = true;
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  go::Error interrupted;
  std::thread three([&, ctx = ctx] { interrupted = pool.Request(ctx, "ipc://a", "three", &reply); });
  WaitUntil([&] { return entered.load() == 3; });
  cancel();
  three.join();
  EXPECT_TRUE(go::Is(interrupted, go::Canceled()));
  hang = false;
  ASSERT_FALSE(pool.Request(go::Context::Background(), "ipc://a", "four", &reply));
  {
    std::lock_guard<std::mutex> lock(dial_mu);
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_GE(dials[1] - dials[0], 200ms);
  }

  // A request waiting for the one slot fails once the pool closes.
  hang = true;
  std::thread holder([&] {
    std::string r;
    (void)pool.Request(go::Context::Background(), "ipc://a", "held", &r);
  });
  WaitUntil([&] { return entered.load() == 5; });
  go::Error closed;
  std::thread waiter([&] {
    std::string r;
    closed = pool.Request(go::Context::Background(), "ipc://a", "waits", &r);
  });
  std::this_thread::sleep_for(50ms);
  pool.Close();
  waiter.join();
  holder.join();
  EXPECT_EQ(ErrCode(closed), 12004);
  EXPECT_EQ(ErrMsg(closed), "control connections are closed");
}

// The router record as the engine control client sees it, over a running test bundle.
class BundleRouter : public ControlRouter {
 public:
  explicit BundleRouter(TestBundle* bundle) : bundle_(bundle) {}
  bool Hybrid() override { return bundle_->hybrid; }
  std::string ControlEndpoint(int id) override { return bundle_->ControlEndpoint(id); }
  std::string ProcessInstance(const std::string& program) override { return bundle_->Instances().Get(program); }
  go::Error SyncControlSend(const go::Context&, const nlohmann::json& payload, std::string* reply) override {
    nlohmann::json r = testing::Call(bundle_->Frontend(), 99, payload);
    if (!r.is_object()) return zrpc::errors::New(12006, "no reply");
    if (r.value("status", 0) != 2) return zrpc::errors::New(1200, r.value("error", std::string()));
    *reply = r.value("payload", std::string());
    return nullptr;
  }

 private:
  TestBundle* bundle_;
};

// The supervised bundle with the engine control client over it; `real_b4` puts the real
// control plane in place of its echo copy, `hybrid` starts it in hybrid mode.
class Handoff : public ::testing::Test {
 protected:
  explicit Handoff(bool real_b4, bool hybrid = false) : bundle_(real_b4) { bundle_.hybrid = hybrid; }
  void SetUp() override {
    auto [ctx, cancel] = go::WithCancel(go::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    SupervisionOptions options;
    options.report_reset = [](const go::Error&) {};
    ASSERT_FALSE(RunServices(ctx_, bundle_, options, &lifecycles_));
  }
  void TearDown() override {
    control_.Close();
    cancel_();
    for (auto& f : lifecycles_) f.wait_for(20s);
  }
  enginehandoff::Coordinator MakeCoordinator() {
    return enginehandoff::Coordinator(
        &gate_, [this](enginehandoff::Table* t) { return control_.Endpoints(t); },
        [this](const go::Context& c, const std::string& e, const nlohmann::json& r, Reply* out) {
          return control_.Call(c, e, r, out);
        },
        [this](enginehandoff::Table* t) { return control_.Instances(t); },
        [this](const go::Context& c, const nlohmann::json& r, ProducerReply* out) {
          return control_.CallProducer(c, r, out);
        });
  }

  TestBundle bundle_;
  BundleRouter router_{&bundle_};
  EngineControl control_{&router_};
  runtimegate::Gate gate_;
  go::Context ctx_;
  go::CancelFunc cancel_;
  std::vector<std::shared_future<void>> lifecycles_;
};

class EchoHandoff : public Handoff {
 protected:
  EchoHandoff() : Handoff(false) {}
};

class RealB4Handoff : public Handoff {
 protected:
  RealB4Handoff() : Handoff(true) {}
};

class RealB4Hybrid : public Handoff {
 protected:
  RealB4Hybrid() : Handoff(true, true) {}
};

TEST_F(EchoHandoff, PrepareSearchHandsTheEnginesOverAndBack) {
  enginehandoff::Result status;
  auto coordinator = MakeCoordinator();
  auto [limited, cancel] = go::WithTimeout(go::Context::Background(), 10s);
  ASSERT_FALSE(coordinator.Status(limited, &status));
  ASSERT_EQ(status.services.size(), 3u);
  const uint64_t generation = status.services[0].reply.engine.generation;

  enginehandoff::Result r;
  go::Error err = coordinator.Start(go::Context::Background(), "op-echo", 20s, false, &r);
  ASSERT_FALSE(err) << err.Text() << "\n" << enginehandoff::ToJSON(r).dump();
  EXPECT_TRUE(r.ready_for_search);
  for (const auto& s : r.services) {
    EXPECT_EQ(s.reply.engine.generation, generation + 1) << s.name;
    EXPECT_EQ(s.reply.engine.state, "Idle") << s.name;
  }
  ASSERT_TRUE(r.producer);
  EXPECT_TRUE(r.producer->reply.runtime_loaded);
  EXPECT_EQ(r.producer->instance, bundle_.Instances().Get("vorn_b4"));

  // Engine control refuses requests without a deadline and endpoints of other services.
  Reply reply;
  err = control_.Call(go::Context::Background(), bundle_.ControlEndpoint(2), {{"action", "engineStatus"}}, &reply);
  EXPECT_EQ(ErrMsg(err), "engine control requires a deadline");
  err = control_.Call(limited, bundle_.ControlEndpoint(8), {{"action", "engineStatus"}}, &reply);
  EXPECT_EQ(ErrCode(err), 12004);
  EXPECT_EQ(ErrMsg(err), "unknown engine control endpoint " + bundle_.ControlEndpoint(8));
}

TEST_F(EchoHandoff, ProducerUnloadedOutsideTheHandoffFailsIt) {
  // Someone unloads the producer first: the handoff refuses to take over a state it has no
  // receipt for, and the gate stays closed.
  auto [limited, cancel] = go::WithTimeout(go::Context::Background(), 10s);
  ProducerReply before;
  ASSERT_FALSE(control_.CallProducer(limited, {{"action", "status"}}, &before));
  ProducerReply unloaded;
  ASSERT_FALSE(control_.CallProducer(limited,
                                     {{"action", "unloadRuntime"},
                                      {"producerHandoff", true},
                                      {"expectedCancelGeneration", before.cancel_generation},
                                      {"waitActiveMs", 1000},
                                      {"cancelActiveMs", 1000}},
                                     &unloaded));
  EXPECT_FALSE(unloaded.runtime_loaded);
  auto coordinator = MakeCoordinator();
  enginehandoff::Result r;
  go::Error err = coordinator.Start(go::Context::Background(), "op-b4", 20s, false, &r);
  EXPECT_EQ(ErrCode(err), 12005);
  EXPECT_EQ(ErrMsg(err), "B4 is already unloaded without this operation's receipt");
  EXPECT_EQ(r.phase, "failed");
  EXPECT_TRUE(gate_.closed());
}

TEST_F(EchoHandoff, HybridModeHasNoLocalHandoff) {
  bundle_.hybrid = true;
  enginehandoff::Table endpoints;
  go::Error err = control_.Endpoints(&endpoints);
  EXPECT_EQ(ErrCode(err), 12004);
  EXPECT_EQ(ErrMsg(err), "local three-engine handoff is unavailable in hybrid mode");
}

TEST_F(RealB4Handoff, PrepareSearchAndResumeAgainstTheRealProducer) {
  auto coordinator = MakeCoordinator();
  enginehandoff::Result r;
  go::Error err = coordinator.Start(go::Context::Background(), "op-real-b4", 20s, false, &r);
  ASSERT_FALSE(err) << err.Text() << "\n" << enginehandoff::ToJSON(r).dump();
  EXPECT_TRUE(r.ready_for_search);
  ASSERT_TRUE(r.producer);
  EXPECT_TRUE(r.producer->reply.runtime_loaded);
  EXPECT_TRUE(r.producer->reply.drain_confirmed);
  EXPECT_EQ(r.producer->instance, bundle_.Instances().Get("vorn_b4"));

  // A producer action carrying a generation that is not the current one is refused.
  auto [limited, cancel] = go::WithTimeout(go::Context::Background(), 10s);
  ProducerReply now;
  ASSERT_FALSE(control_.CallProducer(limited, {{"action", "status"}}, &now));
  ProducerReply stale;
  err = control_.CallProducer(limited,
                              {{"action", "unloadRuntime"},
                               {"producerHandoff", true},
                               {"expectedCancelGeneration", now.cancel_generation + 7},
                               {"waitActiveMs", 1000},
                               {"cancelActiveMs", 1000}},
                              &stale);
  EXPECT_TRUE(err);
  ProducerReply after;
  ASSERT_FALSE(control_.CallProducer(limited, {{"action", "status"}}, &after));
  EXPECT_TRUE(after.runtime_loaded);
  EXPECT_EQ(after.cancel_generation, now.cancel_generation);
}

TEST_F(RealB4Handoff, StatusReachesEveryModelServiceThroughTheControlLoop) {
  nlohmann::json r = testing::Call(bundle_.Frontend(), 99,
                                   {{"action", "status"}, {"includeTargetResults", true}, {"timeoutMs", 3000}}, 15000);
  ASSERT_TRUE(r.is_object());
  ASSERT_EQ(r.value("status", 0), 2) << r.dump();
  const nlohmann::json p = nlohmann::json::parse(r["payload"].get<std::string>());
  // The engine names no control endpoint for the two roles without a program of their own.
  EXPECT_EQ(p["unavailableTargets"], nlohmann::json({"vorn_mc1", "vorn_vc13"})) << p.dump();
  EXPECT_EQ(p["targetResults"]["vorn_mc1"]["error"], "missing control endpoint");
  for (const char* live : {"vorn_l2", "vorn_r5", "vorn_a10", "vorn_s14", "vorn_zi11", "vorn_di12"}) {
    EXPECT_EQ(p["targetResults"][live]["status"], 2) << live;
  }
}

TEST_F(RealB4Hybrid, HybridModeDropsTheLanguageAndChatServices) {
  nlohmann::json r = testing::Call(bundle_.Frontend(), 99,
                                   {{"action", "status"}, {"includeTargetResults", true}, {"timeoutMs", 3000}}, 15000);
  ASSERT_TRUE(r.is_object());
  ASSERT_EQ(r.value("status", 0), 2) << r.dump();
  const nlohmann::json p = nlohmann::json::parse(r["payload"].get<std::string>());
  EXPECT_FALSE(p["targetResults"].contains("vorn_l2")) << p.dump();
  EXPECT_FALSE(p["targetResults"].contains("vorn_c8")) << p.dump();
  EXPECT_EQ(p["targetResults"]["vorn_r5"]["status"], 2);
  r = testing::Call(bundle_.Frontend(), 99, {{"action", "status"}, {"targets", {"vorn_l2"}}}, 15000);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(nlohmann::json::parse(r["payload"].get<std::string>())["skipReason"], "disabled_in_hybrid");
}

TEST_F(RealB4Handoff, StatisticsCleanupAndCancelTasksThroughTheRealControlPlane) {
  std::shared_ptr<Router> router;
  ASSERT_FALSE(Router::NewRemote(bundle_.Frontend(), &router));
  router->SetEndpoints(bundle_.Frontend(), {{99, bundle_.Endpoint(99)}}, {});
  SetCurrentRouter(router);

  Stats stats;
  go::Error err = Statistics(go::Context(), &stats);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(stats.memory_type, "unified");
  EXPECT_EQ(stats.task_resources.size(), 45u);  // 29 tasks without the collapsed ones, 16 group tasks

  // A task sleeping on its copy stops; a transaction nobody runs counts as done.
  std::atomic<bool> ended{false};
  nlohmann::json sleep_reply;
  std::thread sleeper([&] {
    sleep_reply = testing::Call(bundle_.Frontend(), 12, {{"mode", "sleep"}, {"ms", 20000}}, 25000);
    ended = true;
  });
  std::this_thread::sleep_for(500ms);
  // The copy's transaction id is the test client's; Call names it "t-test-client-<n>".
  err = CancelTasks(go::Context(), {"face"}, "t-test-client-" + std::to_string(testing::CallCount()));
  EXPECT_FALSE(err) << err.Text();
  sleeper.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(sleep_reply.value("error", ""), "RUNTIME_CANCELLED") << sleep_reply.dump();
  err = CancelTasks(go::Context(), {"correct"}, "nobody-runs-this");
  EXPECT_FALSE(err) << err.Text();

  // vorn_mc1 and vorn_vc13 have no endpoint in the engine's plan, so unloading everything
  // cannot be confirmed everywhere.
  err = Cleanup(go::Context(), {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("one or more control targets failed"), std::string::npos) << err.Text();
  SetCurrentRouter(nullptr);
}

}  // namespace
}  // namespace engine::zudivi
