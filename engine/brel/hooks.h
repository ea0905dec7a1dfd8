// What the start sequence asks of the engine's later parts: the model-service bridge, the stores,
// the search warm-up, the local metrics and the service handlers. Each is a replaceable function
// with a default that says the part is not available, so start-up takes the same path it takes
// when that part fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/flags.h"
#include "go/context.h"
#include "go/error.h"
#include "zrpc/server/server.h"

namespace engine::brel {

struct Hooks {
  // startUpZudivi outside "cloud" mode: build (and with --databridge run) the model-service
  // bridge. Default: StartZudiviBridge (zudivi_bridge.h).
  std::function<go::Error(const go::Context& ctx, const Flags& flags)> start_bridge;
  // Shutdown of the bridge, registered once it started.
  std::function<void()> shutdown_bridge;
  // Store initialisation with --databridge; results are ignored. Defaults do nothing.
  std::function<void(const go::Context& ctx)> initialize_sqlite_models;
  std::function<void(const go::Context& ctx)> initialize_cloud_identity_models;
  // Search warm-up with --keep-search-alive and --server. Default does nothing.
  std::function<void(const go::Context& ctx)> warmup_databases;
  // Local API metrics: a start error is logged and the engine runs without metrics. Default:
  // error 1007 "local metrics reporter is not available".
  std::function<go::Error(const go::Context& ctx, const Flags& flags, std::string* dashboard,
                          zrpc::server::UnaryLink* unary, zrpc::server::StreamLink* stream,
                          std::function<void()>* close)>
      start_local_metrics;
  // Handler installers, run in order after every service was registered with its default
  // "method X not implemented" answers.
  std::vector<std::function<void(const go::Context& ctx, zrpc::server::Server* server)>> service_installers;
};

// The process-wide hooks, with the defaults above.
Hooks& GlobalHooks();

}  // namespace engine::brel
