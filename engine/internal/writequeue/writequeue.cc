#include <chrono>

#include "engine/internal/writequeue/pipeline.h"
#include "engine/internal/writequeue/queue.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::writequeue {

size_t BatchLimit(size_t n) {
  if (n <= 10) return 10;
  if (n <= 20) return 20;
  if (n <= 50) return 50;
  return 100;
}

go::Error OversizedEntry(const go::Context& ctx, const std::string& key, int64_t bytes) {
  go::Error err = zrpc::errors::Newf(1002, "write payload has %d bytes, limit %d", bytes, kMaxBytes);
  log::ErrorWithContextf(ctx, "write queue rejected payload: key=%s: %+v", key, err);
  return err;
}

go::Error ResultCountMismatch(size_t results, size_t entries) {
  return zrpc::errors::Newf(1008, "write result count %d does not match queued item count %d", results, entries);
}

void LogBatchFailure(const go::Context& ctx, const std::string& key, size_t items, const go::Error& err) {
  log::ErrorWithContextf(ctx, "queued database write failed: key=%s items=%d: %+v", key, items, err);
}

std::pair<go::Context, go::CancelFunc> WriteContext(const go::Context& entry_ctx) {
  return go::WithTimeout(go::WithoutCancel(entry_ctx), std::chrono::seconds(120));
}

go::Error Budget::Acquire(const go::Context& ctx, int64_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  if (free_ >= n) {
    free_ -= n;
    return go::Error();
  }
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return free_ >= n || ctx.IsDone(); });
  go::Error err;
  if (free_ >= n) {
    free_ -= n;
  } else {
    err = ctx.Err();
  }
  lock.unlock();
  stop();
  return err;
}

void Budget::Release(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  free_ += n;
  cv_.notify_all();
}

Budget& RecordBudget() {
  static Budget* budget = new Budget(kMaxRecords);
  return *budget;
}

Budget& ByteBudget() {
  static Budget* budget = new Budget(kMaxBytes);
  return *budget;
}

go::Error OversizedRecord(int64_t bytes) {
  return zrpc::errors::Newf(1002, "pipeline record has %d bytes, limit %d", bytes, kMaxBytes);
}

void LogProducerFailure(const go::Context& ctx, const go::Error& err) {
  log::ErrorWithContextf(ctx, "inference pipeline producer failed: %+v", err);
}

void LogPersistFailure(const go::Context& ctx, size_t items, const go::Error& err) {
  log::ErrorWithContextf(ctx, "inference pipeline persistence failed: items=%d: %+v", items, err);
}

}  // namespace engine::writequeue
