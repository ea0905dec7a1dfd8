// Cancellation contexts in the style of Go's context package: a tree of contexts where ending a
// parent ends every child, with deadlines, a cancel cause and request-scoped values. Other code
// matches the errors by their text, so Err() reads exactly "context canceled" or
// "context deadline exceeded".
//
// A Context is a cheap shared handle; copies refer to the same context. All members are
// thread-safe.
//
//   auto [ctx, cancel] = go::WithTimeout(parent, std::chrono::seconds(5));
//   if (!ctx.WaitFor(std::chrono::seconds(1))) { ... still running ... }
//   if (go::Is(ctx.Err(), go::DeadlineExceeded())) ...
//
// To wait on several things at once, register a callback with AfterFunc that notifies your own
// condition variable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "go/duration.h"
#include "go/error.h"

namespace go {

// The error of a context ended by its cancel function: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

// A key for Context values. Keys compare by identity: define one per purpose as a static or
// global object. The value type is fixed by the key, so lookups are type-safe.
template <typename T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace internal {
struct ContextNode;
struct CancelState;
}  // namespace internal

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The background context: never ends, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Whether the context has ended (Go's <-ctx.Done() would not block).
  bool IsDone() const;
  // Nil while the context runs; Canceled() or DeadlineExceeded() once it ended.
  Error Err() const;
  // The deadline, if this context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends. Blocks for ever on a context that cannot end.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; returns whether it ended.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Runs `f` on a thread of its own once the context ends (at once if it has ended already).
  // The returned function stops that: it returns true if it kept `f` from being started.
  // (Go's context.AfterFunc.)
  std::function<bool()> AfterFunc(std::function<void()> f) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<internal::ContextNode> node_;

  friend struct ContextFactory;
};

using CancelFunc = std::function<void()>;
// Ends the context with Canceled() as its error and `cause` (Canceled() when nil) as its cause.
using CancelCauseFunc = std::function<void(const Error& cause)>;

// A child that ends when `parent` ends or when cancel is called. Calling cancel more than once
// is harmless; call it when the work is done so the parent lets go of the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);

// A child that also ends with DeadlineExceeded() at `deadline` (or at the parent's earlier one).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// As above; when the deadline passes, Cause() of the child reads `cause`.
std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Clock::time_point deadline,
                                                 const Error& cause);
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout, const Error& cause);

// A child carrying `value` under `key`; it ends with its parent.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// A child that keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

// Why the context ended: the cause given to its cancel function, or its Err() when none was
// given; nil while it runs.
Error Cause(const Context& ctx);

// A one-shot timer on the process's shared timer thread. `f` must be quick: it runs on that
// thread. Stop() returns true if it kept `f` from running.
class Timer {
 public:
  Timer() = default;
  bool Stop();

 private:
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
  friend Timer StartTimer(Clock::time_point when, std::function<void()> f);
};
Timer StartTimer(Clock::time_point when, std::function<void()> f);
inline Timer StartTimer(Duration after, std::function<void()> f) { return StartTimer(Clock::now() + after, std::move(f)); }

// ---- implementation details ----

struct ContextFactory {
  static Context Make(std::shared_ptr<internal::ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<internal::ContextNode>& Node(const Context& ctx) { return ctx.node_; }
};

namespace internal {
Context MakeValueContext(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace internal

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return internal::MakeValueContext(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace go
