// The service-to-service client through the real router to a vorn_echo copy: acknowledgements
// skipped, progress events, which replies are final with and without a producer task, the
// unconfirmed dispatch that closes admission for good, the executor pool's context and
// cancellation, and the reply and token-usage readers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/runtime_control_state.h"
#include "online_offline_services/b_service/nlp/cancel_registry.h"
#include "online_offline_services/b_service/nlp/token_usage.h"
#include "online_offline_services/b_service/service_runtime/executor_pool.h"
#include "online_offline_services/b_service/service_runtime/producer_task.h"
#include "online_offline_services/b_service/service_runtime/service_client.h"
#include "support/test_support.h"

namespace {

namespace zt = zelkor::testing;
using json = nlohmann::json;
using namespace service_runtime;
using namespace std::chrono_literals;

// vorn_r0 with service 5 on a vorn_echo copy named vorn_r5, shared by the test program.
struct Echo {
  zt::TempDir dir;
  std::unique_ptr<zt::Process> router, echo;
  Echo() {
    zt::WriteFile(dir.file("r.yaml"),
                  "frontend: PREFIX/router.sock\nservices:\n  - {serviceID: 5, backend: PREFIX/r5.sock}\n");
    router = zt::Process::Start(zt::BinaryPath("vorn_r0"), {dir.file("r.yaml")});
    if (!router->WaitForStdout("[Router] Ready.", 10s)) throw std::runtime_error(router->AllOutput());
    std::filesystem::create_symlink(zt::BinaryPath("vorn_echo"), dir.file("vorn_r5"));
    zt::WriteFile(dir.file("r5.yaml"), "zmq_endpoint: ipc://" + dir.file("r5.sock") +
                                           "\ndata_dir: " + dir.file("data") +
                                           "\nthread_pool: 4\npriority_thread_pool: 1\ncontrol_endpoint: ipc://" +
                                           dir.file("r5-control.sock") + "\n");
    echo = zt::Process::Start(dir.file("vorn_r5"), {dir.file("r5.yaml")});
    if (!echo->WaitForStdout("[CommonLoop] Entering poll loop...", 10s)) throw std::runtime_error(echo->AllOutput());
  }
  std::string frontend() const { return "ipc://" + dir.file("router.sock"); }
  // The envelope the echo copy recorded for `txid`.
  json envelope(const std::string& txid) const {
    std::ifstream in(dir.file("data/envelopes.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("transaction_id", "") == txid) return e;
    }
    return nullptr;
  }
};

Echo& Cluster() {
  static Echo echo;
  return echo;
}

ServiceCallOptions Options(int timeout_ms = 10000) {
  ServiceCallOptions o;
  o.router_frontend = Cluster().frontend();
  o.service_id = 5;
  o.timeout_ms = timeout_ms;
  return o;
}

std::atomic<int> g_exits{0};
void CountExit() noexcept { ++g_exits; }

std::string TransactionOf(const std::string& reply) { return json::parse(reply).value("transaction_id", ""); }

TEST(ServiceClient, ProgressThenTheFinalReply) {
  std::vector<ServiceProgressEvent> events;
  ServiceCallResult r = AServiceClient::call_raw(Options(), {{"mode", "progress"}, {"count", 2}},
                                                 [&](const ServiceProgressEvent& e) { events.push_back(e); });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].progress, 33);
  EXPECT_EQ(events[1].status, 1);
  EXPECT_TRUE(events[1].payload.is_object());
  // The ids: prefix, pid, epoch ms and one sequence for both, the response id drawn first.
  const std::string txid = TransactionOf(r.response);
  EXPECT_EQ(txid.rfind("a-service-call-" + std::to_string(::getpid()) + "-", 0), 0u) << txid;
  const json envelope = Cluster().envelope(txid);
  ASSERT_TRUE(envelope.is_object());
  const std::string rid = envelope["response_id"];
  EXPECT_EQ(std::stoull(txid.substr(txid.rfind('-') + 1)), std::stoull(rid.substr(rid.rfind('-') + 1)) + 1);
}

TEST(ServiceClient, FinalReplyRulesWithAndWithoutAProducerTask) {
  const json foreign = {{"mode", "malformed"},
                        {"raw", json{{"transaction_id", "someone-else"}, {"status", 2}, {"payload", "{}"}}.dump()}};
  ServiceCallResult r = AServiceClient::call_raw(Options(), foreign, nullptr);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(TransactionOf(r.response), "someone-else");
  r = AServiceClient::call_raw(Options(), {{"mode", "malformed"}, {"raw", "[1,2]"}}, nullptr);
  EXPECT_TRUE(r.ok);
  r = AServiceClient::call_raw(Options(3000), {{"mode", "malformed"}, {"raw", "not json"}}, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout waiting final json, last_raw=not json");

  // With a producer task only this call's own final reply counts; the rest times out, which is
  // an unconfirmed dispatch.
  ProducerTaskScope scope(ProducerTask::admit(&CountExit));
  r = AServiceClient::call_raw(Options(), {{"mode", "echo"}, {"v", 1}}, nullptr);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(producer_drain_confirmed());
  r = AServiceClient::call_raw(Options(3000), foreign, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.error, "timeout waiting final json, last_raw=" + foreign["raw"].get<std::string>());
  EXPECT_FALSE(producer_drain_confirmed());
  EXPECT_EQ(g_exits.load(), 1);
}

TEST(ServiceClient, AnUnconfirmedDispatchIsReportedOnceAndClosesAdmission) {
  const int before = g_exits.load();
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([i] {
      ProducerTaskScope scope(ProducerTask::admit(&CountExit));
      OriginTransactionScope origin("origin-" + std::to_string(i));
      ServiceCallResult r = AServiceClient::call_raw(Options(300), {{"mode", "silent"}}, nullptr);
      EXPECT_EQ(r.error, "timeout waiting final json");
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_exits.load(), before + 1);
  size_t lines = 0;
  for (size_t at = out.find("[B4Producer] event=restart_required"); at != std::string::npos;
       at = out.find("[B4Producer] event=restart_required", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("downstream_service_id=5 action=exit_for_supervisor_restart"), std::string::npos) << out;
  EXPECT_THROW(
      {
        try {
          ProducerTask::admit(&CountExit);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "RUNTIME_UNLOADED");
          throw;
        }
      },
      std::runtime_error);
}

TEST(ServiceClient, CancelledTasksSendNothingAndBadOptionsAreRefused) {
  std::shared_ptr<ProducerTask> task = ProducerTask::admit(nullptr);
  ProducerTaskScope scope(task);
  runtime_control_state().cancel_generation.fetch_add(1);
  EXPECT_TRUE(task->cancelled());
  ServiceCallResult r = AServiceClient::call_raw(Options(), {{"mode", "echo"}}, nullptr);
  EXPECT_EQ(r.error, "RUNTIME_CANCELLED");
  EXPECT_TRUE(producer_drain_confirmed());

  // The pool refuses to start work of a cancelled task.
  AServiceExecutorPool pool(0);
  std::atomic<bool> ran{false};
  std::future<int> f = pool.submit([&] {
    ran = true;
    return 1;
  });
  EXPECT_THROW(f.get(), std::runtime_error);
  EXPECT_FALSE(ran.load());

  ProducerTaskScope none(nullptr);
  ServiceCallOptions o = Options();
  o.router_frontend.clear();
  EXPECT_EQ(AServiceClient::call_raw(o, json::object(), nullptr).error, "router_frontend is empty");
  o = Options();
  o.service_id = 0;
  EXPECT_EQ(AServiceClient::call_raw(o, json::object(), nullptr).error, "service_id is 0");
  o = Options();
  o.router_frontend = "nope://x";
  EXPECT_EQ(AServiceClient::call_raw(o, json::object(), nullptr).error.rfind("connect failed: ", 0), 0u);
}

TEST(ServiceClient, TheLastHolderOfATaskEndsItsActiveCount) {
  {
    std::shared_ptr<ProducerTask> task = ProducerTask::admit(nullptr);
    std::vector<std::shared_ptr<ProducerTask>> copies(3, task);
    task.reset();
    copies.resize(1);
    EXPECT_EQ(runtime_control_state().active_tasks.load(), 1);
  }
  EXPECT_EQ(runtime_control_state().active_tasks.load(), 0);
  runtime_control_state().runtime_loaded = false;
  EXPECT_THROW(ProducerTask::admit(nullptr), std::runtime_error);
  runtime_control_state().runtime_loaded = true;
  EXPECT_NE(ProducerTask::admit(nullptr), nullptr);
}

TEST(ServiceClient, PoolCarriesOriginAndPriorityStaysPerCall) {
  AServiceExecutorPool pool(2);
  OriginTransactionScope origin("upstream-1");
  ServiceCallOptions o = Options();
  o.propagate_origin = true;
  o.priority = true;
  o.transaction_prefix = std::string(kPriorityRequestMarker) + "mine";
  ServiceCallResult r = pool.submit_raw(o, {{"mode", "echo"}}, nullptr).get();
  ASSERT_TRUE(r.ok) << r.error;
  const std::string txid = TransactionOf(r.response);
  EXPECT_EQ(txid.rfind("[PRIORITY_REQUEST]mine-", 0), 0u) << txid;
  const json envelope = Cluster().envelope(txid);
  ASSERT_TRUE(envelope.is_object());
  EXPECT_EQ(json::parse(envelope["payload"].get<std::string>())["origin_transaction_id"], "upstream-1");
  // A prefix holding the marker later on gets it in front.
  o.transaction_prefix = "x[PRIORITY_REQUEST]";
  r = AServiceClient::call_raw(o, {{"mode", "echo"}}, nullptr);
  EXPECT_EQ(TransactionOf(r.response).rfind("[PRIORITY_REQUEST]x[PRIORITY_REQUEST]-", 0), 0u);
  // The pool thread's own origin is back to empty after the item.
  EXPECT_EQ(pool.submit([] { return g_current_origin_transaction_id(); }).get(), "upstream-1");
  OriginTransactionScope cleared("");
  EXPECT_EQ(pool.submit([] { return g_current_origin_transaction_id(); }).get(), "");
}

TEST(ServiceClient, ReplyReadersAndTokenUsage) {
  std::string payload, error;
  EXPECT_TRUE(AServiceClient::extract_payload_string(R"({"payload":{"a":1}})", payload, &error));
  EXPECT_EQ(payload, R"({"payload":{"a":1}})");
  EXPECT_FALSE(AServiceClient::extract_payload_string("nope", payload, &error));
  EXPECT_EQ(error.rfind("parse outer response failed: ", 0), 0u);
  std::vector<std::string> results;
  EXPECT_TRUE(AServiceClient::extract_results(R"({"payload":"{\"results\":[\"s\",{\"k\":1},3]}"})", results, &error));
  EXPECT_EQ(results, (std::vector<std::string>{"s", R"({"k":1})", "3"}));
  EXPECT_FALSE(AServiceClient::extract_results(R"({"payload":"{}"})", results, &error));
  EXPECT_EQ(error, "missing or invalid 'results' field");
  EXPECT_FALSE(AServiceClient::extract_results(R"({"payload":"{"})", results, &error));
  EXPECT_EQ(error.rfind("parse payload failed: ", 0), 0u);

  nlp::TokenUsage u = nlp::extract_token_usage_from_response(R"({"payload":"{\"inputToken\":7,\"outputToken\":3}"})");
  EXPECT_EQ(u.input_tokens, 7);
  EXPECT_EQ(u.output_tokens, 3);
  u = nlp::extract_token_usage_from_response(R"({"payload":{"inputToken":2}})");
  EXPECT_EQ(u.input_tokens, 2);
  EXPECT_EQ(u.output_tokens, 0);
  EXPECT_EQ(nlp::extract_token_usage_from_response("not json", &error).input_tokens, 0);
  EXPECT_FALSE(error.empty());
  EXPECT_THROW(nlp::extract_token_usage_from_payload(json{{"inputToken", "7"}}), json::type_error);
  json value;
  nlp::attach_token_usage(value, {4, 5});
  EXPECT_EQ(value, (json{{"inputToken", 4}, {"outputToken", 5}}));
}

TEST(CancelRegistry, CommitAndCancelExcludeEachOther) {
  nlp::CancelRegistry& r = nlp::CancelRegistry::instance();
  EXPECT_FALSE(r.cancel_transaction("", "t"));
  r.register_transaction("correct", "t");
  r.register_transaction("correct", "t");
  r.unregister_transaction("correct", "t");
  EXPECT_TRUE(r.run_if_active("correct", "t", [] {}));
  EXPECT_FALSE(r.run_if_active("correct", "t", nullptr));
  EXPECT_TRUE(r.cancel_transaction("correct", "t"));
  EXPECT_FALSE(r.cancel_transaction("correct", "t"));
  EXPECT_FALSE(r.try_begin_commit("correct", "t"));
  r.register_transaction("correct", "t");  // stays cancelled
  EXPECT_TRUE(r.is_transaction_cancelled("correct", "t"));
  r.unregister_transaction("correct", "t");
  r.unregister_transaction("correct", "t");
  EXPECT_FALSE(r.is_transaction_cancelled("correct", "t"));
  r.register_transaction("correct", "u");
  EXPECT_TRUE(r.try_begin_commit("correct", "u"));
  EXPECT_TRUE(r.try_begin_commit("correct", "u"));
  EXPECT_FALSE(r.cancel_transaction("correct", "u"));
  EXPECT_TRUE(r.is_transaction_committing("correct", "u"));
  EXPECT_FALSE(r.is_transaction_committing("other", "u"));
  r.unregister_transaction("correct", "u");
}

}  // namespace
