// Small waiting primitives for the transport: a Notifier that several one-value mailboxes
// share, so one thread can wait for whichever of them (or the end of a context) comes first,
// the way a Go select over channels would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "go/context.h"

namespace engine::zudivi {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  std::mutex mu;
  std::condition_variable cv;

  void Poke() {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  // Wakes this notifier when ctx ends; call the returned function to stop that. The notifier
  // must be owned by a shared_ptr: the wake-up may still run after the stop.
  std::function<bool()> WatchContext(const go::Context& ctx) {
    return ctx.AfterFunc([self = shared_from_this()] { self->Poke(); });
  }
  // Waits under `lock` until pred() holds or `deadline` passes; returns pred().
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Pred pred) {
    return cv.wait_until(lock, deadline, pred);
  }
  template <typename Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    cv.wait(lock, pred);
  }
};

// Holds at most one value; the first Put wins. All access goes through the shared Notifier's
// mutex, so a waiter can test several mailboxes in one predicate.
template <typename T>
class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<Notifier> n) : n_(std::move(n)) {}

  // Stores v unless a value was already stored; returns whether it was stored.
  bool Put(T v) {
    std::lock_guard<std::mutex> lock(n_->mu);
    if (value_ || taken_) return false;
    value_ = std::move(v);
    n_->cv.notify_all();
    return true;
  }
  // With the notifier's lock held.
  bool ReadyLocked() const { return value_.has_value(); }
  T TakeLocked() {
    T v = std::move(*value_);
    value_.reset();
    taken_ = true;
    return v;
  }
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lock(n_->mu);
    if (!value_) return std::nullopt;
    return TakeLocked();
  }
  // Waits up to `timeout` for the value.
  std::optional<T> TakeWithin(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(n_->mu);
    if (!n_->cv.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }
  T Take() {
    std::unique_lock<std::mutex> lock(n_->mu);
    n_->cv.wait(lock, [&] { return value_.has_value(); });
    return TakeLocked();
  }
  Notifier& notifier() { return *n_; }

 private:
  std::shared_ptr<Notifier> n_;
  std::optional<T> value_;
  bool taken_ = false;
};

}  // namespace engine::zudivi
