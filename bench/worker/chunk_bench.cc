// Result chunks per second from a mock-brel stream through brel-worker to a center that
// acknowledges at once, beside plain unary gRPC calls carrying the same payload over a Unix
// socket (the anchor, run first). The reporter prints the worker's rate over the anchor's: the
// worker's cost per chunk is one stream read from the engine plus one acknowledged report,
// where the anchor is the report alone.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "center/service.grpc.pb.h"
#include "support/test_support.h"
#include "worker/service.grpc.pb.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;

namespace {

// Acknowledges every chunk at once and wakes the waiter on a final one.
class AckingCenter final : public norvik::center::CenterService::Service {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext*, const norvik::center::RegisterWorkerRequest*,
                              norvik::center::RegisterWorkerResponse* resp) override {
    resp->set_worker_id("bench");
    return grpc::Status::OK;
  }
  grpc::Status ReportStatus(grpc::ServerContext*, const norvik::center::ReportStatusRequest* req,
                            norvik::center::ReportStatusResponse*) override {
    if (req->worker_status() == norvik::center::WORKER_STATUS_ONLINE) {
      std::lock_guard<std::mutex> lock(mu);
      online = true;
      cv.notify_all();
    }
    return grpc::Status::OK;
  }
  grpc::Status ReportResultChunk(grpc::ServerContext*, const norvik::center::ReportResultChunkRequest* req,
                                 norvik::center::ReportResultChunkResponse* resp) override {
    resp->set_ack(norvik::center::CHUNK_ACK_ACCEPTED);
    if (req->is_final()) {
      std::lock_guard<std::mutex> lock(mu);
      finals.push_back(req->task_id());
      cv.notify_all();
    }
    return grpc::Status::OK;
  }
  grpc::Status ReportError(grpc::ServerContext*, const norvik::center::ReportErrorRequest* req,
                           norvik::center::ReportErrorResponse*) override {
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(req->task_id());
    cv.notify_all();
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool online = false;
  std::vector<std::string> finals, failures;
};

constexpr int kChunksPerTask = 2000;
double plain_rate = 0;

// The acknowledging center served on `socket`.
std::unique_ptr<grpc::Server> Serve(AckingCenter* center, const std::string& socket) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(center);
  return builder.BuildAndStart();
}

std::string Payload(size_t bytes) { return "{\"i\":1,\"f\":\"" + std::string(bytes, 'x') + "\"}"; }

void BM_PlainUnaryCalls(benchmark::State& state) {
  zt::TempDir dir;
  AckingCenter center;
  auto server = Serve(&center, dir.file("c.sock"));
  auto stub = norvik::center::CenterService::NewStub(
      grpc::CreateChannel("unix:" + dir.file("c.sock"), grpc::InsecureChannelCredentials()));
  norvik::center::ReportResultChunkRequest req;
  req.set_worker_id("bench");
  req.set_task_id("t");
  req.set_payload(Payload(state.range(0)));
  int32_t seq = 0;
  for (auto _ : state) {
    req.set_seq(seq++);
    norvik::center::ReportResultChunkResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    if (!stub->ReportResultChunk(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  server->Shutdown();
}

void BM_WorkerChunks(benchmark::State& state) {
  zt::TempDir dir;
  AckingCenter center;
  auto server = Serve(&center, dir.file("c.sock"));
  zt::Process::Options options;
  options.env = {"TMPDIR=" + dir.path()};
  auto worker = zt::Process::Start(
      zt::BinaryPath("brel-worker"),
      {"--worker-name", "bench", "--center-endpoint", "unix://" + dir.file("c.sock"), "--endpoint",
       "unix://" + dir.file("w.sock"), "--brel-bin-path", zt::BinaryPath("mock-brel"), "--state-dir", dir.file("state")},
      options);
  {
    std::unique_lock<std::mutex> lock(center.mu);
    if (!center.cv.wait_for(lock, 30s, [&] { return center.online; })) {
      state.SkipWithError("worker did not come online");
      return;
    }
  }
  auto stub = norvik::worker::WorkerService::NewStub(
      grpc::CreateChannel("unix:" + dir.file("w.sock"), grpc::InsecureChannelCredentials()));
  std::string script = "{\"chunks\":" + std::to_string(kChunksPerTask) +
                       ",\"payload_bytes\":" + std::to_string(state.range(0)) + "}";
  int n = 0;
  for (auto _ : state) {
    std::string id = "t" + std::to_string(n++);
    norvik::worker::DispatchRequest req;
    req.mutable_task()->set_task_id(id);
    req.mutable_task()->set_node_type(norvik::center::NODE_TYPE_ASR);
    req.mutable_task()->mutable_input()->set_json(script);
    norvik::worker::DispatchResponse resp;
    grpc::ClientContext ctx;
    if (!stub->Dispatch(&ctx, req, &resp).ok() || resp.ack() != norvik::worker::DISPATCH_ACK_ACCEPTED) {
      state.SkipWithError("dispatch refused");
      break;
    }
    std::unique_lock<std::mutex> lock(center.mu);
    if (!center.cv.wait_for(lock, 120s, [&] {
          return (!center.finals.empty() && center.finals.back() == id) || !center.failures.empty();
        }) ||
        !center.failures.empty()) {
      state.SkipWithError("task did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunksPerTask);
  worker->Signal(SIGTERM);
  worker->Wait(15s);
  server->Shutdown();
}

// Records the anchor's rate for the worker's ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.benchmark_name().rfind("BM_PlainUnaryCalls", 0) == 0 && r.real_accumulated_time > 0)
        plain_rate = static_cast<double>(r.iterations) / r.real_accumulated_time;
      if (r.benchmark_name().rfind("BM_WorkerChunks", 0) == 0 && r.real_accumulated_time > 0 && plain_rate > 0) {
        double rate = static_cast<double>(r.iterations) * kChunksPerTask / r.real_accumulated_time;
        std::printf("worker chunks/s %.0f, plain unary calls/s %.0f, ratio %.3f\n", rate, plain_rate, rate / plain_rate);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

BENCHMARK(BM_PlainUnaryCalls)->Arg(256)->UseRealTime();
BENCHMARK(BM_WorkerChunks)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
