// The gRPC services of the two stores, vlm.Vlm (text store) and clip.Clip (image store). Each
// method, by the engine's settings read on every call: in analysis mode "cloud" answers at once
// with empty data (a stream ends without a message); on an engine without --databridge a store
// method forwards the request unchanged to the data-bridge engine; on the data-bridge engine it
// runs the store operation itself. Model-side methods (text search, embedding producers, frame
// analysis) run on whichever engine receives them and reach the stores through the forwarding
// clients.
#pragma once

#include "go/context.h"
#include "zrpc/server/server.h"

namespace engine::vlm {
// Installs the handlers of vlm.Vlm (the service must be registered already).
void AddServer(const go::Context& ctx, zrpc::server::Server* server);
}  // namespace engine::vlm

namespace engine::clip {
void AddServer(const go::Context& ctx, zrpc::server::Server* server);
}  // namespace engine::clip
