// Link 2 of both chains: business calls enter the process-wide business gate for their whole
// run, so a handoff can refuse new ones and cancel those running.
#pragma once

#include "engine/functions/runtimegate/gate.h"
#include "zrpc/server/server.h"

namespace engine::businessgate {

zrpc::server::UnaryLink UnaryLink(runtimegate::Gate* gate);
zrpc::server::StreamLink StreamLink(runtimegate::Gate* gate);

}  // namespace engine::businessgate
