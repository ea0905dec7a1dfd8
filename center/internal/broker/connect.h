// Connections from the center to its workers: which network an endpoint names, the target gRPC
// is dialled with, and the non-blocking dial itself.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "platform/go/error.h"
#include "worker/service.grpc.pb.h"

namespace norvik::broker {

// "tcp" for host:port (a colon and no path separator), "unix" for everything else.
std::string WorkerNetwork(const std::string& endpoint);
// The gRPC target for an endpoint: a Unix socket behind "unix:" (left as it is when it already
// carries the scheme), a TCP endpoint unchanged.
std::string WorkerDialTarget(const std::string& endpoint);

struct WorkerConnection {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<worker::WorkerService::StubInterface> client;
};

// Dials without waiting: a worker that is not listening yet fails at its first call. Messages up
// to 100 MiB go either way.
go::Error ConnectToWorker(const std::string& endpoint, WorkerConnection* conn);

}  // namespace norvik::broker
