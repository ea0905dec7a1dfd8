// The engine's entry sequence: the command line turned into a normalised analysis mode, logging,
// configuration, then the start sequence that builds the gRPC server with its interceptor chains,
// listens, starts the model-service bridge and registers every service in parallel, serves, and
// waits for a shutdown signal, a runtime reset or the end of serving.
#pragma once

#include <string>
#include <vector>

#include "engine/flags.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"
#include "zrpc/server/server.h"

namespace engine::brel {

// The full method names of every engine service, in registration order.
const std::vector<std::string>& EngineServices();

// Sets the engine logger's level from --loglevel (info when empty or unknown, with a warning)
// and, with --debug, the caller fields and the rotating file under <appdata>/logs.
void SetupLogger(const go::Context& ctx, Flags* flags);

// Reads "server.yaml" (from --appdata, then the current folder), creates the data folders,
// reads the package list and fills the configuration.
go::Error SetupConfig(const go::Context& ctx, const Flags& flags);

struct StartOptions {
  // How long a graceful stop may take before running calls are ended.
  go::Duration graceful_limit = std::chrono::seconds(10);
  // How long after serving began simulated runtime errors start.
  double simulator_delay_seconds = 30;
};

// The start sequence. Returns nil after an orderly shutdown (ctx ended) and an error for every
// fatal condition.
go::Error Start(const go::Context& ctx, const Flags& flags, const StartOptions& options = StartOptions());

// Registers every engine service on `server` with the default answers, the real Greeting and
// the installed handlers.
void StartupServices(const go::Context& ctx, zrpc::server::Server* server);

// The whole program: returns the exit status (or ends the process itself when a forced stop left
// a handler running).
int Main(int argc, char** argv);

}  // namespace engine::brel
