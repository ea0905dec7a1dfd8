// AServiceClient: how code inside a model service calls another model service through the
// router, with the packet, envelope, acknowledgement and task replies the engine uses, but
// synchronously on the calling thread.
//
// One call is one fresh DEALER socket connected to the router frontend (its routing identity is
// the call's response id), one service packet out, and a bounded wait in which the router's "OK"
// is skipped, progress replies (status 1) go to a callback and the first acceptable final reply
// is returned. Transport outcomes are values in ServiceCallResult, never exceptions; a status-3
// reply is transport success and the caller reads the error from `response`.
//
// The call reads the thread's calling context (producer_task.h): a cancelled producer task makes
// it return "RUNTIME_CANCELLED" before anything is sent; the origin transaction id goes into the
// payload when `propagate_origin` is set; the priority flag marks the transaction id. With a
// producer task, only a status-2 or status-3 reply that carries this call's transaction id is
// final, and a dispatch that was sent but never confirmed (send time-out, deadline, exception)
// is reported through ProducerTask::mark_unconfirmed_dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace service_runtime {

struct ServiceCallOptions {
  std::string router_frontend;  // ZeroMQ endpoint of the router frontend
  uint32_t service_id = 0;      // target service id
  int32_t timeout_ms = 600000;  // deadline for the final reply, from the completed send
  std::string transaction_prefix = "a-service-call";
  std::string response_prefix = "a-service-response";
  bool priority = false;          // send as a priority request
  bool propagate_origin = false;  // copy the thread's origin transaction id into the payload
};

struct ServiceCallResult {
  bool ok = false;         // a final reply was accepted
  int32_t status = 0;      // "status" of the last non-progress object reply, accepted or not
  std::string response;    // the accepted final reply text
  int64_t elapsed_ms = 0;  // from the completed send to the end of the wait
  std::string error;       // transport error when !ok
};

// One status-1 reply, as the progress callback sees it.
struct ServiceProgressEvent {
  int32_t status = 0;
  int32_t progress = -1;  // payload "progress", truncated; -1 when absent or not a number
  std::string stage;
  std::string message;  // the reply's "message", else the payload's
  std::string raw;
  nlohmann::json reply;
  nlohmann::json payload;  // parsed "payload" text; null when there is none
};

using ProgressCallback = std::function<void(const ServiceProgressEvent&)>;

// The text put in front of a priority transaction id; the called runtime routes such
// transactions to its priority pool.
inline constexpr const char* kPriorityRequestMarker = "[PRIORITY_REQUEST]";

class AServiceClient {
 public:
  // One complete call. Socket faults other than the time-outs, a reply "status" that is not a
  // number, and exceptions of `on_progress` leave as exceptions (after the unconfirmed dispatch
  // of a producer task was reported).
  static ServiceCallResult call_raw(const ServiceCallOptions& options, const nlohmann::json& payload,
                                    ProgressCallback on_progress);
  // The reply's "payload" string, else the whole reply text. False (with "parse outer response
  // failed: ...") for a reply that is not JSON.
  static bool extract_payload_string(const std::string& reply, std::string& payload, std::string* error);
  // The "results" array of the reply's payload, strings as they are and other values as their
  // JSON text. False with "parse payload failed: ..." or "missing or invalid 'results' field".
  static bool extract_results(const std::string& reply, std::vector<std::string>& results, std::string* error);
};

}  // namespace service_runtime
