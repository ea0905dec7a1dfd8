// Workflow records: saves with and without idempotency keys, the guarded status updates,
// supersession, output and context, single reads with damaged columns, and paged lists.
#include "center/internal/storage/sqlite/workflows.h"

#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using std::chrono::milliseconds;

TimePoint AtMS(int64_t ms) { return TimePoint(milliseconds(ms)); }

class WorkflowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }
  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }
  static center::Workflow Make(const std::string& id, int64_t created_ms,
                               center::WorkflowStatus status = center::WORKFLOW_STATUS_PENDING) {
    center::Workflow w;
    w.set_workflow_id(id);
    w.set_template_id("tpl");
    w.set_template_version("1");
    w.set_asset_id("asset-" + id);
    w.set_status(status);
    *w.mutable_created_at() = *FromMS(created_ms);
    *w.mutable_updated_at() = *FromMS(created_ms);
    return w;
  }
  center::Workflow Get(const std::string& id) {
    center::Workflow w;
    EXPECT_FALSE(GetWorkflow(*store_, go::Context::Background(), id, &w));
    return w;
  }
  void Save(const center::Workflow& w, const std::string& key = "") {
    ASSERT_FALSE(Write([&](Tx& tx) { return SaveWorkflowWithIdempotencyKeyTx(*store_, tx, w, key); }));
  }
  std::vector<std::string> ListIDs(int32_t size, const std::string& token, const std::string& filter,
                                   std::string* next = nullptr) {
    std::vector<center::Workflow> page;
    std::string next_token;
    EXPECT_FALSE(ListWorkflows(*store_, go::Context::Background(), size, token, filter, "", {}, {}, &page,
                               &next_token));
    if (next != nullptr) *next = next_token;
    std::vector<std::string> ids;
    for (const auto& w : page) ids.push_back(w.workflow_id());
    return ids;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(WorkflowsTest, SaveRoundTripsAndResaveKeepsCreationAndKey) {
  center::Workflow w = Make("wf-1", 1000);
  (*w.mutable_asset_metadata())["b"] = "2";
  (*w.mutable_asset_metadata())["a"] = "1";
  w.mutable_context()->set_json(R"({"has_video":true})");
  w.set_context_version(7);
  w.mutable_scheduling_context()->set_group_id("g");
  w.mutable_scheduling_context()->set_order_minor(3);
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(template_id: "tpl" realtime: true nodes { node_id: "a" } nodes { node_id: "b" depends_on: "a" })",
      w.mutable_resolved_template()));
  Save(w, "key-1");

  center::Workflow got = Get("wf-1");
  EXPECT_EQ(got.input().json(), "{}");  // no input: "{}"
  EXPECT_FALSE(got.has_output());
  EXPECT_FALSE(got.has_error());
  EXPECT_EQ(got.asset_metadata().at("a"), "1");
  EXPECT_EQ(got.context().json(), R"({"has_video":true})");
  EXPECT_EQ(got.context_version(), 7u);
  EXPECT_EQ(got.scheduling_context().group_id(), "g");
  EXPECT_EQ(got.scheduling_context().order_minor(), 3);
  EXPECT_EQ(got.resolved_template().nodes_size(), 2);
  EXPECT_EQ(ToMS(&got.created_at()), 1000);
  EXPECT_FALSE(got.has_started_at());
  int64_t realtime = -1;
  std::string stored_meta, stored_sched;
  ASSERT_FALSE(store_->Read(go::Context::Background(), [&](Conn& db) {
    go::Error err;
    Stmt s = db.Prepare(
        "SELECT admission_realtime, asset_metadata, scheduling_context_json FROM workflows WHERE workflow_id='wf-1'",
        &err);
    if (err) return err;
    if (go::Error e = s.StepRow()) return e;
    realtime = s.Int(0);
    stored_meta = s.Text(1);
    stored_sched = s.Text(2);
    return go::Error();
  }));
  EXPECT_EQ(realtime, 1);  // root "a" inherits the template's realtime flag
  EXPECT_EQ(stored_meta, R"({"a":"1","b":"2"})");
  EXPECT_EQ(stored_sched, R"({"group_id":"g","order_minor":3})");

  // Output, then a save without key and with a later creation time.
  ASSERT_FALSE(UpdateWorkflowOutput(*store_, go::Context::Background(), "wf-1", R"({"ok":1})", "", AtMS(5000)));
  EXPECT_EQ(Get("wf-1").output().json(), R"({"ok":1})");
  center::Workflow again = Make("wf-1", 9000, center::WORKFLOW_STATUS_RUNNING);
  again.mutable_input()->set_json(R"({"x":1})");
  Save(again);
  got = Get("wf-1");
  EXPECT_EQ(ToMS(&got.created_at()), 1000);
  EXPECT_EQ(got.status(), center::WORKFLOW_STATUS_RUNNING);
  EXPECT_EQ(got.input().json(), R"({"x":1})");
  EXPECT_FALSE(got.has_output());  // the io row was rewritten
  EXPECT_FALSE(got.has_resolved_template());
  std::string id;
  ASSERT_FALSE(GetWorkflowIDByIdempotencyKey(*store_, go::Context::Background(), "key-1", &id));
  EXPECT_EQ(id, "wf-1");
}

TEST_F(WorkflowsTest, IdempotencyKeysAreUniqueAndEmptyKeysNeverConflict) {
  Save(Make("wf-1", 1), "");
  Save(Make("wf-2", 2), "");
  Save(Make("wf-3", 3), "k");
  go::Error err = Write([&](Tx& tx) { return SaveWorkflowWithIdempotencyKeyTx(*store_, tx, Make("wf-4", 4), "k"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to save workflow: ", 0), 0u) << err.Text();
  std::string id;
  EXPECT_TRUE(go::Is(GetWorkflowIDByIdempotencyKey(*store_, go::Context::Background(), "", &id), ErrNoRows()));
  EXPECT_TRUE(go::Is(GetWorkflowIDByIdempotencyKey(*store_, go::Context::Background(), "nope", &id), ErrNoRows()));
  ASSERT_FALSE(Write([&](Tx& tx) { return GetWorkflowIDByIdempotencyKeyTx(tx, "k", &id); }));
  EXPECT_EQ(id, "wf-3");
  center::Workflow w;
  EXPECT_TRUE(go::Is(GetWorkflow(*store_, go::Context::Background(), "wf-4", &w), ErrNoRows()));
}

TEST_F(WorkflowsTest, StatusUpdatesStampStartOnceAndClearFinishAndError) {
  Save(Make("wf-1", 1));
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET analysis_admitted = 1"); }));
  center::ErrorInfo error;
  error.set_code("NODE_FAILED");
  auto update = [&](center::WorkflowStatus s, std::optional<TimePoint> fin, const center::ErrorInfo* e) {
    ASSERT_FALSE(UpdateWorkflowStatus(*store_, go::Context::Background(), "wf-1", s, fin, e));
  };
  update(center::WORKFLOW_STATUS_RUNNING, std::nullopt, nullptr);
  const int64_t first_start = ToMS(&Get("wf-1").started_at());
  ASSERT_GT(first_start, 0);
  std::this_thread::sleep_for(milliseconds(3));
  update(center::WORKFLOW_STATUS_PAUSED, std::nullopt, nullptr);
  update(center::WORKFLOW_STATUS_RUNNING, std::nullopt, nullptr);
  EXPECT_EQ(ToMS(&Get("wf-1").started_at()), first_start);

  update(center::WORKFLOW_STATUS_FAILED, AtMS(7000), &error);
  center::Workflow got = Get("wf-1");
  EXPECT_EQ(ToMS(&got.finished_at()), 7000);
  EXPECT_EQ(got.error().code(), "NODE_FAILED");
  // A non-final status with the zero time and no error clears both.
  update(center::WORKFLOW_STATUS_RUNNING, AtMS(0), nullptr);
  got = Get("wf-1");
  EXPECT_FALSE(got.has_finished_at());
  EXPECT_FALSE(got.has_error());
  int64_t admitted = -1;
  ASSERT_FALSE(store_->Read(go::Context::Background(), [&](Conn& db) {
    go::Error err;
    Stmt s = db.Prepare("SELECT analysis_admitted FROM workflows", &err);
    if (err) return err;
    if (go::Error e = s.StepRow()) return e;
    admitted = s.Int(0);
    return go::Error();
  }));
  EXPECT_EQ(admitted, 0);  // FAILED ended the admission
}

TEST_F(WorkflowsTest, RunningIfPendingChangesOnlyPendingWorkflowsAndPublishesOnlyThen) {
  auto [sub, unsubscribe] = store_->SubscribeEvents();
  const center::WorkflowStatus statuses[] = {center::WORKFLOW_STATUS_RUNNING, center::WORKFLOW_STATUS_PAUSED,
                                             center::WORKFLOW_STATUS_SUCCEEDED, center::WORKFLOW_STATUS_PENDING};
  int n = 0;
  for (auto s : statuses) Save(Make("wf-" + std::to_string(++n), n, s));
  while (sub->Next(go::Duration(0)) != nullptr) {
  }
  for (int i = 1; i <= 4; ++i) {
    bool changed = true;
    ASSERT_FALSE(Write([&](Tx& tx) {
      return UpdateWorkflowRunningIfPendingTx(*store_, tx, "wf-" + std::to_string(i), AtMS(4242), &changed);
    }));
    EXPECT_EQ(changed, i == 4) << i;
  }
  auto event = sub->Next(go::Duration(std::chrono::seconds(2)));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->workflow_id(), "wf-4");
  EXPECT_EQ(sub->Next(go::Duration(milliseconds(20))), nullptr);
  EXPECT_EQ(Get("wf-4").status(), center::WORKFLOW_STATUS_RUNNING);
  EXPECT_EQ(ToMS(&Get("wf-4").started_at()), 4242);
  EXPECT_EQ(Get("wf-2").status(), center::WORKFLOW_STATUS_PAUSED);
  unsubscribe();
}

TEST_F(WorkflowsTest, SupersedeEndsAnActiveSourceOnce) {
  testing::TaskRow row;  // wf-1 RUNNING, node RUNNING, task RUNNING
  ASSERT_FALSE(testing::InsertTaskRow(*store_, row));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO workflow_capacity_reservations (workflow_id, pool_key, acquired_at, updated_at) "
        "VALUES ('wf-1', 'files', 1, 1)");
  }));
  ASSERT_FALSE(Write([&](Tx& tx) { return SupersedeWorkflowTx(*store_, tx, "wf-1", "wf-2", AtMS(8000)); }));
  center::Workflow got = Get("wf-1");
  EXPECT_EQ(got.status(), center::WORKFLOW_STATUS_SUPERSEDED);
  EXPECT_EQ(got.superseded_by_workflow_id(), "wf-2");
  EXPECT_EQ(got.error().code(), "TEMPLATE_UPGRADED");
  EXPECT_EQ(got.error().message(), "workflow replaced by wf-2 after template upgrade");
  int64_t node_status = 0, task_status = 0, reservations = -1;
  ASSERT_FALSE(store_->Read(go::Context::Background(), [&](Conn& db) {
    go::Error err;
    Stmt s = db.Prepare(
        "SELECT (SELECT status FROM nodes), (SELECT status FROM tasks), "
        "(SELECT COUNT(*) FROM workflow_capacity_reservations)",
        &err);
    if (err) return err;
    if (go::Error e = s.StepRow()) return e;
    node_status = s.Int(0);
    task_status = s.Int(1);
    reservations = s.Int(2);
    return go::Error();
  }));
  EXPECT_EQ(node_status, center::NODE_STATUS_CANCELED);
  EXPECT_EQ(task_status, center::TASK_STATUS_CANCELED);
  EXPECT_EQ(reservations, 0);

  // A second supersede, an absent source, and a FAILED source without the flag all fail.
  Save(Make("wf-f", 1, center::WORKFLOW_STATUS_FAILED));
  for (const char* id : {"wf-1", "wf-missing", "wf-f"}) {
    go::Error err = Write([&](Tx& tx) { return SupersedeWorkflowTx(*store_, tx, id, "wf-9", AtMS(9000)); });
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(err.Text(), std::string("source workflow ") + id + " is not active");
  }
  ASSERT_FALSE(Write([&](Tx& tx) { return SupersedeWorkflowTx(*store_, tx, "wf-f", "wf-9", AtMS(9000), true); }));
  EXPECT_EQ(Get("wf-f").status(), center::WORKFLOW_STATUS_SUPERSEDED);
}

TEST_F(WorkflowsTest, DamagedColumnsDegradeButAnUndecodableTemplateFails) {
  Save(Make("wf-1", 1));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "UPDATE workflows SET asset_metadata = '{bad', error_json = 'not json', scheduling_context_json = '[1]'");
  }));
  center::Workflow got = Get("wf-1");
  EXPECT_TRUE(got.asset_metadata().empty());
  EXPECT_TRUE(got.has_error());  // attached though it does not decode
  EXPECT_FALSE(got.has_scheduling_context());
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE workflows SET resolved_template_json = '{\"noSuchField\":1}'");
  }));
  center::Workflow w;
  go::Error err = GetWorkflow(*store_, go::Context::Background(), "wf-1", &w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("decode resolved template: ", 0), 0u) << err.Text();
}

TEST_F(WorkflowsTest, ListPagesFiltersAndHidesRebuildSources) {
  // wf-01 (oldest) .. wf-12 (newest); wf-03 CANCELED, wf-05 FAILED, wf-07 RUNNING with a failed node.
  for (int i = 1; i <= 12; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "wf-%02d", i);
    auto status = i == 3   ? center::WORKFLOW_STATUS_CANCELED
                  : i == 5 ? center::WORKFLOW_STATUS_FAILED
                           : center::WORKFLOW_STATUS_RUNNING;
    Save(Make(id, 1000 * i, status));
  }
  testing::TaskRow row;
  row.workflow_id = "wf-07";
  row.node_status = center::NODE_STATUS_FAILED;
  ASSERT_FALSE(testing::InsertTaskRow(*store_, row));

  std::string next;
  auto page = ListIDs(0, "", "", &next);
  ASSERT_EQ(page.size(), 10u);  // size 0 becomes 10
  EXPECT_EQ(page.front(), "wf-12");
  EXPECT_EQ(next, "10");
  EXPECT_EQ(ListIDs(5, "10", "", &next), (std::vector<std::string>{"wf-02", "wf-01"}));
  EXPECT_EQ(next, "");
  EXPECT_EQ(ListIDs(5, "abc", "", &next).front(), "wf-12");
  EXPECT_EQ(ListIDs(100, " +11xyz", ""), (std::vector<std::string>{"wf-01"}));

  EXPECT_EQ(ListIDs(100, "", "cancelled"), (std::vector<std::string>{"wf-03"}));
  EXPECT_EQ(ListIDs(100, "", "Failed"), (std::vector<std::string>{"wf-05"}));
  EXPECT_EQ(ListIDs(100, "", "failed_or_node_failed"), (std::vector<std::string>{"wf-07", "wf-05"}));
  EXPECT_EQ(ListIDs(100, "", "DONE").size(), 12u);

  std::vector<center::Workflow> filtered;
  ASSERT_FALSE(ListWorkflows(*store_, go::Context::Background(), 100, "", "", "tpl", {"asset-wf-03", "asset-wf-05"},
                             {center::WORKFLOW_STATUS_FAILED}, &filtered, &next));
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].workflow_id(), "wf-05");

  // A pending rebuild hides its source; completed without replacement shows it again.
  ASSERT_FALSE(Write([](Tx& tx) {
    if (go::Error err = tx.Exec(
            "INSERT INTO workflow_rebuilds (id, template_id, asset_id, revision, template_version, priority, "
            "green_channel, created_at, paused) VALUES (1, 'tpl', 'asset-wf-12', 'r', '1', 50, 0, 1, 0)")) {
      return err;
    }
    return tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('wf-12', 1)");
  }));
  EXPECT_EQ(ListIDs(1, "", "").front(), "wf-11");
  std::vector<std::string> recoverable;
  ASSERT_FALSE(ListRecoverableWorkflowIDs(*store_, go::Context::Background(), "", false, 0, &recoverable));
  EXPECT_EQ(std::count(recoverable.begin(), recoverable.end(), "wf-12"), 0);
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflow_rebuilds SET completed = 1"); }));
  EXPECT_EQ(ListIDs(1, "", "").front(), "wf-12");
}

TEST_F(WorkflowsTest, RecoverableIDsSkipBlockedWorkflowsAndPage) {
  Save(Make("a", 1, center::WORKFLOW_STATUS_RUNNING));
  Save(Make("b", 1, center::WORKFLOW_STATUS_PARKED));
  Save(Make("c", 1, center::WORKFLOW_STATUS_SUCCEEDED));
  Save(Make("d", 1, center::WORKFLOW_STATUS_PENDING));
  center::Workflow old = Make("e", 1, center::WORKFLOW_STATUS_PENDING);
  old.set_template_id("other");
  Save(old);  // version 1, while the execution target for "other" is 2
  center::Workflow analysis = Make("f", 1, center::WORKFLOW_STATUS_PENDING);
  analysis.set_template_id("zelkor_asset_analysis");
  Save(analysis);  // no nodes yet
  ASSERT_FALSE(Write([](Tx& tx) {
    if (go::Error err = tx.Exec("INSERT INTO workflow_execution_targets VALUES ('other', '2'), ('tpl', '1')")) {
      return err;
    }
    return tx.Exec(
        "INSERT INTO analysis_mode_changes (workflow_id, token, mode, plan_json) VALUES ('d', 't', 'm', '{}')");
  }));
  std::vector<std::string> ids;
  ASSERT_FALSE(ListRecoverableWorkflowIDs(*store_, go::Context::Background(), "", false, 0, &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "f"}));
  ASSERT_FALSE(ListRecoverableWorkflowIDs(*store_, go::Context::Background(), "a", true, 1, &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"b"}));
  ASSERT_FALSE(ListRecoverableWorkflowIDs(*store_, go::Context::Background(), "b", true, 0, &ids));
  EXPECT_TRUE(ids.empty());
  // The migration state's target for the workflow's mode replaces the target row's version.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO analysis_mode_migration_state (id, mode, generation, target_versions_json) "
        "VALUES (1, '', 'g', '{\"other\":\"1\"}')");
  }));
  ASSERT_FALSE(ListRecoverableWorkflowIDs(*store_, go::Context::Background(), "", false, 0, &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "e", "f"}));
  ASSERT_FALSE(UpdateWorkflowContext(*store_, go::Context::Background(), "a", "{\"k\":1}", 3, AtMS(77)));
  EXPECT_EQ(Get("a").context_version(), 3u);
  ASSERT_FALSE(ListWorkflowIDs(*store_, go::Context::Background(), &ids));
  EXPECT_EQ(ids.size(), 6u);
}

}  // namespace
}  // namespace norvik::storage
