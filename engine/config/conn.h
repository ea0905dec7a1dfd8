// The engine's two cached gRPC client connections: to the data-bridge engine (`DBServer`) and to
// this engine itself (`Host`), dialled on first use with one fixed set of options (plaintext,
// round-robin balancing, keepalive pings after 600 s of activity, 10 s to answer, none while
// idle). Calls on them go through the client head middleware (request::UnaryCall).
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "go/context.h"
#include "go/error.h"

namespace engine::config {

struct ClientConn {
  std::string target;  // as EnsureAddress made it ("unix:///x.sock", "10.0.0.5:8080")
  std::shared_ptr<grpc::Channel> channel;
};

// A gRPC target of the engine; only its address is used.
struct Service {
  std::string address;
  // Fails with 1004 "service name is empty!" for an empty address. A bare port or a host
  // without one is completed with the machine's address or port 8080; "x.sock" is a Unix socket.
  // Creating the connection does not connect; the first call does.
  go::Error Dial(const go::Context& ctx, std::shared_ptr<ClientConn>* conn) const;
};

// The cached connection to the data-bridge engine, dialled to DBServer on first use; a failed
// dial caches nothing.
go::Error GetDBSerivceConn(const go::Context& ctx, std::shared_ptr<ClientConn>* conn);
// The cached connection to this engine (Host); with --databridge the data-bridge connection.
go::Error GetLocalSerivceConn(const go::Context& ctx, std::shared_ptr<ClientConn>* conn);
// A new data-bridge address: the cached data-bridge connection is dropped.
void UpdateDBServer(const std::string& address);
// Drops both cached connections (every exit of the engine's main path).
void Uninit();

}  // namespace engine::config
