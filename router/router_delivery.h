// Delivery towards the router's clients. Every send on the frontend ROUTER socket is
// non-blocking: a reply the client cannot take yet is parked in its backend's pending slot and
// that backend is paused until the reply leaves, so one slow client never stalls the loop and a
// reply is never lost only because its client reads slowly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace router_delivery {

using Clock = std::chrono::steady_clock;
using Frames = std::vector<zmq::message_t>;

inline constexpr std::chrono::milliseconds kRetryInterval{10};
inline constexpr std::chrono::seconds kWarnInterval{30};

enum class DeliveryResult { Sent = 0, WouldBlock = 1, Discarded = 2 };

// Sends a copy of every frame (first frame = destination identity) without blocking; `frames`
// is left intact so the caller can retry. WouldBlock: the first frame could not be queued now.
// Discarded: the first frame failed otherwise (logged; drop the message). Throws
// std::runtime_error "FRONTEND_MULTIPART_FAILED ..." when a later frame fails.
DeliveryResult try_send(zmq::socket_t& socket, const Frames& frames, const std::string& context);

// One line about a message for the logs: destination, frame and byte counts, and the
// transaction_id, status and service_id of a JSON reply when present.
std::string describe(const Frames& frames);

// A blocked reply waiting in a backend's slot.
struct Pending {
  Frames frames;
  std::string context;
  Clock::time_point first_blocked_at;
  Clock::time_point next_retry_at;
  Clock::time_point next_warn_at;
  uint64_t attempts = 1;

  void warn(const std::string& reason) const;
};

// Sends the error reply [identity][text]. It is never parked or retried: a reply that would
// block is dropped with a log line.
void send_request_error(zmq::socket_t& socket, const zmq::message_t& identity, const std::string& text,
                        const std::string& context);

// One pending slot per backend, and the pause of the backend while its slot is taken.
class PendingSlots {
 public:
  explicit PendingSlots(size_t backends) : slots_(backends) {}

  // Parks a reply that would block for backend k (its poll events must then be cleared).
  void park(size_t k, Frames frames, const std::string& context, Clock::time_point now);
  // Retries every slot whose time has come. For each slot that empties, calls resume(k).
  // Returns true while any slot still waits.
  template <typename Resume>
  bool pass(zmq::socket_t& frontend, Resume resume);

  bool occupied(size_t k) const { return slots_[k].has_value(); }

 private:
  // Returns true when slot k emptied.
  bool retry(zmq::socket_t& frontend, size_t k, Clock::time_point now);
  std::vector<std::optional<Pending>> slots_;
};

template <typename Resume>
bool PendingSlots::pass(zmq::socket_t& frontend, Resume resume) {
  bool waiting = false;
  for (size_t k = 0; k < slots_.size(); ++k) {
    if (!slots_[k]) continue;
    if (retry(frontend, k, Clock::now())) {
      resume(k);
    } else {
      waiting = true;
    }
  }
  return waiting;
}

}  // namespace router_delivery
