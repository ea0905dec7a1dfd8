// The write queue's batching by key and backlog, its limits and back-pressure, its failure
// rules (result count, cancelled entries), and the pipeline's failure handling. Batches are
// made deterministic by holding the writer inside a first batch while the rest queue up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/writequeue/pipeline.h"
#include "engine/internal/writequeue/queue.h"
#include "zrpc/errors/errors.h"

namespace engine::writequeue {
namespace {

// A queue of strings whose writer records each batch and answers each value with itself. The
// first batch (the value "hold") waits until Release().
class Recorder {
 public:
  Recorder()
      : queue_([this](const go::Context&, const std::vector<std::string>& values, std::vector<std::string>* out) {
          if (!values.empty() && values.front() == "hold") {
            entered_.set_value();
            release_.get_future().wait();
          }
          std::lock_guard<std::mutex> lock(mu_);
          batches_.push_back(values);
          if (values.size() == 3 && values.front() == "short") {
            out->assign(2, "x");
          } else {
            *out = values;
          }
          return go::Error();
        }) {}

  // Submits "hold" and waits until the writer is inside its batch.
  Future Hold() {
    Future f;
    EXPECT_FALSE(queue_.Submit(go::Context(), "hold", "hold", 1, &f));
    entered_.get_future().wait();
    return f;
  }
  void Release() { release_.set_value(); }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  Queue<std::string>& queue() { return queue_; }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
  std::promise<void> entered_;
  std::promise<void> release_;
  Queue<std::string> queue_;
};

TEST(WriteQueue, BatchesALeadingRunOfOneKeyWithinTheBacklogLimit) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<size_t> sizes;  // batches after the held one
  };
  std::vector<std::string> many(150, "A");
  const std::vector<Case> cases = {
      {{"A", "A", "B", "A"}, {2, 1, 1}},
      {many, {100, 50}},
      {std::vector<std::string>(15, "A"), {15}},
      {std::vector<std::string>(11, "A"), {11}},
  };
  for (const Case& c : cases) {
    Recorder r;
    Future held = r.Hold();
    std::vector<Future> futures(c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) {
      ASSERT_FALSE(r.queue().Submit(go::Context(), c.keys[i], c.keys[i] + std::to_string(i), 10, &futures[i]));
    }
    r.Release();
    for (size_t i = 0; i < futures.size(); ++i) {
      std::string value;
      ASSERT_FALSE(futures[i].Wait(&value));
      EXPECT_EQ(value, c.keys[i] + std::to_string(i));
    }
    auto batches = r.Batches();
    ASSERT_EQ(batches.size(), c.sizes.size() + 1);
    for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(batches[i + 1].size(), c.sizes[i]) << i;
    if (c.keys.size() == 4) {
      EXPECT_EQ(batches[1], (std::vector<std::string>{"A0", "A1"}));
      EXPECT_EQ(batches[2], (std::vector<std::string>{"B2"}));
      EXPECT_EQ(batches[3], (std::vector<std::string>{"A3"}));
    }
  }
}

TEST(WriteQueue, RefusesOversizedEntriesAndHoldsSubmittersBackWhenFull) {
  Recorder r;
  Future f;
  go::Error err = r.queue().Submit(go::Context(), "A", "big", kMaxBytes + 1, &f);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1002);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "write payload has 8388609 bytes, limit 8388608");

  Future held = r.Hold();
  // The held entry counts, so 199 more fill the queue; the 201st waits until its context ends.
  std::vector<Future> futures(199);
  for (auto& fut : futures) ASSERT_FALSE(r.queue().Submit(go::Context(), "A", "a", 1, &fut));
  auto [ctx, cancel] = go::WithTimeout(go::Context(), std::chrono::milliseconds(50));
  err = r.queue().Submit(ctx, "A", "late", 1, &f);
  EXPECT_TRUE(go::Is(err, go::DeadlineExceeded())) << err.Text();
  cancel();
  // Room again once a batch has finished; an entry of the whole byte limit fits an empty queue.
  r.Release();
  for (auto& fut : futures) ASSERT_FALSE(fut.Wait(nullptr));
  ASSERT_FALSE(r.queue().Submit(go::Context(), "A", "whole", kMaxBytes, &f));
  std::string value;
  ASSERT_FALSE(f.Wait(&value));
  EXPECT_EQ(value, "whole");
}

TEST(WriteQueue, ACountMismatchFailsTheBatchAndCancelledEntriesAreLeftOut) {
  Recorder r;
  Future held = r.Hold();
  std::vector<Future> futures(3);
  for (auto& f : futures) ASSERT_FALSE(r.queue().Submit(go::Context(), "S", "short", 1, &f));
  auto [gone, cancel] = go::WithCancel(go::Context());
  Future cancelled, kept;
  ASSERT_FALSE(r.queue().Submit(gone, "K", "dropped", 1, &cancelled));
  ASSERT_FALSE(r.queue().Submit(go::Context(), "K", "kept", 1, &kept));
  cancel();
  r.Release();
  for (auto& f : futures) {
    go::Error err = f.Wait(nullptr);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1008);
    EXPECT_EQ(zrpc::errors::ErrMsg(err), "write result count 2 does not match queued item count 3");
  }
  EXPECT_TRUE(go::Is(cancelled.Wait(nullptr), go::Canceled()));
  std::string value;
  ASSERT_FALSE(kept.Wait(&value));
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(r.Batches().back(), (std::vector<std::string>{"kept"}));
}

TEST(Pipeline, PersistsInEmissionOrderAndStopsAtTheFirstPersistFailure) {
  std::vector<int> seen;
  go::Error err = Pipeline<int>(
      go::Context(),
      [](const go::Context&, const Emit<int>& emit) {
        for (int i = 0; i < 500; ++i) {
          if (go::Error e = emit(i, 100)) return e;
        }
        return go::Error();
      },
      [&](const go::Context&, std::vector<int>& batch) {
        seen.insert(seen.end(), batch.begin(), batch.end());
        return go::Error();
      });
  ASSERT_FALSE(err);
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);

  std::atomic<int> persisted{0};
  std::atomic<int> emitted{0};
  const go::Error boom = zrpc::errors::New(1200, "disk full");
  err = Pipeline<int>(
      go::Context(),
      [&](const go::Context&, const Emit<int>& emit) {
        for (int i = 0; i < 100000; ++i) {
          if (go::Error e = emit(i, 10)) return e;
          ++emitted;
        }
        return go::Error();
      },
      [&](const go::Context&, std::vector<int>&) {
        ++persisted;
        return boom;
      });
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "disk full");
  EXPECT_EQ(persisted.load(), 1);
  EXPECT_LT(emitted.load(), 100000);
  // The budgets are whole again: a record of the full byte limit passes.
  ASSERT_FALSE(Pipeline<int>(
      go::Context(), [](const go::Context&, const Emit<int>& emit) { return emit(1, kMaxBytes); },
      [](const go::Context&, std::vector<int>&) { return go::Error(); }));
  err = Pipeline<int>(
      go::Context(), [](const go::Context&, const Emit<int>& emit) { return emit(1, kMaxBytes + 1); },
      [](const go::Context&, std::vector<int>&) { return go::Error(); });
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "pipeline record has 8388609 bytes, limit 8388608");
}

}  // namespace
}  // namespace engine::writequeue
