#include "zrpc/server/server.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <sys/stat.h>

#include <google/protobuf/descriptor.h>
#include <future>
#include <thread>

#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace zrpc::server {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

const go::Error& ErrEOF() {
  static const go::Error err = go::New("EOF");
  return err;
}

namespace {
const go::ContextKey<std::string> kPeerKey;
}  // namespace

std::string PeerFromContext(const go::Context& ctx) {
  const std::string* peer = ctx.Value(kPeerKey);
  return peer ? *peer : "";
}

std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<Message>(prototype->New());
}

// How long a graceful stop keeps a connection open after the last call ended, for a client that
// has not yet read that call's final status (see GracefulStop).
constexpr std::chrono::milliseconds kStatusReadGrace{1000};

// What a graceful stop waits for: the calls still running and the end of the library's shutdown.
// Calls and the stopping thread share it, so it outlives an abandoned server.
struct Server::StopState {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::chrono::steady_clock::time_point last_call_end;  // the clock's epoch while no call has ended
  bool shut_down = false;

  void CallStarted() {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
  }
  void CallEnded() {
    std::lock_guard<std::mutex> lock(mu);
    --calls;
    last_call_end = std::chrono::steady_clock::now();
    cv.notify_all();
  }
  void ShutDown() {
    std::lock_guard<std::mutex> lock(mu);
    shut_down = true;
    cv.notify_all();
  }
};

// One call: the gRPC reactor on one side, the blocking stream the links see on the other. The
// call's own thread and the reactor's end (OnDone) each hold a reference; the last one frees it.
class Server::Call : public grpc::ServerGenericBidiReactor, public ServerStream {
 public:
  Call(grpc::GenericCallbackServerContext* context, std::shared_ptr<StopState> stop_state)
      : method_(context->method()), peer_(context->peer()), stop_state_(std::move(stop_state)) {
    stop_state_->CallStarted();
    go::Context base;
    go::CancelFunc cancel_deadline;
    auto deadline = context->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto left = deadline - std::chrono::system_clock::now();
      auto [ctx, cancel] = go::WithDeadline(base, go::Clock::now() + std::chrono::duration_cast<go::Duration>(left));
      base = ctx;
      cancel_deadline = cancel;
    }
    auto [ctx, cancel] = go::WithCancel(go::WithValue(base, kPeerKey, peer_));
    ctx_ = ctx;
    cancel_ = [cancel, cancel_deadline] {
      cancel();
      if (cancel_deadline) cancel_deadline();
    };
  }

  void OnCancel() override { cancel_(); }
  void OnReadDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    read_done_ = true;
    read_ok_ = ok;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    write_done_ = true;
    write_ok_ = ok;
    cv_.notify_all();
  }
  void OnDone() override {
    stop_state_->CallEnded();
    Unref();
  }

  void Unref() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  go::Context Context() const override { return ctx_; }
  std::string Peer() const override { return peer_; }
  const MethodInfo& Info() const override { return info_; }
  const std::string& method() const { return method_; }
  void set_info(const MethodInfo& info) { info_ = info; }

  go::Error RecvMsg(Message* msg) override {
    if (input_closed_) return ErrEOF();
    {
      std::unique_lock<std::mutex> lock(mu_);
      read_done_ = false;
    }
    StartRead(&in_);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return read_done_; });
    if (!read_ok_) {
      input_closed_ = true;
      return ErrEOF();
    }
    std::vector<grpc::Slice> slices;
    in_.Dump(&slices);
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    in_.Clear();
    if (!msg->ParseFromString(bytes)) {
      return go::Error(std::make_shared<errors::StatusError>(
          grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
    }
    return go::Error();
  }

  go::Error SendMsg(const Message& msg) override {
    std::string bytes;
    msg.SerializeToString(&bytes);
    grpc::Slice slice(bytes);
    out_ = grpc::ByteBuffer(&slice, 1);
    {
      std::unique_lock<std::mutex> lock(mu_);
      write_done_ = false;
    }
    StartWrite(&out_);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return write_done_; });
    if (!write_ok_) return go::Error(std::make_shared<errors::StatusError>(grpc::StatusCode::UNAVAILABLE, "transport is closing"));
    return go::Error();
  }

 private:
  ~Call() override = default;

  const std::string method_;
  const std::string peer_;
  const std::shared_ptr<StopState> stop_state_;
  MethodInfo info_;
  go::Context ctx_;
  std::function<void()> cancel_;
  std::atomic<int> refs_{2};
  std::mutex mu_;
  std::condition_variable cv_;
  bool read_done_ = false, read_ok_ = false, write_done_ = false, write_ok_ = false;
  bool input_closed_ = false;
  grpc::ByteBuffer in_, out_;
};

class Server::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(Server* server) : server_(server) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    auto* call = new Call(context, server_->stop_state_);
    Server* server = server_;
    std::thread([server, call] {
      server->RunCall(call);
      call->Unref();
    }).detach();
    return call;
  }

 private:
  Server* server_;
};

Server::Server(Options options)
    : options_(std::move(options)), service_(std::make_unique<Service>(this)), stop_state_(std::make_shared<StopState>()) {}

Server::~Server() { Stop(); }

go::Error Server::AddService(const std::string& name) {
  const google::protobuf::ServiceDescriptor* service = DescriptorPool::generated_pool()->FindServiceByName(name);
  if (!service) return go::Errorf("unknown service %s", name);
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    Method method;
    method.info.full_method = "/" + service->full_name() + "/" + m->name();
    method.info.name = m->name();
    method.info.client_stream = m->client_streaming();
    method.info.server_stream = m->server_streaming();
    method.info.request_type = m->input_type();
    method.info.response_type = m->output_type();
    go::Error unimplemented(std::make_shared<errors::StatusError>(
        grpc::StatusCode::UNIMPLEMENTED, go::Sprintf("method %s not implemented", m->name())));
    if (method.info.client_stream || method.info.server_stream) {
      method.stream = [unimplemented](ServerStream*) { return unimplemented; };
    } else {
      method.unary = [unimplemented](const go::Context&, Message*, std::unique_ptr<Message>*) { return unimplemented; };
    }
    methods_[method.info.full_method] = std::move(method);
  }
  return go::Error();
}

go::Error Server::HandleUnary(const std::string& full_method, UnaryHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = methods_.find(full_method);
  if (it == methods_.end() || it->second.info.client_stream || it->second.info.server_stream) {
    return go::Errorf("no unary method %s", full_method);
  }
  it->second.unary = std::move(handler);
  return go::Error();
}

go::Error Server::HandleStream(const std::string& full_method, StreamHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = methods_.find(full_method);
  if (it == methods_.end() || !(it->second.info.client_stream || it->second.info.server_stream)) {
    return go::Errorf("no streaming method %s", full_method);
  }
  it->second.stream = std::move(handler);
  return go::Error();
}

const Server::Method* Server::FindMethod(const std::string& full_method) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = methods_.find(full_method);
  return it == methods_.end() ? nullptr : &it->second;
}

void Server::RunCall(Call* call) {
  {
    // Calls that arrive between Listen and Serve wait, as they would in the listen backlog.
    std::unique_lock<std::mutex> lock(mu_);
    while (!serving_ && !stopped_ && !call->Context().IsDone()) {
      serving_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Once a stop has begun, calls that reach the server are refused here: the library is told
    // to stop only after the running calls have ended (see GracefulStop).
    if (!serving_ || stopped_) {
      lock.unlock();
      call->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is not serving"));
      return;
    }
  }
  const Method* method = FindMethod(call->method());
  if (!method) {
    std::string name = call->method();
    size_t slash = name.find('/', 1);
    std::string service = slash == std::string::npos ? name : name.substr(1, slash - 1);
    bool known_service = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [path, m] : methods_) known_service = known_service || path.rfind("/" + service + "/", 0) == 0;
    }
    std::string text = known_service ? go::Sprintf("unknown method %s for service %s", name.substr(slash + 1), service)
                                     : go::Sprintf("unknown service %s", service);
    call->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, text));
    return;
  }
  call->set_info(method->info);
  const MethodInfo& info = call->Info();
  go::Error err;
  if (!info.client_stream && !info.server_stream) {
    std::unique_ptr<Message> req = NewMessage(info.request_type);
    if (go::Error rerr = call->RecvMsg(req.get())) {
      call->Finish(rerr == ErrEOF() ? grpc::Status(grpc::StatusCode::INTERNAL, "grpc: no request message")
                                    : errors::ToGRPCStatus(rerr));
      return;
    }
    UnaryHandler handler = method->unary;
    for (auto it = options_.unary_links.rbegin(); it != options_.unary_links.rend(); ++it) {
      handler = [link = *it, next = handler, &info](const go::Context& ctx, Message* r, std::unique_ptr<Message>* out) {
        return link(ctx, r, info, out, next);
      };
    }
    std::unique_ptr<Message> resp;
    err = handler(call->Context(), req.get(), &resp);
    if (!err && !resp) {
      err = go::Error(std::make_shared<errors::StatusError>(grpc::StatusCode::INTERNAL,
                                                            "grpc: error while marshaling: proto: Marshal called with nil"));
    }
    if (!err) err = call->SendMsg(*resp);
  } else {
    StreamHandler handler = method->stream;
    for (auto it = options_.stream_links.rbegin(); it != options_.stream_links.rend(); ++it) {
      handler = [link = *it, next = handler, &info](ServerStream* s) { return link(s, info, next); };
    }
    err = handler(call);
  }
  call->Finish(errors::ToGRPCStatus(err));
}

go::Error Server::Listen(const std::string& address) {
  std::string unix_path;
  if (address.rfind("unix://", 0) == 0) {
    unix_path = address.substr(7);
  } else if (address.rfind("unix:", 0) == 0) {
    unix_path = address.substr(5);
  }
  if (!unix_path.empty()) {
    // gRPC would unlink whatever is at the path and take it over; another engine's live socket
    // or an unrelated file must be left alone.
    struct stat st;
    if (::lstat(unix_path.c_str(), &st) == 0) {
      return go::Errorf("listen unix %s: bind: address already in use", unix_path);
    }
  }
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service_.get());
  builder.SetMaxReceiveMessageSize(options_.max_receive_message_bytes);
  server_ = builder.BuildAndStart();
  if (!server_ || (unix_path.empty() && port == 0)) {
    server_.reset();
    return go::Errorf("listen %s %s: bind failed", unix_path.empty() ? "tcp" : "unix",
                      unix_path.empty() ? address : unix_path);
  }
  unix_path_ = unix_path;
  return go::Error();
}

go::Error Server::Serve() {
  grpc::Server* raw = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!server_) return go::New("grpc: the server has not been started");
    if (stopped_) return go::New("grpc: the server has been stopped");
    serving_ = true;
    serving_cv_.notify_all();
    raw = server_.get();
  }
  raw->Wait();
  return go::Error();
}

bool Server::GracefulStop(go::Duration timeout) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || !server_) {
      stopped_ = true;
      return true;
    }
    stopped_ = true;
    serving_cv_.notify_all();
  }
  auto start = std::chrono::steady_clock::now();
  auto limit = start + timeout;
  std::shared_ptr<StopState> state = stop_state_;
  bool calls_finished;
  {
    // The running calls end first, on connections that stay as they are. Once the library has
    // sent a connection its GOAWAY, it closes that connection the moment the connection's last
    // call has written its final status. A client that read the response on its own, and answers
    // it with a flow-control update or a ping before it reads that status, then writes into a
    // closed socket (on a Unix socket the write fails at once) and fails a call the server
    // completed. So the library's shutdown starts only when no call runs; until then the
    // listener stays open and RunCall refuses every new call.
    std::unique_lock<std::mutex> lock(state->mu);
    calls_finished = state->cv.wait_until(lock, limit, [&] { return state->calls == 0; });
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  grpc::Server* raw = server_.get();
  grpc_server* core = raw->c_server();
  // Closes the listeners and sends every connection a GOAWAY followed by a ping. The Shutdown
  // below asks again with its own tag, which the library allows; when the limit has passed
  // already, it cancels the calls still running at once.
  grpc_completion_queue* notified = grpc_completion_queue_create_for_next(nullptr);
  grpc_server_shutdown_and_notify(core, notified, nullptr);
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(limit - std::chrono::steady_clock::now());
  std::thread([raw, done, deadline, state] {
    raw->Shutdown(deadline);
    done->set_value();
    state->ShutDown();
  }).detach();
  {
    // The library closes a connection once its client has answered the ping sent after the
    // GOAWAY; the answer comes after the client read everything sent before, the final status
    // of its last call included, so that close is safe. A client that reads its socket only now
    // and then (a synchronous client between calls polls every few seconds) answers that late
    // and would hold the stop as long. Such a client is idle: its calls ended a while ago. So
    // once no call has ended for a short grace (never beyond the limit), the connections still
    // open are closed at once.
    std::unique_lock<std::mutex> lock(state->mu);
    bool idle_closed = false;
    while (!state->shut_down) {
      auto now = std::chrono::steady_clock::now();
      bool idle = !idle_closed && state->calls == 0;
      auto close_idle_at = std::min(state->last_call_end + kStatusReadGrace, limit);
      if (idle && now >= close_idle_at) {
        idle_closed = true;
        lock.unlock();
        grpc_server_cancel_all_calls(core);
        lock.lock();
        continue;
      }
      if (now >= limit) break;
      state->cv.wait_until(lock, idle ? close_idle_at : limit);
    }
  }
  if (finished.wait_until(start + timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    // Shutdown waits for every handler to return; one that never does keeps the library's
    // server and our service alive, so both are let go of rather than destroyed.
    abandoned_.store(true);
    (void)server_.release();
    (void)service_.release();
    // Its shutdown tag may never come: the queue is let go of as well.
    (void)notified;
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
    return false;
  }
  // The shutdown has finished, so its tag is in the queue; drain it before the queue goes.
  grpc_completion_queue_shutdown(notified);
  while (grpc_completion_queue_next(notified, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(notified);
  // A Unix listener's socket file goes with the listener.
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  return calls_finished;
}

void Server::Stop() { GracefulStop(go::Duration(0)); }

}  // namespace zrpc::server
