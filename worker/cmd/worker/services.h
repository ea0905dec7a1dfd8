// The worker's two gRPC services: WorkerService (dispatch, control, status and the System
// calls forwarded to the engine) and WorkerRuntimeService (the two-phase runtime reload).
#pragma once

#include <memory>
#include <mutex>

#include "runtime/service.grpc.pb.h"
#include "worker/cmd/worker/worker.h"
#include "worker/service.grpc.pb.h"

namespace worker {

class WorkerServiceImpl final : public norvik::worker::WorkerService::Service {
 public:
  explicit WorkerServiceImpl(Worker* w) : w_(w) {}
  grpc::Status Ping(grpc::ServerContext*, const norvik::worker::PingRequest*, norvik::worker::PingReply*) override;
  grpc::Status Dispatch(grpc::ServerContext*, const norvik::worker::DispatchRequest*,
                        norvik::worker::DispatchResponse*) override;
  grpc::Status ApplyControl(grpc::ServerContext*, const norvik::worker::ApplyControlRequest*,
                            norvik::worker::ApplyControlResponse*) override;
  grpc::Status ApplyRuntimePolicy(grpc::ServerContext*, const norvik::worker::ApplyRuntimePolicyRequest*,
                                  norvik::worker::ApplyRuntimePolicyResponse*) override;
  grpc::Status QueryStatus(grpc::ServerContext*, const norvik::worker::QueryStatusRequest*,
                           norvik::worker::QueryStatusResponse*) override;
  grpc::Status Drain(grpc::ServerContext*, const norvik::worker::DrainRequest*, norvik::worker::DrainResponse*) override;
  grpc::Status KillBrelInstancesByIDs(grpc::ServerContext*, const norvik::worker::KillBrelInstancesByIDsRequest*,
                                      norvik::worker::KillBrelInstancesByIDsResponse*) override;
  grpc::Status SystemStatistics(grpc::ServerContext*, const norvik::center::SystemStatisticsRequest*,
                                norvik::center::SystemStatisticsResponse*) override;
  grpc::Status SystemCleanup(grpc::ServerContext*, const norvik::center::SystemCleanupRequest*,
                             norvik::center::SystemCleanupResponse*) override;
  grpc::Status SystemPreRun(grpc::ServerContext*, const norvik::center::SystemPreRunRequest*,
                            norvik::center::SystemPreRunResponse*) override;
  grpc::Status SystemAllTasks(grpc::ServerContext*, const norvik::center::SystemAllTasksRequest*,
                              norvik::center::SystemAllTasksResponse*) override;
  grpc::Status SystemPrepareSearch(grpc::ServerContext*, const norvik::center::SystemPrepareSearchRequest*,
                                   norvik::center::SystemPrepareSearchResponse*) override;

 private:
  Worker* w_;
};

class WorkerRuntimeServer final : public norvik::runtime::WorkerRuntimeService::Service {
 public:
  explicit WorkerRuntimeServer(Worker* w) : w_(w) {}
  grpc::Status Inspect(grpc::ServerContext*, const norvik::runtime::InspectRequest*,
                       norvik::runtime::InspectResponse*) override;
  grpc::Status Change(grpc::ServerContext*, const norvik::runtime::ChangeRequest*,
                      norvik::runtime::ChangeResponse*) override;

 private:
  struct Flight {
    norvik::runtime::ChangeRequest request;
    DoneSignal done;
    grpc::Status status;
  };
  grpc::Status RunPhases(const go::Context& ctx, const norvik::runtime::ChangeRequest& r);

  Worker* w_;
  std::mutex mu_;
  uint64_t revision_ = 0;
  std::string phase_;
  std::shared_ptr<Flight> flight_;
};

// The extra arguments after a runtime start: `base` without the mode flags, then the new mode's.
std::vector<std::string> RuntimeExtraArgs(const std::vector<std::string>& base, const std::string& mode);

// A go context that ends with the server call (cancelled or past its deadline).
go::Context ServerCallContext(grpc::ServerContext* sc, go::CancelFunc* cancel);

}  // namespace worker
