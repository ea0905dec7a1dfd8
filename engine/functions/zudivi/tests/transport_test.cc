// The transport end to end against the real router and vorn_echo copies (see cluster.h):
// unary and streamed calls, the retry rules, cancellation of tracked and untracked requests,
// the business gate, runtime resets, the client pool and the failures callers must see. A
// stand-in frontend covers the replies the real router never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "engine/functions/runtimegate/gate.h"
#include "engine/functions/zudivi/control.h"
#include "engine/functions/zudivi/failure.h"
#include "engine/functions/zudivi/request_transport.h"
#include "engine/functions/zudivi/router.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/functions/zudivi/stream.h"
#include "engine/functions/zudivi/tests/cluster.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "zrpc/common/common.pb.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {
namespace {

using namespace std::chrono_literals;
using testing::Cluster;
using testing::FakeAction;
using testing::FakeFrontend;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutableSettings() = Settings();
    MutableSettings().pool_base = 2;
    MutableSettings().terminal_drain = 3000ms;
    cluster_ = std::make_unique<Cluster>();
  }
  void TearDown() override { cluster_.reset(); }

  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  // Cancels a context after `after`.
  static std::pair<go::Context, go::CancelFunc> CancelAfter(std::chrono::milliseconds after) {
    auto [ctx, cancel] = go::WithCancel(go::Context());
    go::StartTimer(after, cancel);
    return {ctx, cancel};
  }

  // The clean-up errors the gate recorded in its current period, one per line (a handoff's drain
  // reports them): closes the gate for a moment.
  static std::string GateRecords() {
    runtimegate::Gate& gate = runtimegate::Global();
    EXPECT_FALSE(gate.Close("records"));
    auto [ctx, cancel] = go::WithTimeout(go::Context(), 5s);
    go::Error err = gate.Wait(ctx, "records");
    cancel();
    (void)gate.Open("records");
    return err ? err.Text() : "";
  }
  static int Lines(const std::string& text) { return text.empty() ? 0 : 1 + std::count(text.begin(), text.end(), '\n'); }

  LogCapture log_;
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(TransportTest, UnaryCallReturnsTheDecodedResultAndUsage) {
  go::Context ctx = engine::log::WithContext(go::Context());
  zrpc::common::RequestHead head;
  head.mutable_commhead()->set_requestid("r1");
  engine::log::AddHead(ctx, &head);
  json result;
  Usage usage;
  const json payload = {{"mode", "replies"},
                        {"lora_id", "summary_title"},
                        {"replies", {{{"result", {{"a", 1}}}, {"inputToken", 12}, {"outputToken", 3}}}}};
  ASSERT_FALSE(SyncSendUsage(ctx, 2, payload, &result, &usage));
  EXPECT_EQ(result, json({{"a", 1}}));
  EXPECT_EQ(usage.input_tokens, 12);
  EXPECT_EQ(usage.output_tokens, 3);
  // The envelope as the service saw it: keys in order, the id made from the request id.
  const json env = cluster_->WaitEnvelope("l2", [](const json& e) { return e["payload"].value("lora_id", "") == "summary_title"; });
  ASSERT_FALSE(env.is_null());
  EXPECT_TRUE(std::regex_match(env["transaction_id"].get<std::string>(), std::regex(R"(r1-T\d{6})")));
  EXPECT_EQ(env["payload"].dump().substr(0, 10), R"({"lora_id")");
  EXPECT_EQ(env["response_id"].get<std::string>().rfind("bundle-receiver-", 0), 0u);
}

// Calls from many threads at once, their receivers running side by side on reused threads:
// every call gets its own result, and calls made after the burst still do.
TEST_F(TransportTest, ConcurrentCallsEachGetTheirOwnResult) {
  constexpr int kThreads = 12, kCalls = 10;
  std::atomic<int> wrong{0};
  auto call = [&](int n) {
    json out;
    const json payload = {{"mode", "replies"}, {"replies", {{{"result", {{"n", n}}}}}}};
    go::Error err = SyncSend(go::Context(), n % 2 ? 2 : 10, payload, &out);
    if (err || out != json({{"n", n}})) {
      ++wrong;
      ADD_FAILURE() << n << ": " << (err ? err.Text() : out.dump());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) call(t * kCalls + i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < 3; ++i) call(1000 + i);
}

TEST_F(TransportTest, StreamDeliversEachChunkInOrderAndEndsAfterTheFinalOne) {
  std::vector<std::string> results;
  std::vector<bool> finals;
  const json payload = {{"mode", "replies"},
                        {"replies", {{{"progress", 10}, {"result", "a"}}, {{"progress", 50}, {"result", "b"}},
                                     {{"progress", 40}, {"result", "c"}, {"outputToken", 4}}}}};
  go::Error err = SyncSendStream<std::string>(go::Context(), 5, payload, [&](const StreamData<std::string>& c) {
    results.push_back(c.Result);
    finals.push_back(c.IsFinal);
    if (c.IsFinal) {
      EXPECT_EQ(c.Progress, 100);
      EXPECT_EQ(c.OutputToken, 4);
    }
    return go::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(results, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(finals, (std::vector<bool>{false, false, true}));
}

TEST_F(TransportTest, BusyAndNotReadyHonourRetryAfter) {
  for (const char* code : {"BUSY", "SERVICE_NOT_READY"}) {
    const auto start = Clock::now();
    json out;
    const json payload = {{"mode", "fail"}, {"times", 2}, {"error_code", code}, {"retry_after_ms", 200}, {"key", code}};
    go::Error err = SyncSend(go::Context(), 2, payload, &out);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_GE(Seconds(Clock::now() - start), 0.39) << code;
  }
  EXPECT_EQ(log_.Count("retrying in 200ms"), 4);
}

TEST_F(TransportTest, CreditBackPressureWaitsHalfOneAndTwoSecondsWhateverTheAdvice) {
  const json payload = {{"mode", "fail"}, {"times", 3}, {"error_code", "NO_WORKER_CREDIT"}, {"retry_after_ms", 50},
                        {"key", "credit"}};
  ASSERT_FALSE(SyncSend(go::Context(), 10, payload));
  EXPECT_EQ(log_.Count("retrying in 500ms (retry 1)"), 1);
  EXPECT_EQ(log_.Count("retrying in 1s (retry 2)"), 1);
  EXPECT_EQ(log_.Count("retrying in 2s (retry 3)"), 1);
  // A new call starts again at half a second.
  const json again = {{"mode", "fail"}, {"times", 1}, {"error_code", "NO_WORKER_CREDIT"}, {"key", "credit2"}};
  ASSERT_FALSE(SyncSend(go::Context(), 10, again));
  EXPECT_EQ(log_.Count("retrying in 500ms (retry 1)"), 2);
}

TEST_F(TransportTest, NonRetryableFailuresAreReturnedAt1200) {
  json out;
  const json not_ready = {{"mode", "fail"}, {"times", 5}, {"error_code", "SERVICE_NOT_READY"}, {"retryable", false},
                          {"key", "nr"}};
  go::Error err = SyncSend(go::Context(), 2, not_ready, &out);
  EXPECT_EQ(err.Text(), "code: 1200, message: SERVICE_NOT_READY");
  // The exact text "BUSY" is retried even when the reply says it is not retryable.
  const json busy = {{"mode", "fail"}, {"times", 1}, {"error_code", "BUSY"}, {"retryable", false},
                     {"retry_after_ms", 10}, {"key", "b"}};
  EXPECT_FALSE(SyncSend(go::Context(), 2, busy, &out));
}

TEST_F(TransportTest, StreamIsRetriedOnlyWhileNothingWasDelivered) {
  int chunks = 0;
  auto count = [&](const StreamData<std::string>&) {
    ++chunks;
    return go::Error();
  };
  const json quiet = {{"mode", "replies"}, {"replies", {{{"progress", 0}, {"result", ""}}, {{"result", "done"}}}},
                      {"error_code", "BUSY"}, {"retry_after_ms", 50}, {"times", 1}, {"key", "quiet"}};
  ASSERT_FALSE(SyncSendStream<std::string>(go::Context(), 2, quiet, count));
  EXPECT_EQ(chunks, 3);  // the undelivered chunk, then the retried stream's two
  chunks = 0;
  const json spoke = {{"mode", "replies"}, {"replies", {{{"progress", 5}, {"result", ""}}, {{"result", "done"}}}},
                      {"error_code", "BUSY"}, {"retry_after_ms", 50}, {"times", 1}, {"key", "spoke"}};
  go::Error err = SyncSendStream<std::string>(go::Context(), 2, spoke, count);
  EXPECT_EQ(err.Text(), "code: 1200, message: BUSY");
  EXPECT_EQ(chunks, 1);
}

TEST_F(TransportTest, CallbackErrorEndsTheStream) {
  int chunks = 0;
  const json payload = {{"mode", "replies"}, {"lora_id", "x"},
                        {"replies", {{{"progress", 10}, {"result", "a"}}, {{"progress", 20}, {"result", "b"}}, {{"result", "c"}}}}};
  go::Error err = SyncSendStream<std::string>(go::Context(), 2, payload, [&](const StreamData<std::string>&) {
    ++chunks;
    return go::New("enough");
  });
  EXPECT_EQ(err.Text(), "enough");
  EXPECT_EQ(chunks, 1);
}

TEST_F(TransportTest, CancellingATrackedCallSendsOneCancelAndDrainsToTheTerminalReply) {
  // A drain limit far above the terminal reply's delay, so that a slow, loaded machine still
  // tells the terminal reply from the limit.
  MutableSettings().terminal_drain = 10000ms;
  auto [ctx, cancel] = CancelAfter(500ms);
  const auto start = Clock::now();
  std::string txid;
  Usage usage;
  const json payload = {{"mode", "replies"}, {"lora_id", "summary_title"}, {"hold_ms", 20000},
                        {"replies", {{{"progress", 10}, {"result", "partial"}}, {{"result", "never"}}}}};
  go::Error err = SyncSendWithUsage(ctx, 2, payload, nullptr, &txid, &usage);
  EXPECT_EQ(err, go::Canceled());
  EXPECT_LT(Seconds(Clock::now() - start), 8.0);  // the terminal reply came well before the drain limit
  const json cancel_env = cluster_->WaitEnvelope("b4", [](const json& e) { return e["payload"].value("action", "") == "cancelTasks"; });
  ASSERT_FALSE(cancel_env.is_null());
  EXPECT_EQ(cancel_env["transaction_id"], txid);
  EXPECT_EQ(cancel_env["payload"], json({{"action", "cancelTasks"}, {"tasks", {"summary_title"}}}));
  int cancels = 0;
  for (const json& e : cluster_->Envelopes("b4")) cancels += e["payload"].value("action", "") == "cancelTasks";
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(GateRecords(), "");
}

TEST_F(TransportTest, UntrackedCallsCloseAtOnceAndCancelOnlyNamedTasks) {
  auto [ctx, cancel] = CancelAfter(400ms);
  const auto start = Clock::now();
  go::Error err = SyncSend(ctx, 10, json{{"task_type", "asr_offline"}, {"mode", "sleep"}, {"ms", 20000}});
  EXPECT_EQ(err, go::Canceled());
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);
  const json cancel_env = cluster_->WaitEnvelope("b4", [](const json& e) { return e["payload"].value("action", "") == "cancelTasks"; });
  ASSERT_FALSE(cancel_env.is_null());
  EXPECT_EQ(cancel_env["payload"]["tasks"], json({"asr_offline"}));
  // The control plane passed it on: the sleeping task ended early.
  EXPECT_EQ(log_.Count("already inactive"), 0);

  auto [ctx2, cancel2] = CancelAfter(300ms);
  EXPECT_EQ(SyncSend(ctx2, 10, json{{"task_type", "asr_streaming_push"}, {"mode", "sleep"}, {"ms", 1000}}), go::Canceled());
  std::this_thread::sleep_for(300ms);
  int cancels = 0;
  for (const json& e : cluster_->Envelopes("b4")) cancels += e["payload"].value("action", "") == "cancelTasks";
  EXPECT_EQ(cancels, 1);
}

TEST_F(TransportTest, ServiceSharingATrackedEndpointIsTracked) {
  EXPECT_EQ(TrackedServiceID(6), 2u);
  EXPECT_EQ(TrackedServiceID(10), 0u);
  EXPECT_EQ(TrackedServiceID(99), 0u);
  std::shared_ptr<RequestTransport> transport;
  NewRequestTransport(go::Context(), 6, json{{"lora_id", "x"}}, &transport);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->service_id(), 2u);
}

TEST_F(TransportTest, ClosedGateRefusesCallsButNotTheControlPlane) {
  runtimegate::Gate& gate = runtimegate::Global();
  std::atomic<bool> done{false};
  go::Error inside;
  std::thread call([&] {
    inside = SyncSend(go::Context(), 2, json{{"lora_id", "x"}, {"mode", "sleep"}, {"ms", 20000}});
    done = true;
  });
  cluster_->WaitEnvelope("l2", [](const json& e) { return e["payload"].value("mode", "") == "sleep"; });
  ASSERT_FALSE(gate.Close("handoff"));
  call.join();
  EXPECT_EQ(inside, go::Canceled());
  EXPECT_EQ(SyncSend(go::Context(), 2, json{{"a", 1}}).Text(), "code: 12003, message: ENGINE_HANDOFF_IN_PROGRESS");
  go::Error stream_err = SyncSendStream<std::string>(go::Context(), 10, json{{"a", 1}}, [](const auto&) { return go::Error(); });
  EXPECT_EQ(stream_err.Code(), 12003);
  Stats stats;
  EXPECT_FALSE(Statistics(go::Context(), &stats));
  EXPECT_EQ(stats.memory_type.empty(), false);
  auto [wait_ctx, wait_cancel] = go::WithTimeout(go::Context(), 30s);
  EXPECT_FALSE(gate.Wait(wait_ctx, "handoff"));
  EXPECT_FALSE(gate.Open("handoff"));
  wait_cancel();
}

TEST_F(TransportTest, FatalReplyRaisesTheResetOnceAndLaterCallsGetIt) {
  std::atomic<int> handled{0};
  SetRuntimeResetHandler([&](const go::Error&) { ++handled; });
  go::Error err = SyncSend(go::Context(), 2, json{{"mode", "fail"}, {"times", 9}, {"error_code", "RUNTIME_FATAL"}, {"key", "f"}});
  EXPECT_EQ(err.Code(), 12001);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "VORN runtime fatal: service_id=2 error_code=RUNTIME_FATAL error=RUNTIME_FATAL");
  const size_t seen = cluster_->Envelopes("l2").size();
  go::Error later = SyncSend(go::Context(), 5, json{{"a", 1}});
  EXPECT_EQ(later, err);
  EXPECT_EQ(cluster_->Envelopes("l2").size(), seen);  // refused before sending
  EXPECT_EQ(handled.load(), 1);
  SetRuntimeResetHandler(nullptr);
}

TEST_F(TransportTest, FailedAttemptsClientIsDisposedAndThePoolRefills) {
  json out;
  ASSERT_FALSE(SyncSend(go::Context(), 2, json{{"a", 1}}, &out));
  std::shared_ptr<ServicePool> pool = CurrentRouter()->service_pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->total(), 2);
  // A reply whose payload is not a string breaks the reply stream: 12002, client thrown away.
  go::Error err = SyncSend(go::Context(), 2, json{{"mode", "malformed"}, {"raw", R"({"transaction_id":"x","status":2,"payload":{"a":1}})"}});
  EXPECT_EQ(err.Code(), 12002);
  EXPECT_NE(zrpc::errors::ErrMsg(err).find("BREL response transport failed for service_id=2: "), std::string::npos);
  for (int i = 0; i < 200 && pool->idle() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->idle(), 2);
  EXPECT_EQ(pool->total(), 2);
}

TEST_F(TransportTest, BadInputGetsItsCodeAndMessage) {
  // An id no service owns: the router refuses it and the refusal is a restart-required reset.
  go::Error unknown = SyncSend(go::Context(), 77, json{{"a", 1}});
  EXPECT_EQ(unknown.Text(),
            "code: 12002, message: Router does not expose configured service_id=77: code: 1200, message: receive ERROR: "
            "UNKNOWN_SERVICE");
  // Invalid cancellations send nothing.
  const struct {
    std::vector<std::string> tasks;
    std::string txid;
    std::string want;
  } cancels[] = {
      {{" ALL "}, "t", "cancelTasks requires an explicit non-empty task"},
      {{""}, "t", "cancelTasks requires an explicit non-empty task"},
      {{"a", "b"}, "t", "cancelTasks requires exactly one task"},
      {{"face"}, " ", "no transactionID"},
  };
  for (const auto& c : cancels) EXPECT_EQ(CancelTasks(go::Context(), c.tasks, c.txid).Text(), "code: 1000, message: " + c.want);
  EXPECT_EQ(CancelTask(go::Context(), "  ", "t").Text(), "code: 1000, message: no target");
  // A cancellation of a transaction that is not running counts as done.
  EXPECT_FALSE(CancelTask(go::Context(), "speaker", "not-running"));
  EXPECT_EQ(log_.Count("already inactive"), 1);
  // A chunk that does not decode ends the stream with the decoder's error.
  go::Error chunk = SyncSendStream<std::string>(go::Context(), 2, json{{"mode", "replies"}, {"replies", {"not json"}}},
                                                [](const auto&) { return go::Error(); });
  EXPECT_TRUE(chunk);
  EXPECT_EQ(log_.Count("failed to marshal not json"), 1);
  // A closed pool.
  CurrentRouter()->Dispose();
  EXPECT_EQ(SyncSend(go::Context(), 2, json{{"a", 1}}).Text(), "code: 1200, message: zudivi service pool is closed");
  // No router at all.
  Shutdown();
  EXPECT_EQ(SyncSend(go::Context(), 2, json{{"a", 1}}).Text(), "code: 12004, message: VORN router is not initialized");
}

// The stand-in frontend: a tracked request whose packet the router refuses with a hand-off
// time-out counts as submitted. The call records the uncertain delivery, cancels, waits out the
// drain, records both drain errors, and only then is retried with the credit back-off.
TEST_F(TransportTest, HandoffTimeoutOfATrackedRequestIsRetriedAfterItsDrain) {
  const std::string endpoint = "ipc://" + cluster_->dir() + "/fake.sock";
  std::atomic<int> packets{0};
  FakeFrontend fake(endpoint, [&](uint32_t id, const json& env) -> FakeAction {
    if (id == 99) return {{"OK"}, {testing::Reply(env, 3, "", {{"error", "TRANSACTION_NOT_ACTIVE"}})}};
    if (packets++ == 0) return {{"ERROR: BACKEND_HANDOFF_TIMEOUT serviceID=2"}, {}};
    return {{"OK"}, {testing::Reply(env, 2, json{{"result", "fine"}})}};
  });
  std::shared_ptr<Router> router;
  ASSERT_FALSE(Router::NewRemote(endpoint, &router));
  SetCurrentRouter(router);
  MutableSettings().terminal_drain = 1000ms;
  const auto start = Clock::now();
  std::string out;
  go::Error err = SyncSend(go::Context(), 2, json{{"lora_id", "summary_title"}}, &out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "fine");
  EXPECT_GE(Seconds(Clock::now() - start), 1.45);  // 1 s drain, then 0.5 s back-off
  const std::string records = GateRecords();
  EXPECT_EQ(Lines(records), 3) << records;
  EXPECT_NE(records.find("code: 12006, message: zudivi transaction"), std::string::npos);
  EXPECT_LT(records.find("send/ack delivery uncertain"), records.find("terminal drain timed out"));
  EXPECT_LT(records.find("terminal drain timed out"), records.find("transport ended without terminal response"));
  EXPECT_EQ(log_.Count("retrying in 500ms"), 1);
}

TEST_F(TransportTest, AcknowledgementsThatAreNotOKAndLostOnes) {
  const std::string endpoint = "ipc://" + cluster_->dir() + "/fake.sock";
  FakeFrontend fake(endpoint, [&](uint32_t id, const json& env) -> FakeAction {
    if (id == 99) return {{"OK"}, {testing::Reply(env, 3, "", {{"error", "TRANSACTION_NOT_ACTIVE"}})}};
    if (env["payload"].value("ack", "") == "lost") return {};
    if (env["payload"].value("ack", "") == "two") return {{"OK", "OK"}, {testing::Reply(env, 2, json{{"r", 1}})}};
    return {{"OK", "NOPE"}, {}};
  });
  std::shared_ptr<Router> router;
  ASSERT_FALSE(Router::NewRemote(endpoint, &router));
  SetCurrentRouter(router);
  EXPECT_FALSE(SyncSend(go::Context(), 10, json{{"ack", "two"}}));
  EXPECT_EQ(SyncSend(go::Context(), 10, json{{"ack", "last"}}).Text(),
            "code: 12002, message: Router transport failed for service_id=10: code: 1200, message: receive NOPE");
  // A lost acknowledgement is bounded like the tracked services' and recorded as uncertain.
  const auto start = Clock::now();
  go::Error lost = SyncSend(go::Context(), 10, json{{"ack", "lost"}, {"task_type", "speaker"}});
  EXPECT_TRUE(go::Is(lost, go::DeadlineExceeded())) << lost.Text();
  EXPECT_LT(Seconds(Clock::now() - start), 4.0);
  const std::string records = GateRecords();
  EXPECT_EQ(Lines(records), 1) << records;
  EXPECT_NE(records.find("code: 12006, message: zudivi transaction"), std::string::npos);
  EXPECT_NE(records.find("send/ack delivery uncertain"), std::string::npos);
}

}  // namespace
}  // namespace engine::zudivi
