#include "center/internal/dag/background.h"

namespace norvik::dag {

CallbackRunner::CallbackRunner() : thread_([this] { Loop(); }) {}

CallbackRunner::~CallbackRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CallbackRunner::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void CallbackRunner::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void CallbackRunner::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    fn();
    lock.lock();
    running_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

TimerQueue::TimerQueue() : thread_([this] { Loop(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerQueue::Id TimerQueue::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  const Id id = next_++;
  const auto at = std::chrono::steady_clock::now() + delay;
  due_.emplace(at, std::make_pair(id, std::move(fn)));
  pending_[id] = at;
  cv_.notify_all();
  return id;
}

bool TimerQueue::Stop(Id id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  auto range = due_.equal_range(it->second);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second.first == id) {
      due_.erase(d);
      break;
    }
  }
  pending_.erase(it);
  return true;
}

void TimerQueue::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto at = due_.begin()->first;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    auto fn = std::move(due_.begin()->second.second);
    pending_.erase(due_.begin()->second.first);
    due_.erase(due_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace norvik::dag
