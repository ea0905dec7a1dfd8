#include "worker/cmd/worker/engine_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include "zrpc/errors/errors.h"

namespace worker {

const go::Error& EndOfStream() {
  static const go::Error err = go::New("EOF");
  return err;
}

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // Each connection stands on its own: sharing a subchannel between connections would let one
  // connection's end (a closed engine generation) break another's calls.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

std::string UnixTarget(const std::string& path) {
  if (path.rfind("unix:", 0) == 0) return path;
  return "unix://" + path;
}

namespace {

std::string StripUnix(const std::string& path) {
  if (path.size() > 6 && path.rfind("unix://", 0) == 0) return path.substr(7);
  if (path.size() > 4 && path.rfind("unix:", 0) == 0) return path.substr(5);
  return path;
}

go::Error ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout,
                             const std::string& what) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) == 0) return nullptr;
  if (errno != EINPROGRESS && errno != EAGAIN)
    return go::Errorf("dial %s: %s", what, std::strerror(errno));
  struct pollfd p {fd, POLLOUT, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return go::Errorf("dial %s: i/o timeout", what);
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return go::Errorf("dial %s: %s", what, std::strerror(soerr));
  return nullptr;
}

}  // namespace

go::Error ProbeUnixSocket(const std::string& raw, std::chrono::milliseconds timeout) {
  std::string path = StripUnix(raw);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return go::Errorf("dial unix %s: path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return go::Errorf("dial unix %s: %s", path, std::strerror(errno));
  go::Error err = ConnectWithTimeout(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeout, "unix " + path);
  ::close(fd);
  return err;
}

go::Error ProbeTcp(const std::string& address, std::chrono::milliseconds timeout) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return go::Errorf("dial tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
    return go::Errorf("dial tcp %s: cannot resolve", address);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  go::Error err = fd < 0 ? go::Errorf("dial tcp %s: %s", address, std::strerror(errno))
                         : ConnectWithTimeout(fd, res->ai_addr, res->ai_addrlen, timeout, "tcp " + address);
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(res);
  return err;
}

CallContext::CallContext(const go::Context& ctx, std::optional<std::chrono::steady_clock::duration> timeout) {
  auto deadline = ctx.Deadline();
  if (timeout) {
    auto mine = std::chrono::steady_clock::now() + *timeout;
    if (!deadline || mine < *deadline) deadline = mine;
  }
  if (deadline) {
    client_->set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             *deadline - std::chrono::steady_clock::now()));
  }
  // A passed deadline reaches the call through its own deadline, so it ends with the
  // deadline's status; only a cancellation needs the call cancelled.
  stop_ = ctx.AfterFunc([client = client_, ctx] {
    if (!go::Is(ctx.Err(), go::DeadlineExceeded())) client->TryCancel();
  });
}

CallContext::~CallContext() {
  if (stop_) stop_();
}

grpc::ByteBuffer ToByteBuffer(const google::protobuf::Message& message) {
  std::string bytes = message.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool FromByteBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* message) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return message->ParseFromString(bytes);
}

go::Error EngineConn::Unary(const go::Context& ctx, const std::string& method, const google::protobuf::Message& request,
                            google::protobuf::Message* reply, std::optional<std::chrono::steady_clock::duration> timeout) {
  if (go::Error err = ctx.Err()) return err;
  CallContext call(ctx, timeout);
  grpc::ByteBuffer in = ToByteBuffer(request), out;
  grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel_.get(), rpc, call.get(), in, &out);
  if (!status.ok()) return zrpc::errors::StatusToError(status);
  if (!FromByteBuffer(out, reply)) return zrpc::errors::StatusToError(grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode reply"));
  return Observe(method, *reply);
}

go::Error EngineConn::Open(const go::Context& ctx, const std::string& method,
                           const std::multimap<std::string, std::string>& metadata, std::unique_ptr<EngineStream>* out) {
  if (go::Error err = ctx.Err()) return err;
  std::unique_ptr<EngineStream> s(new EngineStream(this, ctx, method));
  for (const auto& [k, v] : metadata) s->call_.get()->AddMetadata(k, v);
  grpc::internal::RpcMethod rpc(s->method_.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  s->stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
      channel_.get(), rpc, s->call_.get()));
  if (!s->stream_) return go::New("failed to open stream");
  *out = std::move(s);
  return nullptr;
}

EngineStream::~EngineStream() {
  if (stream_ && !finished_) {
    call_.get()->TryCancel();
    stream_->Finish();
  }
}

go::Error EngineStream::Write(const google::protobuf::Message& message) {
  if (stream_->Write(ToByteBuffer(message))) return nullptr;
  // The write failed because the call ended: its status says why.
  finished_ = true;
  status_ = stream_->Finish();
  if (status_.ok()) return EndOfStream();
  return zrpc::errors::StatusToError(status_);
}

go::Error EngineStream::WritesDone() {
  if (finished_) return nullptr;
  if (!stream_->WritesDone()) return go::New("close send failed: call already ended");
  return nullptr;
}

go::Error EngineStream::Read(google::protobuf::Message* out) {
  if (finished_) return status_.ok() ? EndOfStream() : zrpc::errors::StatusToError(status_);
  grpc::ByteBuffer buffer;
  if (!stream_->Read(&buffer)) {
    finished_ = true;
    status_ = stream_->Finish();
    if (status_.ok()) return EndOfStream();
    return zrpc::errors::StatusToError(status_);
  }
  if (!FromByteBuffer(buffer, out)) return go::New("failed to decode reply");
  return conn_->Observe(method_, *out);
}

}  // namespace worker
