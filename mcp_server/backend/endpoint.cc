#include "mcp_server/backend/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "mcp_server/common/error.h"
#include "mcp_server/config/socket_address.h"

namespace zelkor::mcp::backend {
namespace {

using execution::Clock;

Limits current_limits;

constexpr const char* kBadScheme = "Backend endpoints must use unix:// or http://loopback:port";

// How one dial ended: connected (fd), a system error, or the budget first.
struct Dialled {
  int fd = -1;
  int error = 0;
  bool cancelled = false;
  bool deadline = false;
};

// Waits until `fd` is writable (the connection is made or failed), checking the budget between
// short waits so that a cancelled call does not sit out the connect limit.
Dialled AwaitConnected(int fd, Clock::time_point limit, const execution::Budget& budget) {
  for (;;) {
    if (budget.cancelled()) return {.cancelled = true};
    auto now = Clock::now();
    if (budget.expired(now)) return {.deadline = true};
    if (now >= limit) return {.error = ETIMEDOUT};
    auto wait = std::min({limit, budget.deadline, now + std::chrono::milliseconds(25)}) - now;
    pollfd p{fd, POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    int n = poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) return {.error = errno};
    if (n > 0) {
      int error = 0;
      socklen_t len = sizeof(error);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return {.error = errno};
      if (error != 0) return {.error = error};
      return {.fd = fd};
    }
  }
}

Dialled Dial(const Endpoint& endpoint, const execution::Budget& budget) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNIX;
  if (endpoint.unix_socket) {
    auto* un = reinterpret_cast<sockaddr_un*>(&storage);
    if (endpoint.path.find('\0') != std::string::npos) return {.error = EINVAL};
    if (endpoint.path.size() >= sizeof(un->sun_path)) return {.error = ENAMETOOLONG};
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, endpoint.path.data(), endpoint.path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint.path.size() + 1);
  } else {
    auto address = config::SocketAddress::Parse(endpoint.address);
    if (address->ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = family = AF_INET6;
      in6->sin6_port = htons(address->port);
      inet_pton(AF_INET6, address->ip.c_str(), &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = family = AF_INET;
      in4->sin_port = htons(address->port);
      inet_pton(AF_INET, address->ip.c_str(), &in4->sin_addr);
      length = sizeof(sockaddr_in);
    }
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {.error = errno};
  if (!endpoint.unix_socket) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  auto limit = Clock::now() + current_limits.connect;
  Dialled out;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
      out.fd = fd;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      out = AwaitConnected(fd, limit, budget);
      break;
    }
    // A unix socket whose backlog is full refuses at once with EAGAIN; try again shortly.
    if (errno == EAGAIN && endpoint.unix_socket) {
      auto now = Clock::now();
      if (budget.cancelled()) out = {.cancelled = true};
      else if (budget.expired(now)) out = {.deadline = true};
      else if (now >= limit) out = {.error = ETIMEDOUT};
      else {
        poll(nullptr, 0, 25);
        continue;
      }
      break;
    }
    out.error = errno;
    break;
  }
  if (out.fd < 0) close(fd);
  return out;
}

}  // namespace

const Limits& limits() { return current_limits; }
void set_limits(const Limits& limits) { current_limits = limits; }

void throw_cancelled() { throw Error::Temporary("Request cancelled"); }
void throw_deadline_exceeded() { throw Error::Temporary("Backend deadline exceeded"); }

Endpoint parse_endpoint(std::string_view text) {
  if (text.size() < 7) throw Error::InvalidArgument(kBadScheme);
  Endpoint out;
  if (text.starts_with("unix://")) {
    std::string_view path = text.substr(7);
    if (path.empty() || path[0] != '/') throw Error::InvalidArgument("Local socket path must be absolute");
    out.unix_socket = true;
    out.path = std::string(path);
    out.authority = "localhost";
    return out;
  }
  if (!text.starts_with("http://")) throw Error::InvalidArgument(kBadScheme);
  auto address = config::SocketAddress::Parse(text.substr(7));
  if (!address) throw Error::InvalidArgument("Use a literal loopback IP and port for backend endpoints");
  if (!address->IsLoopback()) throw Error::InvalidArgument("Backend connections must stay on loopback");
  // The standard text form: IPv6 written the short way, whatever way the text wrote it.
  if (address->ipv6) {
    in6_addr parsed{};
    char buffer[INET6_ADDRSTRLEN];
    inet_pton(AF_INET6, address->ip.c_str(), &parsed);
    address->ip = inet_ntop(AF_INET6, &parsed, buffer, sizeof(buffer));
  }
  out.address = address->ToString();
  out.authority = out.address;
  return out;
}

std::shared_ptr<grpc::Channel> connect(std::string_view text, const execution::Budget& budget,
                                       int max_receive_bytes) {
  // gRPC's library and its shared event engine (with a pool of threads) live only as long as
  // some channel uses them. Each call's channel is the only one, so without a hold of our own
  // every call would start and stop them anew. A channel that is never used holds them.
  static const auto keeper = grpc::CreateChannel("unix:/", grpc::InsecureChannelCredentials());
  (void)keeper;
  Endpoint endpoint = parse_endpoint(text);
  Dialled dialled = Dial(endpoint, budget);
  if (dialled.cancelled) throw_cancelled();
  if (dialled.deadline) throw_deadline_exceeded();
  if (dialled.fd < 0) {
    if (endpoint.unix_socket) {
      throw Error::Temporary(std::string("Cannot connect to the advertised Zelkor local socket: ") +
                             std::strerror(dialled.error));
    }
    throw Error::Temporary("Start Zelkor and verify the configured backend endpoint.");
  }
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, endpoint.authority);
  // Calls are made once: no transparent retries, no keep-alive pings.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  if (max_receive_bytes > 0) args.SetMaxReceiveMessageSize(max_receive_bytes);
  // The channel owns the socket from here on and closes it when it goes away.
  return grpc::CreateCustomInsecureChannelFromFd(endpoint.authority, dialled.fd, args);
}

std::shared_ptr<grpc::Channel> connect(std::string_view text) {
  return connect(text, execution::current_or(current_limits.default_budget));
}

}  // namespace zelkor::mcp::backend
