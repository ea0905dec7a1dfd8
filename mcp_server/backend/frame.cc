#include "mcp_server/backend/frame.h"

#include <grpc/support/time.h>

#include "mcp_server/backend/endpoint.h"

namespace zelkor::mcp::backend {
namespace {

gpr_timespec MonotonicAt(execution::Clock::time_point when) {
  auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(when - execution::Clock::now());
  if (remaining.count() < 0) remaining = std::chrono::nanoseconds(0);
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(remaining.count(), GPR_TIMESPAN));
}

}  // namespace

void CallFrame::Watch::Fire(Trip why) {
  std::lock_guard lock(mu);
  int expected = kNone;
  if (!trip.compare_exchange_strong(expected, why)) return;
  if (context != nullptr) context->TryCancel();
}

CallFrame::CallFrame(Runtime& runtime, execution::Budget budget)
    : runtime_(runtime),
      budget_(std::move(budget)),
      request_limit_(execution::Clock::now() + limits().request),
      watch_(std::make_shared<Watch>()) {
  watch_->context = &context_;
  stop_watching_ = budget_.token.AfterFunc([watch = watch_] { watch->Fire(kCancelled); });
}

CallFrame::~CallFrame() {
  stop_watching_();
  // A watcher that already started may still be on its way: it finds no call to cancel.
  std::lock_guard lock(watch_->mu);
  watch_->context = nullptr;
}

bool CallFrame::Await(void* tag) {
  for (;;) {
    void* got = nullptr;
    bool ok = false;
    grpc::CompletionQueue::NextStatus status;
    if (watch_->trip.load() != kNone) {
      // Cancelled: the operation completes promptly.
      status = queue().Next(&got, &ok) ? grpc::CompletionQueue::GOT_EVENT : grpc::CompletionQueue::SHUTDOWN;
    } else {
      auto wake = headers_ ? budget_.deadline : std::min(budget_.deadline, request_limit_);
      status = queue().AsyncNext(&got, &ok, MonotonicAt(wake));
    }
    if (status == grpc::CompletionQueue::SHUTDOWN) return false;
    if (status == grpc::CompletionQueue::GOT_EVENT) {
      if (got == tag) return ok;
      continue;
    }
    watch_->Fire(budget_.expired() ? kDeadline : kRequestLimit);
  }
}

void CallFrame::ThrowIfBudgetEnded() const {
  switch (watch_->trip.load()) {
    case kCancelled: throw_cancelled();
    case kDeadline: throw_deadline_exceeded();
    default: return;
  }
}

}  // namespace zelkor::mcp::backend
