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
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"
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

// Logs a receive on a client stream: a failure, or a response head with a non-zero code (then
// the engine error value), or the message.
go::Error CheckStreamReply(const go::Context& ctx, const google::protobuf::Message& reply, const std::string& name,
                           const std::string& target);
void LogStreamFailure(const go::Context& ctx, const char* format, const std::string& a, const go::Error& err);
void LogStreamOpen(const go::Context& ctx, const std::string& name, const std::string& target);

// A client stream (a generated ClientReaderWriter or ClientReader) with the head middleware:
// every sent request carries the request id of the call being served, and a response whose head
// has a non-zero code is returned as the engine error value.
//
//   grpc::ClientContext client;
//   request::ApplyDeadline(ctx, &client);
//   request::ClientStream<grpc::ClientReaderWriter<Req, Resp>, Req, Resp> s(
//       ctx, stub->Method(&client), "/pkg.Service/Method", target);
template <typename Stream, typename Req, typename Resp>
class ClientStream {
 public:
  ClientStream(const go::Context& ctx, std::unique_ptr<Stream> stream, std::string name, std::string target)
      : ctx_(log::WithContext(ctx)), stream_(std::move(stream)), name_(std::move(name)), target_(std::move(target)) {
    LogStreamOpen(ctx_, name_, target_);
  }

  go::Error Send(Req* req) {
    go::Context call_ctx = PrepareClientRequest(ctx_, req, name_, target_);
    if (!stream_->Write(*req)) {
      go::Error err = go::New("EOF");
      LogStreamFailure(call_ctx, "failed to send msg %+v with failed: %+v", req->ShortDebugString(), err);
      return err;
    }
    return go::Error();
  }
  go::Error CloseSend() { return stream_->WritesDone() ? go::Error() : go::New("EOF"); }

  // nil with a message; `eof` (status OK at the end) ; or the call's error.
  go::Error Recv(Resp* resp, bool* eof) {
    *eof = false;
    if (!stream_->Read(resp)) {
      grpc::Status status = stream_->Finish();
      if (status.ok()) {
        *eof = true;
        return go::Error();
      }
      go::Error err = zrpc::errors::StatusToError(status);
      LogStreamFailure(ctx_, "from %s failed to receive message: %+v", target_, err);
      return err;
    }
    return CheckStreamReply(ctx_, *resp, name_, target_);
  }

 private:
  go::Context ctx_;
  std::unique_ptr<Stream> stream_;
  std::string name_;
  std::string target_;
};

}  // namespace engine::request
