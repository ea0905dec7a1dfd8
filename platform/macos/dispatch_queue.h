// Work queues standing in for the dispatch queues the bridge libraries were designed around: a
// serial queue runs one block at a time in submission order, a concurrent one runs blocks on
// several threads. Blocks can be submitted now or after a delay.
//
// The bridge libraries are loaded into the host's process and their shared objects live as
// long as the process, so every queue they keep is created once and never destroyed; tests
// create their own short-lived queues, whose destructor drops work not yet started and waits
// for the running block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::macos {

class DispatchQueue {
 public:
  // `threads` 1 makes a serial queue.
  explicit DispatchQueue(std::string label, int threads = 1);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }

  void Async(std::function<void()> work);
  void After(std::chrono::steady_clock::duration delay, std::function<void()> work);
  // Runs `work` on the queue and waits for it. Must not be called from this queue's own thread.
  void Sync(std::function<void()> work);
  // True on one of this queue's threads.
  bool IsCurrent() const;

  // The process-wide concurrent queue of default priority (created on first use).
  static DispatchQueue& Global();

 private:
  struct Task {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> work;
  };
  struct Later {
    bool operator()(const Task& a, const Task& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  void Run();

  const std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Task, std::vector<Task>, Later> tasks_;
  uint64_t next_seq_ = 0;
  bool shutting_down_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelkor::macos
