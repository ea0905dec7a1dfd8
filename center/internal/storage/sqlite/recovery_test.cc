// Batch-cancel receipts, the cancellation of one batch target, the recovery epoch and the
// once-only proxy recovery markers.
#include "center/internal/storage/sqlite/recovery.h"

#include <gtest/gtest.h>

#include "center/internal/storage/sqlite/test_query.h"
#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using Clock = std::chrono::system_clock;
using Outcome = center::CancelWorkflowBatchResult;

Clock::time_point AtMS(int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

class RecoveryRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }
  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }
  go::Error SaveReceipt(const std::string& id, const std::string& hash, const std::vector<CancelOperationResult>& r,
                        int64_t done_ms) {
    return Write([&](Tx& tx) { return SaveCancelOperationTx(tx, id, hash, r, AtMS(done_ms)); });
  }
  int64_t Count(const std::string& sql) { return testing::QueryInt(*store_, sql); }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(RecoveryRecordsTest, ReceiptsAnswerRepeatsRefuseOtherRequestsAndArePruned) {
  const auto bg = go::Context::Background();
  const int64_t day = int64_t{24} * 3600 * 1000;
  const int64_t now = 100 * day;
  CancelOperationResult canceled{"wf-b", Outcome::CANCELED, std::nullopt, std::nullopt};
  canceled.captured_outputs.emplace();
  (*canceled.captured_outputs)["asr"].set_json(R"({"text":"hi"})");
  CancelOperationResult failed{"wf-a", Outcome::FAILED, center::ErrorInfo(), std::nullopt};
  failed.error->set_code("CANCEL_FAILED");
  CancelOperationResult missing{"wf-c", Outcome::NOT_FOUND, std::nullopt, std::nullopt};
  ASSERT_FALSE(SaveReceipt("old", "h", {missing}, now - 31 * day));
  ASSERT_FALSE(SaveReceipt("recent", "h", {missing}, now - 29 * day));
  ASSERT_FALSE(SaveReceipt("op", "hash-1", {canceled, failed, missing}, now));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_cancel_operations WHERE operation_id = 'old'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_cancel_results WHERE operation_id = 'old'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_cancel_operations WHERE operation_id = 'recent'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_cancel_results WHERE operation_id = 'op' AND workflow_id = 'wf-c' "
                  "AND error_json IS NULL AND captured_outputs_json IS NULL"),
            1);

  std::vector<CancelOperationResult> got;
  ASSERT_FALSE(GetCancelOperation(*store_, bg, "op", "hash-1", &got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].workflow_id, "wf-a");
  ASSERT_TRUE(got[0].error.has_value());
  EXPECT_EQ(got[0].error->code(), "CANCEL_FAILED");
  ASSERT_TRUE(got[1].captured_outputs.has_value());
  EXPECT_EQ(got[1].captured_outputs->at("asr").json(), R"({"text":"hi"})");
  EXPECT_FALSE(got[2].error.has_value());
  EXPECT_FALSE(got[2].captured_outputs.has_value());

  EXPECT_TRUE(go::Is(GetCancelOperation(*store_, bg, "op", "hash-2", &got), ErrCancelOperationConflict()));
  EXPECT_TRUE(go::Is(GetCancelOperation(*store_, bg, "nope", "hash-1", &got), ErrNoRows()));
  EXPECT_TRUE(go::Is(SaveReceipt("op", "hash-2", {}, now + 1), ErrCancelOperationConflict()));

  // Saving the same request again replaces the results and keeps the creation time.
  ASSERT_FALSE(SaveReceipt("op", "hash-1", {missing}, now + 5));
  ASSERT_FALSE(GetCancelOperation(*store_, bg, "op", "hash-1", &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Count("SELECT created_at FROM workflow_cancel_operations WHERE operation_id = 'op'"), now);
  EXPECT_EQ(Count("SELECT completed_at FROM workflow_cancel_operations WHERE operation_id = 'op'"), now + 5);
  int n = -1;
  ASSERT_FALSE(Write([&](Tx& tx) { return CountCancelOperationOutcomeTx(tx, "op", Outcome::NOT_FOUND, &n); }));
  EXPECT_EQ(n, 1);

  // A receipt that never completed reads as absent.
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflow_cancel_operations SET status = 'running'"); }));
  EXPECT_TRUE(go::Is(GetCancelOperation(*store_, bg, "op", "hash-1", &got), ErrNoRows()));
}

TEST_F(RecoveryRecordsTest, CancelTargetEndsOnlyUnfinishedWork) {
  testing::TaskRow running;  // wf-1 RUNNING, n-1 RUNNING with a DISPATCHED task
  running.task_status = center::TASK_STATUS_DISPATCHED;
  ASSERT_FALSE(testing::InsertTaskRow(*store_, running));
  testing::TaskRow done = running;
  done.node_id = "n-2";
  done.task_id = "task-n-2-1";
  done.node_status = center::NODE_STATUS_SUCCEEDED;
  done.task_status = center::TASK_STATUS_SUCCEEDED;
  ASSERT_FALSE(testing::InsertTaskRow(*store_, done));
  ASSERT_FALSE(Write([](Tx& tx) {
    if (go::Error err = tx.Exec("UPDATE workflows SET analysis_admitted = 1")) return err;
    return tx.Exec(
        "INSERT INTO workflow_capacity_reservations (workflow_id, pool_key, acquired_at, updated_at) "
        "VALUES ('wf-1', 'files', 1, 1)");
  }));
  center::ErrorInfo error;
  error.set_code("CANCELED_BY_HOST");
  ASSERT_FALSE(Write([&](Tx& tx) { return CancelWorkflowBatchTargetTx(tx, "wf-1", AtMS(5000), error); }));
  EXPECT_EQ(Count("SELECT status * 10 + analysis_admitted FROM workflows"), 60);
  EXPECT_EQ(Count("SELECT status FROM nodes WHERE node_id = 'n-1'"), center::NODE_STATUS_CANCELED);
  EXPECT_EQ(Count("SELECT status FROM nodes WHERE node_id = 'n-2'"), center::NODE_STATUS_SUCCEEDED);
  EXPECT_EQ(Count("SELECT status FROM tasks WHERE task_id = 'task-n-1-1'"), center::TASK_STATUS_CANCELED);
  EXPECT_EQ(Count("SELECT status FROM tasks WHERE task_id = 'task-n-2-1'"), center::TASK_STATUS_SUCCEEDED);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_capacity_reservations"), 0);
}

TEST_F(RecoveryRecordsTest, EpochClaimsAndPublicationOperations) {
  const auto bg = go::Context::Background();
  std::string epoch;
  ASSERT_FALSE(RecoveryStorageEpoch(*store_, bg, &epoch));
  EXPECT_EQ(epoch.size(), 32u);
  ASSERT_FALSE(testing::InsertTaskRow(*store_, testing::TaskRow()));

  bool claimed = false;
  const bool want[] = {true, false};
  for (bool w : want) {
    ASSERT_FALSE(ClaimExternalProxyRecoveryEvent(*store_, bg, "wf-1", "ev", &claimed));
    EXPECT_EQ(claimed, w);
  }
  ASSERT_FALSE(ReleaseExternalProxyRecoveryEvent(*store_, bg, "wf-1", "ev"));
  ASSERT_FALSE(ClaimExternalProxyRecoveryEvent(*store_, bg, "wf-1", "ev", &claimed));
  EXPECT_TRUE(claimed);
  EXPECT_TRUE(ClaimExternalProxyRecoveryEvent(*store_, bg, "wf-missing", "ev", &claimed));
  EXPECT_FALSE(claimed);

  std::string outcome, path;
  bool found = true;
  ASSERT_FALSE(GetProxyPublicationOperation(*store_, bg, "wf-1", "op", &outcome, &path, &found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(SaveProxyPublicationOperation(*store_, bg, "wf-1", "op", "REPAIRED", "/out/a.mp4"));
  ASSERT_FALSE(SaveProxyPublicationOperation(*store_, bg, "wf-1", "op", "FAILED", "/out/b.mp4"));
  ASSERT_FALSE(GetProxyPublicationOperation(*store_, bg, "wf-1", "op", &outcome, &path, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(outcome, "REPAIRED");
  EXPECT_EQ(path, "/out/a.mp4");

  // Reopening keeps the epoch.
  ASSERT_FALSE(store_->Close());
  store_.reset();
  ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_));
  std::string again;
  ASSERT_FALSE(RecoveryStorageEpoch(*store_, bg, &again));
  EXPECT_EQ(again, epoch);
}

}  // namespace
}  // namespace norvik::storage
