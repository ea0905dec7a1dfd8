// A producer that emits records into a bounded stream while the caller persists them in
// batches, so that model inference and store writes overlap. Every pipeline of the process
// shares two budgets, 200 records and 8388608 bytes emitted and not yet persisted or dropped,
// so concurrent embedding streams throttle each other.
//
// The first error (producer, persist, or the caller's own cancellation) cancels the pipeline's
// context: emits that wait for room give up, later batches are drained without persisting, and
// Pipeline returns that error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/internal/writequeue/queue.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::writequeue {

// A weighted budget shared by waiters; Acquire waits while the context lives.
class Budget {
 public:
  explicit Budget(int64_t size) : free_(size) {}
  go::Error Acquire(const go::Context& ctx, int64_t n);
  void Release(int64_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

// The process-wide pipeline budgets.
Budget& RecordBudget();
Budget& ByteBudget();

// The refusal of a record larger than kMaxBytes (1002).
go::Error OversizedRecord(int64_t bytes);
void LogProducerFailure(const go::Context& ctx, const go::Error& err);
void LogPersistFailure(const go::Context& ctx, size_t items, const go::Error& err);

template <typename T>
using Emit = std::function<go::Error(T record, int64_t bytes)>;

template <typename T>
go::Error Pipeline(const go::Context& ctx, const std::function<go::Error(const go::Context&, const Emit<T>&)>& produce,
                   const std::function<go::Error(const go::Context&, std::vector<T>&)>& persist) {
  struct Item {
    T value;
    int64_t bytes;
  };
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    bool closed = false;
    go::Error produced;
  };
  auto [pctx, cancel_cause] = go::WithCancelCause(ctx);
  auto stream = std::make_shared<Stream>();
  constexpr size_t kRoom = kMaxRecords;

  Emit<T> emit = [pctx = pctx, stream](T record, int64_t bytes) -> go::Error {
    if (bytes > kMaxBytes) return OversizedRecord(bytes);
    if (go::Error err = RecordBudget().Acquire(pctx, 1)) return err;
    if (go::Error err = ByteBudget().Acquire(pctx, bytes)) {
      RecordBudget().Release(1);
      return err;
    }
    std::unique_lock<std::mutex> lock(stream->mu);
    auto stop = pctx.AfterFunc([stream] {
      std::lock_guard<std::mutex> l(stream->mu);
      stream->cv.notify_all();
    });
    stream->cv.wait(lock, [&] { return stream->items.size() < kRoom || pctx.IsDone(); });
    if (pctx.IsDone()) {
      lock.unlock();
      stop();
      RecordBudget().Release(1);
      ByteBudget().Release(bytes);
      return pctx.Err();
    }
    stream->items.push_back(Item{std::move(record), bytes});
    stream->cv.notify_all();
    lock.unlock();
    stop();
    return go::Error();
  };

  std::thread producer([&, pctx = pctx, cancel_cause = cancel_cause] {
    go::Error err;
    try {
      err = produce(pctx, emit);
    } catch (const std::exception& ex) {
      err = go::New(std::string("inference pipeline producer threw: ") + ex.what());
    }
    if (err) {
      LogProducerFailure(pctx, err);
      cancel_cause(err);
    }
    std::lock_guard<std::mutex> lock(stream->mu);
    stream->produced = err;
    stream->closed = true;
    stream->cv.notify_all();
  });

  go::Error persist_err;
  bool failed = false;
  while (true) {
    std::vector<T> batch;
    int64_t bytes = 0;
    {
      std::unique_lock<std::mutex> lock(stream->mu);
      stream->cv.wait(lock, [&] { return !stream->items.empty() || stream->closed; });
      if (stream->items.empty()) break;
      const size_t limit = BatchLimit(stream->items.size());
      while (!stream->items.empty() && batch.size() < limit) {
        bytes += stream->items.front().bytes;
        batch.push_back(std::move(stream->items.front().value));
        stream->items.pop_front();
      }
      stream->cv.notify_all();
    }
    const size_t n = batch.size();
    if (!failed && !pctx.IsDone()) {
      go::Error err;
      try {
        err = persist(pctx, batch);
      } catch (const std::exception& ex) {
        err = go::New(std::string("inference pipeline persistence threw: ") + ex.what());
      }
      if (err) {
        LogPersistFailure(pctx, n, err);
        failed = true;
        persist_err = err;
        cancel_cause(err);
      }
    }
    RecordBudget().Release(static_cast<int64_t>(n));
    ByteBudget().Release(bytes);
  }
  producer.join();
  go::Error produced = stream->produced;
  go::Error cause = pctx.IsDone() ? go::Cause(pctx) : go::Error();
  cancel_cause(go::Error());
  if (cause) return cause;
  if (persist_err) return persist_err;
  if (produced) return produced;
  return ctx.Err();
}

}  // namespace engine::writequeue
