#include "router/router_delivery.h"

#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/common_log.h"
#include "common/json_text.h"
#include "router/router_log.h"

namespace router_delivery {

namespace {

int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Sends one frame without blocking. Returns 0 when sent, else the error number.
int send_copy(zmq::socket_t& socket, const zmq::message_t& frame, bool more, std::string& reason) {
  zmq::message_t copy;
  copy.copy(const_cast<zmq::message_t&>(frame));
  const zmq::send_flags flags = more ? (zmq::send_flags::dontwait | zmq::send_flags::sndmore) : zmq::send_flags::dontwait;
  try {
    if (socket.send(copy, flags).has_value()) return 0;
    reason = zmq_strerror(EAGAIN);
    return EAGAIN;
  } catch (const zmq::error_t& e) {
    reason = e.what();
    return e.num();
  }
}

}  // namespace

DeliveryResult try_send(zmq::socket_t& socket, const Frames& frames, const std::string& context) {
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string reason;
    const int err = send_copy(socket, frames[i], i + 1 < frames.size(), reason);
    if (err == 0) continue;
    if (i == 0 && (err == EAGAIN || err == EINTR)) return DeliveryResult::WouldBlock;
    const std::string detail = context + " " + describe(frames) + " frame_index=" + std::to_string(i) +
                               " errno=" + std::to_string(err) + " reason=" + reason;
    if (i > 0) throw std::runtime_error("FRONTEND_MULTIPART_FAILED " + detail);
    CommonLog::error(router_msg("FRONTEND_SEND_FAILED " + detail + " action=discard_undeliverable_message"));
    return DeliveryResult::Discarded;
  }
  return DeliveryResult::Sent;
}

std::string describe(const Frames& frames) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "destination_hex=";
  if (!frames.empty()) {
    const auto* data = static_cast<const unsigned char*>(frames[0].data());
    for (size_t i = 0; i < frames[0].size(); ++i) {
      out += kHex[data[i] >> 4];
      out += kHex[data[i] & 15];
    }
  }
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  out += " frames=" + std::to_string(frames.size()) + " bytes=" + std::to_string(bytes);
  if (frames.size() > 1) {
    const auto& last = frames.back();
    const char* begin = static_cast<const char*>(last.data());
    const nlohmann::json body = nlohmann::json::parse(begin, begin + last.size(), nullptr, false);
    if (body.is_object()) {
      for (const char* key : {"transaction_id", "status", "service_id"}) {
        const auto it = body.find(key);
        if (it == body.end() || !(it->is_string() || it->is_number_integer())) continue;
        std::string value = to_json_text(*it);
        if (value.size() > 256) value.resize(256);
        out += std::string(" ") + key + "=" + value;
      }
    }
  }
  return out;
}

void Pending::warn(const std::string& reason) const {
  CommonLog::warn(router_msg(reason + " " + context + " " + describe(frames) +
                             " wait_ms=" + std::to_string(whole_ms(Clock::now() - first_blocked_at)) +
                             " attempts=" + std::to_string(attempts) +
                             " action=retain_message_and_pause_backend"));
}

void send_request_error(zmq::socket_t& socket, const zmq::message_t& identity, const std::string& text,
                        const std::string& context) {
  Frames frames;
  frames.emplace_back(identity.data(), identity.size());
  frames.emplace_back(text.data(), text.size());
  if (try_send(socket, frames, context) == DeliveryResult::WouldBlock) {
    CommonLog::error(router_msg("FRONTEND_REQUEST_ERROR_SEND_FAILED " + context + " " + describe(frames) +
                                " action=discard_request_error_reply"));
  }
}

void PendingSlots::park(size_t k, Frames frames, const std::string& context, Clock::time_point now) {
  Pending pending;
  pending.frames = std::move(frames);
  pending.context = context;
  pending.first_blocked_at = now;
  pending.next_retry_at = now + kRetryInterval;
  pending.next_warn_at = now + kWarnInterval;
  pending.attempts = 1;
  pending.warn("FRONTEND_BACKPRESSURE");
  slots_[k] = std::move(pending);
}

bool PendingSlots::retry(zmq::socket_t& frontend, size_t k, Clock::time_point now) {
  Pending& p = *slots_[k];
  if (now < p.next_retry_at) return false;
  ++p.attempts;
  const DeliveryResult result = try_send(frontend, p.frames, p.context);
  if (result == DeliveryResult::WouldBlock) {
    p.next_retry_at = now + kRetryInterval;
    if (now >= p.next_warn_at) {
      p.warn("FRONTEND_BACKPRESSURE_WAIT");
      p.next_warn_at = now + kWarnInterval;
    }
    return false;
  }
  const char* what = result == DeliveryResult::Sent ? "FRONTEND_SEND_RECOVERED " : "FRONTEND_BACKEND_RESUMED ";
  CommonLog::info(router_msg(what + p.context + " " + describe(p.frames) +
                             " wait_ms=" + std::to_string(whole_ms(now - p.first_blocked_at)) +
                             " attempts=" + std::to_string(p.attempts)));
  slots_[k].reset();
  return true;
}

}  // namespace router_delivery
