// Small synchronisation pieces the worker shares between its tasks: a wake-up channel with a
// bounded number of pending signals, a wait group, and a one-shot completion signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace worker {

// A channel of empty values with capacity `capacity`: Signal never blocks and is dropped when
// the channel is full; Wait takes one signal.
class Trigger {
 public:
  explicit Trigger(int capacity) : capacity_(capacity) {}
  void Signal() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_ >= capacity_) return;
      ++pending_;
    }
    cv_.notify_all();
  }
  // Takes one pending signal, waiting until `until`; false when none came or `stop` is set.
  template <typename StopFn>
  bool WaitUntil(std::chrono::steady_clock::time_point until, StopFn stop) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [&] { return pending_ > 0 || stop(); });
    if (pending_ > 0 && !stop()) {
      --pending_;
      return true;
    }
    return false;
  }
  void Wake() { cv_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int capacity_;
  int pending_ = 0;
};

class WaitGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // Whether the count reached zero within `timeout`.
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class DoneSignal {
 public:
  void Complete() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace worker
