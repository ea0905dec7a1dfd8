// The server side of the head middleware, link 1 of both chains: every call gets a log context
// carrying its request id; every response carries the request's common head, a code, a message
// and its cost; and every error of a unary call becomes the response head's code and message,
// sent with gRPC status OK. A failing stream sends one last response with the head, then ends
// with the error's status.
#pragma once

#include <chrono>

#include "zrpc/common/common.pb.h"
#include "zrpc/server/server.h"

namespace engine::request {

zrpc::server::UnaryLink UnaryServerLink();
zrpc::server::StreamLink StreamServerLink();

// A request's head with a common head: the message's own (created in place) when its type has a
// head field, else `scratch`.
zrpc::common::RequestHead* EnsureRequestCommonHead(google::protobuf::Message* request,
                                                   zrpc::common::RequestHead* scratch);

// Fills the response head: the request's common head, and the error's code and message (or
// "ok" for an empty message on success).
void UpdateRespFromRequest(google::protobuf::Message* response, const go::Error& err,
                           const zrpc::common::RequestHead* request_head);
// cost = whole milliseconds since `start`.
void UpdateRespCost(google::protobuf::Message* response, std::chrono::steady_clock::time_point start);

}  // namespace engine::request
