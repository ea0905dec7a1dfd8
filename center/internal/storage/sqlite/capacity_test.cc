// File-capacity reservations: limits under concurrent claims, reclaim, trim, reconciliation
// and handoffs.
#include "center/internal/storage/sqlite/capacity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

constexpr const char* kPool = "workflow-template:zelkor_asset_analysis";

class CapacityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }

  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }

  void AddWorkflow(const std::string& id, int status = 2, int green = 0) {
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, green_channel, "
          "created_at, updated_at) VALUES (?, 'zelkor_asset_analysis', '1', ?, ?, ?, 1, 1)",
          id, "asset-" + id, status, green);
    }));
  }
  void AddActiveTask(const std::string& workflow_id) {
    testing::TaskRow row;
    row.workflow_id = workflow_id;
    row.node_id = "n-" + workflow_id;
    row.task_id = "task-" + workflow_id;
    ASSERT_FALSE(testing::InsertTaskRow(*store_, row));
  }
  bool Acquire(const std::string& id, int32_t limit, bool borrowed = false) {
    bool acquired = false;
    EXPECT_FALSE(Write([&](Tx& tx) {
      return TryAcquireCapacityReservationTx(tx, id, kPool, limit, center::WORKLOAD_CLASS_NORMAL, borrowed, &acquired);
    }));
    return acquired;
  }
  std::map<std::string, int> States() {
    std::vector<CapacityReservation> rows;
    EXPECT_FALSE(ListCapacityReservations(*store_, go::Context::Background(), kPool, &rows));
    std::map<std::string, int> out;
    for (const auto& r : rows) out[r.workflow_id] = r.reclaim_state;
    return out;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(CapacityTest, ClaimsFromEightThreadsNeverExceedTheLimit) {
  constexpr int kWorkflows = 64;
  constexpr int32_t kLimit = 10;
  for (int i = 0; i < kWorkflows; ++i) AddWorkflow("wf-" + std::to_string(i));
  std::atomic<int> granted{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kWorkflows; i += 8) {
        go::Error err = EnsureCapacityReservation(*store_, go::Context::Background(), "wf-" + std::to_string(i),
                                                  {kPool, kLimit, center::WORKLOAD_CLASS_NORMAL, false});
        if (!err) {
          ++granted;
        } else if (err.Text() == std::string("capacity reservation pool ") + kPool + " is full") {
          ++refused;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kLimit);
  EXPECT_EQ(refused.load(), kWorkflows - kLimit);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(States().size(), static_cast<size_t>(kLimit));
}

TEST_F(CapacityTest, AcquisitionRules) {
  for (const char* id : {"a", "b", "c"}) AddWorkflow(id);
  EXPECT_TRUE(Acquire("a", 2));
  EXPECT_TRUE(Acquire("b", 2, /*borrowed=*/true));
  EXPECT_FALSE(Acquire("c", 2));
  EXPECT_TRUE(Acquire("a", 2));  // a holder asking again keeps its slot
  EXPECT_TRUE(Acquire("c", 0));  // no bound: accepted, nothing written
  EXPECT_EQ(States().count("c"), 0u);

  ASSERT_FALSE(ReclaimBorrowedCapacityReservations(*store_, go::Context::Background(), kPool));
  EXPECT_EQ(States()["b"], kCapacityReclaimed);  // idle borrowed holder loses the slot at once
  EXPECT_TRUE(Acquire("c", 2));
  EXPECT_FALSE(Acquire("b", 2));  // reclaimed, and the pool is full again
}

TEST_F(CapacityTest, BusyBorrowedHoldersAreReclaimedWhenIdle) {
  for (const char* id : {"idle", "busy", "source"}) AddWorkflow(id);
  AddActiveTask("busy");
  for (const char* id : {"idle", "busy", "source"}) EXPECT_TRUE(Acquire(id, 5, /*borrowed=*/true));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('source', 1)");
  }));
  ASSERT_FALSE(ReclaimBorrowedCapacityReservations(*store_, go::Context::Background(), kPool));
  auto states = States();
  EXPECT_EQ(states["idle"], kCapacityReclaimed);
  EXPECT_EQ(states["busy"], kCapacityReclaimRequested);
  EXPECT_EQ(states["source"], kCapacityReclaimRequested);
  EXPECT_FALSE(Acquire("busy", 5));  // a holder being reclaimed cannot take it again

  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE tasks SET status = 3"); }));
  ASSERT_FALSE(FinalizeBorrowedCapacityReclamation(*store_, go::Context::Background(), kPool));
  EXPECT_EQ(States()["busy"], kCapacityReclaimed);
  EXPECT_EQ(States()["source"], kCapacityReclaimRequested);
}

TEST_F(CapacityTest, TrimReleaseAndReconcile) {
  AddWorkflow("green", 2, /*green=*/1);
  AddWorkflow("old");
  AddWorkflow("new");
  AddWorkflow("busy");
  AddActiveTask("busy");
  for (const char* id : {"green", "old", "busy"}) EXPECT_TRUE(Acquire(id, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(Acquire("new", 10));
  ASSERT_FALSE(TrimIdleCapacityReservations(*store_, go::Context::Background(), kPool, 2));
  auto states = States();
  EXPECT_EQ(states.size(), 2u);  // "new" then "old" went; "busy" is never trimmed, "green" last
  EXPECT_TRUE(states.count("busy"));
  EXPECT_TRUE(states.count("green"));

  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET status = 7 WHERE workflow_id = 'green'"); }));
  ASSERT_FALSE(ReleaseInactiveCapacityReservations(*store_, go::Context::Background()));
  EXPECT_EQ(States().count("green"), 0u);  // parked

  // Reconciliation restores running work even beyond the limit.
  ASSERT_FALSE(ReconcileCapacityReservations(*store_, go::Context::Background(), kPool,
                                             {{"old", {kPool, 1, center::WORKLOAD_CLASS_NORMAL, false}}}));
  EXPECT_EQ(States().size(), 2u);
}

TEST_F(CapacityTest, HandoffMovesAnIdleVictimsSlot) {
  AddWorkflow("victim");
  AddWorkflow("target", 2, /*green=*/1);
  AddActiveTask("victim");
  EXPECT_TRUE(Acquire("victim", 1));
  ASSERT_FALSE(BeginCapacityHandoff(*store_, go::Context::Background(), {"victim", "target", kPool, {}}));
  go::Error err = BeginCapacityHandoff(*store_, go::Context::Background(), {"other", "target", kPool, {}});
  EXPECT_EQ(err.Text(), "handoff victim no longer owns capacity");
  err = Write([](Tx& tx) { return CheckCapacityHandoffTx(tx, "victim"); });
  EXPECT_EQ(err.Text(), "workflow victim is yielding file capacity");
  EXPECT_FALSE(Write([](Tx& tx) { return CheckCapacityHandoffTx(tx, "target"); }));

  const CapacityAdmission admission{kPool, 1, center::WORKLOAD_CLASS_NORMAL, false};
  bool done = true;
  ASSERT_FALSE(CompleteCapacityHandoff(*store_, go::Context::Background(), {"victim", "target", kPool, {}}, admission,
                                       &done));
  EXPECT_FALSE(done);  // the victim still runs a task
  EXPECT_EQ(States().count("victim"), 1u);

  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE tasks SET status = 3"); }));
  ASSERT_FALSE(CompleteCapacityHandoff(*store_, go::Context::Background(), {"victim", "target", kPool, {}}, admission,
                                       &done));
  EXPECT_TRUE(done);
  auto states = States();
  EXPECT_EQ(states.count("victim"), 0u);
  EXPECT_EQ(states.count("target"), 1u);
  std::vector<CapacityHandoff> open;
  ASSERT_FALSE(ListCapacityHandoffs(*store_, go::Context::Background(), &open));
  EXPECT_TRUE(open.empty());
}

}  // namespace
}  // namespace norvik::storage
