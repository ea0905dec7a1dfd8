// The engine's model-service bridge start (outside "cloud" mode): with --router-endpoint a
// record over that separately started router; otherwise a record from the package list whose
// endpoints come from the bundle's router configuration when the services run elsewhere
// (--disqbase, or no --databridge), and with --databridge alone the engine starts the router
// and the services itself from the programs folder beside its executable. The record becomes
// the transport's current router and the engine control client's; the bridge's shutdown stops
// the children, waits for them and disposes of the record.
#pragma once

#include <string>

#include "engine/flags.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::brel {

go::Error StartZudiviBridge(const go::Context& ctx, const Flags& flags);
void ShutdownZudiviBridge();

// Precompile mode: runs the selected precompile jobs from the programs folder and returns the
// engine's exit status.
int RunPrecompile(const go::Context& ctx, const Flags& flags);

// The folder of the model-service programs for this engine executable.
std::string EngineBundlePath();

}  // namespace engine::brel
