// Admission: window claims under concurrency, guards, release, candidate order and focus.
#include "center/internal/storage/sqlite/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "center/internal/storage/sqlite/capacity.h"
#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

constexpr int64_t kNow = 1'800'000'000'000;

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }

  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }

  void AddWorkflow(const std::string& id, int status = 1, int green = 0, int64_t created = 1,
                   const std::string& context = "", int pending = 1) {
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, green_channel, "
          "created_at, updated_at, scheduling_context_json, analysis_pending) VALUES (?, 'zelkor_asset_analysis', "
          "'1', ?, ?, ?, ?, 1, NULLIF(?, ''), ?)",
          id, "asset-" + id, status, green, created, context, pending);
    }));
  }
  bool Claim(const std::string& id, int window, int64_t now = kNow) {
    bool claimed = false;
    EXPECT_FALSE(Write([&](Tx& tx) { return ClaimWorkflowAnalysisTx(tx, id, window, now, &claimed); }));
    return claimed;
  }
  std::vector<std::string> Candidates(const std::vector<std::string>& excluded = {},
                                      const std::vector<std::string>& resident = {}) {
    std::vector<std::string> ids;
    go::Error err = ListWorkflowAdmissionCandidates(*store_, go::Context::Background(), true, 0, kNow, 10, excluded,
                                                    resident, &ids);
    EXPECT_FALSE(err) << err.Text();
    return ids;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(AdmissionTest, ClaimsFromEightThreadsNeverOverfillTheWindow) {
  constexpr int kWorkflows = 40;
  constexpr int kWindow = 5;
  for (int i = 0; i < kWorkflows; ++i) AddWorkflow("wf-" + std::to_string(i));
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kWorkflows; i += 8) {
        bool ok = false;
        go::Error err = store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
          return ClaimWorkflowAnalysisTx(tx, "wf-" + std::to_string(i), kWindow, kNow, &ok);
        });
        if (!err && ok) ++claimed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), kWindow);
  int admitted = 0;
  for (int i = 0; i < kWorkflows; ++i) {
    WorkflowAdmission a;
    ASSERT_FALSE(GetWorkflowAdmission(*store_, go::Context::Background(), "wf-" + std::to_string(i), &a));
    admitted += a.analysis_admitted;
  }
  EXPECT_EQ(admitted, kWindow);
}

TEST_F(AdmissionTest, WindowCountsLiveWorkflowsAndGuardsHold) {
  AddWorkflow("a", 1);
  AddWorkflow("b", 2);
  AddWorkflow("c", 2);
  AddWorkflow("d", 1);
  EXPECT_TRUE(Claim("a", 3));
  EXPECT_TRUE(Claim("b", 3));
  EXPECT_TRUE(Claim("c", 3));
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET status = 7 WHERE workflow_id = 'c'"); }));
  EXPECT_FALSE(Claim("d", 3));  // parked still counts
  EXPECT_TRUE(Claim("a", 3));   // already admitted
  EXPECT_TRUE(Claim("a", 0));  // a window of 0 still keeps an admitted workflow
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET status = 4 WHERE workflow_id = 'c'"); }));
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET analysis_retry_at = ? WHERE workflow_id = 'd'", kNow + 1); }));
  EXPECT_FALSE(Claim("d", 3));  // not due yet
  ASSERT_FALSE(Write([](Tx& tx) { return WakeWorkflowAdmissionTx(tx, "d"); }));
  EXPECT_TRUE(Claim("d", 3));   // succeeded workflows no longer count

  AddWorkflow("source");
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('source', 1)");
  }));
  EXPECT_FALSE(Claim("source", 100));
  AddWorkflow("moving");
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO analysis_mode_changes (workflow_id, token, mode, plan_json) VALUES ('moving', 't', 'hybrid', '{}')");
  }));
  EXPECT_FALSE(Claim("moving", 100));
  AddWorkflow("old-version");
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO workflow_execution_targets VALUES ('zelkor_asset_analysis', '2')");
  }));
  EXPECT_FALSE(Claim("old-version", 100));
}

TEST_F(AdmissionTest, ReleaseRespectsProtection) {
  AddWorkflow("busy");
  testing::TaskRow row;
  row.workflow_id = "busy";
  row.task_status = center::TASK_STATUS_DISPATCHED;
  ASSERT_FALSE(testing::InsertTaskRow(*store_, row));
  ASSERT_FALSE(EnsureCapacityReservation(*store_, go::Context::Background(), "busy", {"pool", 5, {}, false}));
  bool released = true;
  ASSERT_FALSE(Write([&](Tx& tx) { return ReleaseWorkflowAdmissionTx(tx, "busy", {}, &released); }));
  EXPECT_FALSE(released);
  std::vector<CapacityReservation> rows;
  ASSERT_FALSE(ListCapacityReservations(*store_, go::Context::Background(), "pool", &rows));
  EXPECT_EQ(rows.size(), 1u);

  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE tasks SET status = 3"); }));
  WorkflowAdmission after;
  after.analysis_retry_at = 42;
  ASSERT_FALSE(Write([&](Tx& tx) { return ReleaseWorkflowAdmissionTx(tx, "busy", after, &released); }));
  EXPECT_TRUE(released);
  ASSERT_FALSE(ListCapacityReservations(*store_, go::Context::Background(), "pool", &rows));
  EXPECT_TRUE(rows.empty());
  WorkflowAdmission read;
  ASSERT_FALSE(GetWorkflowAdmission(*store_, go::Context::Background(), "busy", &read));
  EXPECT_EQ(read.analysis_retry_at, 42);
  EXPECT_TRUE(go::Is(GetWorkflowAdmission(*store_, go::Context::Background(), "nope", &read), ErrNoRows()));
}

TEST_F(AdmissionTest, CandidateOrderAndFocus) {
  AddWorkflow("plain-old", 1, 0, 1);
  AddWorkflow("plain-new", 1, 0, 2);
  AddWorkflow("focused", 1, 0, 3, R"({"group_id":"g1","order_major":2})");
  AddWorkflow("focused-high", 1, 0, 4, R"({"group_id":"g1","order_major":9})");
  AddWorkflow("green", 1, 1, 5);
  AddWorkflow("resident", 1, 0, 6, "", /*pending=*/0);
  AddWorkflow("damaged", 1, 0, 7, "{\"group_id\":");  // an undecodable context ranks as unfocused
  bool applied = false;
  ASSERT_FALSE(SetWorkflowSchedulingFocus(*store_, go::Context::Background(),
                                          {"zelkor_asset_analysis", "g1", 5, std::chrono::system_clock::now()}, &applied));
  EXPECT_TRUE(applied);
  EXPECT_EQ(Candidates(),
            (std::vector<std::string>{"green", "focused-high", "focused", "plain-old", "plain-new", "damaged"}));
  EXPECT_EQ(Candidates({"green", "damaged"}, {"resident"}),
            (std::vector<std::string>{"focused-high", "focused", "plain-old", "plain-new", "resident"}));

  ASSERT_FALSE(SetWorkflowSchedulingFocus(*store_, go::Context::Background(),
                                          {"zelkor_asset_analysis", "g1", 4, std::chrono::system_clock::now()}, &applied));
  EXPECT_FALSE(applied);
  ASSERT_FALSE(SetWorkflowSchedulingFocus(*store_, go::Context::Background(),
                                          {"zelkor_asset_analysis", "g2", 5, std::chrono::system_clock::now()}, &applied));
  EXPECT_FALSE(applied);
  ASSERT_FALSE(SetWorkflowSchedulingFocus(*store_, go::Context::Background(),
                                          {"zelkor_asset_analysis", "g1", 5, std::chrono::system_clock::now()}, &applied));
  EXPECT_TRUE(applied);
  std::vector<WorkflowSchedulingFocus> focuses;
  ASSERT_FALSE(ListWorkflowSchedulingFocuses(*store_, go::Context::Background(), &focuses));
  ASSERT_EQ(focuses.size(), 1u);
  EXPECT_EQ(focuses[0].focus_order, 5);
  EXPECT_EQ(focuses[0].group_id, "g1");

  // A workflow with a READY realtime node goes first of all.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, realtime) "
        "VALUES ('plain-new', 'n-rt', 'asr', 1, 2, 'null', 1, 1)");
  }));
  EXPECT_EQ(Candidates().front(), "plain-new");
}

TEST_F(AdmissionTest, RecoveryResetKeepsWhatStillHoldsCapacityOrRuns) {
  AddWorkflow("idle", 2);
  AddWorkflow("yielding", 2);
  AddWorkflow("target", 2, 1);
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET analysis_admitted = 1"); }));
  ASSERT_FALSE(EnsureCapacityReservation(*store_, go::Context::Background(), "idle", {"pool", 5, {}, false}));
  ASSERT_FALSE(EnsureCapacityReservation(*store_, go::Context::Background(), "yielding", {"pool", 5, {}, false}));
  ASSERT_FALSE(BeginCapacityHandoff(*store_, go::Context::Background(), {"yielding", "target", "pool", {}}));
  std::vector<std::string> protected_ids;
  ASSERT_FALSE(ResetWorkflowAdmissionForRecovery(*store_, go::Context::Background(), &protected_ids));
  std::sort(protected_ids.begin(), protected_ids.end());
  EXPECT_EQ(protected_ids, (std::vector<std::string>{"target", "yielding"}));
  WorkflowAdmission a;
  ASSERT_FALSE(GetWorkflowAdmission(*store_, go::Context::Background(), "idle", &a));
  EXPECT_FALSE(a.analysis_admitted);
  ASSERT_FALSE(GetWorkflowAdmission(*store_, go::Context::Background(), "yielding", &a));
  EXPECT_TRUE(a.analysis_admitted);
  std::vector<CapacityReservation> rows;
  ASSERT_FALSE(ListCapacityReservations(*store_, go::Context::Background(), "pool", &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].workflow_id, "yielding");
  bool has_work = false;
  ASSERT_FALSE(HasWorkflowAdmissionWork(*store_, go::Context::Background(), &has_work));
  EXPECT_TRUE(has_work);
}

}  // namespace
}  // namespace norvik::storage
