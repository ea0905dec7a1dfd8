// mock-brel: a stand-in engine that serves BrelAnalysisService on the engine socket the worker
// names with --host. Each task's payload scripts its stream as JSON:
//   {"chunks": n, "delay_ms": d, "error_at": k, "error": "TEXT", "crash_at": k, "payload_bytes": b}
// n replies with progress (i+1)/n, the last one final; at reply k an error reply, or the process
// ends at once. Other flags are accepted and ignored, as the engine's would be.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_engine.h"
#include "worker/service.grpc.pb.h"

namespace {

class Analysis final : public norvik::worker::BrelAnalysisService::Service {
  grpc::Status StreamAnalysis(grpc::ServerContext* ctx, const norvik::worker::AnalysisRequest* req,
                              grpc::ServerWriter<norvik::worker::AnalysisResponse>* out) override {
    nlohmann::json script = nlohmann::json::parse(req->payload(), nullptr, false);
    if (!script.is_object()) script = nlohmann::json::object();
    int chunks = script.value("chunks", 1);
    int delay = script.value("delay_ms", 0);
    int error_at = script.value("error_at", -1);
    int crash_at = script.value("crash_at", -1);
    int bytes = script.value("payload_bytes", 0);
    std::string error = script.value("error", std::string("ASSET_DELETED: gone"));
    std::string filler(static_cast<size_t>(bytes), 'x');
    for (int i = 0; i < chunks && !ctx->IsCancelled(); ++i) {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (i == crash_at) std::_Exit(3);
      norvik::worker::AnalysisResponse r;
      r.set_task_id(req->task_id());
      if (i == error_at) {
        r.set_is_error(true);
        r.set_error_message(error);
        out->Write(r);
        return grpc::Status::OK;
      }
      r.set_progress(static_cast<float>(i + 1) / static_cast<float>(chunks));
      r.set_message("step " + std::to_string(i));
      r.set_chunk_payload(bytes > 0 ? "{\"i\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}"
                                    : "{\"i\":" + std::to_string(i) + "}");
      r.set_is_final(i + 1 == chunks);
      if (!out->Write(r)) break;
    }
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = worker_test::HostFlag(argc, argv);
  if (host.empty()) {
    std::cerr << "mock-brel: --host is required\n";
    return 2;
  }
  worker_test::PrepareSignals(false);
  Analysis service;
  return worker_test::ServeUntilStopped("mock-brel", host, {&service}, false);
}
