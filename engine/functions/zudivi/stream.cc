#include "engine/functions/zudivi/stream.h"

#include <atomic>
#include <mutex>

#include "engine/functions/zudivi/failure.h"
#include "engine/functions/zudivi/gate.h"
#include "engine/functions/zudivi/request_transport.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/functions/zudivi/unary.h"

namespace engine::zudivi {

namespace {

struct Outcome {
  go::Error err;
};

go::Error SyncSendStreamOnce(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                             const std::function<void()>& sent_hook, const ChunkHandler& handler,
                             std::atomic<bool>* delivered, std::string* transaction_id) {
  auto [child, cancel_child] = go::WithCancel(ctx);
  std::shared_ptr<RequestTransport> transport;
  go::Context send_ctx = NewRequestTransport(child, service_id, payload, &transport);
  go::Context run_ctx = transport ? go::WithoutCancel(send_ctx) : send_ctx;

  auto notifier = std::make_shared<Notifier>();
  auto outcome = std::make_shared<Mailbox<Outcome>>(notifier);  // the first outcome wins

  std::shared_ptr<Service> client;
  if (go::Error err = MakeClient(send_ctx, &client)) {
    cancel_child();
    return err;
  }
  std::shared_ptr<Mailbox<go::Error>> receiver = StartServiceRun(run_ctx, client, notifier);
  bool receiver_taken = false;
  go::Error receiver_err;
  bool reusable = false;

  TransactionCallback decoder = [outcome, handler, delivered](bool final, const std::string& p,
                                                              const go::Error& err) -> go::Error {
    if (err) {
      outcome->Put(Outcome{err});
      return err;
    }
    bool accepted = false;
    go::Error e = handler(final, p, &accepted);
    if (accepted) *delivered = true;
    if (!e && !final) return nullptr;
    outcome->Put(Outcome{e});
    return e;
  };
  if (transport) decoder = transport->Wrap(std::move(decoder));

  auto cleanup = [&] {
    if (transport) transport->Finish(client, *transaction_id, *receiver, &receiver_taken, &receiver_err);
    if (!reusable) client->Dispose();
    if (!receiver_taken) {
      receiver_err = receiver->Take();
      receiver_taken = true;
    }
    ReleaseClient(client, reusable && !receiver_err);
    cancel_child();
  };

  if (go::Error err = client->SendRequest(send_ctx, service_id, payload, decoder, transaction_id)) {
    cleanup();
    return err;
  }
  if (sent_hook) sent_hook();

  go::Error out;
  {
    auto stop = notifier->WatchContext(send_ctx);
    std::unique_lock<std::mutex> lock(notifier->mu);
    notifier->Wait(lock, [&] { return outcome->ReadyLocked() || receiver->ReadyLocked() || send_ctx.IsDone(); });
    if (outcome->ReadyLocked()) {
      out = outcome->TakeLocked().err;
      reusable = !out;
      lock.unlock();
    } else if (receiver->ReadyLocked()) {
      receiver_err = receiver->TakeLocked();
      receiver_taken = true;
      lock.unlock();
      if (send_ctx.IsDone()) {
        out = send_ctx.Err();
      } else if (auto o = outcome->TryTake()) {
        out = o->err;
        reusable = !out && !receiver_err;
      } else {
        out = ReportResponseRuntimeFailure(service_id, receiver_err);
      }
    } else {
      lock.unlock();
      out = send_ctx.Err();
    }
    stop();
  }
  cleanup();
  return out;
}

}  // namespace

go::Error SyncSendStreamCore(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                             std::function<void()> sent_hook, const ChunkHandler& handler, std::string* transaction_id) {
  go::Context call_ctx = ctx;
  std::function<void()> release = [] {};
  if (service_id != kControlPlane) {
    if (go::Error err = EnterGate(ctx, &call_ctx, &release)) return err;
  }
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> hook;
  if (sent_hook) hook = [once, sent_hook] { std::call_once(*once, sent_hook); };
  go::Error err = RetryLaneBusyWithPolicy(call_ctx, "stream", CurrentSettings().retry_base, [&](bool* retry_allowed) {
    std::atomic<bool> delivered{false};
    go::Error e = SyncSendStreamOnce(call_ctx, service_id, payload, hook, handler, &delivered, transaction_id);
    *retry_allowed = !delivered;
    return e;
  });
  if (!HasRequestTransport(service_id)) CancelAdditionalRequest(call_ctx, service_id, payload, *transaction_id, err);
  err = PublicVornRequestError(err);
  release();
  return err;
}

}  // namespace engine::zudivi
