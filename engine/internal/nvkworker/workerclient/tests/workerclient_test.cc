// The worker-manager client against a fake manager: a real gRPC server on a Unix socket whose
// answers the tests script.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "engine/internal/nvkworker/workerclient/client.h"
#include "engine/internal/nvkworker/workerclient/nvk_worker.h"
#include "nvk/workermgr/v1/worker.grpc.pb.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace engine::workerclient {
namespace {

using namespace std::chrono_literals;
namespace pb = nvk::workermgr::v1;
using zrpc::errors::ErrCode;
using zrpc::errors::ErrMsg;

// What the fake answers a GetTask with.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  enum Kind { kHold, kTask, kFailedTask, kNoTask } kind = kHold;
  int64_t retry_after_ms = 0;
};

class FakeManager final : public pb::WorkerManagerService::Service {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext*, const pb::RegisterWorkerRequest* req,
                              pb::RegisterWorkerResponse* resp) override {
    std::lock_guard<std::mutex> lock(mu);
    registrations.push_back(*req);
    std::vector<std::string> ids = bindings_by_worker.count(req->worker().worker_name())
                                       ? bindings_by_worker[req->worker().worker_name()]
                                       : std::vector<std::string>{req->worker().worker_name() + "-b1"};
    if (!next_bindings.empty()) {
      ids = next_bindings.front();
      next_bindings.pop_front();
    }
    for (const auto& id : ids) resp->add_binding_ids(id);
    cv.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status GetTask(grpc::ServerContext* ctx, const pb::GetTaskRequest* req, pb::GetTaskResponse* resp) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu);
      gets.push_back(*req);
      ++active;
      max_active[req->binding_id()] = std::max(max_active[req->binding_id()], active_by(req->binding_id()) + 1);
      active_binding[req->binding_id()]++;
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      }
      cv.notify_all();
    }
    const auto leave = [&] {
      std::lock_guard<std::mutex> lock(mu);
      --active;
      active_binding[req->binding_id()]--;
      cv.notify_all();
    };
    if (answer.code != grpc::StatusCode::OK) {
      leave();
      return grpc::Status(answer.code, "scripted");
    }
    if (answer.kind == Answer::kHold) {
      // A long poll with nothing to hand out: held until the client gives up.
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      leave();
      return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    }
    if (answer.kind == Answer::kNoTask) {
      resp->mutable_no_task()->mutable_retry_after()->set_nanos(static_cast<int32_t>(answer.retry_after_ms * 1000000));
    } else {
      auto* r = resp->mutable_task_result();
      r->mutable_task()->set_task_id("task-1");
      r->mutable_task()->set_attempt_no(2);
      r->set_status(answer.kind == Answer::kTask ? pb::TASK_RESULT_STATUS_SUCCEEDED : pb::TASK_RESULT_STATUS_FAILED);
    }
    leave();
    return grpc::Status::OK;
  }

  grpc::Status UnregisterWorker(grpc::ServerContext*, const pb::UnregisterWorkerRequest* req,
                                google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> lock(mu);
    unregistrations.push_back(*req);
    return grpc::Status::OK;
  }

  int active_by(const std::string& binding) { return active_binding[binding]; }

  // Waits until `pred` holds (under mu) or the limit passes.
  template <typename P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<pb::RegisterWorkerRequest> registrations;
  std::vector<pb::GetTaskRequest> gets;
  std::vector<pb::UnregisterWorkerRequest> unregistrations;
  std::map<std::string, std::vector<std::string>> bindings_by_worker;
  std::deque<std::vector<std::string>> next_bindings;
  std::deque<Answer> script;
  int active = 0;
  std::map<std::string, int> active_binding;
  std::map<std::string, int> max_active;
};

class WorkerClient : public ::testing::Test {
 protected:
  WorkerClient() {
    endpoint_ = "unix:" + dir_.file("mgr.sock");
    grpc::ServerBuilder builder;
    builder.AddListeningPort(endpoint_, grpc::InsecureServerCredentials());
    builder.RegisterService(&manager_);
    server_ = builder.BuildAndStart();
    zelkor::testing::WriteFile(dir_.file("workers.yaml"),
                               "- worker_cluster_name: default\n  workers: [{worker_name: alpha}, {worker_name: beta}]\n");
  }
  ~WorkerClient() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  WorkerSettings Settings() {
    WorkerSettings s;
    s.manager = endpoint_;
    s.worker_endpoint = " unix:/tmp/brel.sock ";
    s.worker_config = dir_.file("workers.yaml");
    s.concurrency = 2;
    s.max_wait = 1500ms;
    s.retry_backoff = 20ms;
    return s;
  }

  zelkor::testing::TempDir dir_;
  std::string endpoint_;
  FakeManager manager_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(WorkerClient, RegistersEveryWorkerLongPollsEveryBindingAndUnregistersOnStop) {
  std::unique_ptr<NVKWorkerRuntime> runtime;
  go::Error err = StartNVKWorker(go::Context::Background(), Settings(), &runtime);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->bindings(), (std::vector<std::string>{"alpha-b1", "beta-b1"}));
  // Two slots per binding, each holding a long poll.
  ASSERT_TRUE(manager_.WaitFor([&] { return manager_.max_active["alpha-b1"] >= 2 && manager_.max_active["beta-b1"] >= 2; }));
  {
    std::lock_guard<std::mutex> lock(manager_.mu);
    ASSERT_EQ(manager_.registrations.size(), 2u);
    const auto& reg = manager_.registrations[0];
    EXPECT_EQ(reg.worker().worker_name(), "alpha");
    EXPECT_EQ(reg.worker().worker_id().rfind("alpha_", 0), 0u);
    EXPECT_EQ(reg.endpoint(), "unix:/tmp/brel.sock");
    EXPECT_EQ(reg.worker().boot_id().size(), 32u);
    EXPECT_NE(reg.worker().boot_id(), manager_.registrations[1].worker().boot_id());
    const auto& get = manager_.gets[0];
    EXPECT_EQ(get.max_wait().seconds(), 1);
    EXPECT_EQ(get.max_wait().nanos(), 500000000);
    EXPECT_EQ(get.request_id().size(), 32u);
  }
  StopNVKWorker(go::Context::Background(), runtime.get());
  // Every long poll was given up by the client.
  EXPECT_TRUE(manager_.WaitFor([&] { return manager_.active == 0; }));
  std::lock_guard<std::mutex> lock(manager_.mu);
  ASSERT_EQ(manager_.unregistrations.size(), 2u);
  EXPECT_EQ(manager_.unregistrations[0].reason(), "process stopping");
  EXPECT_EQ(manager_.unregistrations[1].worker().worker_name(), "beta");
}

TEST_F(WorkerClient, RetriesTheSameRequestReRegistersAndFollowsRetryAfter) {
  manager_.script = {{grpc::StatusCode::UNAVAILABLE},
                     {grpc::StatusCode::OK, Answer::kTask},
                     {grpc::StatusCode::OK, Answer::kNoTask, 10},
                     {grpc::StatusCode::FAILED_PRECONDITION}};
  Config config{endpoint_, "w_host", "", "w", "unix:/tmp/brel.sock", 1s, 20ms};
  std::unique_ptr<Client> client;
  ASSERT_FALSE(Client::Dial(go::Context::Background(), config, &client));
  std::vector<std::string> ids;
  ASSERT_FALSE(client->Register(go::Context::Background(), &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"w-b1"}));
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  go::Error result;
  std::thread binding([&, ctx = ctx] { result = client->RunBinding(ctx, "w-b1", 1); });
  // unavailable, same request again, task, no task, precondition (re-register), then held.
  ASSERT_TRUE(manager_.WaitFor([&] { return manager_.gets.size() >= 5 && manager_.active == 1; }));
  cancel();
  binding.join();
  EXPECT_FALSE(result);
  std::lock_guard<std::mutex> lock(manager_.mu);
  EXPECT_EQ(manager_.gets[0].request_id(), manager_.gets[1].request_id());
  EXPECT_NE(manager_.gets[1].request_id(), manager_.gets[2].request_id());
  EXPECT_EQ(manager_.registrations.size(), 2u);  // once at start, once after the precondition
  EXPECT_EQ(manager_.registrations[0].worker().boot_id(), manager_.registrations[1].worker().boot_id());
}

TEST_F(WorkerClient, BindingDroppedByTheManagerEndsItsSlotsQuietly) {
  manager_.next_bindings = {{"x1"}, {"x2"}};
  manager_.script = {{grpc::StatusCode::FAILED_PRECONDITION}};
  Config config{endpoint_, "w_host", "", "w", "unix:/tmp/brel.sock", 1s, 20ms};
  std::unique_ptr<Client> client;
  ASSERT_FALSE(Client::Dial(go::Context::Background(), config, &client));
  std::vector<std::string> ids;
  ASSERT_FALSE(client->Register(go::Context::Background(), &ids));
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), 10s);
  EXPECT_FALSE(client->RunBinding(ctx, "x1", 1));
  EXPECT_FALSE(ctx.IsDone());  // ended by itself
  EXPECT_EQ(ErrMsg(client->RunBinding(ctx, "x1", 1)), "binding x1 was not returned by registration");
  EXPECT_EQ(ErrMsg(client->RunBinding(ctx, "x2", 0)), "parallelism must be positive");
}

TEST_F(WorkerClient, AFailureThatIsNotRetriedStopsEveryBindingAndIsReported) {
  manager_.script = {{grpc::StatusCode::INVALID_ARGUMENT}};
  std::unique_ptr<NVKWorkerRuntime> runtime;
  ASSERT_FALSE(StartNVKWorker(go::Context::Background(), Settings(), &runtime));
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), 10s);
  go::Error err = runtime->WaitError(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrCode(err), 999);
  EXPECT_EQ(ErrMsg(err).rfind("nvk binding ", 0), 0u) << err.Text();
  EXPECT_NE(ErrMsg(err).find("get task: rpc error: code = InvalidArgument desc = scripted"), std::string::npos)
      << err.Text();
  StopNVKWorker(go::Context::Background(), runtime.get());
}

TEST_F(WorkerClient, StartFailures) {
  std::unique_ptr<NVKWorkerRuntime> runtime;
  WorkerSettings off;
  EXPECT_FALSE(StartNVKWorker(go::Context::Background(), off, &runtime));
  EXPECT_FALSE(runtime);

  WorkerSettings s = Settings();
  s.worker_endpoint = "  ";
  EXPECT_EQ(ErrMsg(StartNVKWorker(go::Context::Background(), s, &runtime)),
            "--nvk-worker-endpoint is required when --nvk-workermgr is set");
  s = Settings();
  s.worker_config = "";
  EXPECT_EQ(ErrMsg(StartNVKWorker(go::Context::Background(), s, &runtime)),
            "--nvk-worker-config is required when --nvk-workermgr is set");

  // The second worker's registration returns no bindings: both dialled workers are
  // unregistered with "startup failed".
  manager_.bindings_by_worker["beta"] = {};
  go::Error err = StartNVKWorker(go::Context::Background(), Settings(), &runtime);
  EXPECT_EQ(ErrCode(err), 999);
  EXPECT_EQ(ErrMsg(err), "register worker: code: 1004, message: register worker returned no bindings");
  EXPECT_FALSE(runtime);
  {
    std::lock_guard<std::mutex> lock(manager_.mu);
    ASSERT_EQ(manager_.unregistrations.size(), 2u);
    EXPECT_EQ(manager_.unregistrations[0].reason(), "startup failed");
  }

  // A shutdown while registering is no failure: nothing runs and the workers leave.
  manager_.bindings_by_worker.erase("beta");
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  EXPECT_FALSE(StartNVKWorker(ctx, Settings(), &runtime));
  EXPECT_FALSE(runtime);

  Config bad;
  std::unique_ptr<Client> client;
  EXPECT_EQ(ErrMsg(Client::Dial(go::Context::Background(), bad, &client)),
            "manager endpoint, worker id, worker name and worker endpoint are required");
}

TEST(WorkerClientHelpers, DiffAndWait) {
  std::vector<std::string> added, removed;
  DiffBindings({"a", "c"}, {"d", "b", "c"}, &added, &removed);
  EXPECT_EQ(added, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"a"}));
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  EXPECT_FALSE(Wait(ctx, 0s));
  EXPECT_TRUE(Wait(ctx, 10s));
}

}  // namespace
}  // namespace engine::workerclient
