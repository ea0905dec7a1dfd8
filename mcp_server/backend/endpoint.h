// Endpoints of the local services and the connections to them. Every backend connection stays
// on this machine: "unix://" and an absolute socket path, or "http://" and a literal loopback
// address with its port. Each call dials anew (one attempt, no retry) and hands the open socket
// to gRPC, so a channel is one connection that closes when the channel goes away.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "mcp_server/execution/execution.h"

namespace zelkor::mcp::backend {

// The fixed times of every backend call. The defaults are the production values; tests may
// shorten them (set them before any call, from one thread).
struct Limits {
  // One attempt to open the stream connection.
  std::chrono::milliseconds connect{3000};
  // From sending a request until its response headers arrive.
  std::chrono::milliseconds request{60000};
  // The budget of a call made on a thread that has none installed.
  std::chrono::milliseconds default_budget{60000};
  // The grpc-timeout the task-panel snapshot call puts on its request.
  std::chrono::milliseconds task_panel_timeout{4000};
};
const Limits& limits();
void set_limits(const Limits& limits);

// What an accepted endpoint text names.
struct Endpoint {
  bool unix_socket = false;
  std::string path;       // unix form: the socket path, verbatim
  std::string address;    // TCP form: the address in standard text form ("127.0.0.1:50051", "[::1]:50051")
  std::string authority;  // "localhost" for the unix form, else `address`
};

// Checks an endpoint text. Throws Error::InvalidArgument with one of "Backend endpoints must use
// unix:// or http://loopback:port", "Local socket path must be absolute", "Use a literal loopback
// IP and port for backend endpoints", "Backend connections must stay on loopback".
Endpoint parse_endpoint(std::string_view text);

// Opens a channel to `text`: the connection is made before it returns, within the connect limit
// and the budget. Throws what parse_endpoint throws; Error::Temporary "Cannot connect to the
// advertised Zelkor local socket: " and the system's text when a unix socket cannot be connected,
// "Start Zelkor and verify the configured backend endpoint." for TCP; "Request cancelled" or
// "Backend deadline exceeded" when the budget ends first. `max_receive_bytes` limits each reply
// message (gRPC's 4 MiB default when 0).
std::shared_ptr<grpc::Channel> connect(std::string_view text, const execution::Budget& budget,
                                       int max_receive_bytes = 0);
// As above under the thread's budget, or the default budget when there is none.
std::shared_ptr<grpc::Channel> connect(std::string_view text);

// The errors of a budget that ended during a call.
[[noreturn]] void throw_cancelled();
[[noreturn]] void throw_deadline_exceeded();

}  // namespace zelkor::mcp::backend
