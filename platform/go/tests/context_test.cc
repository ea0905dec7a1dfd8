// Cancellation contexts: ending propagates down and never up, deadlines fire on the shared
// timer, causes and values travel with the context, and waits are bounded.
#include "go/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(GoContext, ErrorTextsAreExact) {
  EXPECT_EQ(go::Canceled().Text(), "context canceled");
  EXPECT_EQ(go::DeadlineExceeded().Text(), "context deadline exceeded");
}

TEST(GoContext, BackgroundNeverEnds) {
  go::Context bg;
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(GoContext, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = go::WithCancel(go::Context());
  auto [child, cancel_child] = go::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = go::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.WaitFor(1s));
  EXPECT_EQ(grandchild.Err(), go::Canceled());
  EXPECT_FALSE(parent.IsDone());
  cancel_child();  // twice is harmless
  cancel_parent();
  EXPECT_TRUE(go::Is(parent.Err(), go::Canceled()));
}

TEST(GoContext, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = go::WithCancel(go::Context());
  cancel();
  auto [child, cancel_child] = go::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err(), go::Canceled());
}

TEST(GoContext, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = go::WithTimeout(go::Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), go::DeadlineExceeded());
  EXPECT_EQ(go::Cause(ctx), go::DeadlineExceeded());
  cancel();  // after the deadline, the error stays
  EXPECT_EQ(ctx.Err(), go::DeadlineExceeded());
}

TEST(GoContext, PastDeadlineEndsAtOnceAndChildKeepsEarlierParentDeadline) {
  auto [past, c1] = go::WithDeadline(go::Context(), go::Clock::now() - 1s);
  EXPECT_EQ(past.Err(), go::DeadlineExceeded());
  auto [parent, c2] = go::WithTimeout(go::Context(), 1h);
  auto [child, c3] = go::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(GoContext, CauseIsKeptApartFromErr) {
  go::Error why = go::New("server shutting down");
  auto [ctx, cancel] = go::WithCancelCause(go::Context());
  auto [child, cancel_child] = go::WithCancel(ctx);
  EXPECT_FALSE(go::Cause(ctx));
  cancel(why);
  EXPECT_EQ(ctx.Err(), go::Canceled());
  EXPECT_EQ(go::Cause(ctx), why);
  EXPECT_EQ(go::Cause(child), why);

  auto [plain, cancel_plain] = go::WithCancelCause(go::Context());
  cancel_plain(go::Error());
  EXPECT_EQ(go::Cause(plain), go::Canceled());

  go::Error slow = go::New("too slow");
  auto [timed, cancel_timed] = go::WithTimeoutCause(go::Context(), 1ms, slow);
  ASSERT_TRUE(timed.WaitFor(5s));
  EXPECT_EQ(timed.Err(), go::DeadlineExceeded());
  EXPECT_EQ(go::Cause(timed), slow);
}

TEST(GoContext, ValuesAreFoundUpTheTreeAndTyped) {
  static go::ContextKey<std::string> request_id;
  static go::ContextKey<int> other;
  go::Context ctx = go::WithValue(go::Context(), request_id, std::string("r-1"));
  auto [child, cancel] = go::WithCancel(ctx);
  go::Context inner = go::WithValue(child, other, 7);
  ASSERT_NE(inner.Value(request_id), nullptr);
  EXPECT_EQ(*inner.Value(request_id), "r-1");
  EXPECT_EQ(*inner.Value(other), 7);
  EXPECT_EQ(ctx.Value(other), nullptr);
  cancel();
  EXPECT_TRUE(inner.IsDone());  // value contexts end with their parent

  go::Context detached = go::WithoutCancel(inner);
  EXPECT_FALSE(detached.IsDone());
  EXPECT_EQ(*detached.Value(request_id), "r-1");
}

TEST(GoContext, AfterFuncRunsOnceOnEndAndCanBeStopped) {
  auto [ctx, cancel] = go::WithCancel(go::Context());
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  auto stop_never = ctx.AfterFunc([&] {
    std::lock_guard<std::mutex> lock(mu);
    ++runs;
    cv.notify_all();
  });
  std::atomic<bool> stopped_ran{false};
  auto stop = ctx.AfterFunc([&] { stopped_ran = true; });
  EXPECT_TRUE(stop());
  cancel();
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return runs == 1; }));
  EXPECT_FALSE(stop_never());  // already started
  EXPECT_FALSE(stopped_ran);
}

TEST(GoContext, ConcurrentCancelAndWait) {
  auto [root, cancel] = go::WithCancel(go::Context());
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      auto [ctx, c] = go::WithTimeout(root, std::chrono::hours(1 + i));
      if (ctx.WaitFor(10s)) ++ended;
    });
  }
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended, 8);
}

TEST(GoContext, TimerStops) {
  std::atomic<bool> fired{false};
  go::Timer t = go::StartTimer(1h, [&] { fired = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
}

}  // namespace
