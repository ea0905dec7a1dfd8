// The forwarding loop of vorn_r0. Clients connect DEALER sockets to one ROUTER socket, the
// frontend; the router binds one DEALER per distinct service endpoint, where the model service
// connects its own DEALER. A request packet (4-byte big-endian service id, then the envelope)
// goes to the backend that owns the id as [client identity][envelope]; every backend message
// [identity][reply...] goes back to that client. One thread does everything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "router/router_config.h"
#include "router/router_delivery.h"

class Router {
 public:
  explicit Router(RouterConfig config);
  ~Router();

  // Creates and binds the sockets, writes the readiness line and serves until a failure.
  // Returns the process exit status (the loop itself never ends without a failure).
  int run();

 private:
  struct Backend {
    std::string endpoint;
    std::vector<uint32_t> service_ids;
    zmq::socket_t socket;
    std::string context;  // "backend=<endpoint> serviceIDs=<ids>", for delivery logs
  };

  int bind_all();
  void serve();
  // Handles one frontend message; returns true only after a successful hand-off.
  bool handle_frontend_message(router_delivery::Frames& frames);
  // Relays one backend message; parks it (taking the frames) when the client cannot take it yet.
  void handle_backend_message(size_t k, router_delivery::Frames& frames);
  // Logs a failure as "<what> serviceID=<id>".
  bool send_frame_checked(zmq::socket_t& socket, zmq::message_t& frame, zmq::send_flags flags, const char* what,
                          uint32_t service_id);
  void close_all();

  RouterConfig config_;
  zmq::context_t context_;
  zmq::socket_t frontend_;
  std::vector<Backend> backends_;
  std::unordered_map<uint32_t, size_t> routes_;
  std::unordered_map<std::string, size_t> endpoint_index_;
  std::array<zmq::pollitem_t, kMaxPollEntries> poll_{};
  size_t used_poll_entries_ = 0;
  int32_t poll_counter_ = 0;
  std::optional<router_delivery::PendingSlots> slots_;
  router_delivery::Frames frames_;  // the message in hand, reused so that its storage stays
};
