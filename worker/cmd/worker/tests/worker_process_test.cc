// brel-worker as a real process: a fake center on a Unix socket, and as its engine the real
// brel, mock-brel (scripted analysis streams) or fake-brel (canned engine replies). Start-up and
// registration, dispatch and chunk reports, report retries, engine faults, control and System
// calls, runtime reload, face matching, shutdown, and the start errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_center.h"
#include "runtime/service.grpc.pb.h"
#include "support/test_support.h"
#include "worker/service.grpc.pb.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;
using namespace norvik;
using worker_test::FakeCenter;

namespace {

class WorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    center = std::make_unique<FakeCenter>(dir.file("c.sock"));
    std::filesystem::create_directories(dir.file("state"));
  }
  void TearDown() override {
    if (worker && worker->running()) {
      worker->Signal(SIGTERM);
      auto status = worker->Wait(15s);
      EXPECT_EQ(status, std::optional<int>(0)) << worker->AllOutput();
    }
  }

  // Starts the worker named w1 with `engine` (a program in build/bin).
  void StartWorker(const std::string& engine, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    StartWorkerLogged(engine, std::move(extra), std::move(env), "debug");
    ASSERT_TRUE(worker->WaitForStderr("Worker registered successfully", 20s)) << worker->AllOutput();
  }
  void StartWorkerLogged(const std::string& engine, std::vector<std::string> extra, std::vector<std::string> env,
                         const std::string& level) {
    std::vector<std::string> args{"--worker-name", "w1", "--center-endpoint", "unix://" + dir.file("c.sock"),
                                  "--endpoint", "unix://" + dir.file("w.sock"), "--brel-bin-path",
                                  zt::BinaryPath(engine), "--state-dir", dir.file("state"), "--log-level", level};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("TMPDIR=" + dir.path());
    zt::Process::Options options;
    options.env = env;
    worker = zt::Process::Start(zt::BinaryPath("brel-worker"), args, options);
    ASSERT_TRUE(center->WaitFor([&] { return std::filesystem::exists(dir.file("w.sock")); }, 20s));
    stub = worker::WorkerService::NewStub(grpc::CreateChannel("unix:" + dir.file("w.sock"), grpc::InsecureChannelCredentials()));
  }
  // Waits until a status report says ONLINE.
  bool WaitOnline(std::chrono::milliseconds timeout = 30s) {
    return center->WaitFor([&] {
      auto s = center->statuses();
      return !s.empty() && s.back().worker_status() == center::WORKER_STATUS_ONLINE;
    }, timeout);
  }
  static center::Task Task(const std::string& id, center::NodeType type, const std::string& input,
                           std::map<std::string, std::string> metadata = {}) {
    center::Task t;
    t.set_task_id(id);
    t.set_workflow_id("wf-1");
    t.set_node_id("node-" + id);
    t.set_node_type(type);
    t.mutable_input()->set_json(input);
    for (auto& [k, v] : metadata) (*t.mutable_metadata())[k] = v;
    return t;
  }
  static center::Task Dynamic(const std::string& id, const nlohmann::json& input) {
    return Task(id, center::NODE_TYPE_DYNAMIC_BREL, input.dump());
  }
  worker::DispatchResponse Dispatch(const center::Task& task) {
    worker::DispatchRequest req;
    *req.mutable_task() = task;
    worker::DispatchResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::Status s = stub->Dispatch(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return resp;
  }
  // Waits for the final chunk (or a failure) of a task.
  bool WaitDone(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    return center->WaitFor([&] {
      auto c = center->chunks(id);
      return (!c.empty() && c.back().is_final()) || !center->errors(id).empty();
    }, timeout);
  }
  std::string ErrorCode(const std::string& id) {
    auto e = center->errors(id);
    return e.empty() ? "" : e.back().error().code();
  }
  std::string ErrorMessage(const std::string& id) {
    auto e = center->errors(id);
    return e.empty() ? "" : e.back().error().message();
  }
  worker::ApplyControlResponse Control(const std::string& id, center::ControlSignal signal, const std::string& reason = "") {
    worker::ApplyControlRequest req;
    req.set_task_id(id);
    req.set_signal(signal);
    req.set_reason(reason);
    worker::ApplyControlResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    EXPECT_TRUE(stub->ApplyControl(&ctx, req, &resp).ok());
    return resp;
  }
  worker::QueryStatusResponse Query(std::vector<std::string> ids = {}) {
    worker::QueryStatusRequest req;
    for (auto& id : ids) req.add_task_ids(id);
    worker::QueryStatusResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    EXPECT_TRUE(stub->QueryStatus(&ctx, req, &resp).ok());
    return resp;
  }
  int CountStderr(const std::string& needle) {
    int n = 0;
    for (const auto& l : worker->StderrLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  zt::TempDir dir;
  std::unique_ptr<FakeCenter> center;
  std::unique_ptr<zt::Process> worker;
  std::unique_ptr<worker::WorkerService::Stub> stub;
};

TEST_F(WorkerProcess, StartsRegistersReportsAndStopsOnSignalInOrder) {
  zt::WriteFile(dir.file("state/worker-state-w1.json"), R"({"worker_id": "old-7", "last_seen_at": "2026-01-02T03:04:05Z"})");
  center->report_interval_sec = 1;
  StartWorker("mock-brel");
  auto regs = center->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].worker_name(), "w1");
  EXPECT_EQ(regs[0].worker_endpoint(), "unix://" + dir.file("w.sock"));
  EXPECT_EQ(regs[0].previous_worker_id(), "old-7");
  std::vector<int> types(regs[0].capabilities().node_types().begin(), regs[0].capabilities().node_types().end());
  EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 33,
                                     34, 24, 25, 26, 27, 28, 30, 31}));
  EXPECT_EQ(regs[0].capabilities().labels().at("brel_readiness"), "sayhello-v1");
  EXPECT_EQ(regs[0].capabilities().total_resources().items().at("memory_mb"), 8192);
  EXPECT_TRUE(center->WaitFor(
      [&] { return zt::ReadFile(dir.file("state/worker-state-w1.json")).find("\"worker_id\": \"w-1\"") != std::string::npos; },
      5s));

  // ONLINE once the engine answers, and reports keep coming at the interval.
  ASSERT_TRUE(WaitOnline()) << worker->AllOutput();
  size_t seen = center->statuses().size();
  ASSERT_TRUE(center->WaitFor([&] { return center->statuses().size() >= seen + 2; }, 10s));
  auto last = center->statuses().back();
  EXPECT_EQ(last.worker_id(), "w-1");
  EXPECT_EQ(last.available_resources().items().at("cpu_cores"), 4);

  auto pid_line = worker->WaitForStderr("BREL process started with PID", 1s);
  ASSERT_TRUE(pid_line);
  pid_t engine_pid = std::stoi(pid_line->substr(pid_line->rfind(' ') + 1));

  worker->Signal(SIGTERM);
  ASSERT_EQ(worker->Wait(15s), std::optional<int>(0)) << worker->AllOutput();
  worker->JoinReaders();
  std::vector<std::string> phases;
  std::regex phase(R"(phase=(\w+))");
  for (const auto& l : worker->StderrLines()) {
    std::smatch m;
    if (l.find("[NvkLifecycle]") != std::string::npos && std::regex_search(l, m, phase)) phases.push_back(m[1]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"startup", "shutdown_begin", "task_reports_drained", "shutdown_signal",
                                              "shutdown_complete", "shutdown_complete"}))
      << worker->AllOutput();
  EXPECT_TRUE(worker->WaitForStderr("trigger=signal:terminated phase=shutdown_begin", 1s));
  EXPECT_TRUE(worker->WaitForStderr("platform=linux role=worker", 1s));
  EXPECT_EQ(center->unregisters(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("w.sock")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("brel-databridge-w1.sock")));
  EXPECT_NE(::kill(engine_pid, 0), 0);  // the engine went with the worker
}

TEST_F(WorkerProcess, MockEngineStreamsAreReportedInOrder) {
  StartWorker("mock-brel");
  ASSERT_TRUE(WaitOnline());
  using center::NODE_TYPE_ASR;
  ASSERT_EQ(Dispatch(Task("t-ok", NODE_TYPE_ASR, R"({"chunks":4})")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_EQ(Dispatch(Task("t-slow", NODE_TYPE_ASR, R"({"chunks":3,"delay_ms":400})")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  EXPECT_EQ(Dispatch(Task("t-slow", NODE_TYPE_ASR, R"({"chunks":3})")).ack(), worker::DISPATCH_ACK_DUPLICATE);
  auto q = Query({"t-slow", "absent"});
  ASSERT_EQ(q.tasks_size(), 1);
  EXPECT_EQ(q.tasks(0).status(), center::TASK_STATUS_RUNNING);
  EXPECT_EQ(q.worker_status(), center::WORKER_STATUS_ONLINE);
  ASSERT_EQ(Dispatch(Task("t-err", NODE_TYPE_ASR, R"({"chunks":3,"error_at":1,"error":"[ASSET_DELETED] gone"})")).ack(),
            worker::DISPATCH_ACK_ACCEPTED);

  for (const char* id : {"t-ok", "t-slow", "t-err"}) ASSERT_TRUE(WaitDone(id)) << id << worker->AllOutput();
  auto ok = center->chunks("t-ok");
  ASSERT_EQ(ok.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ok[i].seq(), i);
    EXPECT_EQ(ok[i].is_final(), i == 3);
    EXPECT_EQ(ok[i].payload(), "{\"i\":" + std::to_string(i) + "}");
    EXPECT_EQ(ok[i].worker_id(), "w-1");
  }
  EXPECT_EQ(center->chunks("t-slow").size(), 3u);
  EXPECT_EQ(center->chunks("t-err").size(), 1u);
  EXPECT_EQ(ErrorCode("t-err"), "ASSET_DELETED");
  EXPECT_EQ(ErrorMessage("t-err"), "[ASSET_DELETED] gone");
  // Finished tasks are forgotten: the same id is a new attempt.
  EXPECT_EQ(Query({"t-ok"}).tasks_size(), 0);

  // An engine that dies mid-stream fails its task; the loop starts a new engine.
  ASSERT_EQ(Dispatch(Task("t-crash", NODE_TYPE_ASR, R"({"chunks":3,"crash_at":1})")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("t-crash"));
  EXPECT_EQ(ErrorCode("t-crash"), "STREAM_CLOSED_UNEXPECTEDLY");
  ASSERT_TRUE(worker->WaitForStderr("BREL process exited, restarting in 1 second", 10s));
  ASSERT_TRUE(center->WaitFor([&] { return CountStderr("BREL process started with PID") >= 2; }, 10s));
  ASSERT_TRUE(WaitOnline());
  ASSERT_EQ(Dispatch(Task("t-after", NODE_TYPE_ASR, R"({"chunks":1})")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("t-after"));
  EXPECT_EQ(center->chunks("t-after").size(), 1u);
}

TEST_F(WorkerProcess, ChunkReportsRetryUntilAcknowledgedAndObeyTheAck) {
  std::atomic<int> retry_attempts{0};
  center->on_chunk = [&](const FakeCenter::Chunk& c, center::ReportResultChunkResponse* resp) {
    if (c.task_id() == "t-retry" && c.seq() == 0) {
      int n = ++retry_attempts;
      if (n == 1) {
        resp->mutable_error()->set_code("CHUNK_SAVE_FAILED");
        resp->mutable_error()->set_message("disk busy");
        return grpc::Status::OK;
      }
      if (n == 2) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "store restarting");
    }
    if (c.task_id() == "t-ooo" && c.seq() == 1) resp->set_ack(center::CHUNK_ACK_OUT_OF_ORDER);
    if (c.task_id() == "t-gone") resp->set_ack(center::CHUNK_ACK_TASK_NOT_FOUND);
    if (c.task_id() == "t-dup") resp->set_ack(center::CHUNK_ACK_DUPLICATE);
    return grpc::Status::OK;
  };
  center->on_error = [&](const FakeCenter::ErrorReport& e, center::ReportErrorResponse*) {
    if (e.task_id() == "t-nf") return grpc::Status(grpc::StatusCode::NOT_FOUND, "task not found");
    return grpc::Status::OK;
  };
  StartWorker("mock-brel");
  ASSERT_TRUE(WaitOnline());
  using center::NODE_TYPE_VLM;
  for (auto [id, input] : std::vector<std::pair<std::string, std::string>>{
           {"t-retry", R"({"chunks":2})"}, {"t-ooo", R"({"chunks":3})"}, {"t-gone", R"({"chunks":3,"delay_ms":300})"},
           {"t-dup", R"({"chunks":2})"}, {"t-nf", R"({"chunks":2,"error_at":0,"error":"boom"})"}})
    ASSERT_EQ(Dispatch(Task(id, NODE_TYPE_VLM, input)).ack(), worker::DISPATCH_ACK_ACCEPTED) << id;

  ASSERT_TRUE(WaitDone("t-retry"));
  auto retried = center->chunks("t-retry");
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_EQ(retried[0].seq(), 0);
  EXPECT_EQ(retried[1].seq(), 1);
  EXPECT_EQ(center->chunk_attempts("t-retry"), 4);
  EXPECT_TRUE(center->errors("t-retry").empty());

  ASSERT_TRUE(WaitDone("t-ooo"));
  EXPECT_EQ(ErrorCode("t-ooo"), "REPORT_CHUNK_FAILED");
  EXPECT_EQ(ErrorMessage("t-ooo"), "center returned OUT_OF_ORDER ack");
  EXPECT_EQ(center->chunk_attempts("t-ooo"), 2);  // not retried

  // A center that no longer knows the task: forgotten without a failure report.
  ASSERT_TRUE(center->WaitFor([&] { return center->chunk_attempts("t-gone") >= 1; }, 10s));
  ASSERT_TRUE(center->WaitFor([&] { return Query({"t-gone"}).tasks_size() == 0; }, 5s));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(center->chunk_attempts("t-gone"), 1);
  EXPECT_TRUE(center->errors("t-gone").empty());

  ASSERT_TRUE(center->WaitFor([&] { return Query({"t-dup"}).tasks_size() == 0 && center->chunk_attempts("t-dup") == 2; }, 10s));

  // An error report the center answers NOT_FOUND is final: one attempt, the task forgotten.
  ASSERT_TRUE(WaitDone("t-nf"));
  ASSERT_TRUE(center->WaitFor([&] { return Query({"t-nf"}).tasks_size() == 0; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(center->errors("t-nf").size(), 1u);
  EXPECT_EQ(ErrorCode("t-nf"), "BREL_EXECUTION_ERROR");
  EXPECT_TRUE(worker->WaitForStderr("Failed to report error for task t-nf", 1s));

  // While the center is down, chunks wait and arrive in order once it is back.
  center->Stop();
  ASSERT_EQ(Dispatch(Task("t-down", NODE_TYPE_VLM, R"({"chunks":3})")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(worker->WaitForStderr("terminal_or_chunk_report_pending task_id=t-down attempt=2", 10s));
  center->Start();
  ASSERT_TRUE(WaitDone("t-down"));
  auto down = center->chunks("t-down");
  ASSERT_EQ(down.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(down[i].seq(), i);
}

TEST_F(WorkerProcess, RealEngineGreetingAndBadTaskInput) {
  zt::WriteFile(dir.file("package.json"), R"([{"module":"settings","package":"settings_main","version":"1"}])");
  StartWorker("brel", {"--appconfig", dir.file("package.json"), "--appdata", dir.file("data"), "--brel-extra-args",
                       R"(["--analysis-mode=cloud"])"});
  ASSERT_TRUE(WaitOnline(60s)) << worker->AllOutput();
  ASSERT_EQ(Dispatch(Dynamic("hello", {{"method_name", "/Greeting/SayHello"}})).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("hello"));
  auto chunks = center->chunks("hello");
  ASSERT_EQ(chunks.size(), 1u) << ErrorMessage("hello");
  EXPECT_EQ(chunks[0].seq(), 0);
  EXPECT_TRUE(chunks[0].is_final());
  EXPECT_NE(chunks[0].payload().find("\"message\":\"Hello world\""), std::string::npos) << chunks[0].payload();

  struct Bad {
    const char* id;
    center::Task task;
    const char* code;
    const char* message_part;
  } cases[] = {
      {"b1", Task("b1", center::NODE_TYPE_DYNAMIC_BREL, "not json"), "INVALID_REALTIME_INPUT", "method_name is empty"},
      {"b2", Task("b2", center::NODE_TYPE_DYNAMIC_BREL, "[1,2]"), "INVALID_REALTIME_INPUT", "method_name is empty"},
      {"b3", Dynamic("b3", {{"method_name", "/vlm.Vlm/SearchText"}, {"payload", {{"nosuchkey", 1}}}}),
       "BREL_INPUT_PARSE_FAILED", "failed to parse JSON input for /vlm.Vlm/SearchText"},
      {"b4", Dynamic("b4", {{"method_name", "/a/b/c"}}), "BREL_METHOD_NOT_REGISTERED", "invalid gRPC method path: /a/b/c"},
      {"b5", Dynamic("b5", {{"method_name", "/nosuch.Service/Call"}}), "BREL_METHOD_NOT_REGISTERED",
       "service descriptor not found after reflection fallback"},
      {"b6", Task("b6", center::NODE_TYPE_PROBE, "{}"), "BREL_TASK_NOT_REGISTERED", "Node type NODE_TYPE_PROBE not registered"},
  };
  for (auto& c : cases) ASSERT_EQ(Dispatch(c.task).ack(), worker::DISPATCH_ACK_ACCEPTED) << c.id;
  for (auto& c : cases) {
    ASSERT_TRUE(WaitDone(c.id)) << c.id;
    EXPECT_EQ(ErrorCode(c.id), c.code) << c.id;
    EXPECT_NE(ErrorMessage(c.id).find(c.message_part), std::string::npos) << c.id << ": " << ErrorMessage(c.id);
  }
}

TEST_F(WorkerProcess, EngineRepliesFaultsAndReflection) {
  StartWorker("fake-brel");
  ASSERT_TRUE(WaitOnline());
  // A stream whose replies never set a final flag ends with the extra "{}" chunk.
  ASSERT_EQ(Dispatch(Dynamic("rr", {{"method_name", "/rerank.Rerank/Rerank"}, {"stream", true},
                                    {"payload", {{"query", "q"}, {"documents", {"a", "b"}}}}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  // A node type with a formatter: progress 45 scaled, the description set on each reply.
  ASSERT_EQ(Dispatch(Task("vlm", center::NODE_TYPE_VLM, "{}")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  // A method only the engine knows, over reflection; and two that do not resolve.
  ASSERT_EQ(Dispatch(Dynamic("echo", {{"method_name", "/fakeext.Echo/Say"}, {"stream", true},
                                      {"payload", "{\"text\":\"hi\"}"}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_EQ(Dispatch(Dynamic("nosvc", {{"method_name", "fakeext.SayRequest/Say"}})).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_EQ(Dispatch(Dynamic("herr", {{"method_name", "/rerank.Rerank/Rerank"}, {"stream", true},
                                      {"payload", {{"documents", {"x", "ERROR"}}}}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  for (const char* id : {"rr", "vlm", "echo", "nosvc", "herr"}) ASSERT_TRUE(WaitDone(id)) << id;

  auto rr = center->chunks("rr");
  ASSERT_EQ(rr.size(), 3u);
  EXPECT_FALSE(rr[0].is_final());
  EXPECT_FALSE(rr[1].is_final());
  EXPECT_EQ(rr[2].payload(), "{}");
  EXPECT_TRUE(rr[2].is_final());
  EXPECT_NE(rr[0].payload().find("\"relevanceScore\":1"), std::string::npos) << rr[0].payload();

  auto vlm = center->chunks("vlm");
  ASSERT_EQ(vlm.size(), 2u);
  EXPECT_NE(vlm[0].payload().find("\"description\":\"a\""), std::string::npos) << vlm[0].payload();
  EXPECT_NE(vlm[1].payload().find("\"description\":\"a b \\u003c\\u0026\\u003e\""), std::string::npos) << vlm[1].payload();
  EXPECT_TRUE(vlm[1].is_final());
  EXPECT_TRUE(worker->WaitForStderr("sequence=0 progress=0.450", 1s));

  auto echo = center->chunks("echo");
  ASSERT_EQ(echo.size(), 1u) << ErrorMessage("echo");
  EXPECT_NE(echo[0].payload().find("\"echoed\":\"hi\""), std::string::npos);
  EXPECT_EQ(ErrorCode("nosvc"), "BREL_METHOD_NOT_REGISTERED");
  EXPECT_NE(ErrorMessage("nosvc").find("descriptor fakeext.SayRequest is not a service"), std::string::npos)
      << ErrorMessage("nosvc");
  EXPECT_EQ(ErrorCode("herr"), "ASSET_DELETED");
  EXPECT_EQ(ErrorMessage("herr"), "[ASSET_DELETED] the asset is gone");

  // A runtime-restart code fails the call, ends this engine once, and the worker carries on.
  ASSERT_EQ(Dispatch(Dynamic("fault", {{"method_name", "/rerank.Rerank/Rerank"}, {"stream", true},
                                       {"payload", {{"documents", {"a", "b", "FAULT"}}}}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("fault"));
  EXPECT_EQ(center->chunks("fault").size(), 2u);
  EXPECT_EQ(ErrorCode("fault"), "ANALYSIS_MODE_CHANGED");
  ASSERT_TRUE(worker->WaitForStderr("[BRELRuntimeFault] restarting BREL only code=12002", 5s));
  ASSERT_TRUE(center->WaitFor([&] { return CountStderr("BREL process started with PID") >= 2; }, 10s));
  EXPECT_EQ(CountStderr("[BRELRuntimeFault]"), 1);
  ASSERT_TRUE(WaitOnline());
  ASSERT_TRUE(center->WaitFor([&] { return Dispatch(Task("vlm2", center::NODE_TYPE_VLM, "{}")).ack() ==
                                           worker::DISPATCH_ACK_ACCEPTED; }, 10s));
  ASSERT_TRUE(WaitDone("vlm2"));
  EXPECT_EQ(center->chunks("vlm2").size(), 2u);
}

TEST_F(WorkerProcess, ControlSignalsSystemCallsAndEngineKill) {
  StartWorker("fake-brel", {}, {"FAKE_BREL_SLOW_MS=3000"});
  ASSERT_TRUE(WaitOnline());
  // Pause holds the stream (a reply already on its way may still arrive), a paused task still
  // shows as running, cancel reports CANCELED.
  ASSERT_EQ(Dispatch(Dynamic("p", {{"method_name", "/rerank.Rerank/Rerank"}, {"stream", true},
                                   {"payload", {{"documents", {"a", "SLEEP300", "b", "c", "d"}}}}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(center->WaitFor([&] { return center->chunks("p").size() >= 1; }, 10s));
  EXPECT_EQ(Control("p", center::CONTROL_SIGNAL_PAUSE).ack(), worker::CONTROL_ACK_ACCEPTED);
  size_t at_pause = center->chunks("p").size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(center->chunks("p").size(), at_pause + 1);
  auto q = Query({"p"});
  ASSERT_EQ(q.tasks_size(), 1);
  EXPECT_EQ(q.tasks(0).status(), center::TASK_STATUS_RUNNING);
  std::this_thread::sleep_for(700ms);
  EXPECT_LE(center->chunks("p").size(), at_pause + 1);
  EXPECT_EQ(Control("p", center::CONTROL_SIGNAL_CANCEL).ack(), worker::CONTROL_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("p"));
  EXPECT_EQ(ErrorCode("p"), "CANCELED");
  // The worker forgets the task right after its final report, which the center may see first.
  EXPECT_TRUE(center->WaitFor(
      [&] { return Control("p", center::CONTROL_SIGNAL_RESUME).ack() == worker::CONTROL_ACK_NOT_FOUND; }, 5s));

  // A task cancelled for a search is refused on its next attempt.
  EXPECT_EQ(Control("s1", center::CONTROL_SIGNAL_CANCEL, "preempted_for_search").ack(), worker::CONTROL_ACK_NOT_FOUND);
  auto refused = Dispatch(Task("s1", center::NODE_TYPE_VLM, "{}"));
  EXPECT_EQ(refused.ack(), worker::DISPATCH_ACK_REJECTED);
  EXPECT_EQ(refused.error().code(), "SEARCH_PREEMPTED");

  // System calls, converted both ways.
  {
    center::SystemStatisticsRequest req;
    req.mutable_head()->mutable_commhead()->set_requestid("rq-1");
    center::SystemStatisticsResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ASSERT_TRUE(stub->SystemStatistics(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.head().commhead().requestid(), "rq-1");
    EXPECT_EQ(resp.head().cost(), 7);
    EXPECT_EQ(resp.data().memorytype(), "unified");
    ASSERT_EQ(resp.data().taskresources_size(), 1);
    EXPECT_EQ(resp.data().taskresources(0).activateinstances(), 2);
  }
  {
    center::SystemPreRunRequest req;
    req.mutable_data()->set_memorybudget(8);
    center::SystemPreRunResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ASSERT_TRUE(stub->SystemPreRun(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.data().memorybudget(), 4);
    EXPECT_EQ(resp.data().recommendedrunners(0).recommendedrunners(0).recommendedrunners(0).task(), "innermost");
  }
  {
    center::SystemCleanupRequest req;
    req.mutable_data()->add_targets("a");
    req.mutable_data()->add_targets("b");
    center::SystemCleanupResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ASSERT_TRUE(stub->SystemCleanup(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.head().msg(), "cleaned 2");
  }
  {
    center::SystemPrepareSearchRequest req;
    req.mutable_data()->set_operation_id("op-1");
    center::SystemPrepareSearchResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ASSERT_TRUE(stub->SystemPrepareSearch(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.data().operation_id(), "op-1");
    EXPECT_TRUE(resp.data().ready_for_search());
    EXPECT_FALSE(resp.data().GetReflection()->GetUnknownFields(resp.data()).empty());  // the engine's service list travels on
  }
  {
    center::SystemAllTasksRequest req;
    center::SystemAllTasksResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
    grpc::Status s = stub->SystemAllTasks(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    auto line = worker->WaitForStderr("SystemAllTasks BREL call error", 5s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_search(*line, std::regex(R"(deadline_remaining_at_start=[45]\d\dms)"))) << *line;
  }

  // Killing the engine by its id restarts it.
  worker::KillBrelInstancesByIDsRequest kill;
  kill.add_instance_ids("w1-brel");
  kill.add_instance_ids("other");
  kill.add_instance_ids("w1-brel");
  worker::KillBrelInstancesByIDsResponse killed;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  ASSERT_TRUE(stub->KillBrelInstancesByIDs(&ctx, kill, &killed).ok());
  EXPECT_EQ(std::vector<std::string>(killed.killed_instance_ids().begin(), killed.killed_instance_ids().end()),
            (std::vector<std::string>{"w1-brel", "w1-brel"}));
  ASSERT_TRUE(center->WaitFor([&] { return CountStderr("BREL process started with PID") >= 2; }, 10s));
  ASSERT_TRUE(WaitOnline());
}

TEST_F(WorkerProcess, RuntimeReloadStopsAndStartsTheEngineWithNewArguments) {
  // The engine ignores the terminate signal, so a stop lasts the 3 s until the kill.
  StartWorker("fake-brel", {"--brel-extra-args", R"(["--keep"])"}, {"FAKE_BREL_IGNORE_TERM=1"});
  ASSERT_TRUE(WaitOnline());
  auto rt = runtime::WorkerRuntimeService::NewStub(grpc::CreateChannel("unix:" + dir.file("w.sock"), grpc::InsecureChannelCredentials()));
  auto change = [&](uint64_t rev, const std::string& phase, const std::string& mode = "", const std::string& proxy = "",
                    std::vector<std::string> args = {}) {
    runtime::ChangeRequest req;
    req.set_revision(rev);
    req.set_phase(phase);
    req.set_analysis_mode(mode);
    req.set_cloud_proxy_endpoint(proxy);
    for (auto& a : args) req.add_brel_extra_args(a);
    runtime::ChangeResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    return rt->Change(&ctx, req, &resp);
  };
  ASSERT_EQ(Dispatch(Dynamic("long", {{"method_name", "/rerank.Rerank/Rerank"}, {"stream", true},
                                      {"payload", {{"documents", {"SLEEP5000", "a"}}}}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  EXPECT_EQ(change(6, "start", "local").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // Two equal stops share one change; a different request meanwhile is refused.
  grpc::Status stop, joined;
  std::thread first([&] { stop = change(5, "stop"); });
  ASSERT_TRUE(center->WaitFor([&] { return !center->errors("long").empty(); }, 10s));  // the stop has begun
  std::thread second([&] { joined = change(5, "stop"); });
  grpc::Status busy = change(5, "start", "local");
  first.join();
  second.join();
  ASSERT_TRUE(stop.ok()) << stop.error_message();
  EXPECT_TRUE(joined.ok()) << joined.error_message();
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(busy.error_message(), "runtime change still in progress");
  EXPECT_TRUE(worker->WaitForStderr("phase=shutdown_complete", 5s));
  EXPECT_EQ(CountStderr("phase=shutdown_complete"), 1);  // one engine ended
  ASSERT_TRUE(WaitDone("long"));
  EXPECT_EQ(ErrorCode("long"), "ANALYSIS_MODE_CHANGED");
  auto held = Dispatch(Task("held", center::NODE_TYPE_VLM, "{}"));
  EXPECT_EQ(held.ack(), worker::DISPATCH_ACK_REJECTED);
  EXPECT_EQ(held.error().code(), "");
  {
    runtime::InspectResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE(rt->Inspect(&ctx, runtime::InspectRequest(), &resp).ok());
    EXPECT_EQ(resp.revision(), 5u);
  }
  struct Refusal {
    uint64_t rev;
    const char* phase;
    const char* mode;
    const char* proxy;
    grpc::StatusCode code;
    const char* message;
  } refusals[] = {
      {4, "stop", "", "", grpc::StatusCode::FAILED_PRECONDITION, "stale runtime revision"},
      {0, "stop", "", "", grpc::StatusCode::FAILED_PRECONDITION, "stale runtime revision"},
      {6, "start", "local", "", grpc::StatusCode::FAILED_PRECONDITION, "stop runtime first"},
      {5, "start", "Local", "", grpc::StatusCode::INVALID_ARGUMENT, "invalid runtime configuration"},
      {5, "start", "cloud", "", grpc::StatusCode::INVALID_ARGUMENT, "invalid runtime configuration"},
      {5, "pause", "", "", grpc::StatusCode::INVALID_ARGUMENT, "unknown runtime phase"},
  };
  for (const Refusal& r : refusals) {
    grpc::Status s = change(r.rev, r.phase, r.mode, r.proxy);
    EXPECT_EQ(s.error_code(), r.code) << r.rev << " " << r.phase << " " << r.mode;
    EXPECT_EQ(s.error_message(), r.message);
  }
  EXPECT_TRUE(change(5, "stop").ok());  // a repeated stop
  grpc::Status start = change(5, "start", "hybrid", "/tmp/proxy.sock", {"F", "--analysis-mode", "cloud", "--hybrid=x"});
  ASSERT_TRUE(start.ok()) << start.error_message();
  ASSERT_TRUE(worker->WaitForStdout("--loglevel debug F --hybrid", 10s)) << worker->AllOutput();
  ASSERT_TRUE(WaitOnline());
  EXPECT_TRUE(change(5, "start", "hybrid", "/tmp/proxy.sock").ok());  // a repeated start
  EXPECT_TRUE(change(5, "stop").ok());                                // answered as done
  ASSERT_EQ(Dispatch(Task("after", center::NODE_TYPE_VLM, "{}")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("after"));
}

TEST_F(WorkerProcess, FaceMatchingReplaysTheFaceNodeOutput) {
  auto chunk = [](int seq, const std::string& payload) {
    center::NodeOutputChunk c;
    c.set_seq(seq);
    c.set_payload(payload);
    return c;
  };
  center->node_outputs["face"] = {
      chunk(0, R"({"progress":10,"result":{"key_frames":[1]}})"),
      chunk(1, "{}"),
      chunk(2, R"({"progress":20,"result":{}})"),  // empty and not final: skipped
      chunk(3, R"({"progress":50,"result":{"video_clips":[{"start":1,"end":2}]}})"),
      chunk(4, R"({"progress":100,"result":{"key_frames":[7]}})"),
  };
  center->node_outputs["empty"] = {chunk(0, R"({"progress":10,"result":{}})")};
  StartWorker("fake-brel");
  ASSERT_TRUE(WaitOnline());
  const std::string method = "/asset_manager.AssetManager/MatchFilePersons";
  ASSERT_EQ(Dispatch(Dynamic("m1", {{"method_name", method}, {"source_node_id", "face"},
                                    {"videoURL", "file:///v.mp4"}, {"faceThreshold", 0.5}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("m1"));
  auto out = center->chunks("m1");
  ASSERT_EQ(out.size(), 4u) << ErrorMessage("m1");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i].seq(), i);
    EXPECT_EQ(out[i].is_final(), i == 3);
  }
  EXPECT_EQ(out[3].payload(), "{}");
  worker->JoinReaders();
  std::vector<nlohmann::json> batches;
  for (const auto& l : worker->StdoutLines())
    if (l.rfind("match_request ", 0) == 0) batches.push_back(nlohmann::json::parse(l.substr(14)));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0]["videoURL"], "file:///v.mp4");
  EXPECT_EQ(batches[0]["faceThreshold"], 0.5);
  EXPECT_EQ(batches[0]["minClipGaps"], 0);
  EXPECT_FALSE(batches[1].contains("videoURL"));
  EXPECT_FALSE(batches[0].value("isFinal", false));
  EXPECT_TRUE(batches[2].value("isFinal", false));
  EXPECT_EQ(batches[2]["result"]["keyFrames"][0], 7);

  for (auto [id, input, code, part] : std::vector<std::tuple<std::string, nlohmann::json, std::string, std::string>>{
           {"m2", {{"method_name", method}, {"source_node_id", "empty"}, {"videoURL", "v"}}, "SEND_REQUEST_FAILED",
            "upstream node empty produced no final face result"},
           {"m3", {{"method_name", method}, {"source_node_id", "face"}}, "BREL_INPUT_PARSE_FAILED",
            "source_node_id and videoURL are required"},
           {"m4", {{"method_name", method}, {"source_node_id", "missing"}, {"videoURL", "v"}}, "STREAM_START_FAILED",
            "subscribe to missing output"}}) {
    ASSERT_EQ(Dispatch(Dynamic(id, input)).ack(), worker::DISPATCH_ACK_ACCEPTED);
    ASSERT_TRUE(WaitDone(id)) << id;
    EXPECT_EQ(ErrorCode(id), code) << id << ": " << ErrorMessage(id);
    EXPECT_NE(ErrorMessage(id).find(part), std::string::npos) << id << ": " << ErrorMessage(id);
  }
}

TEST_F(WorkerProcess, ShutdownFileReportsModeChangeAndKillsAnEngineIgnoringTerm) {
  std::string file = dir.file("shutdown");
  StartWorker("fake-brel", {"--shutdown-file", file}, {"FAKE_BREL_IGNORE_TERM=1"});
  ASSERT_TRUE(WaitOnline());
  ASSERT_EQ(Dispatch(Dynamic("long", {{"method_name", "/rerank.Rerank/Rerank"}, {"stream", true},
                                      {"payload", {{"documents", {"SLEEP5000", "a"}}}}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  zt::WriteFile(file, "analysis_mode_changed");
  ASSERT_EQ(worker->Wait(15s), std::optional<int>(0)) << worker->AllOutput();
  worker->JoinReaders();
  EXPECT_EQ(ErrorCode("long"), "ANALYSIS_MODE_CHANGED");
  EXPECT_TRUE(worker->WaitForStderr("trigger=supervisor_control_file phase=shutdown_force signal=kill forced=true", 1s))
      << worker->AllOutput();
  EXPECT_TRUE(worker->WaitForStderr("forced=true active_tasks=0", 1s));
}

TEST_F(WorkerProcess, SignalShutdownSendsNoFailureReports) {
  StartWorker("fake-brel");
  ASSERT_TRUE(WaitOnline());
  ASSERT_EQ(Dispatch(Dynamic("long", {{"method_name", "/rerank.Rerank/Rerank"}, {"stream", true},
                                      {"payload", {{"documents", {"SLEEP5000", "a"}}}}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  worker->Signal(SIGINT);
  ASSERT_EQ(worker->Wait(15s), std::optional<int>(0)) << worker->AllOutput();
  EXPECT_TRUE(center->errors("long").empty());
  EXPECT_EQ(center->unregisters(), 1);
}

TEST_F(WorkerProcess, AnEngineThatNeverAnswersIsNotReady) {
  StartWorker("fake-brel", {}, {"FAKE_BREL_HELLO_CODE=1000"});
  auto refused = Dispatch(Task("t1", center::NODE_TYPE_VLM, "{}"));
  EXPECT_EQ(refused.ack(), worker::DISPATCH_ACK_REJECTED);
  EXPECT_EQ(refused.error().code(), "BREL_NOT_READY");
  EXPECT_EQ(refused.error().message(), "BREL SayHello has not confirmed readiness");
  // A cloud task needs no local engine, but local mode has no proxy for it.
  auto cloud = Dispatch(Task("c1", center::NODE_TYPE_VLM, "{}", {{"__cloud_execution__", "true"}}));
  EXPECT_EQ(cloud.ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("c1"));
  EXPECT_EQ(ErrorCode("c1"), "CLOUD_PROXY_UNAVAILABLE");
  auto line = worker->WaitForStderr("BREL process failed startup check", 60s);
  ASSERT_TRUE(line) << worker->AllOutput();
  EXPECT_NE(line->find("Greeting.SayHello returned non-zero code: 1000"), std::string::npos) << *line;
  EXPECT_TRUE(worker->WaitForStderr("phase=startup_failed", 5s));
  for (const auto& s : center->statuses()) EXPECT_EQ(s.worker_status(), center::WORKER_STATUS_UNSPECIFIED);
}

TEST_F(WorkerProcess, StartErrorsEndWithStatusOne) {
  std::string bin = zt::BinaryPath("brel-worker");
  std::string engine = zt::BinaryPath("mock-brel");
  std::vector<std::string> base{"--center-endpoint", "unix://" + dir.file("c.sock"), "--endpoint",
                                "unix://" + dir.file("w.sock")};
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--analysis-mode", "Local", "--state-dir", dir.path(), "--brel-bin-path", engine}, "invalid analysis mode"},
      {{"--analysis-mode", "cloud", "--brel-cloud-proxy-endpoint", " ", "--state-dir", dir.path()},
       "cloud analysis mode requires a cloud proxy endpoint"},
      {{"--brel-extra-args", R"({"a":1})", "--state-dir", dir.path()}, "Error: --brel-extra-args must be a JSON string array"},
      {{"--brel-extra-args", R"(["a",2])", "--state-dir", dir.path()}, "Error: --brel-extra-args must be a JSON string array"},
      {{"--brel-bin-path", engine}, "Error: --state-dir flag is required"},
      {{"--state-dir", dir.path()}, "Error: --brel-bin-path is mandatory for Worker wrapper."},
      {{"--no-such-flag"}, "flag provided but not defined"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    zt::Process::Options options;
    options.env = {"TMPDIR=" + dir.path()};
    auto r = zt::Run(bin, args, 20s, options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  // A live socket at the endpoint belongs to someone else: refused, and left alone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.file("w.sock");
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  zt::Process::Options options;
  options.env = {"TMPDIR=" + dir.path()};
  auto r = zt::Run(bin, {"--center-endpoint", "unix://" + dir.file("c.sock"), "--endpoint", "unix://" + path,
                         "--state-dir", dir.path(), "--brel-bin-path", engine}, 20s, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to listen on unix endpoint"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(fd);

  // A stale socket file is cleared; a cut state file registers without a previous id; no
  // center at all ends the start within the registration deadline.
  zt::WriteFile(dir.file("state/worker-state-w1.json"), R"({"worker_id": "w-9", "last_se)");
  StartWorker("mock-brel");
  EXPECT_EQ(center->registrations().at(0).previous_worker_id(), "");
}

TEST_F(WorkerProcess, NoCenterEndsTheStart) {
  center->Stop();
  zt::Process::Options options;
  options.env = {"TMPDIR=" + dir.path()};
  auto r = zt::Run(zt::BinaryPath("brel-worker"),
                   {"--worker-name", "w1", "--center-endpoint", "unix://" + dir.file("c.sock"), "--endpoint",
                    "unix://" + dir.file("w.sock"), "--brel-bin-path", zt::BinaryPath("mock-brel"), "--state-dir",
                    dir.file("state")},
                   30s, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to register with Center"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("w.sock")));
}

}  // namespace

namespace {

TEST_F(WorkerProcess, AnOrphanedEngineIsEndedByItsPidFileAndNothingElse) {
  StartWorker("mock-brel");
  ASSERT_TRUE(WaitOnline());
  auto line = worker->WaitForStderr("BREL process started with PID", 1s);
  ASSERT_TRUE(line);
  pid_t orphan = std::stoi(line->substr(line->rfind(' ') + 1));
  // A process whose command line merely mentions the engine socket is not ours to end.
  auto decoy = zt::Process::Start("/bin/sh", {"-c", "sleep 60; : " + dir.file("brel-databridge-w1.sock")});
  worker->Kill();  // the worker dies; its engine lives on
  ASSERT_EQ(::kill(orphan, 0), 0);

  StartWorker("mock-brel");  // the stale worker socket is cleared too
  EXPECT_TRUE(worker->WaitForStderr("Killing orphaned brel process " + std::to_string(orphan), 1s)) << worker->AllOutput();
  EXPECT_TRUE(center->WaitFor([&] { return ::kill(orphan, 0) != 0; }, 5s));
  EXPECT_TRUE(decoy->running());
  ASSERT_TRUE(WaitOnline());
  EXPECT_EQ(center->registrations().back().previous_worker_id(), "w-1");
}

TEST_F(WorkerProcess, LogFilesKeepTheWorkerAndEngineOutputAtTheirLevels) {
  std::vector<std::string> env{"ZELKOR_TEST_HOME=" + dir.path(), "HOME=" + dir.path()};
  StartWorkerLogged("fake-brel", {"--log-file", "~/logs/w.log"}, env, "debug");
  ASSERT_TRUE(WaitOnline());
  ASSERT_EQ(Dispatch(Task("v", center::NODE_TYPE_VLM, "{}")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("v"));
  worker->Signal(SIGTERM);
  ASSERT_EQ(worker->Wait(15s), std::optional<int>(0));
  std::string wlog = zt::ReadFile(dir.file("logs/w.log"));
  std::string blog = zt::ReadFile(dir.file("logs/brel-databridge-w1.log"));
  EXPECT_NE(wlog.find("Worker registered successfully. Assigned ID: w-1"), std::string::npos) << wlog;
  EXPECT_NE(blog.find("fake-brel serving on"), std::string::npos) << blog;
  EXPECT_TRUE(std::regex_search(blog, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[TaskTrace\] brel_request task_id=v workflow_id=wf-1 node_id=node-v method=/vlm.Vlm/Add head=\{"commHead":\{"version":1,"requestId":"req-v-\d+"\}\} data=\{\})")))
      << blog;

  // At "warn" only warning and error lines reach the worker's log, and no request lines the
  // engine's.
  std::filesystem::remove_all(dir.file("logs"));
  StartWorkerLogged("fake-brel", {"--log-file", "~/logs/w.log"}, env, "WARN ");
  ASSERT_TRUE(center->WaitFor([&] {
    auto s = center->statuses();
    return !s.empty() && s.back().worker_id() == "w-2" && s.back().worker_status() == center::WORKER_STATUS_ONLINE;
  }, 20s));
  ASSERT_EQ(Dispatch(Task("v2", center::NODE_TYPE_VLM, "{}")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("v2"));
  worker->Signal(SIGTERM);
  ASSERT_EQ(worker->Wait(15s), std::optional<int>(0));
  wlog = zt::ReadFile(dir.file("logs/w.log"));
  blog = zt::ReadFile(dir.file("logs/brel-databridge-w1.log"));
  EXPECT_NE(wlog.find("Worker runtime log level: warn"), std::string::npos) << wlog;
  EXPECT_NE(wlog.find("phase=shutdown_complete"), std::string::npos);
  EXPECT_EQ(wlog.find("Worker registered successfully"), std::string::npos);
  EXPECT_EQ(blog.find("brel_request"), std::string::npos);
}

TEST_F(WorkerProcess, CloudTasksGoToTheProxyAndEndWithTheEmptyChunk) {
  auto proxy = zt::Process::Start(zt::BinaryPath("fake-brel"), {"--host", dir.file("proxy.sock")});
  ASSERT_TRUE(proxy->WaitForStdout("fake-brel serving", 10s));
  StartWorker("fake-brel", {"--analysis-mode", "hybrid", "--brel-cloud-proxy-endpoint", "unix://" + dir.file("proxy.sock")});
  ASSERT_TRUE(WaitOnline());
  ASSERT_EQ(Dispatch(Task("c", center::NODE_TYPE_VLM, "{}", {{"__cloud_execution__", "true"}, {"__analysis_mode__", "hybrid"}})).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("c"));
  auto chunks = center->chunks("c");
  ASSERT_EQ(chunks.size(), 3u) << ErrorMessage("c");
  EXPECT_FALSE(chunks[1].is_final());  // the proxy's own final flag is not trusted
  EXPECT_EQ(chunks[2].payload(), "{}");
  EXPECT_TRUE(chunks[2].is_final());
  EXPECT_TRUE(proxy->WaitForStdout("analysis_mode=hybrid", 1s));
}

}  // namespace

namespace {

TEST_F(WorkerProcess, AnAddressWithAPortIsServedOverTcp) {
  zt::Process::Options options;
  options.env = {"TMPDIR=" + dir.path()};
  worker = zt::Process::Start(zt::BinaryPath("brel-worker"),
                              {"--worker-name", "w1", "--center-endpoint", dir.file("c.sock"), "--endpoint", "127.0.0.1:0",
                               "--brel-bin-path", zt::BinaryPath("mock-brel"), "--state-dir", dir.file("state")},
                              options);
  ASSERT_TRUE(center->WaitFor([&] { return !center->registrations().empty(); }, 20s)) << worker->AllOutput();
  std::string announced = center->registrations()[0].worker_endpoint();
  ASSERT_TRUE(std::regex_match(announced, std::regex(R"(127\.0\.0\.1:[1-9]\d*)"))) << announced;
  stub = worker::WorkerService::NewStub(grpc::CreateChannel(announced, grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(WaitOnline());
  EXPECT_EQ(Query().worker_status(), center::WORKER_STATUS_ONLINE);
}

}  // namespace

namespace {

TEST_F(WorkerProcess, SearchTasksRunOneAtATime) {
  StartWorker("fake-brel");
  ASSERT_TRUE(WaitOnline());
  auto search = [](const std::string& id, const std::string& query) {
    return Dynamic(id, {{"method_name", "/search_orchestrator.SearchOrchestrator/Search"}, {"stream", true},
                        {"payload", {{"query", query}}}});
  };
  ASSERT_EQ(Dispatch(search("s1", "SLEEP800")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(worker->WaitForStderr("Locked searchOrchestratorMu. Starting execution of search task s1", 10s));
  ASSERT_EQ(Dispatch(search("s2", "now")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  // Another kind of task is not held behind the search.
  ASSERT_EQ(Dispatch(Task("v", center::NODE_TYPE_VLM, "{}")).ack(), worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(WaitDone("v"));
  EXPECT_TRUE(center->chunks("s1").empty());
  ASSERT_TRUE(WaitDone("s1"));
  ASSERT_TRUE(WaitDone("s2"));
  worker->JoinReaders();
  auto lines = worker->StderrLines();
  auto index = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  long waiting = index("Locking searchOrchestratorMu for task s2");
  long first_done = index("Task s1 completed successfully");
  long second_locked = index("Locked searchOrchestratorMu. Starting execution of search task s2");
  ASSERT_GE(waiting, 0);
  ASSERT_GE(first_done, 0);
  EXPECT_LT(waiting, first_done);
  EXPECT_GT(second_locked, first_done);
  EXPECT_TRUE(center->chunks("s2").back().is_final());
}

TEST_F(WorkerProcess, DefaultSocketsGoToAPrivateFolderWithoutTmpdir) {
  // A name of its own, since the private folder is shared by every test of this user.
  std::string name = "t" + std::to_string(::getpid());
  zt::Process::Options options;
  options.env = {"TMPDIR="};
  worker = zt::Process::Start(zt::BinaryPath("brel-worker"),
                              {"--worker-name", name, "--center-endpoint", "unix://" + dir.file("c.sock"),
                               "--brel-bin-path", zt::BinaryPath("mock-brel"), "--state-dir", dir.file("state")},
                              options);
  ASSERT_TRUE(center->WaitFor([&] { return !center->registrations().empty(); }, 20s)) << worker->AllOutput();
  std::string folder = "/tmp/norvik-" + std::to_string(::getuid());
  EXPECT_EQ(center->registrations()[0].worker_endpoint(), "unix://" + folder + "/dag-worker-" + name + ".sock");
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(center->WaitFor([&] { return std::filesystem::exists(folder + "/brel-databridge-" + name + ".sock"); }, 10s));
  worker->Signal(SIGTERM);
  ASSERT_EQ(worker->Wait(15s), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(folder + "/dag-worker-" + name + ".sock"));
}

}  // namespace

namespace {

TEST_F(WorkerProcess, StatusComesAtTheIntervalWhenIdleAndEveryTwoSecondsWithTasks) {
  center->report_interval_sec = 0;  // 10 s
  StartWorker("mock-brel");
  ASSERT_TRUE(WaitOnline());
  // Idle: after the readiness report, nothing for a while.
  std::this_thread::sleep_for(500ms);
  size_t idle = center->statuses().size();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(center->statuses().size(), idle);
  // A running task: a report at once on acceptance, then every 2 s, each listing the task.
  ASSERT_EQ(Dispatch(Task("long", center::NODE_TYPE_ASR, R"({"chunks":2,"delay_ms":4000})")).ack(),
            worker::DISPATCH_ACK_ACCEPTED);
  ASSERT_TRUE(center->WaitFor([&] { return center->statuses().size() >= idle + 3; }, 8s));
  auto statuses = center->statuses();
  const auto& last = statuses.back();
  ASSERT_EQ(last.task_reports_size(), 1);
  EXPECT_EQ(last.task_reports(0).task_id(), "long");
}

}  // namespace
