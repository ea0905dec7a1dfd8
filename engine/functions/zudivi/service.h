// Service: the engine's client of the message router. Two DEALER sockets on the router frontend
// (a sender that writes packets and reads their acknowledgements, a receiver that reads every
// reply of the client's transactions) and a table of the transactions that wait for replies.
// A client serves one call at a time; the pool lends it out and disposes of it once it is no
// longer sound.
//
// ZeroMQ sockets must not be used by two threads at once, so nothing closes a socket under a
// blocked read: reads poll in short slices and give up once the client is disposed or the
// sender's watchdog has fired, and the sockets are closed only after every user has left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

#include "engine/functions/zudivi/sync.h"
#include "engine/functions/zudivi/wire.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// Called on the receiver thread for every reply of a transaction: final is true for statuses 2
// and 3; a status-3 reply comes as an error without payload. Returning an error removes the
// transaction from the table.
using TransactionCallback = std::function<go::Error(bool final, const std::string& payload, const go::Error& err)>;

// The process's ZeroMQ context, shared by every client.
zmq::context_t& ZmqContext();

class Service {
 public:
  // Dials both sockets to url. Identities "bundle-sender-<8>" and "bundle-receiver-<8>" share
  // the first 8 characters of a fresh id.
  static go::Error New(const go::Context& ctx, const std::string& url, std::shared_ptr<Service>* out);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Closes the client once: ends its pool scope, refuses new users, waits for running users to
  // notice and leave, then closes the sockets. Safe from any thread, any number of times.
  void Dispose();
  bool IsClosed() const;

  // Counts one user (Run, SendRequest); fails with "context canceled" once closed.
  go::Error BeginUse();
  void EndUse();

  // Empties the transaction table (each borrower starts with a clean table).
  void Reset();
  TransactionCallback PeekTransaction(const std::string& id, bool remove);
  void AddTransaction(const std::string& id, TransactionCallback cb);
  size_t OpenTransactions() const;

  // Reads the next reply.
  go::Error Recv(const go::Context& ctx, Response* out);
  // Writes the packet and reads its acknowledgement ("OK" as the last frame). The write and the
  // acknowledgement together are bounded by the send watchdog for every service.
  go::Error Send(const go::Context& ctx, const std::string& transaction_id, const std::string& packet,
                 std::chrono::milliseconds ack_timeout);
  // Hands a reply to its transaction; returns whether it was terminal for a known transaction.
  bool Notify(const go::Context& ctx, const Response& reply);
  // The receiver loop: serves replies until one is terminal for a known transaction.
  go::Error Run(const go::Context& ctx);
  // Frames and sends one transaction; *transaction_id receives its id.
  go::Error SendRequest(const go::Context& ctx, uint32_t service_id, const Payload& payload, TransactionCallback cb,
                        std::string* transaction_id);

  const std::string& sender_id() const { return sender_id_; }
  const std::string& receiver_id() const { return receiver_id_; }

  // Bookkeeping of the pool that owns the client.
  bool pooled = false;
  std::atomic<int64_t> last_used_ns{0};
  void SetPoolCancel(std::function<void()> cancel);
  void Touch();

 private:
  Service() = default;
  go::Error ReadAck(const std::string& transaction_id, std::chrono::steady_clock::time_point watchdog,
                    std::string* last_frame);

  std::string sender_id_;
  std::string receiver_id_;
  std::mutex sender_mu_;  // the sender socket: one send at a time, and closing
  std::mutex receiver_mu_;
  zmq::socket_t sender_;
  zmq::socket_t receiver_;

  mutable std::mutex lock_;  // transactions_
  std::map<std::string, TransactionCallback> transactions_;

  mutable std::mutex lifecycle_mu_;
  std::condition_variable lifecycle_cv_;
  bool closed_ = false;
  int active_ = 0;
  std::atomic<bool> closing_{false};
  std::once_flag close_once_;
  std::function<void()> pool_cancel_;
};

// Starts Run on a thread of its own; its result (exactly once) lands in the returned mailbox,
// which shares `notifier`. A panic (exception) becomes 1200 "zudivi receiver panic: ...".
std::shared_ptr<Mailbox<go::Error>> StartServiceRun(const go::Context& ctx, std::shared_ptr<Service> service,
                                                    std::shared_ptr<Notifier> notifier);

}  // namespace engine::zudivi
