// A batch writer for tests: records every Write, can fail a scripted number of times, fail for
// good, or hold a write until its context ends.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "zrpc/tools/report_metric/sender.h"

namespace zrpc::report_metric::testing {

struct WriterLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PendingBatch> calls;  // every Write, failed or not
  std::vector<PendingBatch> stored;
  int fail_next = 0;        // this many Writes fail (retryable)
  bool fail_always = false;
  bool non_retryable = false;
  bool hold = false;        // a Write waits for its context to end
  bool closed = false;

  size_t CallCount() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  void WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return calls.size() >= n; });
  }
};

class RecordingWriter : public BatchWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
  void Close() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->closed = true;
  }
  go::Error Write(const go::Context& ctx, const PendingBatch& batch) override {
    bool hold;
    {
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->calls.push_back(batch);
      log_->cv.notify_all();
      hold = log_->hold;
    }
    if (hold) {
      ctx.Wait();
      return ctx.Err();
    }
    std::lock_guard<std::mutex> lock(log_->mu);
    if (log_->non_retryable) return NonRetryable(go::New("bad rows"));
    if (log_->fail_always || log_->fail_next > 0) {
      --log_->fail_next;
      return go::New("disk busy");
    }
    log_->stored.push_back(batch);
    return nullptr;
  }
  int MaxRowsPerWrite() const override { return 0; }

 private:
  std::shared_ptr<WriterLog> log_;
};

}  // namespace zrpc::report_metric::testing
