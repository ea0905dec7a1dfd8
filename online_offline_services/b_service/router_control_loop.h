// The router control loop: how control-plane requests (service id 99) reach vorn_b4. One DEALER
// socket connected (never bound) to the router's backend for service 99; every request gets "OK"
// at once; status requests and requests the planner rejects are answered on the loop thread;
// the others queue on a RuntimeControlWorker (64 places, one thread per control target) where
// requests sharing a target run in arrival order and disjoint ones in parallel, each bounded by
// its "timeoutMs" in the queue and in execution together. Replies go to "response_id", else to
// the sender.
#pragma once

#include <functional>
#include <string>

#include "common/task_types.h"

namespace b_service {

// The loop's thread body; returns only when the loop failed (after its error line).
// `on_started` (may be empty) runs once the socket is connected, or when the start failed.
void start_router_control_loop(std::string endpoint, std::function<void()> on_started = nullptr);
// The envelope's "transaction_id", "response_id", "service_id" (99 when absent) and "payload"
// (text as is, other JSON as its text). Throws the JSON library's errors.
ParsedRequest parse_control_outer_json(const std::string& envelope);

}  // namespace b_service
