// The request a vorn_r5 worker thread is serving: its cancellation token, made current on the
// thread for the duration of the request, so that code deep inside a task (an embedding fetch,
// a progress function) can ask whether its request was cancelled or is still active.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// Runs one request's task with its cancellation token current on the calling thread and
// registered under the transaction id, so reranker_cancel_request can reach it. A task that
// throws while its request is cancelled ends as status 3 "CANCELLED" (the exception's text names
// a cancellation) or "RUNTIME_FATAL"; a cancelled request's result is replaced the same way.
// Exceptions of a request that is not cancelled pass through.
struct ParsedRequest;
struct CommonResult;
CommonResult reranker_run_transaction_task(const ParsedRequest& request, const std::string& task,
                                           const std::function<CommonResult()>& fn);
// Flags the running request of `transaction_id` cancelled; false when none runs.
bool reranker_cancel_request(const std::string& transaction_id);
