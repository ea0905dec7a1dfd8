#include "engine/functions/zudivi/unary.h"

#include "engine/functions/zudivi/failure.h"
#include "engine/functions/zudivi/gate.h"
#include "engine/functions/zudivi/request_transport.h"
#include "engine/functions/zudivi/router.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/tools/log/log.h"
#include "go/duration.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace zerr = zrpc::errors;

struct FinalResult {
  go::Error err;
  std::string value;
};

bool IsModelLoadCode(const std::string& code) {
  return code == "SERVICE_NOT_READY" || code == "COREML_MODEL_LOAD_FAILED" || code == "COREML_MODEL_LOAD_TIMEOUT" ||
         code == "COREML_MODEL_COMPILE_FAILED" || code == "COREML_MODEL_COMPILE_TIMEOUT";
}

bool LooksNotReady(const std::string& text) { return text.size() >= 17 && text.starts_with("SERVICE_NOT_READY"); }

Usage DecodeUsage(const std::string& payload) {
  Usage u;
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) return u;
  try {
    int64_t in = 0, out = 0;
    Field(j, "inputToken", &in);
    Field(j, "outputToken", &out);
    u.input_tokens = in;
    u.output_tokens = out;
  } catch (const std::exception&) {
    return Usage{};
  }
  return u;
}

}  // namespace

go::Error FailedToUnmarshalSyncResult() { return zerr::New(zerr::kInvalidData, "failed to unmarshal sync result"); }

go::Error MakeClient(const go::Context& ctx, std::shared_ptr<Service>* out) {
  if (go::Error reset = RecordedRuntimeReset()) return reset;
  std::shared_ptr<Router> router = CurrentRouter();
  if (!router) return zerr::New(zerr::kRouterUnavailable, "VORN router is not initialized");
  return router->MakeClient(ctx, out);
}

void ReleaseClient(const std::shared_ptr<Service>& client, bool reusable) {
  if (!client) return;
  if (std::shared_ptr<Router> router = CurrentRouter()) {
    router->Release(client, reusable);
  } else {
    client->Dispose();
  }
}

go::Error SyncRequest(const std::shared_ptr<Service>& client, const go::Context& ctx, uint32_t service_id,
                      const Payload& payload, std::string* value, std::string* transaction_id) {
  std::shared_ptr<RequestTransport> transport;
  go::Context send_ctx = NewRequestTransport(ctx, service_id, payload, &transport);
  // A tracked request's receiver outlives the caller's cancellation until the terminal reply.
  go::Context run_ctx = transport ? go::WithoutCancel(send_ctx) : send_ctx;

  auto notifier = std::make_shared<Notifier>();
  auto result = std::make_shared<Mailbox<FinalResult>>(notifier);
  std::shared_ptr<Mailbox<go::Error>> receiver = StartServiceRun(run_ctx, client, notifier);
  bool receiver_taken = false;
  go::Error receiver_err;

  TransactionCallback cb = [result](bool final, const std::string& p, const go::Error& err) -> go::Error {
    if (final) result->Put(FinalResult{err, p});
    return nullptr;
  };
  if (transport) cb = transport->Wrap(std::move(cb));

  auto cleanup = [&] {
    if (transport) transport->Finish(client, *transaction_id, *receiver, &receiver_taken, &receiver_err);
    if (!receiver_taken) {
      client->Dispose();
      receiver_err = receiver->Take();
      receiver_taken = true;
    }
  };

  if (go::Error err = client->SendRequest(send_ctx, service_id, payload, cb, transaction_id)) {
    cleanup();
    return err;
  }

  auto finish_with = [&](FinalResult r) -> go::Error {
    if (!receiver_taken) {
      receiver_err = receiver->Take();
      receiver_taken = true;
    }
    if (r.err) return r.err;
    if (!receiver_err) {
      *value = std::move(r.value);
      return nullptr;
    }
    return ReportResponseRuntimeFailure(service_id, receiver_err);
  };

  go::Error out;
  {
    auto stop = notifier->WatchContext(send_ctx);
    std::unique_lock<std::mutex> lock(notifier->mu);
    notifier->Wait(lock, [&] { return result->ReadyLocked() || receiver->ReadyLocked() || send_ctx.IsDone(); });
    if (result->ReadyLocked()) {
      FinalResult r = result->TakeLocked();
      lock.unlock();
      stop();
      out = finish_with(std::move(r));
    } else if (receiver->ReadyLocked()) {
      receiver_err = receiver->TakeLocked();
      receiver_taken = true;
      lock.unlock();
      stop();
      if (send_ctx.IsDone()) {
        out = send_ctx.Err();
      } else if (auto r = result->TryTake()) {
        out = finish_with(std::move(*r));
      } else {
        if (!receiver_err) {
          engine::log::ErrorWithContextf(ctx, "%+v", go::New("zudivi receiver stopped before reporting a final result"));
        }
        out = ReportResponseRuntimeFailure(service_id, receiver_err);
      }
    } else {
      lock.unlock();
      stop();
      out = send_ctx.Err();
    }
  }
  cleanup();
  return out;
}

go::Error RetryLaneBusyWithPolicy(const go::Context& ctx, const std::string& lane, std::chrono::nanoseconds base,
                                  const std::function<go::Error(bool* retry_allowed)>& attempt) {
  std::chrono::nanoseconds credit = CurrentSettings().credit_first;
  int retries = 0;
  while (true) {
    if (ctx.IsDone()) return ctx.Err();
    bool retry_allowed = true;
    go::Error err = attempt(&retry_allowed);
    if (!err) return nullptr;
    if (!retry_allowed || !IsRetryableError(err)) return err;
    std::chrono::nanoseconds delay;
    if (IsCreditBackpressureError(err)) {
      delay = credit;
      credit = std::min<std::chrono::nanoseconds>(credit * 2, CurrentSettings().credit_max);
    } else {
      delay = RetryDelayForError(err, base);
    }
    ++retries;
    engine::log::WarnWithContextf(ctx, "zudivi %s failed with a retryable error; retrying in %s (retry %d): %+v %s", lane,
                                  go::FormatDuration(delay), retries, err, FormatVornMetadata(err));
    if (ctx.WaitFor(delay)) return ctx.Err();
  }
}

bool IsRetryableError(const go::Error& err) {
  if (!err) return false;
  const std::string text = ErrorText(err);
  if (text == "BUSY" || text == "NO_WORKER_CREDIT") return true;
  if (IsBackendHandoffTimeout(text)) return true;
  if (const VornTaskError* t = go::As<VornTaskError>(err)) {
    if (t->retryable) return *t->retryable;
    return IsModelLoadCode(t->error_code);
  }
  return LooksNotReady(text);
}

std::chrono::nanoseconds RetryDelayForError(const go::Error& err, std::chrono::nanoseconds base) {
  if (const VornTaskError* t = go::As<VornTaskError>(err)) {
    if (t->retry_after > std::chrono::milliseconds(0)) return t->retry_after;
    if (IsModelLoadCode(t->error_code)) return CurrentSettings().not_ready_delay;
  }
  if (!err) return base;
  if (LooksNotReady(ErrorText(err))) return CurrentSettings().not_ready_delay;
  return base;
}

namespace {

go::Error SyncSendWithUsageOnce(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                                const ResultDecoder& decode, std::string* transaction_id, Usage* usage) {
  std::shared_ptr<Service> client;
  if (go::Error err = MakeClient(ctx, &client)) return err;
  bool reusable = false;
  struct Give {
    std::shared_ptr<Service>& c;
    bool& reusable;
    ~Give() { ReleaseClient(c, reusable); }
  } give{client, reusable};
  std::string value;
  if (go::Error err = SyncRequest(client, ctx, service_id, payload, &value, transaction_id)) return err;
  *usage = DecodeUsage(value);
  if (decode) {
    if (go::Error err = decode(value)) {
      engine::log::ErrorWithContextf(ctx, "failed to unmarshal %s: %+v", value, err);
      return err;
    }
  }
  reusable = true;
  return nullptr;
}

}  // namespace

go::Error SyncSendWithUsage(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                            const ResultDecoder& decode, std::string* transaction_id, Usage* usage) {
  go::Context call_ctx = ctx;
  std::function<void()> release = [] {};
  if (service_id != kControlPlane) {
    if (go::Error err = EnterGate(ctx, &call_ctx, &release)) return err;
  }
  go::Error err = RetryLaneBusyWithPolicy(call_ctx, "request", CurrentSettings().retry_base, [&](bool* retry_allowed) {
    *retry_allowed = true;
    Usage u;
    go::Error e = SyncSendWithUsageOnce(call_ctx, service_id, payload, decode, transaction_id, &u);
    *usage = u;
    return e;
  });
  if (!HasRequestTransport(service_id)) CancelAdditionalRequest(call_ctx, service_id, payload, *transaction_id, err);
  err = PublicVornRequestError(err);
  release();
  return err;
}

}  // namespace engine::zudivi
