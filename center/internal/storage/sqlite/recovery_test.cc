// Batch-cancel receipts, the cancellation of one batch target, the recovery epoch and the
// once-only proxy recovery markers.
#include "center/internal/storage/sqlite/recovery.h"

#include <gtest/gtest.h>

#include <map>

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

TEST_F(RecoveryRecordsTest, RecoveryQueriesTakeEachAssetsNewestCandidate) {
  const auto bg = go::Context::Background();
  // (id, template, version, asset, status, created, input)
  struct Row {
    const char* id;
    const char* tmpl;
    const char* version;
    const char* asset;
    int status;
    int created;
    const char* input;
  };
  const Row rows[] = {
      {"a-old", "zelkor_asset_analysis", "v1", "asset-1", 4, 10, R"({"media_preparation":{"force_transcode":true}})"},
      {"a-new", "zelkor_asset_analysis", "v2", "asset-1", 2, 20, "{}"},
      {"b-old", "zelkor_asset_analysis", "v1", "asset-2", 2, 10, R"({"media_preparation":{"force_transcode":1}})"},
      {"b-new", "zelkor_asset_analysis", "v2", "asset-2", 5, 20, "{bad"},
      {"c-sup", "zelkor_asset_analysis", "v1", "asset-3", 8, 30, "{}"},
      {"p-1", "zelkor_external_proxy", "v1", "asset-1", 2, 10, "{}"},
      {"p-2", "zelkor_external_proxy", "v1", "asset-2", 1, 10, "{}"},
  };
  ASSERT_FALSE(Write([&](Tx& tx) -> go::Error {
    for (const auto& r : rows) {
      if (go::Error err = tx.Exec(
              "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
              "updated_at, idempotency_key) VALUES (?, ?, ?, ?, ?, ?, 99, ?)",
              r.id, r.tmpl, r.version, r.asset, r.status, r.created, std::string("key-") + r.id)) {
        return err;
      }
      if (go::Error err = tx.Exec(
              "INSERT INTO io.workflows_io (workflow_id, input_json, input_created_at) VALUES (?, ?, 1)", r.id,
              r.input)) {
        return err;
      }
    }
    // p-1's nodes: attempts 1, 2, 0; the publishing node succeeded; one session ran out.
    return tx.Exec(
        "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
        "attempt_count, template_node_id, retry_session_index, max_retry_sessions, retry_session_exhausted) VALUES "
        "('p-1', 'n1', 'asr', 1, 7, '[]', 1, 1, 'probe', 2, 2, 1), "
        "('p-1', 'n2', 'asr', 1, 6, '[]', 1, 2, 'publish_media_ready', 1, 3, 0), "
        "('p-1', 'n3', 'asr', 1, 1, '[]', 1, 0, 'other', 0, 0, 0)");
  }));

  std::vector<center::RecoveryWorkflow> got;
  ASSERT_FALSE(ReadRecoveryWorkflows(*store_, bg, {"asset-1", "asset-2", "asset-3"}, "v1", &got));
  std::map<std::string, center::RecoveryWorkflow> by_asset;
  for (const auto& w : got) by_asset[w.asset_id()] = w;
  ASSERT_EQ(by_asset.size(), 2u);  // asset-3 has only a superseded workflow
  // The newer asset-1 workflow runs on another version: the older, finished one is taken.
  EXPECT_EQ(by_asset["asset-1"].workflow_id(), "a-old");
  EXPECT_TRUE(by_asset["asset-1"].force_transcode());
  // The newer asset-2 workflow failed, so its version does not matter; its input is damaged.
  EXPECT_EQ(by_asset["asset-2"].workflow_id(), "b-new");
  EXPECT_FALSE(by_asset["asset-2"].force_transcode());
  ASSERT_FALSE(ReadRecoveryWorkflows(*store_, bg, {}, "v1", &got));
  EXPECT_TRUE(got.empty());

  ASSERT_FALSE(ReadExternalProxyRecoveryWorkflows(*store_, bg, {"asset-1", "asset-2"}, &got));
  by_asset.clear();
  for (const auto& w : got) by_asset[w.asset_id()] = w;
  ASSERT_EQ(by_asset.size(), 2u);
  const auto& p1 = by_asset["asset-1"];
  EXPECT_EQ(p1.workflow_id(), "p-1");
  EXPECT_EQ(p1.repair_identity(), "key-p-1");
  EXPECT_EQ(p1.retry_attempts(), 3);
  EXPECT_EQ(p1.retry_sessions(), 2);
  EXPECT_EQ(p1.max_retry_sessions(), 3);
  EXPECT_TRUE(p1.retry_exhausted());
  EXPECT_EQ(p1.publish_node_status(), "NODE_STATUS_SUCCEEDED");
  EXPECT_EQ(p1.updated_at_ms(), 99);
  const auto& p2 = by_asset["asset-2"];
  EXPECT_EQ(p2.retry_attempts(), 0);
  EXPECT_FALSE(p2.retry_exhausted());
  EXPECT_EQ(p2.publish_node_status(), "");
}

}  // namespace
}  // namespace norvik::storage
