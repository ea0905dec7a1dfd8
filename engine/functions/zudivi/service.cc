#include "engine/functions/zudivi/service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/functions/zudivi/failure.h"
#include "engine/functions/zudivi/gate.h"
#include "engine/functions/zudivi/request_transport.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "engine/utils/uuid.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace zerr = zrpc::errors;
using Clock = std::chrono::steady_clock;

// How long a blocked read waits before looking again whether its client was closed.
constexpr std::chrono::milliseconds kPollSlice{20};
// How long a new client waits for its receiver's handshake with the router.
constexpr std::chrono::seconds kReceiverHandshakeLimit{2};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

go::Error ZmqError(const zmq::error_t& e) { return go::New(e.what()); }

// Receives every frame of one message, joined. Returns false when nothing was waiting.
bool ReceiveJoined(zmq::socket_t& socket, std::vector<std::string>* frames) {
  zmq::message_t msg;
  if (!socket.recv(msg, zmq::recv_flags::dontwait)) return false;
  frames->push_back(msg.to_string());
  while (msg.more()) {
    (void)socket.recv(msg, zmq::recv_flags::none);
    frames->push_back(msg.to_string());
  }
  return true;
}

// Threads for the receivers of calls: a task goes to an idle thread when there is one, else to a
// new one, so that a call does not pay for starting a thread. A thread idle for a minute ends.
class ReceiverThreads {
 public:
  static ReceiverThreads& Get() {
    static ReceiverThreads* threads = new ReceiverThreads();  // never destroyed: threads may outlive statics
    return *threads;
  }

  void Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_ > pending_.size()) {
        pending_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      Serve();
    }).detach();
  }

 private:
  static constexpr std::chrono::seconds kIdleLimit{60};

  void Serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, kIdleLimit, [&] { return !pending_.empty(); });
      --idle_;
      if (!woken) return;
      std::function<void()> task = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  size_t idle_ = 0;
};

}  // namespace

zmq::context_t& ZmqContext() {
  static zmq::context_t* ctx = new zmq::context_t(1);
  return *ctx;
}

namespace {

// Connects the receiver and waits, briefly, until the router knows its identity. The router
// drops a reply whose destination has not connected yet, and connecting is asynchronous: a
// fresh client whose first request is answered before its receiver's handshake has finished
// (a loaded machine is enough) would wait for ever for a reply that was thrown away. The wait
// ends at once when the router is not there to answer (the connection is being retried or
// refused); the call then fails as before, on its acknowledgement.
void ConnectReceiver(const go::Context& ctx, zmq::socket_t& receiver, const std::string& suffix,
                     const std::string& url) {
  constexpr int kEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_CLOSED |
                          ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                          ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
  static std::atomic<uint64_t> sequence{0};
  const std::string endpoint = "inproc://zudivi-receiver-" + suffix + "-" + std::to_string(++sequence);
  if (zmq_socket_monitor(receiver.handle(), endpoint.c_str(), kEvents) != 0) {
    receiver.connect(url);  // no monitor: connect without waiting
    return;
  }
  struct StopMonitor {
    zmq::socket_t& socket;
    ~StopMonitor() { zmq_socket_monitor(socket.handle(), nullptr, 0); }
  } stop{receiver};
  zmq::socket_t events(ZmqContext(), zmq::socket_type::pair);
  events.set(zmq::sockopt::linger, 0);
  events.connect(endpoint);
  receiver.connect(url);
  const auto deadline = Clock::now() + kReceiverHandshakeLimit;
  while (!ctx.IsDone()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    zmq::pollitem_t item{events.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, std::min(left, kPollSlice));
    if (!(item.revents & ZMQ_POLLIN)) continue;
    std::vector<std::string> frames;  // [event (2 bytes) + value (4 bytes)] [address]
    if (!ReceiveJoined(events, &frames) || frames.empty() || frames[0].size() < 2) continue;
    uint16_t event = 0;
    std::memcpy(&event, frames[0].data(), sizeof(event));
    if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) return;
    engine::log::DebugWithContextf(ctx, "receiver bundle-receiver-%s not connected to %s (event %d)", suffix, url,
                                   static_cast<int>(event));
    return;
  }
}

}  // namespace

go::Error Service::New(const go::Context& ctx, const std::string& url, std::shared_ptr<Service>* out) {
  const std::string suffix = engine::utils::GenID().substr(0, 8);
  std::shared_ptr<Service> s(new Service());
  s->sender_id_ = "bundle-sender-" + suffix;
  s->receiver_id_ = "bundle-receiver-" + suffix;
  try {
    s->sender_ = zmq::socket_t(ZmqContext(), zmq::socket_type::dealer);
    s->sender_.set(zmq::sockopt::routing_id, s->sender_id_);
    s->sender_.set(zmq::sockopt::linger, 0);
    s->sender_.set(zmq::sockopt::sndtimeo, static_cast<int>(CurrentSettings().send_watchdog.count()));
    s->receiver_ = zmq::socket_t(ZmqContext(), zmq::socket_type::dealer);
    s->receiver_.set(zmq::sockopt::routing_id, s->receiver_id_);
    s->receiver_.set(zmq::sockopt::linger, 0);
  } catch (const zmq::error_t& e) {
    return ZmqError(e);
  }
  try {
    s->sender_.connect(url);
  } catch (const zmq::error_t& e) {
    go::Error err = ZmqError(e);
    engine::log::ErrorWithContextf(ctx, "failed to dial sender %s: %+v", url, err);
    return err;
  }
  try {
    ConnectReceiver(ctx, s->receiver_, suffix, url);
  } catch (const zmq::error_t& e) {
    go::Error err = ZmqError(e);
    engine::log::ErrorWithContextf(ctx, "failed to dial receiver %s: %+v", url, err);
    return err;
  }
  engine::log::DebugWithContextf(ctx, "new Service with sender %s and receiver %s", s->sender_id_, s->receiver_id_);
  s->Touch();
  *out = std::move(s);
  return nullptr;
}

Service::~Service() { Dispose(); }

void Service::SetPoolCancel(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  pool_cancel_ = std::move(cancel);
}

void Service::Touch() { last_used_ns.store(NowNs()); }

void Service::Dispose() {
  std::call_once(close_once_, [this] {
    std::function<void()> cancel;
    {
      std::unique_lock<std::mutex> lock(lifecycle_mu_);
      cancel = std::move(pool_cancel_);
      closed_ = true;
      closing_ = true;
      // Readers notice closing_ within one poll slice and leave.
      lifecycle_cv_.wait(lock, [this] { return active_ == 0; });
    }
    if (cancel) cancel();
    {
      std::lock_guard<std::mutex> lock(receiver_mu_);
      receiver_.close();
    }
    std::lock_guard<std::mutex> lock(sender_mu_);
    sender_.close();
  });
}

bool Service::IsClosed() const {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  return closed_;
}

go::Error Service::BeginUse() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (closed_) return go::Canceled();
  ++active_;
  return nullptr;
}

void Service::EndUse() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (--active_ == 0) lifecycle_cv_.notify_all();
}

void Service::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  transactions_.clear();
}

TransactionCallback Service::PeekTransaction(const std::string& id, bool remove) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = transactions_.find(id);
  if (it == transactions_.end()) return nullptr;
  TransactionCallback cb = it->second;
  if (remove) transactions_.erase(it);
  return cb;
}

void Service::AddTransaction(const std::string& id, TransactionCallback cb) {
  std::lock_guard<std::mutex> lock(lock_);
  transactions_[id] = std::move(cb);
}

size_t Service::OpenTransactions() const {
  std::lock_guard<std::mutex> lock(lock_);
  return transactions_.size();
}

go::Error Service::Recv(const go::Context& ctx, Response* out) {
  std::vector<std::string> frames;
  {
    std::lock_guard<std::mutex> lock(receiver_mu_);
    try {
      while (true) {
        if (closing_) return go::Canceled();
        if (ctx.IsDone()) return ctx.Err();
        zmq::pollitem_t item{receiver_.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, kPollSlice);
        if ((item.revents & ZMQ_POLLIN) && ReceiveJoined(receiver_, &frames)) break;
      }
    } catch (const zmq::error_t& e) {
      go::Error err = ZmqError(e);
      engine::log::DebugWithContextf(ctx, "[%s]receiver error during recv msg: %+v", receiver_id_, err);
      return err;
    }
  }
  std::string joined;
  for (const auto& f : frames) joined += f;
  engine::log::DebugWithContextf(ctx, "[%s]receiver recv: %s", receiver_id_, joined);
  if (go::Error err = DecodeResponse(joined, out)) {
    engine::log::ErrorWithContextf(ctx, "[%s]receiver Invalid JSON response %s: %+v", receiver_id_, joined, err);
    return err;
  }
  return nullptr;
}

go::Error Service::ReadAck(const std::string& transaction_id, Clock::time_point watchdog, std::string* last_frame) {
  std::vector<std::string> frames;
  while (true) {
    if (closing_) return go::Canceled();
    if (Clock::now() >= watchdog) {
      // The packet may have reached the service: the caller treats this as a delivery it cannot
      // confirm. The client is not reused afterwards.
      return go::Errorf("zudivi transaction %s: no acknowledgement within %v: %v", transaction_id,
                        CurrentSettings().send_watchdog, go::DeadlineExceeded());
    }
    zmq::pollitem_t item{sender_.handle(), 0, ZMQ_POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog - Clock::now());
    zmq::poll(&item, 1, std::clamp(left, std::chrono::milliseconds(1), kPollSlice));
    if ((item.revents & ZMQ_POLLIN) && ReceiveJoined(sender_, &frames)) break;
  }
  *last_frame = frames.empty() ? std::string() : frames.back();
  return frames.empty() ? zerr::New(zerr::kInvalidData, "empty data") : nullptr;
}

go::Error Service::Send(const go::Context& ctx, const std::string& transaction_id, const std::string& packet,
                        std::chrono::milliseconds ack_timeout) {
  auto [ack_ctx, ack_cancel] = go::WithTimeout(ctx, ack_timeout);
  engine::log::DebugWithContextf(ctx, "[%s]send [%s] %s", sender_id_, transaction_id, packet);
  if (ack_ctx.IsDone()) {
    ack_cancel();
    return ack_ctx.Err();
  }
  ack_cancel();
  std::shared_ptr<RequestTransport> transport = TransportFromContext(ctx);
  std::function<bool()> stop_hook;
  if (transport) {
    transport->MarkSubmitted();
    std::weak_ptr<RequestTransport> weak = transport;
    stop_hook = transport->ctx().AfterFunc([weak, transaction_id] {
      if (auto t = weak.lock()) t->StartCancel(transaction_id);
    });
  }
  const auto watchdog = Clock::now() + CurrentSettings().send_watchdog;
  go::Error err;
  std::string last_frame;
  {
    std::lock_guard<std::mutex> lock(sender_mu_);
    try {
      if (closing_) {
        err = go::Canceled();
      } else if (!sender_.send(zmq::buffer(packet), zmq::send_flags::none)) {
        err = go::Errorf("zudivi transaction %s: packet not written within %v: %v", transaction_id,
                         CurrentSettings().send_watchdog, go::DeadlineExceeded());
        engine::log::ErrorWithContextf(ctx, "[%s]failed to send %s: %+v", sender_id_, transaction_id, err);
      } else {
        err = ReadAck(transaction_id, watchdog, &last_frame);
        if (err && err.Code() != zerr::kInvalidData) {
          engine::log::ErrorWithContextf(ctx, "[%s]failed to recv msg %s: %+v", sender_id_, transaction_id, err);
        }
      }
    } catch (const zmq::error_t& e) {
      err = ZmqError(e);
      engine::log::ErrorWithContextf(ctx, "[%s]failed to send %s: %+v", sender_id_, transaction_id, err);
    }
  }
  if (stop_hook) stop_hook();
  if (err) {
    if (err.Code() == zerr::kInvalidData) {
      engine::log::ErrorWithContextf(ctx, "[%s]recv [%s]: %+v", sender_id_, transaction_id, err);
    }
    return err;
  }
  if (last_frame == "OK") {
    engine::log::DebugWithContextf(ctx, "[%s]recv [%s]: %+v", sender_id_, transaction_id, last_frame);
    return nullptr;
  }
  err = zerr::New(zerr::kInvalidData, "receive " + last_frame);
  engine::log::ErrorWithContextf(ctx, "[%s]recv [%s]: %+v", sender_id_, transaction_id, err);
  return err;
}

bool Service::Notify(const go::Context& ctx, const Response& reply) {
  const bool terminal = IsTerminalStatus(reply.status);
  TransactionCallback cb = PeekTransaction(reply.transaction_id, terminal);
  if (!cb) {
    engine::log::WarnWithContextf(ctx, "not found transaction %s: %+v", reply.transaction_id, reply.payload);
    return false;
  }
  go::Error cb_err;
  if (reply.status == 3) {
    go::Error err = ClassifyVornReset(reply.service_id, reply);
    if (err) {
      err = ReportRuntimeReset(err);
    } else {
      err = NewVornTaskError(reply);
      if (!IsRetryableError(err)) {
        engine::log::ErrorWithContextf(ctx, "VORN request failed: service_id=%d transaction_id=%s: %+v %s",
                                       reply.service_id, reply.transaction_id, err, FormatVornMetadata(err));
      }
    }
    engine::log::DebugWithContextf(ctx, "%+v from %s", err, reply.transaction_id);
    cb_err = cb(terminal, std::string(), err);
  } else {
    cb_err = cb(terminal, reply.payload, nullptr);
  }
  if (cb_err) PeekTransaction(reply.transaction_id, true);
  return terminal;
}

go::Error Service::Run(const go::Context& ctx) {
  if (go::Error err = BeginUse()) return err;
  struct End {
    Service* s;
    ~End() { s->EndUse(); }
  } end{this};
  while (true) {
    if (ctx.IsDone()) return ctx.Err();
    Response reply;
    go::Error err = Recv(ctx, &reply);
    if (err && go::Is(err, go::Canceled())) return go::Canceled();
    if (ctx.IsDone()) return ctx.Err();
    if (err) return err;
    if (Notify(ctx, reply)) return nullptr;
  }
}

go::Error Service::SendRequest(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                               TransactionCallback cb, std::string* transaction_id) {
  if (ctx.IsDone()) return ctx.Err();
  if (go::Error err = BeginUse()) return err;
  struct End {
    Service* s;
    ~End() { s->EndUse(); }
  } end{this};
  std::string id = GenTransactionID(ctx);
  if (payload.is_cancel_tasks && service_id == kControlPlane) id = payload.cancel_transaction_id;
  *transaction_id = id;
  std::string envelope;
  try {
    envelope = EncodeEnvelope(id, service_id, receiver_id_, payload.body);
  } catch (const std::exception& e) {
    go::Error err = go::New(e.what());
    engine::log::ErrorWithContextf(ctx, "failed to marshal %v: %+v", payload.body.dump(), err);
    return err;
  }
  AddTransaction(id, cb);
  go::Error err = Send(ctx, id, EncodePacket(service_id, envelope), CurrentSettings().ack_timeout);
  if (!err) return nullptr;
  if (std::shared_ptr<RequestTransport> transport = TransportFromContext(ctx)) {
    if (transport->submitted()) {
      RecordCleanupError(transport->ctx(),
                         zerr::Newf(zerr::kDeliveryUncertain, "zudivi transaction %s send/ack delivery uncertain: %+v", id, err));
    }
    if (ctx.IsDone()) return ctx.Err();
    return ReportRouterFailure(service_id, err);
  }
  PeekTransaction(id, true);
  // Without a transport the packet may still have reached the service when its acknowledgement
  // never came: record that, as for the tracked services, so a handoff does not reopen over it.
  if (IsContextError(err) && !ctx.IsDone()) {
    RecordCleanupError(ctx, zerr::Newf(zerr::kDeliveryUncertain, "zudivi transaction %s send/ack delivery uncertain: %+v", id, err));
  }
  err = ReportRouterFailure(service_id, err);
  cb(true, std::string(), err);
  return err;
}

std::shared_ptr<Mailbox<go::Error>> StartServiceRun(const go::Context& ctx, std::shared_ptr<Service> service,
                                                    std::shared_ptr<Notifier> notifier) {
  auto box = std::make_shared<Mailbox<go::Error>>(std::move(notifier));
  ReceiverThreads::Get().Run([ctx, service = std::move(service), box] {
    go::Error result;
    try {
      result = service->Run(ctx);
    } catch (const std::exception& e) {
      result = zerr::Newf(zerr::kInvalidData, "zudivi receiver panic: %v", e.what());
      engine::log::ErrorWithContextf(ctx, "%+v", result);
    } catch (...) {
      result = zerr::New(zerr::kInvalidData, "zudivi receiver panic: unknown");
      engine::log::ErrorWithContextf(ctx, "%+v", result);
    }
    box->Put(result);
  });
  return box;
}

}  // namespace engine::zudivi
