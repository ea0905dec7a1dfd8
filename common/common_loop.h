// The service loop of a model service: the only code that touches the task socket. It takes
// each envelope the router delivers, acknowledges it with "OK", decides where the task runs
// (inline, heartbeat thread, priority pool, normal pool) and sends the replies tasks queued.
#pragma once

#include <string>

#include <zmq.hpp>

#include "common/app_config.h"
#include "common/task_types.h"

// Creates the context and the DEALER task socket and connects it; stores both in GlobalObjects.
void init_zmq_main(const std::string& endpoint);

// Reads one request: 0 well-formed ("OK" sent), 1 format error (no "OK"), 2 nothing usable.
int receive_json_request(zmq::socket_t& socket, ParsedRequest& request);

// Returns false when the loop cannot start; otherwise serves until an error is thrown.
bool run_common_loop(const AppConfig& config);
