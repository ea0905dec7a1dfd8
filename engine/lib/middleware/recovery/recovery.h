// The innermost link of both chains: an exception escaping a handler becomes the engine error
// 1005 "panic triggered: <what>" and the process goes on serving.
#pragma once

#include "zrpc/server/server.h"

namespace engine::recovery {

zrpc::server::UnaryLink UnaryLink();
zrpc::server::StreamLink StreamLink();

}  // namespace engine::recovery
