// The request a vorn_r5 worker thread is serving: its cancellation token, made current on the
// thread for the duration of the request, so that code deep inside a task (an embedding fetch,
// a progress function) can ask whether its request was cancelled or is still active.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct RerankerRequestToken {
  std::mutex mutex;                 // held while a reply of the request is queued
  bool active = true;               // replies may still be sent; guarded by mutex
  std::atomic<bool> cancelled{false};
};

// Makes `token` the calling thread's current request until destroyed, restoring the previous one.
class CurrentRequestScope {
 public:
  explicit CurrentRequestScope(std::shared_ptr<RerankerRequestToken> token);
  ~CurrentRequestScope();
  CurrentRequestScope(const CurrentRequestScope&) = delete;
  CurrentRequestScope& operator=(const CurrentRequestScope&) = delete;

 private:
  std::shared_ptr<RerankerRequestToken> previous_;
};

// True when the request the calling thread serves has been cancelled. Never throws.
bool reranker_current_request_cancelled();

// Runs `fn` under the current request's lock when the request is still active; returns whether
// it ran. Without a current request nothing runs.
bool reranker_run_if_current_request_active(const std::function<void()>& fn);
