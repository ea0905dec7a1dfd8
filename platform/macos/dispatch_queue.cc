#include "platform/macos/dispatch_queue.h"

#include <algorithm>
#include <future>

namespace zelkor::macos {

DispatchQueue::DispatchQueue(std::string label, int threads) : label_(std::move(label)) {
  threads = std::max(threads, 1);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
    tasks_ = {};
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from its own block: nothing left to wait for
    } else {
      t.join();
    }
  }
}

void DispatchQueue::Async(std::function<void()> work) { After(std::chrono::steady_clock::duration::zero(), std::move(work)); }

void DispatchQueue::After(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) return;
    tasks_.push(Task{std::chrono::steady_clock::now() + delay, next_seq_++, std::move(work)});
  }
  // Every waiter may need to move its wake-up time, so wake them all.
  cv_.notify_all();
}

void DispatchQueue::Sync(std::function<void()> work) {
  std::promise<void> done;
  auto finished = done.get_future();
  Async([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

bool DispatchQueue::IsCurrent() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

DispatchQueue& DispatchQueue::Global() {
  // Never destroyed: blocks may still be queued while the process exits.
  static DispatchQueue* global = new DispatchQueue("global.default", 4);
  return *global;
}

void DispatchQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (shutting_down_) return;
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = tasks_.top().due;
    if (due > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto work = std::move(const_cast<Task&>(tasks_.top()).work);
    tasks_.pop();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace zelkor::macos
