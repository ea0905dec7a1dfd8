#include "router/router.h"

#include <cerrno>
#include <iostream>

#include "common/common_log.h"
#include "common/service_packet.h"
#include "common/startup.h"
#include "router/router_log.h"

namespace {

constexpr const char* kStartupEvent = "router_startup_error";

std::string backend_context(const std::string& endpoint, const std::vector<uint32_t>& ids) {
  return "backend=" + endpoint + " serviceIDs=" + join_service_ids(ids);
}

// At most this many messages are taken from one socket before the others get their turn.
constexpr int kBurstLimit = 256;

// Payloads from this size on reach the backend without a copy: the outgoing frame keeps the
// received one alive and points into it. Smaller ones are cheaper to copy.
constexpr size_t kZeroCopyFrom = 1024;

// Receives one whole message (every frame while more frames follow) into `frames`, which is
// emptied first. Returns false when nothing was waiting; the frames after the first of a
// message are always there once the first is.
bool receive_message(zmq::socket_t& socket, router_delivery::Frames& frames) {
  frames.clear();
  zmq::message_t first;
  if (!socket.recv(first, zmq::recv_flags::dontwait)) return false;
  frames.push_back(std::move(first));
  while (frames.back().more()) {
    zmq::message_t frame;
    if (!socket.recv(frame, zmq::recv_flags::none)) throw std::runtime_error("receive would block");
    frames.push_back(std::move(frame));
  }
  return true;
}

// The envelope of a packet (its bytes after the service id), taking the packet over.
zmq::message_t envelope_of(zmq::message_t& packet) {
  if (packet.size() < kZeroCopyFrom) return zmq::message_t(static_cast<const char*>(packet.data()) + 4, packet.size() - 4);
  auto* holder = new zmq::message_t(std::move(packet));
  return zmq::message_t(static_cast<char*>(holder->data()) + 4, holder->size() - 4,
                        [](void*, void* hint) { delete static_cast<zmq::message_t*>(hint); }, holder);
}

}  // namespace

Router::Router(RouterConfig config) : config_(std::move(config)) {}

Router::~Router() { close_all(); }

void Router::close_all() {
  for (Backend& b : backends_) b.socket.close();
  backends_.clear();
  frontend_.close();
  // close() of the context retries while a signal interrupts the termination.
  context_.close();
}

int Router::run() {
  const int status = bind_all();
  if (status != 0) {
    close_all();
    return status;
  }
  try {
    serve();
  } catch (const std::exception& e) {
    CommonLog::error(router_msg(std::string("Router stopped after send/poll failure: ") + e.what()));
  }
  close_all();
  return 1;
}

int Router::bind_all() {
  try {
    CommonLog::info(router_msg("Creating ZMQ context..."));
    context_ = zmq::context_t(1);
    context_.set(zmq::ctxopt::max_sockets, 1023);

    CommonLog::info(router_msg("Binding frontend..."));
    frontend_ = zmq::socket_t(context_, zmq::socket_type::router);
    frontend_.set(zmq::sockopt::linger, 0);
    frontend_.set(zmq::sockopt::sndhwm, config_.frontend_sndhwm);
    frontend_.set(zmq::sockopt::router_mandatory, 1);
    frontend_.set(zmq::sockopt::sndtimeo, config_.backend_handoff_timeout_ms);
  } catch (const std::exception& e) {
    CommonLog::error(router_msg(std::string("Frontend setup failed: ") + e.what()));
    return 1;
  }
  try {
    vorn_startup::bind_endpoint(frontend_, config_.frontend, "frontend", 0u, kStartupEvent, std::cerr);
  } catch (const vorn_startup::EndpointBindError& e) {
    return e.exit_code();
  }
  CommonLog::info(router_msg("Frontend bound at " + config_.frontend));
  CommonLog::info(router_msg("frontend_sndhwm=" + std::to_string(frontend_.get(zmq::sockopt::sndhwm))));
  CommonLog::info(router_msg("frontend_router_mandatory=1"));
  if (config_.frontend_stall_timeout_present) {
    CommonLog::warn(router_msg(
        "frontend_stall_timeout_ms is obsolete and ignored; BREL owns request timeouts and must close failed receivers"));
  }
  poll_[0] = zmq::pollitem_t{frontend_.handle(), 0, ZMQ_POLLIN, 0};
  used_poll_entries_ = 1;

  CommonLog::info(router_msg("Starting backend binds..."));
  for (const ServiceConfig& service : config_.services) {
    const uint32_t id = service.serviceID;
    const std::string sid = std::to_string(id);
    if (routes_.count(id) != 0) {
      CommonLog::error(router_msg("DUPLICATE serviceID in config: " + sid));
      return 1;
    }
    if (auto it = endpoint_index_.find(service.backend); it != endpoint_index_.end()) {
      Backend& shared = backends_[it->second];
      routes_[id] = it->second;
      shared.service_ids.push_back(id);
      shared.context = backend_context(shared.endpoint, shared.service_ids);
      CommonLog::info(router_msg("Reusing backend endpoint " + service.backend + " for ServiceID=" + sid +
                                 " shared_with=" + join_service_ids(shared.service_ids)));
      continue;
    }
    zmq::socket_t socket;
    try {
      CommonLog::info(router_msg("Creating DEALER socket for ServiceID=" + sid));
      socket = zmq::socket_t(context_, zmq::socket_type::dealer);
      socket.set(zmq::sockopt::linger, 0);
      socket.set(zmq::sockopt::sndtimeo, config_.backend_handoff_timeout_ms);
      socket.set(zmq::sockopt::immediate, 1);
      CommonLog::info(router_msg("Binding ServiceID=" + sid + " to " + service.backend + " ..."));
      vorn_startup::bind_endpoint(socket, service.backend, "backend", id, kStartupEvent, std::cerr);
    } catch (const vorn_startup::EndpointBindError& e) {
      return e.exit_code();
    } catch (const zmq::error_t& e) {
      CommonLog::error(router_msg("ZMQ BIND FAILED ServiceID=" + sid + " at " + service.backend + " error=" +
                                  e.what() + " errno=" + std::to_string(e.num())));
      return 1;
    } catch (const std::exception& e) {
      CommonLog::error(router_msg("EXCEPTION ServiceID=" + sid + " error=" + e.what()));
      return 1;
    }
    CommonLog::info(router_msg("SUCCESS: ServiceID=" + sid + " backend bound at " + service.backend));
    const size_t position = backends_.size();
    poll_[used_poll_entries_++] = zmq::pollitem_t{socket.handle(), 0, ZMQ_POLLIN, 0};
    routes_[id] = position;
    endpoint_index_[service.backend] = position;
    backends_.push_back(Backend{service.backend, {id}, std::move(socket), backend_context(service.backend, {id})});
  }
  CommonLog::info(router_msg("All backends processed. Total in poll: " + std::to_string(used_poll_entries_)));
  CommonLog::info(router_msg("Unique backend endpoints: " + std::to_string(backends_.size())));
  CommonLog::always(router_msg("Ready."));
  return 0;
}

bool Router::send_frame_checked(zmq::socket_t& socket, zmq::message_t& frame, zmq::send_flags flags,
                                const char* what, uint32_t service_id) {
  // The context text is only built for the log line of a failure.
  auto context = [&] { return std::string(what) + " serviceID=" + std::to_string(service_id); };
  try {
    if (socket.send(frame, flags).has_value()) return true;
    CommonLog::warn(router_msg("send timeout/failure: " + context()));
  } catch (const zmq::error_t& e) {
    if (e.num() == EAGAIN) {
      CommonLog::warn(router_msg("send timeout/failure: " + context()));
    } else {
      CommonLog::warn(router_msg("send failed: " + context() + " error=" + e.what() + " errno=" + std::to_string(e.num())));
    }
  }
  return false;
}

bool Router::handle_frontend_message(router_delivery::Frames& frames) {
  if (frames.size() < 2) {
    CommonLog::error(router_msg("Invalid message: frames < 2"));
    return false;
  }
  const zmq::message_t& identity = frames[0];
  zmq::message_t& packet = frames[1];
  const bool debug = CommonLog::enabled(LogLevel::DEBUG);
  if (debug) {
    CommonLog::debug(router_msg("Received packet, size=" + std::to_string(packet.size()) +
                                " from identity=" + identity.to_string()));
  }
  if (packet.size() < 4) {
    CommonLog::error(router_msg("Invalid packet: size < 4"));
    return false;
  }
  if (packet.size() == 4) {
    CommonLog::debug(router_msg("Client registration received"));
    return false;
  }
  const uint32_t id = read_service_id(packet.data());
  if (debug) CommonLog::debug(router_msg("ServiceID=" + std::to_string(id)));
  const auto route = routes_.find(id);
  if (route == routes_.end()) {
    const std::string sid = std::to_string(id);
    router_delivery::send_request_error(frontend_, identity, "ERROR: UNKNOWN_SERVICE", "unknown_service serviceID=" + sid);
    CommonLog::warn(router_msg("UNKNOWN_SERVICE serviceID=" + sid));
    return false;
  }
  zmq::socket_t& backend = backends_[route->second].socket;
  // The backend gets a copy of the identity, so that the error reply can still be addressed
  // when the hand-off fails half-way.
  zmq::message_t identity_copy(identity.data(), identity.size());
  zmq::message_t envelope = envelope_of(packet);
  const bool sent = send_frame_checked(backend, identity_copy, zmq::send_flags::sndmore, "backend identity", id) &&
                    send_frame_checked(backend, envelope, zmq::send_flags::none, "backend payload", id);
  if (!sent) {
    const std::string sid = std::to_string(id);
    router_delivery::send_request_error(frontend_, identity, "ERROR: BACKEND_HANDOFF_TIMEOUT serviceID=" + sid,
                                        "backend_handoff_timeout serviceID=" + sid);
    return false;
  }
  if (debug) CommonLog::debug(router_msg("Forwarded to ServiceID=" + std::to_string(id)));
  return true;
}

void Router::handle_backend_message(size_t k, router_delivery::Frames& frames) {
  if (frames.size() < 2) {
    CommonLog::error(router_msg("Invalid backend message"));
    return;
  }
  const std::string& context = backends_[k].context;
  if (CommonLog::enabled(LogLevel::DEBUG)) {
    CommonLog::debug(router_msg("Backend response from " + context + " frames=" + std::to_string(frames.size())));
  }
  if (router_delivery::try_send(frontend_, frames, context) == router_delivery::DeliveryResult::WouldBlock) {
    slots_->park(k, std::move(frames), context, router_delivery::Clock::now());
    poll_[k + 1].events = 0;
  }
}

void Router::serve() {
  slots_.emplace(backends_.size());
  for (;;) {
    const bool waiting = slots_->pass(frontend_, [this](size_t k) { poll_[k + 1].events = ZMQ_POLLIN; });
    const int ready = zmq::poll(poll_.data(), used_poll_entries_, std::chrono::milliseconds(waiting ? 10 : 2000));
    ++poll_counter_;
    if (CommonLog::enabled(LogLevel::DEBUG)) {
      CommonLog::debug(router_msg("poll #" + std::to_string(poll_counter_) + " rc=" + std::to_string(ready)));
    }
    if (ready == 0) continue;
    // Everything readable is forwarded before polling again (up to a burst per socket, so that
    // a busy side never starves the other), in arrival order per socket.
    if (poll_[0].revents & ZMQ_POLLIN) {
      for (int n = 0; n < kBurstLimit && receive_message(frontend_, frames_); ++n) handle_frontend_message(frames_);
    }
    for (size_t k = 0; k < backends_.size(); ++k) {
      if (!(poll_[k + 1].revents & ZMQ_POLLIN)) continue;
      for (int n = 0; n < kBurstLimit && !slots_->occupied(k) && receive_message(backends_[k].socket, frames_); ++n) {
        handle_backend_message(k, frames_);
      }
    }
  }
}
