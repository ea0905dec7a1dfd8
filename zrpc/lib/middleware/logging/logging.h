// The logging link of the server chains: one completion line per call on the RPC layer's
// logger, at a level chosen from the call's code, so failures stand out and successes stay quiet
// under the logger's warning threshold.
#pragma once

#include <cstdint>

#include "go/error.h"
#include "zrpc/log/logger.h"
#include "zrpc/server/server.h"

namespace zrpc::middleware::logging {

// The call's code in gRPC's code space extended by the engine's codes: 0 for success; a status
// error's code; an engine error value's code; 999 for any other error.
int64_t ErrorToCode(const go::Error& err);

// info for OK, Canceled, InvalidArgument, NotFound, AlreadyExists, Unauthenticated; warning for
// DeadlineExceeded, PermissionDenied, ResourceExhausted, FailedPrecondition, Aborted, OutOfRange,
// Unavailable; error for everything else (all engine codes included).
log::Level CodeToLevel(int64_t code);

// Sends the gRPC library's own diagnostic messages to the RPC layer's logger (errors show under
// its warning threshold; the library's info and debug lines do not).
void RouteGrpcLogs();

server::UnaryLink UnaryLink();
server::StreamLink StreamLink();

}  // namespace zrpc::middleware::logging
