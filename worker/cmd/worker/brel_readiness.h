// Engine readiness probing shared by the start-up probe, the readiness monitor and the tests.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "go/context.h"
#include "go/error.h"
#include "worker/cmd/worker/engine_conn.h"

namespace worker {

class Worker;

// One SayHello with a 1 s deadline. A head code other than 0 comes back as an error whose
// Code() is that code and whose text is the head's msg; a reply without a head sets `head_nil`.
// With `log_to` the request goes to that worker's request log first.
go::Error ProbeBrelSayHello(Worker* log_to, const go::Context& ctx, EngineConn* conn, const char* id_prefix,
                            bool* head_nil);

// Probes every 2 s until the generation ends, turning the answers into the readiness lease.
// The returned function stops the monitor and waits for it.
std::function<void()> StartBrelReadinessMonitor(Worker* w, const go::Context& gen_ctx, const std::string& socket_path,
                                                bool test_engine);

// The (code, msg) of a reply's head when its code is not 0; (0, "") otherwise.
std::pair<int64_t, std::string> BrelResponseError(const google::protobuf::Message& message);

// The request data cut to 1000 characters with a note of the full count.
std::string TruncateBrelRequestData(const std::string& text);

}  // namespace worker
