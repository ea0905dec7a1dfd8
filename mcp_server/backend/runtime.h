// The request-local runtime of a tool call: the completion queue on which the calling thread
// drives its engine and center calls. A tool call's content provider keeps one `RuntimeSlot`;
// the first backend call fills it and later calls of the same tool call reuse the runtime. Only
// the thread of the tool call uses it, and only while it blocks in a backend call.
#pragma once

#include <memory>

#include <grpcpp/completion_queue.h>

namespace zelkor::mcp::backend {

class Runtime {
 public:
  Runtime() = default;
  // Shuts the queue down and drains it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  grpc::CompletionQueue& queue() { return queue_; }

 private:
  grpc::CompletionQueue queue_;
};

// Empty until the first call needs a runtime; filled at most once; the runtime ends with it.
class RuntimeSlot {
 public:
  Runtime& get();
  bool empty() const { return runtime_ == nullptr; }

 private:
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace zelkor::mcp::backend
