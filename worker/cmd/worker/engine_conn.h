// Calls to the engine (or to the cloud proxy, which answers the same methods) with messages
// known only by their descriptors. Every connection may carry the engine fault observation: each
// received reply is shown to the observer, which can turn it into an error (the runtime-restart
// codes), bound to the engine generation the connection was built for.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "go/context.h"
#include "go/error.h"

namespace worker {

// The end of a reply stream, as a read reports it.
const go::Error& EndOfStream();

// Sees every reply received on an observed connection; a non-nil answer fails the call.
using ReplyObserver = std::function<go::Error(uint64_t generation, const std::string& method,
                                              const google::protobuf::Message& reply)>;

inline constexpr int kMaxMessageBytes = 104857600;

// An insecure channel with the 100 MiB limits. `target` is a gRPC target ("unix:///p", "h:p").
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target);
// The gRPC target of a Unix socket path: the path as it is when it begins with "unix:",
// else "unix://" + path.
std::string UnixTarget(const std::string& path);
// Connects to a Unix socket path (a "unix://" or "unix:" prefix removed) with a time limit and
// closes the connection again; nil when the socket accepts connections.
go::Error ProbeUnixSocket(const std::string& path, std::chrono::milliseconds timeout);
// The same for "host:port".
go::Error ProbeTcp(const std::string& address, std::chrono::milliseconds timeout);

// Converts a go context into the limits of a gRPC client call: the deadline, and a cancel that
// follows the context. Keep it alive for the length of the call.
class CallContext {
 public:
  CallContext(const go::Context& ctx, std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  ~CallContext();
  grpc::ClientContext* get() { return client_.get(); }

 private:
  // Shared with the cancel callback, which may still run on its own thread as the call ends.
  std::shared_ptr<grpc::ClientContext> client_ = std::make_shared<grpc::ClientContext>();
  std::function<bool()> stop_;
};

class EngineStream;

class EngineConn {
 public:
  EngineConn(std::shared_ptr<grpc::Channel> channel, ReplyObserver observer, uint64_t generation)
      : channel_(std::move(channel)), observer_(std::move(observer)), generation_(generation) {}

  // One request, one reply. A gRPC failure becomes a zrpc StatusError (its code kept).
  go::Error Unary(const go::Context& ctx, const std::string& method, const google::protobuf::Message& request,
                  google::protobuf::Message* reply,
                  std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  // Opens a stream for `method`; the caller writes, half-closes and reads.
  go::Error Open(const go::Context& ctx, const std::string& method,
                 const std::multimap<std::string, std::string>& metadata, std::unique_ptr<EngineStream>* out);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  uint64_t generation() const { return generation_; }

 private:
  friend class EngineStream;
  go::Error Observe(const std::string& method, const google::protobuf::Message& reply) const {
    return observer_ ? observer_(generation_, method, reply) : go::Error();
  }
  std::shared_ptr<grpc::Channel> channel_;
  ReplyObserver observer_;
  uint64_t generation_;
};

// One open call. Ending it (destruction) cancels the call when it still runs.
class EngineStream {
 public:
  ~EngineStream();
  go::Error Write(const google::protobuf::Message& message);
  go::Error WritesDone();
  // A reply into `out`; EndOfStream() when the engine ended the stream normally; the call's
  // status error otherwise; or the observer's error.
  go::Error Read(google::protobuf::Message* out);
  void Cancel() { call_.get()->TryCancel(); }

 private:
  friend class EngineConn;
  EngineStream(const EngineConn* conn, const go::Context& ctx, std::string method)
      : conn_(conn), call_(ctx), method_(std::move(method)) {}
  const EngineConn* conn_;
  CallContext call_;
  std::string method_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
  bool finished_ = false;
  grpc::Status status_;
};

// Message <-> ByteBuffer.
grpc::ByteBuffer ToByteBuffer(const google::protobuf::Message& message);
bool FromByteBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* message);

}  // namespace worker
