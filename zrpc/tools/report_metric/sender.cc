#include "zrpc/tools/report_metric/sender.h"

#include <algorithm>
#include <random>

#include "go/format.h"
#include "zrpc/errors/errors.h"
#include "zrpc/log/logger.h"

namespace zrpc::report_metric {

go::Error NonRetryable(go::Error err) { return go::Error(std::make_shared<NonRetryableError>(std::move(err))); }

const go::Error& MetricBatchesDropped() {
  static const go::Error err = go::New("metric batches dropped");
  return err;
}

go::Error SleepWithJitter(const go::Context& ctx, go::Duration d) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t fifth = d.count() / 5;
  int64_t extra = fifth > 0 ? std::uniform_int_distribution<int64_t>(0, fifth)(rng) : 0;
  if (ctx.WaitFor(d + go::Duration(extra))) return ctx.Err();
  return nullptr;
}

go::Duration RetryDelay(int attempt) {
  static const int seconds[] = {1, 2, 4, 8, 16, 30};
  return std::chrono::seconds(seconds[std::clamp(attempt, 0, 5)]);
}

int64_t EstimateBatchBytes(const std::string& flush_id, const std::vector<MetricRow>& rows) {
  int64_t slots = static_cast<int64_t>(std::max(rows.capacity(), rows.size()));
  int64_t n = static_cast<int64_t>(rows.size());
  int64_t bytes = 72 + static_cast<int64_t>(flush_id.size()) + 184 * slots + 8 * ((n + 31) / 32);
  for (const MetricRow& row : rows) {
    bytes += static_cast<int64_t>(row.key.metric_name.size());
    for (const std::string& tag : row.key.tags) bytes += static_cast<int64_t>(tag.size());
  }
  return bytes;
}

Sender::Sender(int64_t max_bytes, int max_queued_batches, std::unique_ptr<BatchWriter> writer, StatsCounters* stats,
               SleepFunc sleep)
    : max_bytes_(max_bytes),
      max_queued_batches_(max_queued_batches),
      writer_(std::move(writer)),
      stats_(stats),
      sleep_(std::move(sleep)) {
  std::tie(ctx_, cancel_) = go::WithCancel(go::Context::Background());
  task_ = std::thread([this] { Run(); });
}

Sender::~Sender() {
  Stop();
  if (task_.joinable()) task_.join();
}

void Sender::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_();
  cv_.notify_all();
}

void Sender::RemoveLocked(size_t index, bool dropped) {
  bytes_ -= queue_[index].bytes;
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
  if (queue_.size() < 4) queue_.shrink_to_fit();
  stats_->pending_bytes = bytes_;
  stats_->pending_batches.fetch_sub(1);
  if (dropped) stats_->dropped_batches.fetch_add(1);
}

void Sender::Enqueue(std::string flush_id, std::vector<MetricRow> rows, int64_t row_offset) {
  if (rows.empty()) return;
  int64_t estimate = EstimateBatchBytes(flush_id, rows);
  if (estimate > max_bytes_) {
    stats_->dropped_batches.fetch_add(1);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    size_t victim;
    size_t waiting = queue_.size() - (active_ ? 1 : 0);
    if (bytes_ + estimate > max_bytes_) {
      victim = 0;
    } else if (max_queued_batches_ != 0 && waiting >= static_cast<size_t>(max_queued_batches_)) {
      victim = active_ ? 1 : 0;
    } else {
      break;
    }
    if (victim == 0 && active_) {
      // The sender task removes the cancelled batch itself, as dropped.
      active_cancel_();
      cv_.wait(lock, [&] { return active_done_; });
      continue;
    }
    RemoveLocked(victim, true);
  }
  queue_.push_back({PendingBatch{std::move(flush_id), std::move(rows), row_offset}, estimate});
  bytes_ += estimate;
  stats_->pending_bytes = bytes_;
  stats_->pending_batches.fetch_add(1);
  wake_ = true;
  cv_.notify_all();
}

void Sender::FinishBatch(bool failed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!queue_.empty()) RemoveLocked(0, failed);
  active_ = false;
  active_cancel_ = nullptr;
  active_done_ = true;
  cv_.notify_all();
}

go::Error Sender::Loop() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mu_);
    if (ctx_.IsDone()) return ctx_.Err();
    if (!queue_.empty()) {
      auto [batch_ctx, batch_cancel] = go::WithCancel(ctx_);
      active_ = true;
      active_cancel_ = batch_cancel;
      active_done_ = false;
      PendingBatch batch = queue_.front().batch;
      lock.unlock();
      go::Error err = WriteBatch(batch_ctx, batch);
      batch_cancel();
      FinishBatch(static_cast<bool>(err));
      if (ctx_.IsDone()) return go::Join({ctx_.Err(), err});
      continue;
    }
    if (closed_) return nullptr;
    cv_.wait(lock, [&] { return wake_ || ctx_.IsDone(); });
    wake_ = false;
  }
}

go::Error Sender::WriteBatch(const go::Context& ctx, const PendingBatch& batch) {
  size_t n = batch.rows.size();
  size_t chunk = writer_->MaxRowsPerWrite() > 0 ? static_cast<size_t>(writer_->MaxRowsPerWrite()) : std::max<size_t>(n, 1);
  std::vector<size_t> pending;
  for (size_t start = 0; start < n; start += chunk) pending.push_back(start);
  int attempt = 0;
  go::Error previous;
  for (;;) {
    if (ctx.IsDone()) {
      log::ErrorWithContextf(ctx, go::Sprintf("report-api: stop sending batch flush_id=%s: %v", batch.flush_id, ctx.Err()));
      return go::Join({ctx.Err(), previous});
    }
    std::vector<go::Error> non_retryable, retryable;
    std::vector<size_t> retry;
    for (size_t start : pending) {
      if (ctx.IsDone()) {
        retryable.push_back(ctx.Err());
        break;
      }
      PendingBatch part{batch.flush_id,
                        std::vector<MetricRow>(batch.rows.begin() + static_cast<std::ptrdiff_t>(start),
                                               batch.rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, start + chunk))),
                        batch.row_offset + static_cast<int64_t>(start)};
      go::Error err = writer_->Write(ctx, part);
      if (!err) continue;
      if (go::As<NonRetryableError>(err)) {
        non_retryable.push_back(err);
      } else {
        retryable.push_back(err);
        retry.push_back(start);
      }
    }
    if (non_retryable.empty() && retryable.empty()) {
      stats_->last_insert_success_at =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      stats_->SetLastInsertError("");
      return nullptr;
    }
    go::Error pass = go::Join({go::Join(non_retryable), go::Join(retryable)});
    stats_->insert_failures.fetch_add(1);
    stats_->SetLastInsertError(pass.Text());
    if (ctx.IsDone()) {
      log::ErrorWithContextf(ctx, go::Sprintf("report-api: stop sending batch flush_id=%s: %v", batch.flush_id, ctx.Err()));
      return go::Join({ctx.Err(), pass});
    }
    if (retry.empty()) return pass;
    if (go::Error err = sleep_(ctx, RetryDelay(attempt))) {
      log::ErrorWithContextf(ctx, go::Sprintf("report-api: retry wait failed flush_id=%s: %v", batch.flush_id, err));
      return go::Join({err, pass});
    }
    pending = std::move(retry);
    previous = pass;
    attempt = std::min(attempt + 1, 5);
  }
}

void Sender::Run() {
  go::Error err = Loop();
  writer_->Close();
  std::lock_guard<std::mutex> lock(mu_);
  result_ = err;
  cv_.notify_all();
}

go::Error Sender::Close(const go::Context& ctx) {
  go::Error result;
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    wake_ = true;
    cv_.notify_all();
    // The context's end has no hook into cv_, so the wait looks at it every few milliseconds.
    while (!result_ && !ctx.IsDone()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    if (!result_) {
      cancel_();
      cv_.notify_all();
      cv_.wait(lock, [&] { return result_.has_value(); });
      result = go::Join({ctx.Err(), *result_});
    } else {
      result = *result_;
    }
  }
  if (task_.joinable()) task_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!queue_.empty()) RemoveLocked(queue_.size() - 1, true);
  }
  if (uint64_t dropped = stats_->dropped_batches.load()) {
    result = go::Join({result, MetricBatchesDropped(), errors::Newf(999, "%d metric batches dropped", dropped)});
  }
  Stop();
  return result;
}

}  // namespace zrpc::report_metric
