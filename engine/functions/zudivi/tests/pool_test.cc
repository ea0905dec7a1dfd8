// The client pool on its own: clients dial a frontend nobody serves (ZeroMQ connects lazily),
// so lending, waiting, the idle sweep, refills and closing can be watched without a router.
#include <gtest/gtest.h>

#include <thread>

#include "engine/functions/zudivi/pool.h"
#include "engine/functions/zudivi/settings.h"
#include "support/test_support.h"

namespace engine::zudivi {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutableSettings() = Settings();
    ASSERT_FALSE(ServicePool::New(go::Context(), "ipc://" + dir_.file("none.sock"), 10, &pool_));
  }
  void TearDown() override { pool_->Close(); }

  zelkor::testing::TempDir dir_;
  std::shared_ptr<ServicePool> pool_;
};

TEST_F(PoolTest, FortyLentMakeTheNextCallerWaitForAReturn) {
  EXPECT_EQ(pool_->total(), 10);
  std::vector<std::shared_ptr<Service>> lent(40);
  for (auto& c : lent) ASSERT_FALSE(pool_->Get(go::Context(), &c));
  EXPECT_EQ(pool_->total(), 40);
  auto [ctx, cancel] = go::WithTimeout(go::Context(), 200ms);
  std::shared_ptr<Service> extra;
  EXPECT_EQ(pool_->Get(ctx, &extra), go::DeadlineExceeded());
  cancel();
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    lent[7]->AddTransaction("old", [](bool, const std::string&, const go::Error&) { return go::Error(); });
    pool_->Release(lent[7], true);
  });
  ASSERT_FALSE(pool_->Get(go::Context(), &extra));
  giver.join();
  EXPECT_EQ(extra, lent[7]);
  EXPECT_EQ(extra->OpenTransactions(), 0u);  // handed out with an empty table
  for (auto& c : lent) pool_->Release(c, true);
}

TEST_F(PoolTest, SweepClosesOnlyOldExtrasAndNeverGoesBelowTheBase) {
  std::vector<std::shared_ptr<Service>> lent(12);
  for (auto& c : lent) ASSERT_FALSE(pool_->Get(go::Context(), &c));
  for (auto& c : lent) pool_->Release(c, true);
  EXPECT_EQ(pool_->EvictIdle(std::chrono::steady_clock::now() + 300s), 0);  // used 5 minutes ago
  EXPECT_EQ(pool_->EvictIdle(std::chrono::steady_clock::now() + 601s), 2);
  EXPECT_EQ(pool_->total(), 10);
  EXPECT_EQ(pool_->idle(), 10);
}

TEST_F(PoolTest, ThrownAwayClientsAreReplacedAndClosingEndsWaiters) {
  std::shared_ptr<Service> c;
  ASSERT_FALSE(pool_->Get(go::Context(), &c));
  pool_->Release(c, false);
  EXPECT_TRUE(c->IsClosed());
  for (int i = 0; i < 200 && pool_->idle() < 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool_->idle(), 10);
  EXPECT_EQ(pool_->total(), 10);

  std::vector<std::shared_ptr<Service>> lent(40);
  for (auto& l : lent) ASSERT_FALSE(pool_->Get(go::Context(), &l));
  go::Error waiting;
  std::thread waiter([&] {
    std::shared_ptr<Service> none;
    waiting = pool_->Get(go::Context(), &none);
  });
  std::this_thread::sleep_for(100ms);
  pool_->Close();
  waiter.join();
  EXPECT_EQ(waiting.Text(), "code: 1200, message: zudivi service pool is closed");
  pool_->Release(lent[0], true);
  EXPECT_TRUE(lent[0]->IsClosed());  // lent clients are disposed when they come back
  for (auto& l : lent) pool_->Release(l, true);
}

}  // namespace
}  // namespace engine::zudivi
