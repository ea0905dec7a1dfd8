// A fake scheduling center for the worker tests: serves the worker-facing CenterService calls
// on a Unix socket, records what the worker sends, and answers as each test scripts it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "center/service.grpc.pb.h"

namespace worker_test {

class FakeCenter final : public norvik::center::CenterService::Service {
 public:
  using Chunk = norvik::center::ReportResultChunkRequest;
  using ErrorReport = norvik::center::ReportErrorRequest;

  // Starts serving on `socket_path`.
  explicit FakeCenter(std::string socket_path);
  ~FakeCenter() override;
  // Stops serving (the worker sees the center as down) and starts again on the same path.
  void Stop();
  void Start();

  // Scripting (set before the worker needs them).
  int report_interval_sec = 10;
  // Decides the answer to each chunk report; default: accepted.
  std::function<grpc::Status(const Chunk&, norvik::center::ReportResultChunkResponse*)> on_chunk;
  std::function<grpc::Status(const ErrorReport&, norvik::center::ReportErrorResponse*)> on_error;
  // The output a SubscribeNodeOutput of a node id streams, then ends normally.
  std::map<std::string, std::vector<norvik::center::NodeOutputChunk>> node_outputs;

  // Records.
  std::vector<norvik::center::RegisterWorkerRequest> registrations();
  std::vector<norvik::center::ReportStatusRequest> statuses();
  std::vector<Chunk> chunks(const std::string& task_id);       // accepted ones, in arrival order
  int chunk_attempts(const std::string& task_id);
  std::vector<ErrorReport> errors(const std::string& task_id);
  int unregisters();

  // Waits until `done` holds (checked on every recorded call) or the time passes.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  grpc::Status RegisterWorker(grpc::ServerContext*, const norvik::center::RegisterWorkerRequest*,
                              norvik::center::RegisterWorkerResponse*) override;
  grpc::Status UnregisterWorker(grpc::ServerContext*, const norvik::center::UnregisterWorkerRequest*,
                                norvik::center::UnregisterWorkerResponse*) override;
  grpc::Status ReportStatus(grpc::ServerContext*, const norvik::center::ReportStatusRequest*,
                            norvik::center::ReportStatusResponse*) override;
  grpc::Status ReportResultChunk(grpc::ServerContext*, const Chunk*, norvik::center::ReportResultChunkResponse*) override;
  grpc::Status ReportError(grpc::ServerContext*, const ErrorReport*, norvik::center::ReportErrorResponse*) override;
  grpc::Status SubscribeNodeOutput(grpc::ServerContext*, const norvik::center::SubscribeNodeOutputRequest*,
                                   grpc::ServerWriter<norvik::center::NodeOutputChunk>*) override;

 private:
  void Notify();
  std::string path_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<norvik::center::RegisterWorkerRequest> registrations_;
  std::vector<norvik::center::ReportStatusRequest> statuses_;
  std::vector<Chunk> chunks_;
  std::map<std::string, int> attempts_;
  std::vector<ErrorReport> errors_;
  int unregisters_ = 0;
};

}  // namespace worker_test
