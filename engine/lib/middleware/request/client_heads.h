// The client side of the head middleware, for the engine's outgoing gRPC calls: the request
// carries the request id of the call being served (or a new one), the call is logged, and a
// response head with a non-zero code comes back as the engine error value with that code and
// message, so errors cross the engine's gRPC boundary as head codes in both directions.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>

#include <memory>
#include <string>

#include "go/context.h"
#include "go/error.h"
#include "zrpc/common/common.pb.h"

namespace engine::request {

// Prepares an outgoing request: a log context for ctx, the head's common head (the head is
// attached to the request when its type has one), the request id of the call being served or a
// new one. Returns the context to log with.
go::Context PrepareClientRequest(const go::Context& ctx, google::protobuf::Message* req, const std::string& method,
                                 const std::string& target);
// Turns the outcome of a call into the engine's error: transport failures as they are (logged),
// a response head with a non-zero code as the engine error value with that code and message.
go::Error FinishClientCall(const go::Context& ctx, const grpc::Status& status, const google::protobuf::Message& reply,
                           const std::string& method, const std::string& target);
// The client context for ctx: its deadline, if any.
void ApplyDeadline(const go::Context& ctx, grpc::ClientContext* client);

// One unary call with the head middleware: `method` is the full method name
// ("/Greeting/SayHello").
template <typename Req, typename Resp>
go::Error UnaryCall(const go::Context& ctx, const std::shared_ptr<grpc::Channel>& channel, const std::string& target,
                    const std::string& method, Req* req, Resp* resp) {
  go::Context call_ctx = PrepareClientRequest(ctx, req, method, target);
  grpc::ClientContext client;
  ApplyDeadline(ctx, &client);
  grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status status = grpc::internal::BlockingUnaryCall<Req, Resp>(channel.get(), rpc, &client, *req, resp);
  return FinishClientCall(call_ctx, status, *resp, method, target);
}

}  // namespace engine::request
