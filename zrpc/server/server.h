// A gRPC server whose every call runs through chains of links written in the style of Go's gRPC
// interceptors: the first link is the outermost, sees the call first and its result last, and may
// change the request, the response and the error. The links work on decoded protobuf messages and
// blocking streams, so a link can, for example, turn a handler's error into a response that ends
// with status OK, which gRPC's own C++ interceptors cannot do.
//
// Calls arrive through one generic service; each method is found in the generated descriptor pool
// (AddService), its request decoded into the method's own message type, and handled by the
// registered handler or, by default, the answer "method X not implemented". Each call runs on a
// thread of its own with blocking receive and send.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/server.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace zrpc::server {

using google::protobuf::Message;

struct MethodInfo {
  std::string full_method;  // "/package.Service/Method"
  std::string name;         // "Method"
  bool client_stream = false;
  bool server_stream = false;
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* response_type = nullptr;
};

// The end of a stream's input: "EOF".
const go::Error& ErrEOF();

// One call seen as a blocking stream.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual go::Context Context() const = 0;
  // Fills `msg` with the next request; ErrEOF() once the client half-closed.
  virtual go::Error RecvMsg(Message* msg) = 0;
  virtual go::Error SendMsg(const Message& msg) = 0;
  virtual std::string Peer() const = 0;
  virtual const MethodInfo& Info() const = 0;
};

// Forwards every operation to an inner stream; wrappers override what they change.
class ForwardingStream : public ServerStream {
 public:
  explicit ForwardingStream(ServerStream* inner) : inner_(inner) {}
  go::Context Context() const override { return inner_->Context(); }
  go::Error RecvMsg(Message* msg) override { return inner_->RecvMsg(msg); }
  go::Error SendMsg(const Message& msg) override { return inner_->SendMsg(msg); }
  std::string Peer() const override { return inner_->Peer(); }
  const MethodInfo& Info() const override { return inner_->Info(); }
  ServerStream* inner() const { return inner_; }

 private:
  ServerStream* inner_;
};

// A stream whose context is replaced.
class ContextStream : public ForwardingStream {
 public:
  ContextStream(ServerStream* inner, go::Context ctx) : ForwardingStream(inner), ctx_(std::move(ctx)) {}
  go::Context Context() const override { return ctx_; }

 private:
  go::Context ctx_;
};

// A unary handler fills *resp (or leaves it null) and returns the call's error.
using UnaryHandler = std::function<go::Error(const go::Context& ctx, Message* req, std::unique_ptr<Message>* resp)>;
using UnaryLink = std::function<go::Error(const go::Context& ctx, Message* req, const MethodInfo& info,
                                          std::unique_ptr<Message>* resp, const UnaryHandler& next)>;
using StreamHandler = std::function<go::Error(ServerStream* stream)>;
using StreamLink = std::function<go::Error(ServerStream* stream, const MethodInfo& info, const StreamHandler& next)>;

// The peer address of the call a context belongs to ("unix:…", "ipv4:…"); empty when unknown.
std::string PeerFromContext(const go::Context& ctx);

// A new empty message of the given type (from the generated pool).
std::unique_ptr<Message> NewMessage(const google::protobuf::Descriptor* type);

class Server {
 public:
  struct Options {
    std::vector<UnaryLink> unary_links;
    std::vector<StreamLink> stream_links;
    // Go's default receive limit, set explicitly.
    int max_receive_message_bytes = 4 * 1024 * 1024;
  };

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers every method of a service of the generated pool ("speaker.Speaker") with the
  // default answer "method X not implemented" (gRPC status Unimplemented).
  go::Error AddService(const std::string& service_full_name);
  // Replaces the handler of one registered method.
  go::Error HandleUnary(const std::string& full_method, UnaryHandler handler);
  go::Error HandleStream(const std::string& full_method, StreamHandler handler);

  template <typename Req, typename Resp>
  go::Error Unary(const std::string& full_method,
                  std::function<go::Error(const go::Context&, Req* req, Resp* resp)> handler) {
    return HandleUnary(full_method, [handler](const go::Context& ctx, Message* req, std::unique_ptr<Message>* resp) {
      auto out = std::make_unique<Resp>();
      go::Error err = handler(ctx, static_cast<Req*>(req), out.get());
      *resp = std::move(out);
      return err;
    });
  }

  // Opens the listener: "unix:<path>" or "host:port". A Unix socket path that exists already (a
  // live socket of another process or any other file) is refused, never taken over. Calls that
  // arrive before Serve() wait for it.
  go::Error Listen(const std::string& address);
  // Starts answering calls and blocks until the server stops.
  go::Error Serve();
  // Stops taking calls and waits up to `timeout` for running calls, then cancels them. Returns
  // whether every call finished in time. Until the running calls have ended the listener stays
  // open and every new call is refused with Unavailable "server is not serving"; then the
  // connections close, each once its client has read everything (a client that reads nothing
  // for a second after its last call is not waited for). A handler that ignores its cancelled
  // context cannot hold the stop for ever: one second after the cancellation the server is
  // abandoned (left running for that handler, never freed) and abandoned() turns true, so the
  // program can exit without waiting for it.
  bool GracefulStop(go::Duration timeout);
  bool abandoned() const { return abandoned_.load(); }
  // Ends every call at once.
  void Stop();

 private:
  class Call;
  class Service;
  struct StopState;
  struct Method {
    MethodInfo info;
    UnaryHandler unary;
    StreamHandler stream;
  };

  const Method* FindMethod(const std::string& full_method);
  void RunCall(Call* call);

  Options options_;
  std::mutex mu_;
  std::map<std::string, Method> methods_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<StopState> stop_state_;
  std::string unix_path_;
  std::atomic<bool> abandoned_{false};
  bool serving_ = false;
  bool stopped_ = false;
  std::condition_variable serving_cv_;
};

}  // namespace zrpc::server
