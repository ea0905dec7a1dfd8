// The frame shared by the four backend calls: the call's budget raced against the call. A
// watcher cancels the gRPC call when the budget's token is cancelled; the waits on the runtime
// wake at the budget's deadline, and at the request limit while the response headers are still
// awaited, and cancel the call too. The budget's two endings become the frame's own errors;
// everything else is the call's to map.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <grpcpp/client_context.h>

#include "mcp_server/backend/runtime.h"
#include "mcp_server/execution/execution.h"

namespace zelkor::mcp::backend {

class CallFrame {
 public:
  CallFrame(Runtime& runtime, execution::Budget budget);
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  grpc::ClientContext& context() { return context_; }
  grpc::CompletionQueue& queue() { return runtime_.queue(); }

  // Waits until the operation tagged `tag` completes and returns whether it succeeded. A budget
  // or request limit that passes meanwhile cancels the call, which completes the operation.
  bool Await(void* tag);
  // The response headers arrived: the request limit no longer applies.
  void HeadersArrived() { headers_ = true; }
  // Cancels the call (the rest of a stream is not wanted).
  void Abandon() { context_.TryCancel(); }
  // Throws "Request cancelled" or "Backend deadline exceeded" when the budget ended the call.
  void ThrowIfBudgetEnded() const;

 private:
  enum Trip : int { kNone, kCancelled, kDeadline, kRequestLimit };
  struct Watch {
    std::mutex mu;
    grpc::ClientContext* context = nullptr;
    std::atomic<int> trip{kNone};
    // The first ending decides; the call is cancelled once.
    void Fire(Trip why);
  };

  Runtime& runtime_;
  execution::Budget budget_;
  execution::Clock::time_point request_limit_;
  bool headers_ = false;
  grpc::ClientContext context_;
  std::shared_ptr<Watch> watch_;
  std::function<bool()> stop_watching_;
};

}  // namespace zelkor::mcp::backend
