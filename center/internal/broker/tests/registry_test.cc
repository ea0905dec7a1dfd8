// The worker registry over a real store and engine, with fake workers serving WorkerService on
// Unix sockets: how ids are resolved, how endpoints are dialled, what recovery and the start-up
// gates do to a registration, the resource fit and control signals.
#include <atomic>
#include <mutex>
#include <set>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "center/internal/broker/dispatcher.h"
#include "center/internal/broker/recovery.h"
#include "center/internal/dag/tests/engine_fixture.h"
#include "center/internal/storage/sqlite/workers.h"

namespace norvik::broker {
namespace {

// A worker that answers ApplyControl with a set acknowledgement and records what it got.
class FakeWorker final : public worker::WorkerService::Service {
 public:
  explicit FakeWorker(std::string socket) : socket_(std::move(socket)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix://" + socket_, grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeWorker() override { server_->Shutdown(); }
  const std::string& endpoint() const { return socket_; }

  grpc::Status ApplyControl(grpc::ServerContext*, const worker::ApplyControlRequest* req,
                            worker::ApplyControlResponse* resp) override {
    std::lock_guard<std::mutex> lock(mu_);
    controls_.push_back(*req);
    resp->set_ack(ack_);
    return grpc::Status::OK;
  }
  void SetAck(worker::ControlAck ack) {
    std::lock_guard<std::mutex> lock(mu_);
    ack_ = ack;
  }
  std::vector<worker::ApplyControlRequest> Controls() {
    std::lock_guard<std::mutex> lock(mu_);
    return controls_;
  }

 private:
  std::string socket_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  worker::ControlAck ack_ = worker::CONTROL_ACK_ACCEPTED;
  std::vector<worker::ApplyControlRequest> controls_;
};

pb::WorkerCapabilities Caps(std::map<std::string, double> totals, std::map<std::string, std::string> labels = {}) {
  pb::WorkerCapabilities caps;
  for (const auto& [k, v] : totals) (*caps.mutable_total_resources()->mutable_items())[k] = v;
  for (const auto& [k, v] : labels) (*caps.mutable_labels())[k] = v;
  return caps;
}

class RegistryTest : public dag::EngineTest {
 protected:
  void SetUp() override {
    dag::EngineTest::SetUp();
    SetRecoveryState({});
    dispatcher_ = std::make_unique<Dispatcher>(engine_.get(), store_.get(), dir_.file("scripts"));
    dispatcher_->SetReconcileWorkerTasksHook([this](const std::string& id) {
      std::lock_guard<std::mutex> lock(reconciled_mu_);
      reconciled_.push_back(id);
      reconciled_cv_.notify_all();
    });
  }
  void TearDown() override {
    dispatcher_.reset();
    SetRecoveryState({});
    dag::EngineTest::TearDown();
  }
  std::string Socket(const std::string& name) { return dir_.file(name + ".sock"); }
  std::string MustRegister(const std::string& name, const std::string& endpoint, const std::string& previous = "",
                           const pb::WorkerCapabilities& caps = {}) {
    std::string id;
    go::Error err = dispatcher_->RegisterWorker(name, endpoint, caps, previous, &id);
    EXPECT_FALSE(err) << err.Text();
    return id;
  }
  storage::DBWorker StoredWorker(const std::string& id) {
    std::vector<storage::DBWorker> all;
    EXPECT_FALSE(storage::GetWorkers(*store_, go::Context::Background(), &all));
    for (const auto& w : all)
      if (w.worker_id == id) return w;
    return {};
  }
  bool WaitReconciled(const std::string& id) {
    std::unique_lock<std::mutex> lock(reconciled_mu_);
    return reconciled_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(reconciled_.begin(), reconciled_.end(), id) != reconciled_.end();
    });
  }
  size_t ReconciledCount() {
    std::lock_guard<std::mutex> lock(reconciled_mu_);
    return reconciled_.size();
  }

  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex reconciled_mu_;
  std::condition_variable reconciled_cv_;
  std::vector<std::string> reconciled_;
};

TEST(WorkerEndpointTest, NetworkAndDialTarget) {
  struct Case {
    std::string endpoint, network, target;
  } cases[] = {
      {"127.0.0.1:50051", "tcp", "127.0.0.1:50051"},
      {"localhost:7000", "tcp", "localhost:7000"},
      {"/tmp/w.sock", "unix", "unix:///tmp/w.sock"},
      {"unix:///tmp/w.sock", "unix", "unix:///tmp/w.sock"},
      {"unix:/tmp/w.sock", "unix", "unix:/tmp/w.sock"},
      {"unix://rel.sock", "unix", "unix:rel.sock"},
      {"/tmp/a:b.sock", "unix", "unix:///tmp/a:b.sock"},  // a colon beside a slash is still a path
      {"C:\\run\\w.sock", "unix", "unix:C:\\run\\w.sock"},
      {"w.sock", "unix", "unix:w.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkerNetwork(c.endpoint), c.network) << c.endpoint;
    EXPECT_EQ(WorkerDialTarget(c.endpoint), c.target) << c.endpoint;
  }
}

TEST_F(RegistryTest, IdsComeFromPreviousIdThenNameThenStoreElseNew) {
  FakeWorker a(Socket("a"));
  const std::string id = MustRegister("brel-worker", a.endpoint());
  EXPECT_EQ(id.rfind("w-", 0), 0u);
  EXPECT_EQ(StoredWorker(id).status, pb::WORKER_STATUS_ONLINE);
  auto first = dispatcher_->FindWorker(id);
  ASSERT_TRUE(first && first->Client);

  // Same name, no previous id: same record, fresh connection, circuit and readiness cleared,
  // the name kept and the new endpoint and capabilities taken.
  FakeWorker b(Socket("b"));
  first->brelReadyUntil = std::chrono::system_clock::now() + std::chrono::minutes(1);
  dispatcher_->SetCircuitForTesting(b.endpoint(), {3, std::chrono::steady_clock::now() + std::chrono::seconds(30)});
  auto old_conn = first->Conn;
  EXPECT_EQ(MustRegister("brel-worker", b.endpoint(), "", Caps({{"mem", 8}})), id);
  auto again = dispatcher_->FindWorker(id);
  EXPECT_EQ(again->WorkerEndpoint, b.endpoint());
  EXPECT_EQ(again->Capabilities.total_resources().items().at("mem"), 8);
  EXPECT_EQ(again->brelReadyUntil, std::chrono::system_clock::time_point{});
  EXPECT_NE(again->Conn, old_conn);
  EXPECT_EQ(dispatcher_->CircuitForTesting(b.endpoint()).failures, 0);
  EXPECT_EQ(dispatcher_->GetWorkers().size(), 1u);

  // A previous id nobody knows is dropped: the name decides, or a new id is made.
  EXPECT_EQ(MustRegister("brel-worker", b.endpoint(), "w-unknown"), id);
  const std::string other = MustRegister("electron-worker", a.endpoint(), "w-unknown");
  EXPECT_NE(other, id);
  EXPECT_EQ(other.rfind("w-", 0), 0u);
  // A previous id that names another registered worker wins over the name.
  EXPECT_EQ(MustRegister("renamed", a.endpoint(), other), other);
  EXPECT_EQ(dispatcher_->FindWorker(other)->WorkerName, "electron-worker");
  EXPECT_EQ(StoredWorker(other).worker_name, "renamed");

  // A fresh dispatcher over the same store finds ids there: by previous id, then by name.
  dispatcher_.reset();
  dispatcher_ = std::make_unique<Dispatcher>(engine_.get(), store_.get(), "");
  EXPECT_EQ(MustRegister("someone-else", a.endpoint(), id), id);
  EXPECT_EQ(MustRegister("renamed", b.endpoint()), other);

  // GetWorkers hands out a copy of the map.
  auto copy = dispatcher_->GetWorkers();
  copy.clear();
  EXPECT_EQ(dispatcher_->GetWorkers().size(), 2u);
}

TEST_F(RegistryTest, TcpAndUnixEndpointsReachTheWorker) {
  FakeWorker unix_worker(Socket("u"));
  int port = 0;
  grpc::ServerBuilder builder;
  class TcpWorker final : public worker::WorkerService::Service {
   public:
    grpc::Status ApplyControl(grpc::ServerContext*, const worker::ApplyControlRequest*,
                              worker::ApplyControlResponse* resp) override {
      resp->set_ack(worker::CONTROL_ACK_ACCEPTED);
      return grpc::Status::OK;
    }
  } tcp_service;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&tcp_service);
  auto server = builder.BuildAndStart();
  ASSERT_GT(port, 0);

  const std::string tcp_id = MustRegister("tcp", "127.0.0.1:" + std::to_string(port));
  const std::string unix_id = MustRegister("unix", "unix://" + unix_worker.endpoint());
  EXPECT_FALSE(dispatcher_->OnControl("t1", tcp_id, pb::CONTROL_SIGNAL_PAUSE));
  EXPECT_FALSE(dispatcher_->OnControl("t2", unix_id, pb::CONTROL_SIGNAL_RESUME));
  server->Shutdown();
}

TEST_F(RegistryTest, ControlSignalsReachTheWorkerAndFailClearly) {
  FakeWorker w(Socket("c"));
  const std::string id = MustRegister("brel-worker", w.endpoint());
  ASSERT_FALSE(dispatcher_->OnControl("task-1", id, pb::CONTROL_SIGNAL_CANCEL));
  auto got = w.Controls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task_id(), "task-1");
  EXPECT_EQ(got[0].signal(), pb::CONTROL_SIGNAL_CANCEL);
  EXPECT_EQ(got[0].reason(), "user_requested");
  EXPECT_EQ(got[0].signal_id().rfind("sig-", 0), 0u);
  EXPECT_FALSE(got[0].has_grace_period());

  w.SetAck(worker::CONTROL_ACK_NOT_FOUND);
  EXPECT_EQ(dispatcher_->OnControl("task-1", id, pb::CONTROL_SIGNAL_KILL).Text(),
            "worker rejected control signal: CONTROL_ACK_NOT_FOUND");
  EXPECT_EQ(dispatcher_->OnControl("task-1", "w-none", pb::CONTROL_SIGNAL_KILL).Text(),
            "worker w-none for task task-1 is not connected or offline");

  // A worker that is gone: the call fails within its deadline instead of hanging.
  const std::string gone = MustRegister("gone", Socket("nobody"));
  std::string text = dispatcher_->OnControl("task-2", gone, pb::CONTROL_SIGNAL_PAUSE).Text();
  EXPECT_EQ(text.rfind("failed to send ApplyControl RPC: ", 0), 0u) << text;

  // The engine's control callback is the dispatcher's: closing a connection leaves a record that
  // can no longer be reached.
  dispatcher_->Close();
  ASSERT_TRUE(dispatcher_->FindWorker(id));
  EXPECT_FALSE(dispatcher_->FindWorker(id)->Conn);
}

TEST_F(RegistryTest, RecoveryGateDecidesWhatARegistrationStarts) {
  FakeWorker w(Socket("g"));
  const int before = dispatcher_->DispatchRequestsForTesting();

  SetRecoveryState({true, true, false, false});  // manual recovery running
  MustRegister("m", w.endpoint());
  EXPECT_EQ(dispatcher_->DispatchRequestsForTesting(), before);

  SetRecoveryState({true, false, true, true});
  dispatcher_->SetGracePeriodActive(true);
  MustRegister("g", w.endpoint());
  EXPECT_EQ(dispatcher_->DispatchRequestsForTesting(), before + 1);
  EXPECT_EQ(ReconciledCount(), 0u);

  dispatcher_->SetGracePeriodActive(false);
  const std::string id = MustRegister("r", w.endpoint());
  EXPECT_TRUE(WaitReconciled(id));
  EXPECT_EQ(dispatcher_->DispatchRequestsForTesting(), before + 1);
}

TEST_F(RegistryTest, UnregisterAndRecoverWorkers) {
  FakeWorker w(Socket("r"));
  const std::string id = MustRegister("brel-worker", w.endpoint());
  const int before = dispatcher_->DispatchRequestsForTesting();
  dispatcher_->UnregisterWorker(id);
  EXPECT_FALSE(dispatcher_->FindWorker(id));
  EXPECT_EQ(StoredWorker(id).status, pb::WORKER_STATUS_OFFLINE);
  dispatcher_->UnregisterWorker("w-unknown");  // still requests a pass
  EXPECT_EQ(dispatcher_->DispatchRequestsForTesting(), before + 2);

  // Recovery reconnects every stored worker, whatever its stored status, and leaves a connected
  // one alone; a worker stored without an endpoint is kept without a client.
  ASSERT_FALSE(storage::SaveWorker(*store_, go::Context::Background(), "w-broken", "broken", "", {},
                                   pb::WORKER_STATUS_ONLINE));
  const std::string live = MustRegister("live", w.endpoint());
  auto live_record = dispatcher_->FindWorker(live);
  ASSERT_FALSE(dispatcher_->RecoverWorkers());
  EXPECT_EQ(dispatcher_->FindWorker(live), live_record);
  auto recovered = dispatcher_->FindWorker(id);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->Client);
  EXPECT_EQ(recovered->WorkerEndpoint, w.endpoint());
  auto broken = dispatcher_->FindWorker("w-broken");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->Client);
  EXPECT_EQ(dispatcher_->OnControl("t", "w-broken", pb::CONTROL_SIGNAL_PAUSE).Text(),
            "worker w-broken for task t is not connected or offline");

  // A new worker that cannot be connected gets no record and no stored row.
  std::string none;
  EXPECT_EQ(dispatcher_->RegisterWorker("empty", "", {}, "", &none).Text(),
            "failed to connect to worker at : worker endpoint is empty");
  for (const auto& [wid, rec] : dispatcher_->GetWorkers()) EXPECT_NE(rec->WorkerName, "empty");
}

constexpr const char* kHold4096 = R"(
template_id: hold4096
template_version: '1'
nodes:
  - node_id: x
    node_type: echo
    requested_resources: {mem: 4096}
)";
constexpr const char* kHold4097 = R"(
template_id: hold4097
template_version: '1'
nodes:
  - node_id: x
    node_type: echo
    requested_resources: {mem: 4097}
)";

TEST_F(RegistryTest, ResourceFitCountsActiveTasksOfTheWorker) {
  FakeWorker w(Socket("f"));
  const std::string a = MustRegister("a", w.endpoint(), "", Caps({{"mem", 8192}}));
  const std::string b = MustRegister("b", w.endpoint(), "", Caps({{"mem", 8192}}));
  const std::string bare = MustRegister("bare", w.endpoint());
  Register(kHold4096);
  Register(kHold4097);
  for (const auto& [tmpl, worker_id] : {std::pair{"hold4096", a}, std::pair{"hold4097", b}}) {
    const std::string wf = Submit(tmpl);
    pb::Node x = NodeByTemplate(wf, "x");
    pb::Task task;
    ASSERT_FALSE(engine_->CreateTask(wf, x.node_id(), 1, worker_id, &task));
  }
  pb::ResourceVector want;
  (*want.mutable_items())["mem"] = 4096;
  EXPECT_EQ(dispatcher_->GetWorkerUsedResources(a).at("mem"), 4096);
  EXPECT_TRUE(dispatcher_->WorkerHasResources(*dispatcher_->FindWorker(a), &want));
  EXPECT_FALSE(dispatcher_->WorkerHasResources(*dispatcher_->FindWorker(b), &want));
  EXPECT_FALSE(dispatcher_->WorkerHasResources(*dispatcher_->FindWorker(bare), &want));
  pb::ResourceVector other;
  (*other.mutable_items())["gpu"] = 1;
  EXPECT_FALSE(dispatcher_->WorkerHasResources(*dispatcher_->FindWorker(a), &other));
  EXPECT_TRUE(dispatcher_->WorkerHasResources(*dispatcher_->FindWorker(bare), nullptr));
  pb::ResourceVector empty;
  EXPECT_TRUE(dispatcher_->WorkerHasResources(*dispatcher_->FindWorker(bare), &empty));
}

}  // namespace
}  // namespace norvik::broker
