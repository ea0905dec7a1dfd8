// Method resolution at run time for engine methods the method table does not list: the
// endpoint's server reflection (v1alpha) when it offers it, else the engine schemas compiled
// into the worker. Results are cached per method path for the life of the process.
#pragma once

#include <string>

#include "go/context.h"
#include "go/error.h"
#include "worker/cmd/worker/engine_conn.h"
#include "worker/cmd/worker/method_table.h"

namespace worker {

// New empty request and reply messages of the method's types.
go::Error ResolveDynamicBrelMethod(const go::Context& ctx, EngineConn* conn, const std::string& path,
                                   MessagePtr* request, MessagePtr* reply);

}  // namespace worker
