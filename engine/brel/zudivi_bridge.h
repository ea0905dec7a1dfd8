// The engine's model-service bridge start (startUpZudivi outside "cloud" mode): with
// --router-endpoint a record over that separately started router; otherwise a record from the
// package list whose endpoints come from the bundle's router configuration when the services
// run elsewhere (--disqbase, or no --databridge). The record becomes the transport's current
// router; the bridge's shutdown disposes of it.
#pragma once

#include "engine/flags.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::brel {

go::Error StartZudiviBridge(const go::Context& ctx, const Flags& flags);
void ShutdownZudiviBridge();

}  // namespace engine::brel
