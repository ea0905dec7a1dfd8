// Two small runners the engine needs beside its lock: callbacks that must never run under the
// engine lock (run in order on one thread), and one-shot timers (run on one timer thread, each
// callback taking the engine lock itself). Both are stopped and joined by their destructors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace norvik::dag {

class CallbackRunner {
 public:
  CallbackRunner();
  ~CallbackRunner();
  void Post(std::function<void()> fn);
  // Waits until every callback posted so far has run (tests and shutdown).
  void Drain();

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false, stop_ = false;
  std::thread thread_;
};

class TimerQueue {
 public:
  using Id = uint64_t;
  TimerQueue();
  ~TimerQueue();
  // Runs `fn` once after `delay`; 0 is never a valid id.
  Id After(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Cancels a timer; true when it was still pending.
  bool Stop(Id id);

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>> due_;
  std::map<Id, std::chrono::steady_clock::time_point> pending_;
  Id next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace norvik::dag
