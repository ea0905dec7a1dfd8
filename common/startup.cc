#include "common/startup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace vorn_startup {

bool ipc_path_has_listener(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return live;
}

namespace {

[[noreturn]] void report(const std::string& endpoint, const std::string& role, std::optional<uint32_t> service_id,
                         const std::string& event, std::ostream& err, int error_number) {
  const std::string message = zmq_strerror(error_number);
  const bool in_use = error_number == EADDRINUSE;
  nlohmann::json line = nlohmann::json::object();
  line["event"] = event;
  line["code"] = in_use ? "ENDPOINT_IN_USE" : "ENDPOINT_BIND_FAILED";
  line["role"] = role;
  line["endpoint"] = endpoint;
  line["errno"] = error_number;
  line["message"] = message;
  if (service_id.has_value()) line["service_id"] = *service_id;
  err << to_json_text(line) << '\n';
  err.flush();
  throw EndpointBindError(message, in_use ? kExitEndpointInUse : 1);
}

}  // namespace

void bind_endpoint(zmq::socket_t& socket, const std::string& endpoint, const std::string& role,
                   std::optional<uint32_t> service_id, const std::string& event, std::ostream& err) {
  constexpr std::string_view kIpc = "ipc://";
  if (endpoint.rfind(kIpc, 0) == 0) {
    const std::string path = endpoint.substr(kIpc.size());
    if (path != "*" && ipc_path_has_listener(path)) report(endpoint, role, service_id, event, err, EADDRINUSE);
    // The bind removes whatever sits at the path first; only a socket file may be replaced.
    struct stat st {};
    if (path != "*" && ::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      report(endpoint, role, service_id, event, err, EEXIST);
    }
  }
  try {
    socket.bind(endpoint);
  } catch (const zmq::error_t& e) {
    report(endpoint, role, service_id, event, err, e.num());
  }
}

}  // namespace vorn_startup
