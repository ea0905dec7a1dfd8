// The model-service runtime end to end: vorn_echo (the real runtime with a payload-driven test
// service) behind the real router, a DEALER client sending envelopes through the router, and
// REQ clients on the service's control endpoint.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "common/service_packet.h"
#include "common/testing/unix_listener.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using zelkor::testing::BinaryPath;
using zelkor::testing::Process;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

std::string Envelope(const std::string& txid, const json& payload, int service_id = 10) {
  return json{{"transaction_id", txid}, {"service_id", service_id}, {"response_id", "cli"}, {"payload", payload}}.dump();
}

class ModelServiceTest : public ::testing::Test {
 protected:
  std::string EchoConfig(const std::string& extra = "", int threads = 1) {
    return "zmq_endpoint: ipc://" + dir_.file("a10.sock") + "\ndata_dir: data\nthread_pool: " + std::to_string(threads) +
           "\npriority_thread_pool: 1\n" + extra;
  }

  // The router with service 10 and the control plane 99 on one backend, and vorn_echo on it.
  void Start(const std::string& echo_yaml = "", std::vector<std::string> echo_args = {},
             const std::string& program = BinaryPath("vorn_echo")) {
    WriteFile(dir_.file("r.yaml"),
              "frontend: PREFIX/router.sock\nbackend_handoff_timeout_ms: 3000\nservices:\n"
              "  - {serviceID: 10, backend: PREFIX/a10.sock}\n  - {serviceID: 99, backend: PREFIX/a10.sock}\n");
    router_ = Process::Start(BinaryPath("vorn_r0"), {dir_.file("r.yaml")});
    ASSERT_TRUE(router_->WaitForStdout("[Router] Ready.", 10s)) << router_->AllOutput();
    WriteFile(dir_.file("svc.yaml"), echo_yaml.empty() ? EchoConfig() : echo_yaml);
    echo_args.insert(echo_args.begin(), dir_.file("svc.yaml"));
    echo_ = Process::Start(program, echo_args);
    ASSERT_TRUE(echo_->WaitForStdout("[CommonLoop] Entering poll loop...", 10s)) << echo_->AllOutput();
    client_ = zmq::socket_t(ctx_, zmq::socket_type::dealer);
    client_.set(zmq::sockopt::routing_id, "cli");
    client_.set(zmq::sockopt::linger, 0);
    client_.set(zmq::sockopt::rcvtimeo, 5000);
    client_.connect("ipc://" + dir_.file("router.sock"));
  }

  // Sends an envelope and expects its "OK".
  void Send(const std::string& envelope, int service_id = 10) {
    client_.send(zmq::buffer(encode_service_packet(service_id, envelope)), zmq::send_flags::none);
    ASSERT_EQ(RecvText(), "OK");
  }
  void SendRaw(const std::string& envelope) { client_.send(zmq::buffer(encode_service_packet(10, envelope)), zmq::send_flags::none); }

  std::string RecvText() {
    zmq::message_t m;
    if (!client_.recv(m)) return "<timeout>";
    return m.to_string();
  }
  json Reply() {
    const std::string text = RecvText();
    json j = json::parse(text, nullptr, false);
    EXPECT_TRUE(j.is_object()) << text;
    return j;
  }

  zmq::socket_t ControlSocket() {
    zmq::socket_t s(ctx_, zmq::socket_type::req);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvtimeo, 10000);
    s.connect("ipc://" + dir_.file("a10.control.sock"));
    return s;
  }
  json Control(zmq::socket_t& s, const std::string& body) {
    s.send(zmq::buffer(body), zmq::send_flags::none);
    zmq::message_t m;
    if (!s.recv(m)) return json{{"timeout", true}};
    return json::parse(m.to_string());
  }
  json Control(const json& request) {
    zmq::socket_t s = ControlSocket();
    return Control(s, request.dump());
  }
  // Repeats a control request until its reply satisfies `done` (at most 10 s): how a test waits
  // until a task it sent is really running.
  json ControlUntil(const json& request, const std::function<bool(const json&)>& done) {
    json r;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      r = Control(request);
      if (done(r)) break;
      std::this_thread::sleep_for(10ms);
    }
    return r;
  }

  TempDir dir_;
  zmq::context_t ctx_;
  std::unique_ptr<Process> router_;
  std::unique_ptr<Process> echo_;
  zmq::socket_t client_;
};

TEST_F(ModelServiceTest, AcknowledgesThenAnswersWithTheFinalReply) {
  Start();
  Send(Envelope("t1", {{"b", 1}, {"a", 2}}));
  const json r = Reply();
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["transaction_id"], "t1");
  EXPECT_EQ(r["service_id"], 10);
  EXPECT_EQ(r["payload"], R"({"a":2,"b":1})");
  EXPECT_TRUE(std::regex_match(r["time_milliseconds"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d,\d{3})")));
  EXPECT_FALSE(r.contains("error"));
  EXPECT_NE(ReadFile(dir_.file("data/envelopes.jsonl")).find(R"("transaction_id":"t1")"), std::string::npos);

  Send(Envelope("t2", "plain text"));
  EXPECT_EQ(Reply()["payload"], "plain text");
}

TEST_F(ModelServiceTest, ProgressRepliesPrecedeTheFinalOne) {
  Start();
  Send(Envelope("p1", {{"mode", "progress"}, {"count", 3}}));
  for (int i = 1; i <= 3; ++i) {
    const json r = Reply();
    EXPECT_EQ(r["status"], 1);
    EXPECT_EQ(json::parse(r["payload"].get<std::string>())["stage"], i);
  }
  EXPECT_EQ(Reply()["status"], 2);
}

// Replies reach the socket from the task threads through the loop: one queued while the loop
// has nothing to read still leaves, and a burst from many workers at once arrives whole, once
// each and in each task's own order.
TEST_F(ModelServiceTest, RepliesFromIdleAndBusyWorkersArriveOnceEach) {
  Start(EchoConfig("", 8));
  Send(Envelope("idle", {{"mode", "sleep"}, {"ms", 200}}));
  json r = Reply();
  EXPECT_EQ(r["transaction_id"], "idle");
  EXPECT_EQ(r["status"], 2);

  constexpr int kTasks = 40, kProgress = 5;
  for (int t = 0; t < kTasks; ++t) SendRaw(Envelope("b" + std::to_string(t), {{"mode", "progress"}, {"count", kProgress}}));
  int acknowledgements = 0;
  std::map<std::string, int> stage;  // replies seen per task
  for (int n = 0; n < kTasks * (kProgress + 2); ++n) {
    const std::string text = RecvText();
    ASSERT_NE(text, "<timeout>") << n;
    if (text == "OK") {
      ++acknowledgements;
      continue;
    }
    const json reply = json::parse(text);
    const std::string txid = reply["transaction_id"];
    const int seen = stage[txid]++;
    if (seen < kProgress) {
      EXPECT_EQ(reply["status"], 1) << txid;
      EXPECT_EQ(json::parse(reply["payload"].get<std::string>())["stage"], seen + 1) << txid;
    } else {
      EXPECT_EQ(seen, kProgress) << txid << " answered twice";
      EXPECT_EQ(reply["status"], 2) << txid;
    }
  }
  EXPECT_EQ(acknowledgements, kTasks);
  EXPECT_EQ(stage.size(), static_cast<size_t>(kTasks));
  // Nothing else was on its way: the next messages belong to the next request.
  Send(Envelope("last", "end"));
  EXPECT_EQ(Reply()["transaction_id"], "last");
}

TEST_F(ModelServiceTest, CodedFailuresThenSuccess) {
  Start();
  const json payload = {{"mode", "fail"}, {"times", 2}, {"error_code", "SERVICE_NOT_READY"}, {"retryable", true},
                        {"retry_after_ms", 250}, {"key", "k"}};
  for (int i = 0; i < 2; ++i) {
    Send(Envelope("f" + std::to_string(i), payload));
    const json r = Reply();
    EXPECT_EQ(r["status"], 3);
    EXPECT_EQ(r["error"], "SERVICE_NOT_READY");
    EXPECT_EQ(r["error_code"], "SERVICE_NOT_READY");
    EXPECT_EQ(r["retry_after_ms"], 250);
    EXPECT_EQ(r["retryable"], true);
    EXPECT_FALSE(r.contains("restart_scheduled"));
  }
  Send(Envelope("f2", payload));
  EXPECT_EQ(Reply()["status"], 2);
}

TEST_F(ModelServiceTest, BadInputGetsErrorRepliesAndServingGoesOn) {
  Start();
  for (const std::string bad : {std::string("not json"), std::string("[1,2]"),
                                std::string(R"({"transaction_id":"w1","service_id":"ten","response_id":"cli"})"),
                                std::string(R"({"transaction_id":"w2","service_id":true,"response_id":"cli"})"),
                                std::string(R"({"transaction_id":"w3","service_id":10.5,"response_id":"cli"})")}) {
    SendRaw(bad);
    const json r = Reply();  // no "OK" first: the reply goes to the sender identity
    EXPECT_EQ(r["status"], 3) << bad;
    EXPECT_EQ(r["error"], "WRONG FORMAT");
    EXPECT_EQ(r["service_id"], 0);
    EXPECT_EQ(r["payload"], "");
  }
  EXPECT_TRUE(echo_->WaitForStdout("[CommonRequest] JSON parse error: ", 1s));

  Send(Envelope("x1", {{"mode", "throw"}}));
  json r = Reply();
  EXPECT_EQ(r["status"], 3);
  EXPECT_EQ(r["error"], "echo task failed on purpose");

  Send(Envelope("u1", {{"mode", "bad_utf8"}}));
  r = Reply();
  EXPECT_EQ(r["payload"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");

  Send(Envelope("m1", {{"mode", "malformed"}}));
  EXPECT_EQ(RecvText(), "{malformed reply");
  Send(Envelope("s1", {{"mode", "silent"}}));
  client_.set(zmq::sockopt::rcvtimeo, 300);
  EXPECT_EQ(RecvText(), "<timeout>");
  client_.set(zmq::sockopt::rcvtimeo, 5000);

  Send(Envelope("ok", "still here"));
  EXPECT_EQ(Reply()["payload"], "still here");
  EXPECT_TRUE(echo_->running());
}

TEST_F(ModelServiceTest, DeeplyNestedRequestsAreRefusedAndServingGoesOn) {
  Start();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  SendRaw(R"({"transaction_id":"d1","service_id":10,"response_id":"cli","payload":)" + deep + "}");
  json r = Reply();
  EXPECT_EQ(r["status"], 3);
  EXPECT_EQ(r["error"], "WRONG FORMAT");
  EXPECT_TRUE(echo_->WaitForStdout("[CommonRequest] JSON parse error: JSON nesting is too deep", 5s));

  zmq::socket_t s = ControlSocket();
  r = Control(s, R"({"action":"unload","transaction_id":)" + deep + "}");
  EXPECT_EQ(r["status"], 3);
  EXPECT_EQ(r["error"], "invalid control request: JSON nesting is too deep");

  Send(Envelope("ok", "still here"));
  EXPECT_EQ(Reply()["payload"], "still here");
  EXPECT_EQ(Control({{"action", "status"}})["status"], 2);
}

TEST_F(ModelServiceTest, HeartbeatAndPriorityBypassBusyWorkers) {
  Start();
  Send(Envelope("long", {{"mode", "sleep"}, {"ms", 3000}}));  // occupies the single normal worker
  Send(Envelope("[HEARTBEAT_REQUEST]", ""));
  json r = Reply();
  EXPECT_EQ(r["transaction_id"], "[HEARTBEAT_REQUEST]");
  const json hb = json::parse(r["payload"].get<std::string>());
  EXPECT_EQ(hb["heartbeat"], true);
  EXPECT_EQ(hb["request_total"], 2);
  EXPECT_EQ(hb["last_request_id"], "long");

  Send(Envelope("[PRIORITY_REQUEST]p", "fast"));
  r = Reply();
  EXPECT_EQ(r["transaction_id"], "[PRIORITY_REQUEST]p");
  EXPECT_EQ(r["payload"], "fast");

  const json cancel = ControlUntil({{"action", "cancelTasks"}}, [](const json& c) { return c.value(json::json_pointer("/service/cancelled"), 0) == 1; });
  EXPECT_EQ(cancel["status"], 2) << cancel.dump();
  r = Reply();
  EXPECT_EQ(r["transaction_id"], "long");
  EXPECT_EQ(r["error_code"], "RUNTIME_CANCELLED");
}

TEST_F(ModelServiceTest, WithoutHeartbeatThreadAHeartbeatIsAnOrdinaryTask) {
  Start("zmq_endpoint: ipc://" + dir_.file("a10.sock") +
        "\ndata_dir: data\nthread_pool: 1\npriority_thread_pool: 0\nis_heart_beat_thread_alive: false\n");
  EXPECT_TRUE(echo_->WaitForStdout("[CommonMain] Heartbeat thread disabled by config.", 1s));
  EXPECT_TRUE(echo_->WaitForStdout("[CommonLoop] Priority thread pool disabled (priority_thread_pool <= 0).", 1s));
  Send(Envelope("[HEARTBEAT_REQUEST]", "to the worker"));
  EXPECT_EQ(Reply()["payload"], "to the worker");
  Send(Envelope("[PRIORITY_REQUEST]x", "normal pool"));
  EXPECT_EQ(Reply()["payload"], "normal pool");
}

TEST_F(ModelServiceTest, UnloadAccountsForActiveTasksAndCancelsQueuedOnes) {
  Start();
  json status = Control({{"action", "status"}, {"transaction_id", "c0"}});
  EXPECT_EQ(status["status"], 2);
  EXPECT_EQ(status["transaction_id"], "c0");
  EXPECT_EQ(status["cancelGeneration"], 0);
  EXPECT_EQ(status["resource"]["taskResources"][0]["task"], "echo");

  Send(Envelope("running", {{"mode", "sleep"}, {"ms", 5000}}));
  Send(Envelope("queued", "behind"));
  ASSERT_EQ(ControlUntil({{"action", "status"}}, [](const json& c) { return c.value("activeTasks", 0) == 1; })["activeTasks"], 1);
  const json unload = Control({{"action", "unloadModels"}, {"cancelActiveMs", 0}, {"transaction_id", "c1"}});
  EXPECT_EQ(unload["status"], 3);  // weights cannot be released while a task runs
  EXPECT_EQ(unload["activeTasks"], 1);
  EXPECT_EQ(unload["cancelGeneration"], 1);
  EXPECT_EQ(unload["error"], "active tasks still running; runtime resources were not released");

  // The running task sees the new generation and stops; the queued one is refused unrun.
  json r = Reply();
  EXPECT_EQ(r["transaction_id"], "running");
  EXPECT_EQ(r["error"], "RUNTIME_CANCELLED");
  r = Reply();
  EXPECT_EQ(r["transaction_id"], "queued");
  EXPECT_EQ(r["error"], "RUNTIME_CANCELLED");

  const json down = Control({{"action", "unload"}});
  EXPECT_EQ(down["status"], 2);
  EXPECT_EQ(down["runtimeLoaded"], false);
  EXPECT_EQ(down["cancelGeneration"], 2);
  Send(Envelope("refused", "x"));
  EXPECT_EQ(Reply()["error"], "RUNTIME_UNLOADED");
  const json up = Control({{"action", "loadRuntime"}});
  EXPECT_EQ(up["runtimeLoaded"], true);
  Send(Envelope("again", "x"));
  EXPECT_EQ(Reply()["status"], 2);
}

TEST_F(ModelServiceTest, ProducerHandoffChecksTheGeneration) {
  Start();
  json r = Control({{"action", "unloadRuntime"}, {"producerHandoff", true}, {"expectedCancelGeneration", 0}});
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["cancelGeneration"], 1);
  EXPECT_EQ(r["service"]["producerDrainConfirmed"], true);
  r = Control({{"action", "loadRuntime"}, {"producerHandoff", true}, {"expectedCancelGeneration", 0}});
  EXPECT_EQ(r["error"], "stale producer lifecycle generation");
  EXPECT_EQ(r["runtimeLoaded"], false);
  for (const json bad : {json(-1), json("1")}) {
    r = Control({{"action", "loadRuntime"}, {"producerHandoff", true}, {"expectedCancelGeneration", bad}});
    EXPECT_EQ(r["error"], "invalid producer lifecycle generation");
  }
  r = Control({{"action", "resetRuntime"}, {"producerHandoff", true}, {"expectedCancelGeneration", 1}});
  EXPECT_EQ(r["error"], "invalid producer lifecycle generation");
  r = Control({{"action", "loadRuntime"}, {"producerHandoff", true}, {"expectedCancelGeneration", 1}});
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["runtimeLoaded"], true);
}

TEST_F(ModelServiceTest, EngineStatusCancelAndResume) {
  Start();
  json r = Control({{"action", "engineStatus"}});
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["service"]["engine"]["state"], "Idle");
  EXPECT_EQ(r["service"]["engine"]["generation"], 1);
  EXPECT_TRUE(r.contains("resource"));

  Send(Envelope("engine-task", {{"mode", "sleep"}, {"ms", 5000}}));
  const auto admitted = [](const json& c) { return c.value(json::json_pointer("/service/engine/admitted_tasks"), 0) == 1; };
  ASSERT_TRUE(admitted(ControlUntil({{"action", "engineStatus"}}, admitted)));
  r = Control({{"action", "engineCancel"}, {"expected_generation", 1}, {"timeout_ms", 5000}});
  EXPECT_EQ(r["status"], 2) << r.dump();
  EXPECT_EQ(r["service"]["code"], "Ok");
  EXPECT_EQ(r["service"]["completed"], true);
  EXPECT_EQ(r["service"]["engine"]["state"], "Stopped");
  EXPECT_EQ(Reply()["error_code"], "RUNTIME_CANCELLED");

  r = Control({{"action", "engineCancel"}, {"expected_generation", 7}});
  EXPECT_EQ(r["status"], 3);
  EXPECT_EQ(r["error"], "StaleGeneration");
  r = Control({{"action", "engineCancel"}, {"expected_generation", -1}, {"transaction_id", "neg"}});
  EXPECT_EQ(r["status"], 3);
  EXPECT_EQ(r["error"], "control request failed: expected_generation must be an unsigned integer");
  EXPECT_EQ(r["transaction_id"], "neg");

  r = Control({{"action", "engineResume"}, {"expected_cancel_id", 1}});
  EXPECT_EQ(r["service"]["code"], "Ok");
  EXPECT_EQ(r["service"]["engine"]["generation"], 2);
  EXPECT_EQ(r["service"]["engine"]["accepting_requests"], true);
}

TEST_F(ModelServiceTest, StatusAndEngineStatusAnswerWhileTheWorkerIsBusy) {
  Start();
  zmq::socket_t busy = ControlSocket();
  // Held until the checks below are done, however long a loaded machine takes over them.
  const std::string release = dir_.file("release");
  busy.send(zmq::buffer(json{{"action", "unload"}, {"hold_ms", 60000}, {"release_file", release}, {"transaction_id", "hold"}}
                            .dump()),
            zmq::send_flags::none);
  ASSERT_TRUE(echo_->WaitForStdout(R"([RuntimeControl] started txid="hold" action=unload)", 10s)) << echo_->AllOutput();

  json r = Control({{"action", "status"}, {"transaction_id", "s1"}});
  EXPECT_EQ(r["controlBusy"], true);
  EXPECT_EQ(r["controlAction"], "unload");
  EXPECT_EQ(r["serviceStatusAvailable"], false);
  EXPECT_EQ(r["transaction_id"], "s1");
  r = Control({{"action", "enginestatus"}});
  EXPECT_EQ(r["service"]["engine"]["state"], "Idle");
  // Both were answered while the unload still held the worker.
  zmq::pollitem_t item{busy.handle(), 0, ZMQ_POLLIN, 0};
  EXPECT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(0)), 0);

  WriteFile(release, "");
  zmq::message_t m;
  ASSERT_TRUE(busy.recv(m));
  EXPECT_EQ(json::parse(m.to_string())["status"], 2);
}

TEST_F(ModelServiceTest, MalformedControlRequestsAndAFullQueue) {
  Start();
  zmq::socket_t s = ControlSocket();
  EXPECT_EQ(Control(s, "{nope")["error"].get<std::string>().rfind("invalid control request: ", 0), 0u);
  EXPECT_EQ(Control(s, "[1]")["error"], "control request must be a JSON object");
  EXPECT_EQ(Control(s, R"({"action":"dance"})")["error"], "unsupported action");

  // One running action and 64 queued fill the worker: the next is refused unrun.
  zmq::socket_t dealer(ctx_, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 10000);
  dealer.connect("ipc://" + dir_.file("a10.control.sock"));
  auto post = [&](const json& body) {
    dealer.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(body.dump()), zmq::send_flags::none);
  };
  post({{"action", "unload"}, {"hold_ms", 5000}, {"transaction_id", "hold"}});
  ASSERT_TRUE(echo_->WaitForStdout(R"([RuntimeControl] started txid="hold" action=unload)", 10s)) << echo_->AllOutput();
  for (int i = 0; i < 64; ++i) post({{"action", "load"}});
  post({{"action", "load"}, {"transaction_id", "overflow"}});
  post({{"action", "status"}});
  bool saw_full = false;
  bool saw_busy_status = false;
  for (int i = 0; i < 67 && !(saw_full && saw_busy_status); ++i) {
    zmq::message_t delimiter;
    zmq::message_t body;
    ASSERT_TRUE(dealer.recv(delimiter));
    ASSERT_TRUE(dealer.recv(body));
    const json r = json::parse(body.to_string());
    if (r.value("transaction_id", "") == "overflow") {
      EXPECT_EQ(r["error"], "runtime control queue is full; request was not executed");
      EXPECT_EQ(r["action"], "load");
      saw_full = true;
    }
    if (r.value("controlBusy", false)) saw_busy_status = true;
  }
  EXPECT_TRUE(saw_full);
  EXPECT_TRUE(saw_busy_status);
  EXPECT_TRUE(echo_->running());
}

TEST_F(ModelServiceTest, ControlPlaneActionsThroughTheRouter) {
  Start(EchoConfig("", 2));  // the control plane's requests run beside the task they cancel
  Send(Envelope("cp-status", {{"action", "status"}}, 99), 99);
  json r = Reply();
  json p = json::parse(r["payload"].get<std::string>());
  EXPECT_EQ(p["memoryType"], "unified");
  EXPECT_EQ(p["taskResources"][0]["task"], "echo");
  EXPECT_EQ(p["totalCurrentMemoryMiB"], 12.5);

  Send(Envelope("nobody", {{"action", "cancelTasks"}, {"tasks", {"echo"}}}, 99), 99);
  r = Reply();
  EXPECT_EQ(r["status"], 3);
  EXPECT_EQ(r["error"], "TRANSACTION_NOT_ACTIVE");

  Send(Envelope("victim", {{"mode", "sleep"}, {"ms", 5000}}));
  // Until the sleeping task has begun, its transaction is not active yet.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    Send(Envelope("victim", {{"action", "cancelTasks"}, {"tasks", {"echo"}}}, 99), 99);
    r = Reply();
    if (r["error"] != "TRANSACTION_NOT_ACTIVE") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r["status"], 2);  // the control plane's answer
  r = Reply();
  EXPECT_EQ(r["transaction_id"], "victim");
  EXPECT_EQ(r["error_code"], "RUNTIME_CANCELLED");

  Send(Envelope("prod", {{"action", "unloadRuntime"}, {"targets", {"vorn_b4"}}, {"includeTargetResults", true},
                         {"producerHandoff", true}, {"expectedCancelGeneration", 0}}, 99), 99);
  p = json::parse(Reply()["payload"].get<std::string>());
  EXPECT_EQ(p["status"], 2);
  EXPECT_EQ(p["partial"], false);
  EXPECT_EQ(p["targetResults"]["vorn_b4"]["cancelGeneration"], 1);
  EXPECT_EQ(p["targetResults"]["vorn_b4"]["service"]["producerDrainVersion"], 1);
}

using vorn_testing::ListenUnix;

class ModelServiceStartTest : public ModelServiceTest {};

TEST_F(ModelServiceStartTest, LiveControlEndpointIsRefusedAndStaleOneReused) {
  const int live = ListenUnix(dir_.file("a10.control.sock"));
  WriteFile(dir_.file("svc.yaml"), EchoConfig());
  auto r = zelkor::testing::Run(BinaryPath("vorn_echo"), {dir_.file("svc.yaml")}, 10s);
  EXPECT_EQ(r.status, 87) << r.out << r.err;
  EXPECT_EQ(r.err, R"({"code":"ENDPOINT_IN_USE","endpoint":"ipc://)" + dir_.file("a10.control.sock") + R"(","errno":)" +
                       std::to_string(EADDRINUSE) +
                       R"(,"event":"vorn_startup_error","message":"Address already in use","role":"control"})" "\n");
  EXPECT_EQ(r.out.find("Entering poll loop"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("a10.control.sock")));
  close(live);  // now only a stale file is left

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Control({{"action", "status"}})["status"], 2);
}

TEST_F(ModelServiceStartTest, ReadinessIsTheLastStartUpLineAtAnyLevel) {
  ASSERT_NO_FATAL_FAILURE(Start(EchoConfig("log_level: WARN\n")));
  std::this_thread::sleep_for(200ms);
  const auto lines = echo_->StdoutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("] [info] [CommonLoop] Entering poll loop..."), std::string::npos) << echo_->AllOutput();
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].find("Entering poll loop"), std::string::npos);
}

TEST_F(ModelServiceStartTest, StartUpFailuresEndBeforeReadiness) {
  WriteFile(dir_.file("nozmq.yaml"), "data_dir: d\n");
  auto r = zelkor::testing::Run(BinaryPath("vorn_echo"), {dir_.file("nozmq.yaml")}, 10s);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Config missing required field: zmq_endpoint"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Entering poll loop"), std::string::npos);

  WriteFile(dir_.file("nodata.yaml"), "zmq_endpoint: ipc://x.sock\n");
  r = zelkor::testing::Run(BinaryPath("vorn_echo"), {dir_.file("nodata.yaml")}, 10s);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Config missing required field: data_dir"), std::string::npos) << r.err;

  WriteFile(dir_.file("svc.yaml"), EchoConfig());
  r = zelkor::testing::Run(BinaryPath("vorn_echo"), {dir_.file("svc.yaml"), "--exit-before-ready", "9"}, 10s);
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out.find("Entering poll loop"), std::string::npos);
}

TEST_F(ModelServiceStartTest, WorkerThreadsTheSystemRefusesEndTheStartWithAnError) {
  // An address-space limit lets only a few dozen thread stacks be mapped, so the pool of the
  // configuration cannot be built: the start must fail with the reason, not abort.
  WriteFile(dir_.file("svc.yaml"), EchoConfig("", 100000));
  auto r = zelkor::testing::Run("/usr/bin/prlimit", {"--as=1500000000", BinaryPath("vorn_echo"), dir_.file("svc.yaml")}, 30s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Resource temporarily unavailable"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Entering poll loop"), std::string::npos);
}

TEST_F(ModelServiceStartTest, CommandLineOverridesAndDataFolder) {
  WriteFile(dir_.file("svc.yaml"), "zmq_endpoint: ipc://" + dir_.file("a.sock") + "\ndata_dir: svc\n");
  const std::string cli_data = dir_.file("x");
  auto r = zelkor::testing::Run(BinaryPath("vorn_echo"),
                                {dir_.file("svc.yaml"), "--data-dir", cli_data, "--log-file", "a.log", "--router-frontend",
                                 "rf.sock", "--control-endpoint", "ipc:///c.sock", "--exit-before-ready", "0"},
                                10s);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& line : std::vector<std::string>{
        "[CommonMain] Loading config from: " + dir_.file("svc.yaml"), "[CommonMain] data_dir=" + cli_data + "/svc",
        "[CommonMain] log_file=" + cli_data + "/svc/a.log",
        "[CommonMain] router_frontend overridden by CLI: " + dir_.path() + "/rf.sock",
        "[CommonMain] control_endpoint overridden by CLI: ipc:///c.sock", "[Config] sqlite_path=not set",
        "[CommonRegistry]"}) {
    if (line == "[CommonRegistry]") {
      EXPECT_EQ(r.out.find(line), std::string::npos);  // an init callback is registered
    } else {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(cli_data + "/svc"));

  WriteFile(dir_.file("abs.yaml"), "zmq_endpoint: ipc://" + dir_.file("a.sock") + "\ndata_dir: " + dir_.file("abs") + "\n");
  r = zelkor::testing::Run(BinaryPath("vorn_echo"), {dir_.file("abs.yaml"), "--data-dir", cli_data, "--exit-before-ready", "0"}, 10s);
  EXPECT_NE(r.out.find("[CommonMain] data_dir=" + cli_data + "\n"), std::string::npos) << r.out;
  r = zelkor::testing::Run(BinaryPath("vorn_echo"), {dir_.file("svc.yaml"), "--exit-before-ready", "0", "--data-dir"}, 10s);
  EXPECT_NE(r.out.find("[CommonMain] data_dir=" + dir_.path() + "/svc\n"), std::string::npos) << r.out;
}

TEST_F(ModelServiceStartTest, CopiesNameTheirPrecompileLine) {
  const std::string copy = dir_.file("vorn_a10");
  std::filesystem::copy_file(BinaryPath("vorn_echo"), copy);
  auto r = zelkor::testing::Run(copy, {"cfg.yaml", "--precompile-only"}, 10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "VORN_A10_PRECOMPILE_RESULT={\"error\":\"\"}\n");
  r = zelkor::testing::Run(copy, {"cfg.yaml", "--precompile-only", "--precompile-error", "no model"}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "VORN_A10_PRECOMPILE_RESULT={\"error\":\"no model\"}\n");
}

TEST_F(ModelServiceStartTest, ACopyNamedAfterTheControlPlaneServesControlInProcess) {
  const std::string copy = dir_.file("vorn_b4");
  std::filesystem::copy_file(BinaryPath("vorn_echo"), copy);
  ASSERT_NO_FATAL_FAILURE(Start(EchoConfig("", 2), {}, copy));
  EXPECT_TRUE(echo_->WaitForStdout("[RuntimeControl] internal control endpoint disabled by service.", 1s));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("a10.control.sock")));
  Send(Envelope("p", {{"action", "status"}, {"targets", {"vorn_b4"}}, {"includeTargetResults", true}}, 99), 99);
  const json p = json::parse(Reply()["payload"].get<std::string>());
  EXPECT_EQ(p["targetResults"]["vorn_b4"]["service"]["producerDrainConfirmed"], true);
}

TEST_F(ModelServiceTest, ExitModeEndsTheProcessWithItsStatus) {
  Start();
  SendRaw(Envelope("bye", {{"mode", "exit"}, {"status", 86}}));  // the "OK" may not make it out
  EXPECT_EQ(echo_->Wait(5s), 86);
}

}  // namespace
