// The batch sender: takes the batches of rows that the reporter closes once a minute and writes
// them through a BatchWriter, one at a time and in order, on a task of its own. It bounds the
// memory of waiting batches (dropping the oldest first), retries failed writes with growing,
// jittered delays (1, 2, 4, 8, 16 s, then 30 s), and on Close drains within the caller's
// deadline and names every batch ever dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "go/context.h"
#include "go/error.h"
#include "zrpc/tools/report_metric/metric_row.h"

namespace zrpc::report_metric {

struct PendingBatch {
  std::string flush_id;
  std::vector<MetricRow> rows;
  int64_t row_offset = 0;  // position of rows[0] within the whole flush
};

// Where batches go. Write must stop early when its context ends; Close runs once, on the
// sender's task, after the last write.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  virtual void Close() = 0;
  virtual go::Error Write(const go::Context& ctx, const PendingBatch& batch) = 0;
  // Largest number of rows per Write; 0 for no limit.
  virtual int MaxRowsPerWrite() const = 0;
};

// Wraps an error to say that writing the same rows again cannot succeed: the batch is given up
// after one pass.
class NonRetryableError : public go::ErrorValue {
 public:
  explicit NonRetryableError(go::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  go::Error Unwrap() const override { return err_; }

 private:
  go::Error err_;
};
go::Error NonRetryable(go::Error err);

// "metric batches dropped": joined into Close's result whenever any batch was dropped.
const go::Error& MetricBatchesDropped();

using SleepFunc = std::function<go::Error(const go::Context& ctx, go::Duration d)>;
// Waits d plus a uniform extra of 0..d/5, or until ctx ends (then its error).
go::Error SleepWithJitter(const go::Context& ctx, go::Duration d);
// The retry wait before pass `attempt` + 1: 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s.
go::Duration RetryDelay(int attempt);
// Bytes a queued batch is counted for.
int64_t EstimateBatchBytes(const std::string& flush_id, const std::vector<MetricRow>& rows);

class Sender {
 public:
  // max_queued_batches 0: no count limit. Starts the sender task.
  Sender(int64_t max_bytes, int max_queued_batches, std::unique_ptr<BatchWriter> writer, StatsCounters* stats,
         SleepFunc sleep);
  ~Sender();

  void Enqueue(std::string flush_id, std::vector<MetricRow> rows, int64_t row_offset);
  // Drains and stops; call once.
  go::Error Close(const go::Context& ctx);

 private:
  struct Queued {
    PendingBatch batch;
    int64_t bytes;
  };
  void Run();
  go::Error Loop();
  go::Error WriteBatch(const go::Context& ctx, const PendingBatch& batch);
  void RemoveLocked(size_t index, bool dropped);
  void FinishBatch(bool failed);
  void Stop();

  const int64_t max_bytes_;
  const int max_queued_batches_;
  std::unique_ptr<BatchWriter> writer_;
  StatsCounters* stats_;
  SleepFunc sleep_;

  std::mutex mu_;
  std::condition_variable cv_;  // wake, activeDone and the result all signal through it
  std::deque<Queued> queue_;
  int64_t bytes_ = 0;
  bool closed_ = false;
  bool wake_ = false;
  bool active_ = false;
  go::CancelFunc active_cancel_;
  bool active_done_ = true;
  std::optional<go::Error> result_;

  go::Context ctx_;
  go::CancelFunc cancel_;
  std::thread task_;
};

}  // namespace zrpc::report_metric
