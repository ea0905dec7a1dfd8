// The runtime-control endpoint: a private ROUTER socket on which control clients (the engine's
// REQ sockets, the control plane) send one JSON request and get one JSON reply. Engine status
// and a status request that finds the worker busy are answered at once on the endpoint thread;
// every other action runs on the control worker.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "common/app_config.h"

// The endpoint: the "control_endpoint" extra value, else derived from an ipc zmq_endpoint
// (ipc:///run/x/l2.sock gives ipc:///run/x/l2.control.sock); empty when none applies.
std::string runtime_control_endpoint_for_service(const AppConfig& config);

// Starts the endpoint thread and returns once its socket is bound. Throws
// vorn_startup::EndpointBindError (after the start-up error line) or another exception.
void start_runtime_control_endpoint(const AppConfig& config);

// A service that runs its own control channel turns the endpoint off before common_main.
void set_runtime_control_endpoint_enabled(bool enabled);

void run_runtime_control_endpoint(const std::string& endpoint, const std::atomic<bool>& running,
                                  const std::function<void()>& on_bound);

void send_control_reply(zmq::socket_t& socket, const std::vector<std::string>& routing, const nlohmann::json& reply);
