// The engine as a real process on a Unix socket, called by a real gRPC client: greeting and
// request ids, shutdown on SIGTERM, start errors and their exit statuses, the data folders, the
// refusal to take over a socket path, and the loopback-only profiling endpoint.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "greeting.grpc.pb.h"
#include "nvk/workermgr/v1/worker.grpc.pb.h"
#include "support/test_support.h"
#include "system.grpc.pb.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;

namespace {

class Brel : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::WriteFile(dir.file("package.json"), R"([{"module":"settings","package":"settings_main","version":"1"}])");
    socket = dir.file("e.sock");
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args{"--host", socket, "--appconfig", dir.file("package.json"), "--appdata",
                                  dir.file("data"), "--analysis-mode", "cloud"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::unique_ptr<zt::Process> StartEngine(std::vector<std::string> extra = {}) {
    auto p = zt::Process::Start(zt::BinaryPath("brel"), Args(std::move(extra)));
    EXPECT_TRUE(p->WaitForStdout("to start grpc server", 20s)) << p->AllOutput();
    return p;
  }
  // Attaches one worker, "alpha", to a manager on "mgr.sock" in the test folder.
  std::vector<std::string> WorkerArgs() {
    zt::WriteFile(dir.file("workers.yaml"), "- worker_cluster_name: default\n  workers: [{worker_name: alpha}]\n");
    return {"--nvk-workermgr", "unix:" + dir.file("mgr.sock"), "--nvk-worker-config", dir.file("workers.yaml"),
            "--nvk-worker-endpoint", "unix:" + socket};
  }
  std::shared_ptr<grpc::Channel> Channel() { return grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()); }

  zt::TempDir dir;
  std::string socket;
};

TEST_F(Brel, SayHelloAnswersWithHeadAndRequestId) {
  auto engine = StartEngine();
  auto stub = Greeting::NewStub(Channel());
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    zrpc::common::EmptyRequest req;
    req.mutable_head()->mutable_commhead()->set_requestid("req-1");
    GreetingResponse resp;
    grpc::Status s = stub->SayHello(&ctx, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(resp.head().code(), 0);
    EXPECT_EQ(resp.head().msg(), "ok");
    EXPECT_EQ(resp.head().commhead().requestid(), "req-1");
    EXPECT_EQ(resp.data().message(), "Hello world");
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    zrpc::common::EmptyRequest req;  // no head at all
    GreetingResponse resp;
    ASSERT_TRUE(stub->SayHello(&ctx, req, &resp).ok());
    EXPECT_TRUE(std::regex_match(resp.head().commhead().requestid(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << resp.head().commhead().requestid();
  }
  // The request's id names the log lines of the call.
  EXPECT_TRUE(engine->WaitForStdout("req-1", 5s));

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(15s), 0) << engine->AllOutput();
  EXPECT_TRUE(engine->WaitForStdout("grpc stopped gracefully", 1s));
  EXPECT_FALSE(std::filesystem::exists(socket));  // the listener took its socket file along
}

TEST_F(Brel, UnimplementedMethodsAnswerInTheHead) {
  auto engine = StartEngine();
  auto stub = system_pb::System::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  system_pb::CleanupRequest req;
  zrpc::common::EmptyResponse resp;
  ASSERT_TRUE(stub->Cleanup(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.head().code(), 999);
  EXPECT_EQ(resp.head().msg(), "rpc error: code = Unimplemented desc = method Cleanup not implemented");
}

TEST_F(Brel, SetupCreatesTheDataFolders) {
  auto engine = StartEngine();
  for (const char* sub : {"", "/gallery", "/gallery/head", "/sqlite"}) {
    struct stat st;
    std::string path = dir.file("data") + sub;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0744u) << path;
  }
}

TEST_F(Brel, StartErrorsExitWithTheirLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* line;
  } cases[] = {
      {{"--analysis-mode", "Local"}, 1, "invalid --analysis-mode: expected local, hybrid or cloud"},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"--appconfig", "/no/such/package.json"}, 1, "failed to open /no/such/package.json"},
      {{"--pprof", "127.0.0.1:0", "--pprof-block-rate", "-1"}, 1, "pprof sampling rates must be non-negative"},
      {{"--pprof", "0.0.0.0:0"}, 1, "must be a loopback address"},
      {{"--simulate-runtime-error", "12003"}, 1,
       "server stopped for recovery: code: 1000, message: invalid --simulate-runtime-error \"12003\": use fatal, "
       "restart-required, 12001, or 12002"},
      {{"--analysis-mode", "local"}, 1, "zudivi startup failed: "},
  };
  for (const auto& c : cases) {
    auto r = zt::Run(zt::BinaryPath("brel"), Args(c.args), 20s);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << c.line << "\n" << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(socket)) << c.line;  // nothing listens after a start error
  }
  auto help = zt::Run(zt::BinaryPath("brel"), {"-h"}, 20s);
  EXPECT_EQ(help.status, 0);
}

TEST_F(Brel, ExistingFileOrLiveSocketIsNeverTakenOver) {
  zt::WriteFile(socket, "not a socket");
  auto r = zt::Run(zt::BinaryPath("brel"), Args({}), 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("failed to listen " + socket), std::string::npos) << r.out;
  EXPECT_EQ(zt::ReadFile(socket), "not a socket");
  std::filesystem::remove(socket);

  auto first = StartEngine();
  auto second = zt::Run(zt::BinaryPath("brel"), Args({}), 20s);
  EXPECT_EQ(second.status, 1);
  // The first engine still answers on its socket.
  auto stub = Greeting::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  GreetingResponse resp;
  EXPECT_TRUE(stub->SayHello(&ctx, zrpc::common::EmptyRequest(), &resp).ok());
  EXPECT_EQ(resp.data().message(), "Hello world");
}

TEST_F(Brel, ProfilingEndpointOnLoopback) {
  auto engine = StartEngine({"--pprof", "127.0.0.1:0"});
  auto line = engine->WaitForStdout("pprof listening at http://", 5s);
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/debug/pprof/")));
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto cmdline = client.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("--pprof"), std::string::npos);
  for (const char* route : {"/debug/pprof/profile", "/debug/pprof/heap", "/debug/pprof/trace", "/debug/pprof/symbol"}) {
    auto r = client.Get(route);
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->status, 501) << route;
    EXPECT_NE(r->body.find("not supported"), std::string::npos);
  }
}

// A worker manager that registers every worker, holds every long poll and records leaving.
class Manager final : public nvk::workermgr::v1::WorkerManagerService::Service {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext* ctx, const nvk::workermgr::v1::RegisterWorkerRequest* req,
                              nvk::workermgr::v1::RegisterWorkerResponse* resp) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      registered.push_back(req->worker().worker_name());
      if (!hold_registration) {
        resp->add_binding_ids(req->worker().worker_name() + "-b1");
        return grpc::Status::OK;
      }
    }
    // Never answers: the caller gives up first.
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  }
  grpc::Status GetTask(grpc::ServerContext* ctx, const nvk::workermgr::v1::GetTaskRequest*,
                       nvk::workermgr::v1::GetTaskResponse*) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++polls;
    }
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  }
  grpc::Status UnregisterWorker(grpc::ServerContext*, const nvk::workermgr::v1::UnregisterWorkerRequest* req,
                                google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> lock(mu);
    unregistered.push_back(req->worker().worker_name());
    return grpc::Status::OK;
  }
  // Waits (up to 20 s) until `done` holds under the lock.
  bool WaitUntil(const std::function<bool()>& done) {
    for (auto limit = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < limit;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mu);
    return done();
  }

  std::mutex mu;
  bool hold_registration = false;
  int polls = 0;
  std::vector<std::string> registered, unregistered;
};

// Serves `manager` on the Unix socket `socket`.
std::unique_ptr<grpc::Server> ServeManager(const std::string& socket, Manager* manager) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(manager);
  return builder.BuildAndStart();
}

TEST_F(Brel, WorkerBindingsAttachAfterServingAndLeaveOnShutdown) {
  Manager manager;
  auto mgr = ServeManager(dir.file("mgr.sock"), &manager);
  auto engine = StartEngine(WorkerArgs());
  // The binding is attached once its long poll reaches the manager.
  ASSERT_TRUE(manager.WaitUntil([&] { return manager.polls > 0; })) << engine->AllOutput();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(20s), 0) << engine->AllOutput();
  std::lock_guard<std::mutex> lock(manager.mu);
  EXPECT_EQ(manager.registered, std::vector<std::string>{"alpha"});
  EXPECT_EQ(manager.unregistered, std::vector<std::string>{"alpha"});
  mgr->Shutdown(std::chrono::system_clock::now() + 1s);
}

TEST_F(Brel, ShutdownSignalDuringWorkerRegistrationIsAnOrderlyStop) {
  Manager manager;
  manager.hold_registration = true;
  auto mgr = ServeManager(dir.file("mgr.sock"), &manager);
  auto engine = StartEngine(WorkerArgs());
  ASSERT_TRUE(manager.WaitUntil([&] { return !manager.registered.empty(); })) << engine->AllOutput();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(20s), 0) << engine->AllOutput();
  EXPECT_TRUE(engine->WaitForStdout("received shutdown signal", 5s)) << engine->AllOutput();
  std::lock_guard<std::mutex> lock(manager.mu);
  // The registration may have been recorded on the manager's side: the worker leaves anyway.
  EXPECT_EQ(manager.unregistered, std::vector<std::string>{"alpha"});
  EXPECT_EQ(manager.polls, 0);
  mgr->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
