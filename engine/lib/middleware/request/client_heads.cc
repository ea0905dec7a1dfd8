#include "engine/lib/middleware/request/client_heads.h"

#include "engine/lib/middleware/request/heads.h"
#include "engine/lib/middleware/request/server_heads.h"
#include "engine/tools/log/log.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::request {

go::Context PrepareClientRequest(const go::Context& ctx, google::protobuf::Message* req, const std::string& method,
                                 const std::string& target) {
  go::Context call_ctx = log::WithContext(ctx);
  if (!HasRequestHead(req->GetDescriptor())) return call_ctx;
  // A request without a head gets a scratch one only for the id bookkeeping, as the head is
  // not attached to it.
  zrpc::common::RequestHead scratch;
  zrpc::common::RequestHead* head = GetRequestHead(*req) ? MutableRequestHead(req) : &scratch;
  head->mutable_commhead();
  log::AddHead(call_ctx, head);
  std::string text = req->ShortDebugString();
  if (text.size() > 4096) {
    text = go::Sprintf("too many req data, only head\xef\xbc\x9a %+v original length %d: %s", head->ShortDebugString(),
                       text.size(), text.substr(0, 4096));
  }
  log::InfoWithContextf(call_ctx, "Intercepted client call %s to %s: %s", method, target, text);
  return call_ctx;
}

go::Error FinishClientCall(const go::Context& ctx, const grpc::Status& status, const google::protobuf::Message& reply,
                           const std::string& method, const std::string& target) {
  if (!status.ok()) {
    go::Error err = zrpc::errors::StatusToError(status);
    log::ErrorWithContextf(ctx, "failed to invoker %s to %s: %+v", method, target, err);
    return err;
  }
  if (const zrpc::common::ResponseHead* head = GetResponseHead(reply); head && head->code() != 0) {
    go::Error err = zrpc::errors::New(head->code(), head->msg());
    log::ErrorWithContextf(ctx, "failed to call %s to %s: %+v", method, target, err);
    return err;
  }
  log::InfoWithContextf(ctx, "Client call %s to %s: %+v", method, target, reply.ShortDebugString());
  return go::Error();
}

go::Error CheckStreamReply(const go::Context& ctx, const google::protobuf::Message& reply, const std::string& name,
                           const std::string& target) {
  if (const zrpc::common::ResponseHead* head = GetResponseHead(reply); head && head->code() != 0) {
    go::Error err = zrpc::errors::New(head->code(), head->msg());
    log::ErrorWithContextf(ctx, "failed to call %s to %s: %+v", name, target, err);
    return err;
  }
  log::InfoWithContextf(ctx, "call %s to %s: %+v", name, target, reply.ShortDebugString());
  return go::Error();
}

void LogStreamFailure(const go::Context& ctx, const char* format, const std::string& a, const go::Error& err) {
  log::ErrorWithContextf(ctx, format, a, err);
}

void LogStreamOpen(const go::Context& ctx, const std::string& name, const std::string& target) {
  log::InfoWithContextf(ctx, "Intercepted client stream call %s to %s", name, target);
}

void ApplyDeadline(const go::Context& ctx, grpc::ClientContext* client) {
  if (auto deadline = ctx.Deadline()) {
    client->set_deadline(std::chrono::system_clock::now() + (*deadline - go::Clock::now()));
  }
}

}  // namespace engine::request
