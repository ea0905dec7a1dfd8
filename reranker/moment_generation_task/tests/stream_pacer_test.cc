// The process-wide pacer: a burst at once, then the rate; arrival order across threads; a
// cancelled waiter leaves at once and the next one moves up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "reranker/moment_generation_task/stream_pacer.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(MomentStreamPacer, BurstThenRateInArrivalOrder) {
  MomentStreamPacer pacer(20, 3);
  double wait = -1;
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pacer.acquire(nullptr, wait));
  const auto burst_end = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pacer.acquire(nullptr, wait));
  // Four more tokens at 20 per second need at least 200 ms; the burst needed none. (No upper
  // bound: a loaded machine may be slower, never faster.)
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - burst_end).count(), 0.19);
  EXPECT_GT(wait, 0);
  (void)start;

  // Callers served strictly in the order they arrived.
  MomentStreamPacer slow(40, 1);
  ASSERT_TRUE(slow.acquire(nullptr, wait));  // empty the bucket
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  std::atomic<bool> arrived[5] = {};
  for (int i = 0; i < 5; ++i) {
    // The predicate first runs once the caller holds its ticket: start the next caller only then.
    threads.emplace_back([&, i] {
      double w;
      slow.acquire([&arrived, i] { arrived[i] = true; return false; }, w);
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
    while (!arrived[i]) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MomentStreamPacer, CancelledWaiterLeavesAndTheNextIsServed) {
  MomentStreamPacer pacer(1, 1);
  double wait;
  ASSERT_TRUE(pacer.acquire(nullptr, wait));  // the next token is a second away
  std::atomic<bool> cancel{false};
  std::atomic<int> first_result{-1};
  std::thread first([&] {
    double w;
    first_result = pacer.acquire([&] { return cancel.load(); }, w) ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    double w;
    pacer.acquire(nullptr, w);
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel = true;
  first.join();  // leaves well before its token was due
  EXPECT_EQ(first_result, 0);
  second.join();  // the second takes the next token
  EXPECT_TRUE(second_done);

  // An exception of the predicate passes through and frees the ticket.
  MomentStreamPacer p(5, 1);
  EXPECT_THROW(p.acquire([]() -> bool { throw std::runtime_error("probe"); }, wait), std::runtime_error);
  EXPECT_TRUE(p.acquire(nullptr, wait));

  EXPECT_THROW(MomentStreamPacer(0, 1), std::invalid_argument);
  EXPECT_THROW(MomentStreamPacer(1, 10001), std::invalid_argument);
}

}  // namespace
