#include "engine/lib/middleware/request/server_heads.h"

#include "engine/lib/middleware/request/heads.h"
#include "engine/tools/log/log.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::request {

using google::protobuf::Message;
using zrpc::common::RequestHead;

namespace {

std::string RequestText(const Message& req, const RequestHead& head) {
  std::string text = req.ShortDebugString();
  if (text.size() > 4096) {
    // The colon after "head" is the full-width one; readers of the log know this line by it.
    text = go::Sprintf("too many req data, only head\xef\xbc\x9a %+v original length %d: %s", head.ShortDebugString(),
                       text.size(), text.substr(0, 4096));
  }
  return text;
}

std::string ResponseText(const Message& resp) {
  std::string text = resp.ShortDebugString();
  if (text.size() > 512) {
    const zrpc::common::ResponseHead* head = GetResponseHead(resp);
    text = go::Sprintf("too many resp data, only head: %+v", head ? head->ShortDebugString() : std::string("<nil>"));
  }
  return text;
}

// The stream as the handler sees it: received requests record their head, sent responses get
// theirs filled.
class HeadStream : public zrpc::server::ForwardingStream {
 public:
  HeadStream(zrpc::server::ServerStream* inner, go::Context ctx, std::chrono::steady_clock::time_point start)
      : ForwardingStream(inner), ctx_(std::move(ctx)), start_(start) {}

  go::Context Context() const override { return ctx_; }

  go::Error RecvMsg(Message* msg) override {
    go::Error err = inner()->RecvMsg(msg);
    if (err) {
      if (err != zrpc::server::ErrEOF()) {
        log::ErrorWithContextf(ctx_, "from %s failed to receive message: %+v", Peer(), err);
      }
      return err;
    }
    if (HasRequestHead(msg->GetDescriptor())) {
      RequestHead scratch;
      RequestHead* head = EnsureRequestCommonHead(msg, &scratch);
      log::AddHead(ctx_, head);
      std::lock_guard<std::mutex> lock(mu_);
      head_ = *head;
      has_head_ = true;
      log::InfoWithContextf(ctx_, "from %s %s req: %+v", Peer(), Info().full_method, msg->ShortDebugString());
    }
    return go::Error();
  }

  go::Error SendMsg(const Message& msg) override {
    std::unique_ptr<Message> copy(msg.New());
    copy->CopyFrom(msg);
    RequestHead head;
    bool has_head;
    std::chrono::steady_clock::time_point start;
    {
      std::lock_guard<std::mutex> lock(mu_);
      head = head_;
      has_head = has_head_;
      start = start_;
    }
    UpdateRespFromRequest(copy.get(), go::Error(), has_head ? &head : nullptr);
    UpdateRespCost(copy.get(), start);
    const zrpc::common::ResponseHead* resp_head = GetResponseHead(*copy);
    std::string head_text = has_head ? head.ShortDebugString() : "<nil>";
    if (resp_head && resp_head->code() != 0) {
      log::ErrorWithContextf(ctx_, "%s req %+v => %+v", Info().full_method, head_text, copy->ShortDebugString());
    } else {
      log::InfoWithContextf(ctx_, "%s req %+v => %+v", Info().full_method, head_text, copy->ShortDebugString());
    }
    if (go::Error err = inner()->SendMsg(*copy)) {
      log::ErrorWithContextf(ctx_, "failed to send msg %+v: %+v",
                             resp_head ? resp_head->ShortDebugString() : std::string("<nil>"), err);
      return err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    start_ = std::chrono::steady_clock::now();
    return go::Error();
  }

  // The remembered head and cost base, for the last response of a failed call.
  bool head(RequestHead* out, std::chrono::steady_clock::time_point* start) {
    std::lock_guard<std::mutex> lock(mu_);
    *out = head_;
    *start = start_;
    return has_head_;
  }

 private:
  go::Context ctx_;
  std::mutex mu_;
  RequestHead head_;
  bool has_head_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

RequestHead* EnsureRequestCommonHead(Message* request, RequestHead* scratch) {
  RequestHead* head = nullptr;
  if (HasRequestHead(request->GetDescriptor()) && GetRequestHead(*request)) head = MutableRequestHead(request);
  if (!head) head = scratch;
  head->mutable_commhead();
  return head;
}

void UpdateRespFromRequest(Message* response, const go::Error& err, const RequestHead* request_head) {
  zrpc::common::ResponseHead* head = MutableResponseHead(response);
  if (!head) return;
  if (request_head) *head->mutable_commhead() = request_head->commhead();
  if (err) {
    head->set_code(static_cast<int32_t>(zrpc::errors::ErrCode(err)));
    head->set_msg(zrpc::errors::ErrMsg(err));
  } else if (head->msg().empty()) {
    head->set_msg("ok");
  }
}

void UpdateRespCost(Message* response, std::chrono::steady_clock::time_point start) {
  if (!GetResponseHead(*response)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  MutableResponseHead(response)->set_cost(static_cast<int32_t>(ms));
}

zrpc::server::UnaryLink UnaryServerLink() {
  return [](const go::Context& call_ctx, Message* req, const zrpc::server::MethodInfo& info,
            std::unique_ptr<Message>* resp, const zrpc::server::UnaryHandler& next) -> go::Error {
    if (!HasRequestHead(info.request_type)) return next(call_ctx, req, resp);
    auto start = std::chrono::steady_clock::now();
    go::Context ctx = log::WithContext(call_ctx);
    RequestHead scratch;
    RequestHead* head = EnsureRequestCommonHead(req, &scratch);
    log::AddHead(ctx, head);
    RequestHead head_copy = *head;
    log::InfoWithContextf(ctx, "%s from %s req: %s", info.full_method, zrpc::server::PeerFromContext(ctx),
                          RequestText(*req, head_copy));
    go::Error err = next(ctx, req, resp);
    if (!*resp) *resp = zrpc::server::NewMessage(info.response_type);
    UpdateRespFromRequest(resp->get(), err, &head_copy);
    UpdateRespCost(resp->get(), start);
    if (!err) {
      log::InfoWithContextf(ctx, "req %s %+v => %s", info.full_method, head_copy.ShortDebugString(),
                            ResponseText(**resp));
    }
    return go::Error();
  };
}

zrpc::server::StreamLink StreamServerLink() {
  return [](zrpc::server::ServerStream* stream, const zrpc::server::MethodInfo& info,
            const zrpc::server::StreamHandler& next) -> go::Error {
    auto start = std::chrono::steady_clock::now();
    HeadStream wrapper(stream, log::WithContext(stream->Context()), start);
    go::Error err = next(&wrapper);
    if (!err) return go::Error();
    std::unique_ptr<Message> last = zrpc::server::NewMessage(info.response_type);
    RequestHead head;
    std::chrono::steady_clock::time_point cost_base;
    bool has_head = wrapper.head(&head, &cost_base);
    UpdateRespFromRequest(last.get(), err, has_head ? &head : nullptr);
    UpdateRespCost(last.get(), cost_base);
    // Sent on the call's own stream, so the wrapper does not fill or log it again.
    if (go::Error send_err = stream->SendMsg(*last)) return send_err;
    return err;
  };
}

}  // namespace engine::request
