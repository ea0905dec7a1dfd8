// The handoff coordinator against in-process engines and producer that follow the engine
// runtime's control rules, with the real business gate.
#include "engine/internal/enginehandoff/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zrpc/errors/errors.h"

namespace engine::enginehandoff {
namespace {

using namespace std::chrono_literals;
using zrpc::errors::ErrCode;
using zrpc::errors::ErrMsg;

// One inference engine with the runtime's generation and cancel-id rules.
struct FakeEngine {
  std::string state = "Idle";
  uint64_t generation = 7;
  uint64_t cancel_id = 3;
  uint64_t completed = 3;
  bool accepting = true;
  bool can_resume = false;
  // Scripted behaviour.
  int time_out_cancels = 0;        // answer this many cancellations with TimedOut (left running)
  int lose_resume_replies = 0;     // apply this many resumes but fail the call
  go::Duration delay{0};
  int cancels = 0, resumes = 0;

  EngineState Snapshot() const {
    return {state, generation, cancel_id, completed, accepting, can_resume, 0, 0};
  }
};

class Engines {
 public:
  Engines() {
    for (const auto& name : enginehandoff::Engines()) engines_[name];
    instances_ = {{"vorn_l2", "1:a"}, {"vorn_r5", "2:b"}, {"vorn_zi11", "3:c"}, {"vorn_b4", "4:d"}};
  }

  FakeEngine& operator[](const std::string& name) { return engines_[name]; }
  void SetInstance(const std::string& name, const std::string& instance) {
    std::lock_guard<std::mutex> lock(mu_);
    instances_[name] = instance;
  }

  Resolver resolve() {
    return [](Table* t) {
      *t = {{"vorn_l2", "ipc://l2"}, {"vorn_r5", "ipc://r5"}, {"vorn_zi11", "ipc://zi11"}};
      return go::Error();
    };
  }
  InstanceResolver instances() {
    return [this](Table* t) {
      std::lock_guard<std::mutex> lock(mu_);
      *t = instances_;
      return go::Error();
    };
  }
  Caller call() {
    return [this](const go::Context& ctx, const std::string& endpoint, const nlohmann::json& req, Reply* reply) {
      const std::string name = "vorn_" + endpoint.substr(6);
      go::Duration delay;
      {
        std::lock_guard<std::mutex> lock(mu_);
        delay = engines_[name].delay;
      }
      if (delay.count() > 0 && ctx.WaitFor(delay)) return ctx.Err();
      std::lock_guard<std::mutex> lock(mu_);
      return Handle(engines_[name], req, reply);
    };
  }
  ProducerCaller producer() {
    return [this](const go::Context&, const nlohmann::json& req, ProducerReply* reply) {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string action = req["action"];
      requests_.push_back(req);
      if (action == "unloadRuntime" && req["expectedCancelGeneration"] == producer_generation_) {
        ++producer_generation_;
        producer_loaded_ = false;
      } else if (action == "loadRuntime" && req["expectedCancelGeneration"] == producer_generation_) {
        producer_loaded_ = true;
      }
      *reply = {2, producer_generation_, producer_loaded_, 0, 1, true};
      return go::Error();
    };
  }
  std::vector<nlohmann::json> producer_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  std::mutex mu_;

 private:
  go::Error Handle(FakeEngine& e, const nlohmann::json& req, Reply* reply) {
    const std::string action = req["action"];
    reply->status = 2;
    reply->code = "Ok";
    if (action == "engineCancel") {
      ++e.cancels;
      if (req["expected_generation"] != e.generation) return Refuse(e, reply, "StaleGeneration", 12005);
      if (e.state != "Cancelling" && e.state != "Stopped") {
        ++e.cancel_id;
        e.state = "Cancelling";
        e.accepting = false;
        e.can_resume = false;
      }
      if (e.time_out_cancels > 0) {
        --e.time_out_cancels;
        reply->cancel_id = e.cancel_id;
        return Refuse(e, reply, "TimedOut", 12006);
      }
      e.state = "Stopped";
      e.can_resume = true;
      e.completed = e.cancel_id;
      reply->cancel_id = e.cancel_id;
      reply->completed = true;
    } else if (action == "engineResume") {
      ++e.resumes;
      if (req["expected_cancel_id"] != e.cancel_id) return Refuse(e, reply, "StaleCancelId", 12005);
      if (e.state != "Stopped" || !e.can_resume) return Refuse(e, reply, "InvalidState", 12005);
      ++e.generation;
      e.state = "Idle";
      e.accepting = true;
      e.can_resume = false;
      reply->cancel_id = e.cancel_id;
      if (e.lose_resume_replies > 0) {
        --e.lose_resume_replies;
        *reply = Reply{};
        return zrpc::errors::New(12006, "receive engine control response: lost");
      }
    }
    reply->engine = e.Snapshot();
    return nullptr;
  }
  static go::Error Refuse(FakeEngine& e, Reply* reply, const std::string& code, int64_t err) {
    reply->status = 3;
    reply->code = code;
    reply->engine = e.Snapshot();
    return zrpc::errors::New(err, "engine control rejected: " + code + "  ");
  }

  std::map<std::string, FakeEngine> engines_;
  Table instances_;
  uint64_t producer_generation_ = 40;
  bool producer_loaded_ = true;
  std::vector<nlohmann::json> requests_;
};

class Handoff : public ::testing::Test {
 protected:
  Handoff() : coordinator_(&gate_, engines_.resolve(), engines_.call(), engines_.instances(), engines_.producer()) {
    coordinator_.SetObserver([this](const Result& r) {
      std::lock_guard<std::mutex> lock(phases_mu_);
      phases_.push_back(r.phase);
    });
  }
  go::Error Prepare(const std::string& id, Result* r, go::Duration timeout = 10s) {
    return coordinator_.Start(go::Context::Background(), id, timeout, false, r);
  }
  std::vector<std::string> Phases() {
    std::lock_guard<std::mutex> lock(phases_mu_);
    return phases_;
  }
  go::Error EnterGate() {
    go::Context gated;
    std::function<void()> release;
    go::Error err = gate_.Enter(go::Context::Background(), &gated, &release);
    if (!err) release();
    return err;
  }

  runtimegate::Gate gate_;
  Engines engines_;
  Coordinator coordinator_;
  std::mutex phases_mu_;
  std::vector<std::string> phases_;
};

TEST_F(Handoff, PrepareSearchPassesThePhasesInOrderAndReopensTheGate) {
  // A business request inside the gate is cancelled and must finish before the engines resume.
  go::Context gated;
  std::function<void()> release;
  ASSERT_FALSE(gate_.Enter(go::Context::Background(), &gated, &release));
  std::thread finisher([&] {
    ASSERT_TRUE(gated.WaitFor(10s));
    EXPECT_EQ(ErrCode(EnterGate()), 12003);  // new business requests are refused meanwhile
    release();
  });
  Result r;
  go::Error err = Prepare("op-1", &r);
  finisher.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.ready_for_search);
  EXPECT_EQ(r.phase, "ready");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"engine_status", "engine_cancel", "business_drain", "engine_resume",
                                                "ready"}));
  ASSERT_EQ(r.services.size(), 3u);
  for (const auto& s : r.services) {
    EXPECT_EQ(s.reply.engine.generation, 8u) << s.name;
    EXPECT_EQ(s.reply.engine.cancel_id, 4u) << s.name;
    EXPECT_TRUE(s.reply.engine.accepting_requests);
  }
  ASSERT_TRUE(r.producer);
  EXPECT_EQ(r.producer->reply.cancel_generation, 41u);
  EXPECT_TRUE(r.producer->reply.runtime_loaded);
  const auto requests = engines_.producer_requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1]["action"], "unloadRuntime");
  EXPECT_EQ(requests[1]["expectedCancelGeneration"], 40);
  EXPECT_EQ(requests[2]["action"], "loadRuntime");
  EXPECT_EQ(requests[2]["expectedCancelGeneration"], 41);
  EXPECT_FALSE(EnterGate());
  // The same id again only re-checks the live state.
  ASSERT_FALSE(Prepare("op-1", &r));
  EXPECT_TRUE(r.ready_for_search);
  EXPECT_EQ(engines_["vorn_l2"].cancels, 1);
  // The observer's JSON form.
  const nlohmann::json j = ToJSON(r);
  EXPECT_EQ(j["operation_id"], "op-1");
  EXPECT_EQ(j["services"][0]["name"], "vorn_l2");
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(Handoff, RequestValidation) {
  const struct {
    std::string id;
    go::Duration timeout;
    std::string message;
  } cases[] = {
      {"", 1s, "operation_id must contain 1 to 128 characters"},
      {"   ", 1s, "operation_id must contain 1 to 128 characters"},
      {std::string(129, 'x'), 1s, "operation_id must contain 1 to 128 characters"},
      {"op", 300001ms, "timeout_ms must be between 1 and 300000"},
      {"op", -1ms, "timeout_ms must be between 1 and 300000"},
      {"op", 500us, "timeout_ms must be between 1 and 300000"},
  };
  for (const auto& c : cases) {
    Result r;
    go::Error err = coordinator_.Start(go::Context::Background(), c.id, c.timeout, false, &r);
    EXPECT_EQ(ErrCode(err), 1000) << c.id.size();
    EXPECT_EQ(ErrMsg(err), c.message);
  }
  auto [done, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  Result r;
  go::Error err = coordinator_.Start(done, "op", 0s, false, &r);
  EXPECT_EQ(ErrCode(err), 1013);
  EXPECT_EQ(ErrMsg(err), "engine handoff request context is closed: context canceled");
  // 128 bytes and a zero time-out (30 s) are accepted.
  EXPECT_FALSE(Prepare(std::string(128, 'x'), &r, 0s));
}

TEST_F(Handoff, FailedRunKeepsTheGateAndTheSameIdFinishesIt) {
  engines_["vorn_r5"].time_out_cancels = 1;
  Result r;
  go::Error err = Prepare("op-1", &r);
  ASSERT_EQ(ErrCode(err), 12006) << err.Text();
  EXPECT_EQ(r.phase, "failed");
  EXPECT_FALSE(r.ready_for_search);
  EXPECT_NE(r.error.find("vorn_r5: code: 12006, message: engine control rejected: TimedOut"), std::string::npos)
      << r.error;
  EXPECT_EQ(ErrCode(EnterGate()), 12003);

  // Another id is refused while the failed one owns the gate.
  err = Prepare("op-2", &r);
  EXPECT_EQ(ErrCode(err), 12003);
  EXPECT_EQ(ErrMsg(err), "previous handoff still owns the gate; recover its operation_id");
  EXPECT_EQ(r.operation_id, "op-1");

  // The same id (here through ResumeEngines) repeats the cancellation at the same generation.
  err = coordinator_.Start(go::Context::Background(), "op-1", 10s, true, &r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.ready_for_search);
  EXPECT_EQ(engines_["vorn_r5"].cancels, 2);
  EXPECT_EQ(engines_["vorn_r5"].generation, 8u);
  EXPECT_FALSE(EnterGate());
}

TEST_F(Handoff, ResumeAppliedButUnconfirmedIsRecognisedOnReRun) {
  engines_["vorn_zi11"].lose_resume_replies = 1;
  Result r;
  ASSERT_EQ(ErrCode(Prepare("op-1", &r)), 12006);
  EXPECT_EQ(engines_["vorn_zi11"].generation, 8u);
  go::Error err = Prepare("op-1", &r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.ready_for_search);
  // Not cancelled or resumed a second time: the generation showed the resume had happened.
  EXPECT_EQ(engines_["vorn_zi11"].resumes, 1);
  EXPECT_EQ(engines_["vorn_zi11"].cancels, 1);
}

TEST_F(Handoff, UnknownIdOnResumeTouchesNothing) {
  Result r;
  go::Error err = coordinator_.Start(go::Context::Background(), "never-seen", 1s, true, &r);
  EXPECT_EQ(ErrCode(err), 12002);
  EXPECT_EQ(ErrMsg(err), "unknown operation_id; recovery requires the original BREL process");
  EXPECT_EQ(engines_["vorn_l2"].cancels, 0);
  EXPECT_TRUE(engines_.producer_requests().empty());
  EXPECT_FALSE(EnterGate());
}

TEST_F(Handoff, CallerThatStopsWaitingGetsInProgressAndTheRunGoesOn) {
  engines_["vorn_l2"].delay = 300ms;
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), 50ms);
  Result r;
  go::Error err = coordinator_.Start(ctx, "op-1", 10s, false, &r);
  EXPECT_EQ(ErrCode(err), 12003);
  EXPECT_EQ(ErrMsg(err), "engine handoff op-1 is still running: context deadline exceeded");
  EXPECT_EQ(r.phase, "in_progress");
  {
    std::lock_guard<std::mutex> lock(engines_.mu_);
    engines_["vorn_l2"].delay = go::Duration(0);
  }
  err = Prepare("op-1", &r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.ready_for_search);
}

TEST_F(Handoff, StaleReadinessAndSupersededOperations) {
  Result r;
  ASSERT_FALSE(Prepare("op-1", &r));
  // Someone else cancels vorn_l2 afterwards: the old readiness is not repeated.
  {
    std::lock_guard<std::mutex> lock(engines_.mu_);
    engines_["vorn_l2"].accepting = false;
  }
  go::Error err = Prepare("op-1", &r);
  EXPECT_EQ(ErrCode(err), 12005);
  EXPECT_EQ(ErrMsg(err), "completed handoff is no longer current; refusing stale readiness");
  EXPECT_FALSE(r.ready_for_search);
  {
    std::lock_guard<std::mutex> lock(engines_.mu_);
    engines_["vorn_l2"].accepting = true;
  }
  // A restarted process: the instance check fails with 12002 and is appended.
  engines_.SetInstance("vorn_r5", "9:z");
  err = Prepare("op-1", &r);
  EXPECT_EQ(ErrCode(err), 12002);
  EXPECT_NE(ErrMsg(err).find("refusing stale readiness: vorn_r5: code: 12002, message: VORN process instance changed"),
            std::string::npos)
      << ErrMsg(err);
  engines_.SetInstance("vorn_r5", "2:b");
  ASSERT_FALSE(Prepare("op-2", &r));
  err = Prepare("op-1", &r);
  EXPECT_EQ(ErrCode(err), 12005);
  EXPECT_EQ(ErrMsg(err), "operation_id was superseded; refusing to cancel newer work");
}

TEST_F(Handoff, StatusWithoutOperationIsIdleWithLiveEngines) {
  Result r;
  ASSERT_FALSE(coordinator_.Status(go::Context::Background(), &r));
  EXPECT_EQ(r.phase, "idle");
  EXPECT_FALSE(r.ready_for_search);
  ASSERT_EQ(r.services.size(), 3u);
  EXPECT_EQ(r.services[2].name, "vorn_zi11");
  EXPECT_EQ(r.services[2].reply.engine.generation, 7u);
  EXPECT_EQ(ToJSON(Result{})["services"], nullptr);
}

TEST(HandoffHelpers, ErrorRules) {
  EXPECT_EQ(ErrorCode(nullptr, 12004), 12004);
  EXPECT_EQ(ErrorCode(go::New("plain"), 12004), 12004);
  EXPECT_EQ(ErrorCode(zrpc::errors::New(12005, "x"), 12004), 12005);
  go::Error w = WrapError(12004, "resolve engine control endpoints", go::New("boom"));
  EXPECT_EQ(w.Text(), "code: 12004, message: resolve engine control endpoints: boom");
  go::Error j = JoinErrors(12006, {nullptr, zrpc::errors::New(12005, "a"), go::New("b")});
  EXPECT_EQ(j.Text(), "code: 12005, message: a\nb");
  EXPECT_FALSE(JoinErrors(12006, {nullptr, nullptr}));
  EXPECT_EQ(RemainingMS(go::Context::Background()), 30000);
}

}  // namespace
}  // namespace engine::enginehandoff
