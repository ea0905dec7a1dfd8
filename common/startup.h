// Binding the sockets a program serves on, the same way in the router and every model service:
// a failed bind prints one JSON line on the error stream that the supervising engine reads, and
// ends the start-up with status 87 when the address is taken (the engine then moves its sockets
// to a fresh folder) or 1 for any other failure.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <zmq.hpp>

namespace vorn_startup {

inline constexpr int kExitEndpointInUse = 87;

// Thrown by bind_endpoint; what() is the messaging library's error text.
class EndpointBindError : public std::runtime_error {
 public:
  EndpointBindError(const std::string& message, int exit_code)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// Binds `socket` to `endpoint`. On failure writes {"code","endpoint","errno","event","message",
// "role"[,"service_id"]} as one compact line to `err`, flushes, and throws EndpointBindError
// (exit code 87 for an address in use, else 1).
//
// ZeroMQ silently replaces a live ipc socket file, which would steal another process's
// endpoint; so an ipc path that still has a listener is reported as in use, while a socket file
// left behind by a dead process is reused. ZeroMQ also removes any other file at the path, so a
// path holding something that is not a socket fails the bind (EEXIST) and is left alone.
void bind_endpoint(zmq::socket_t& socket, const std::string& endpoint, const std::string& role,
                   std::optional<uint32_t> service_id, const std::string& event, std::ostream& err);

// True when `path` is a Unix socket that accepts connections.
bool ipc_path_has_listener(const std::string& path);

}  // namespace vorn_startup
