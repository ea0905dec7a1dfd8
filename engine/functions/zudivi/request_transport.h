// What happens when a caller gives up on a model call whose task may still run. Requests to the
// tracked services (2, 4, 5, 8, 11, and any service configured on the same data endpoint as one
// of them) get a request transport: on abandonment the engine asks the control plane to cancel
// the task, keeps reading the reply stream until the service's terminal reply (bounded by the
// terminal drain), and records every uncertain outcome with the business gate. Requests to the
// other services (10, 12, 14) close their client at once and are cancelled after the call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/functions/zudivi/service.h"
#include "engine/functions/zudivi/sync.h"
#include "engine/functions/zudivi/wire.h"
#include "go/context.h"

namespace engine::zudivi {

class RequestTransport : public std::enable_shared_from_this<RequestTransport> {
 public:
  RequestTransport(go::Context ctx, uint32_t service_id, Payload payload)
      : ctx_(std::move(ctx)), service_id_(service_id), payload_(std::move(payload)) {}

  const go::Context& ctx() const { return ctx_; }
  uint32_t service_id() const { return service_id_; }

  // Wraps a transaction callback: replies reach it only while the caller still wants them; the
  // wrapper never fails, so the transaction stays registered until its terminal reply.
  TransactionCallback Wrap(TransactionCallback cb);
  // Starts the cancellation of the transaction once, on a task of its own.
  void StartCancel(const std::string& transaction_id);
  // Run when the call ends, before the client goes back: cancels and drains an unfinished
  // submitted request, recording uncertain outcomes with the gate.
  void Finish(const std::shared_ptr<Service>& client, const std::string& transaction_id,
              Mailbox<go::Error>& receiver, bool* receiver_taken, go::Error* receiver_err);

  void MarkSubmitted() { submitted_ = true; }
  bool submitted() const { return submitted_; }
  bool terminal() const { return terminal_; }

 private:
  go::Context ctx_;
  uint32_t service_id_;
  Payload payload_;
  std::atomic<bool> submitted_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> terminal_{false};
  std::atomic<bool> cancel_sent_{false};
  std::once_flag cancel_once_;
  std::shared_ptr<Notifier> cancel_notifier_ = std::make_shared<Notifier>();
  Mailbox<bool> cancel_done_{cancel_notifier_};
};

// The tracked id a request to service_id resolves to (its own id, or the tracked service whose
// data endpoint it shares), or 0 when it is untracked. The control plane is never tracked.
uint32_t TrackedServiceID(uint32_t service_id);
inline bool HasRequestTransport(uint32_t service_id) { return TrackedServiceID(service_id) != 0; }

// A child of ctx carrying a transport for a tracked request, or ctx itself (and *out null).
go::Context NewRequestTransport(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                                std::shared_ptr<RequestTransport>* out);
std::shared_ptr<RequestTransport> TransportFromContext(const go::Context& ctx);

// Marks the context of a cancellation sent for an interrupted tracked request: its failure is
// not recorded with the gate by the cancellation itself.
const go::ContextKey<bool>& DrainKey();

// The task name to cancel for a request, or empty.
std::string AdditionalCancelTask(uint32_t service_id, const json& payload);
// After an interrupted call to an untracked service: cancels the task the table names.
void CancelAdditionalRequest(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                             const std::string& transaction_id, const go::Error& err);
bool RequestInterrupted(const go::Context& ctx, const go::Error& err);

}  // namespace engine::zudivi
