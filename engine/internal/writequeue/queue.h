// Batching writes to a store file: callers submit one value at a time under a key and get a
// Future; one writer task per queue takes the queued values in arrival order, groups a leading
// run of entries with the same key into one batch (10, 20, 50 or 100 entries as the backlog
// grows) and hands the batch to the queue's write function, which writes it in one transaction
// and returns one result per value. A queue holds at most 200 unfinished entries and 8388608
// declared bytes; submitters beyond that wait for a batch to finish.
//
// The writer task exists only while there is work. It holds the queue's state by a shared
// reference, so a queue may be destroyed while its last batch is still being written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::writequeue {

inline constexpr int kMaxRecords = 200;
inline constexpr int64_t kMaxBytes = 8388608;

// The batch limit for a backlog of n entries or records: 10, 20, 50, else 100.
size_t BatchLimit(size_t n);

// Logs the 1002 refusal of an entry larger than kMaxBytes and returns it.
go::Error OversizedEntry(const go::Context& ctx, const std::string& key, int64_t bytes);
// The error of a write whose result count is not the batch's entry count (1008).
go::Error ResultCountMismatch(size_t results, size_t entries);
// Logs a failed batch ("queued database write failed: ...").
void LogBatchFailure(const go::Context& ctx, const std::string& key, size_t items, const go::Error& err);
// The context a batch is written under: the first live entry's values, no cancellation, 120 s.
std::pair<go::Context, go::CancelFunc> WriteContext(const go::Context& entry_ctx);

// One entry's outcome, delivered once.
class Future {
 public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string value;
    go::Error err;
    void Set(std::string v, go::Error e) {
      std::lock_guard<std::mutex> lock(mu);
      value = std::move(v);
      err = std::move(e);
      done = true;
      cv.notify_all();
    }
  };
  Future() = default;
  explicit Future(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  // Blocks until the entry is finished.
  go::Error Wait(std::string* value) const {
    std::unique_lock<std::mutex> lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->done; });
    if (value) *value = slot_->value;
    return slot_->err;
  }

 private:
  std::shared_ptr<Slot> slot_;
};

template <typename V>
class Queue {
 public:
  // Writes the values of one batch (all of one key) and gives one result per value.
  using WriteFunc = std::function<go::Error(const go::Context& ctx, const std::vector<V>& values,
                                            std::vector<std::string>* results)>;

  explicit Queue(WriteFunc write) : state_(std::make_shared<State>()) { state_->write = std::move(write); }

  // Queues `value` under `key`, waiting for room while the queue is full. `bytes` is the
  // caller's estimate of the entry's size.
  go::Error Submit(const go::Context& ctx, const std::string& key, V value, int64_t bytes, Future* future) {
    if (bytes > kMaxBytes) return OversizedEntry(ctx, key, bytes);
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    while (true) {
      if (go::Error err = ctx.Err()) return err;
      if (s.records < kMaxRecords && s.bytes + bytes <= kMaxBytes) break;
      // Wait for the next batch to finish or for the context to end.
      const uint64_t generation = s.generation;
      auto stop = ctx.AfterFunc([state = state_] {
        std::lock_guard<std::mutex> l(state->mu);
        state->changed.notify_all();
      });
      s.changed.wait(lock, [&] { return s.generation != generation || ctx.IsDone(); });
      lock.unlock();
      stop();
      lock.lock();
    }
    auto entry = std::make_shared<Entry>(Entry{ctx, key, std::move(value), bytes, std::make_shared<Future::Slot>()});
    *future = Future(entry->slot);
    s.pending.push_back(entry);
    ++s.records;
    s.bytes += bytes;
    if (!s.running) {
      s.running = true;
      std::thread([state = state_] { Run(state); }).detach();
    }
    return go::Error();
  }

 private:
  struct Entry {
    go::Context ctx;
    std::string key;
    V value;
    int64_t bytes;
    std::shared_ptr<Future::Slot> slot;
  };
  struct State {
    std::mutex mu;
    std::deque<std::shared_ptr<Entry>> pending;
    int records = 0;
    int64_t bytes = 0;
    bool running = false;
    uint64_t generation = 0;  // counts finished batches: the "changed" signal
    std::condition_variable changed;
    WriteFunc write;
  };

  static void Run(std::shared_ptr<State> state) {
    // Concurrent submitters get a moment to join the first batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    State& s = *state;
    while (true) {
      std::vector<std::shared_ptr<Entry>> batch;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.pending.empty()) {
          s.running = false;
          return;
        }
        const size_t candidates = std::min(s.pending.size(), BatchLimit(s.pending.size()));
        const std::string& key = s.pending.front()->key;
        while (batch.size() < candidates && s.pending.front()->key == key) {
          batch.push_back(s.pending.front());
          s.pending.pop_front();
          if (s.pending.empty()) break;
        }
      }
      std::vector<std::shared_ptr<Entry>> live;
      for (const auto& e : batch) {
        if (go::Error err = e->ctx.Err()) {
          e->slot->Set("", err);
        } else {
          live.push_back(e);
        }
      }
      if (!live.empty()) {
        std::vector<V> values;
        values.reserve(live.size());
        for (const auto& e : live) values.push_back(e->value);
        std::vector<std::string> results;
        go::Error err;
        {
          auto [write_ctx, cancel] = WriteContext(live.front()->ctx);
          try {
            err = s.write(write_ctx, values, &results);
          } catch (const std::exception& ex) {
            err = go::New(std::string("queued write failed: ") + ex.what());
          }
          cancel();
        }
        if (!err && results.size() != live.size()) err = ResultCountMismatch(results.size(), live.size());
        if (err) LogBatchFailure(live.front()->ctx, live.front()->key, live.size(), err);
        for (size_t i = 0; i < live.size(); ++i) {
          if (err) {
            live[i]->slot->Set("", err);
          } else {
            live[i]->slot->Set(std::move(results[i]), go::Error());
          }
        }
      }
      std::lock_guard<std::mutex> lock(s.mu);
      for (const auto& e : batch) {
        --s.records;
        s.bytes -= e->bytes;
      }
      ++s.generation;
      s.changed.notify_all();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace engine::writequeue
