// Analysis-mode records: pinned templates, mode-change plans and the migration queue.
#include "center/internal/storage/sqlite/analysis_mode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"

#include "center/internal/storage/sqlite/test_query.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

class AnalysisModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_));
    ASSERT_FALSE(Write([](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at) "
          "VALUES ('wf-1', 'tpl', '1', 'asset-1', 2, 1000, 1000), ('wf-2', 'tpl', '1', 'asset-2', 2, 1000, 1000)");
    }));
  }
  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }
  std::optional<center::AnalysisModeChange> Plan(const std::string& id) {
    std::optional<center::AnalysisModeChange> p;
    EXPECT_FALSE(GetAnalysisModeChange(*store_, bg_, id, &p));
    return p;
  }
  static center::AnalysisModeChange MakePlan(const std::string& id, const std::string& token) {
    center::AnalysisModeChange p;
    p.set_workflow_id(id);
    p.set_mode("cloud");
    p.set_token(token);
    return p;
  }
  int64_t Count(const std::string& sql) { return testing::QueryInt(*store_, sql); }

  const go::Context bg_ = go::Context::Background();
  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(AnalysisModeTest, PinnedTemplateInsertOnceAndIfAbsent) {
  std::string def;
  EXPECT_TRUE(go::Is(GetAnalysisModeTemplate(*store_, bg_, "wf-1", &def), ErrNoRows()));
  ASSERT_FALSE(Write([](Tx& tx) { return InsertAnalysisModeTemplateTx(tx, "wf-1", R"({"templateId":"tpl"})"); }));
  EXPECT_TRUE(Write([](Tx& tx) { return InsertAnalysisModeTemplateTx(tx, "wf-1", "{}"); }));
  ASSERT_FALSE(Write([](Tx& tx) { return InsertAnalysisModeTemplateIfAbsentTx(tx, "wf-1", "{}"); }));
  ASSERT_FALSE(GetAnalysisModeTemplate(*store_, bg_, "wf-1", &def));
  EXPECT_EQ(def, R"({"templateId":"tpl"})");
}

TEST_F(AnalysisModeTest, PlanStoredFormAndReplacementID) {
  struct Case {
    const char* name;
    const char* source;
    const char* target;
    const char* stored_replacement;
    bool completed;
    const char* want_replacement;
  };
  const Case cases[] = {
      {"differing versions", "1", "2", "", false, "wf-mode-tok"},
      {"equal versions", "2", "2", "", false, ""},
      {"source empty", "", "2", "", false, ""},
      {"target empty", "1", "", "", false, ""},
      {"stored id kept", "1", "2", "wf-x", false, "wf-x"},
      {"completed plan", "1", "2", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center::AnalysisModeChange p = MakePlan("wf-1", "tok");
    p.set_source_template_version(c.source);
    p.set_target_template_version(c.target);
    p.set_replacement_workflow_id(c.stored_replacement);
    ASSERT_FALSE(Write([&](Tx& tx) { return SaveAnalysisModeChangeTx(tx, p); }));
    if (c.completed) {
      ASSERT_FALSE(Write([&](Tx& tx) { return CompleteAnalysisModePlanTx(tx, p); }));
    }
    auto got = Plan("wf-1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->completed(), c.completed);
    EXPECT_EQ(got->replacement_workflow_id(), c.want_replacement);
  }
  // Empty texts, false and empty lists are left out; members keep their order.
  center::AnalysisModeChange p = MakePlan("wf-1", "tok");
  p.add_reset_node_ids("a");
  p.set_has_executed(true);
  ASSERT_FALSE(Write([&](Tx& tx) { return SaveAnalysisModeChangeTx(tx, p); }));
  EXPECT_EQ(Count("SELECT plan_json = '{\"workflow_id\":\"wf-1\",\"mode\":\"cloud\",\"token\":\"tok\","
                  "\"reset_node_ids\":[\"a\"],\"has_executed\":true}' AND completed = 0 FROM analysis_mode_changes"),
            1);

  // No plan, a rebuild source and an undecodable plan.
  EXPECT_FALSE(Plan("wf-2").has_value());
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("INSERT INTO workflow_rebuild_sources VALUES ('wf-1', 1)"); }));
  EXPECT_FALSE(Plan("wf-1").has_value());
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO analysis_mode_changes VALUES ('wf-2', 't', 'cloud', 'not json', 0)");
  }));
  std::optional<center::AnalysisModeChange> bad;
  EXPECT_TRUE(GetAnalysisModeChange(*store_, bg_, "wf-2", &bad));
}

TEST_F(AnalysisModeTest, PlanCheckAndCompletion) {
  ASSERT_FALSE(Write([](Tx& tx) {
    if (go::Error err = tx.Exec("INSERT INTO analysis_mode_migration_state VALUES (1, 'cloud', 'gen-1', '{}')")) {
      return err;
    }
    return tx.Exec(
        "INSERT INTO analysis_mode_migration_queue (workflow_id, generation, plan_token) VALUES ('wf-1', 'gen-1', "
        "'tok')");
  }));
  ASSERT_FALSE(Write([](Tx& tx) { return SaveAnalysisModeChangeTx(tx, MakePlan("wf-1", "tok")); }));
  struct Case {
    const char* name;
    const char* token;
    const char* generation;
    const char* mode;
    bool valid;
  };
  const Case cases[] = {
      {"plain plan", "tok", "", "cloud", true},
      {"other token", "old", "", "cloud", false},
      {"current generation", "tok", "gen-1", "cloud", true},
      {"older generation", "tok", "gen-0", "cloud", false},
      {"other mode", "tok", "gen-1", "local", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center::AnalysisModeChange p = MakePlan("wf-1", c.token);
    p.set_mode(c.mode);
    p.set_migration_generation(c.generation);
    go::Error err = Write([&](Tx& tx) { return CheckAnalysisModePlanTx(tx, p); });
    if (c.valid) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_TRUE(go::Is(err, ErrStaleAnalysisModePlan()));
    }
  }
  bool current = false;
  ASSERT_FALSE(AnalysisModePlanCurrent(*store_, bg_, "wf-1", "old", &current));
  EXPECT_FALSE(current);
  ASSERT_FALSE(AnalysisModePlanCurrent(*store_, bg_, "wf-1", "tok", &current));
  EXPECT_TRUE(current);

  center::AnalysisModeChange done = MakePlan("wf-1", "tok");
  done.set_migration_generation("gen-1");
  done.add_task_ids("task-1");
  ASSERT_FALSE(Write([&](Tx& tx) { return CompleteAnalysisModePlanTx(tx, done); }));
  EXPECT_EQ(Count("SELECT completed FROM analysis_mode_changes WHERE workflow_id='wf-1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM analysis_mode_migration_queue"), 0);
  // A completed plan cannot be carried out again.
  EXPECT_TRUE(go::Is(Write([&](Tx& tx) { return CompleteAnalysisModePlanTx(tx, done); }), ErrStaleAnalysisModePlan()));
  // Not queued: current for any token.
  ASSERT_FALSE(AnalysisModePlanCurrent(*store_, bg_, "wf-1", "anything", &current));
  EXPECT_TRUE(current);
}

TEST_F(AnalysisModeTest, QueueEditsDeferTargetsAndReplacementSource) {
  bool queued = true;
  ASSERT_FALSE(HasAnalysisModeMigration(*store_, bg_, &queued));
  EXPECT_FALSE(queued);
  std::string mode = "x", generation = "x";
  std::optional<std::map<std::string, std::string>> targets;
  ASSERT_FALSE(AnalysisModeMigrationTargets(*store_, bg_, &mode, &generation, &targets));
  EXPECT_EQ(mode, "");
  EXPECT_EQ(generation, "");
  EXPECT_FALSE(targets.has_value());

  ASSERT_FALSE(Write([](Tx& tx) {
    if (go::Error err =
            tx.Exec("INSERT INTO analysis_mode_migration_state VALUES (1, 'cloud', 'gen-1', '{\"tpl\":\"2\"}')")) {
      return err;
    }
    return tx.Exec(
        "INSERT INTO analysis_mode_migration_queue (workflow_id, generation) VALUES ('wf-1', 'gen-1'), ('wf-2', "
        "'gen-1')");
  }));
  ASSERT_FALSE(AnalysisModeMigrationTargets(*store_, bg_, &mode, &generation, &targets));
  EXPECT_EQ(mode, "cloud");
  EXPECT_EQ(generation, "gen-1");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->at("tpl"), "2");
  for (const char* damaged : {"[]", "{\"tpl\":2}", "nope"}) {
    SCOPED_TRACE(damaged);
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec("UPDATE analysis_mode_migration_state SET target_versions_json=?", std::string(damaged));
    }));
    go::Error err = AnalysisModeMigrationTargets(*store_, bg_, &mode, &generation, &targets);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("invalid migration targets: ", 0), 0u) << err.Text();
  }

  // A second deferral within the hold keeps the first retry time and reason.
  ASSERT_FALSE(DeferAnalysisModeMigration(*store_, bg_, "wf-1", "first"));
  const int64_t retry = Count("SELECT next_retry_at FROM analysis_mode_migration_queue WHERE workflow_id='wf-1'");
  EXPECT_GT(retry, 0);
  ASSERT_FALSE(DeferAnalysisModeMigration(*store_, bg_, "wf-1", "second"));
  EXPECT_EQ(Count("SELECT next_retry_at FROM analysis_mode_migration_queue WHERE workflow_id='wf-1'"), retry);
  EXPECT_EQ(Count("SELECT last_error='first' FROM analysis_mode_migration_queue WHERE workflow_id='wf-1'"), 1);

  ASSERT_FALSE(Write([](Tx& tx) { return SetAnalysisModeMigrationPlanTokenTx(tx, "wf-2", "tok-2"); }));
  ASSERT_FALSE(Write([](Tx& tx) { return SetAnalysisModeMigrationPlanTokenTx(tx, "wf-none", "tok"); }));
  EXPECT_EQ(Count("SELECT plan_token='tok-2' FROM analysis_mode_migration_queue WHERE workflow_id='wf-2'"), 1);
  ASSERT_FALSE(Write([](Tx& tx) { return FinishUnchangedAnalysisModeMigrationTx(tx, "wf-2", "cloud"); }));
  EXPECT_EQ(Count("SELECT analysis_mode='cloud' FROM workflows WHERE workflow_id='wf-2'"), 1);
  ASSERT_FALSE(Write([](Tx& tx) { return RemoveAnalysisModeMigrationQueueTx(tx, "wf-1"); }));
  ASSERT_FALSE(HasAnalysisModeMigration(*store_, bg_, &queued));
  EXPECT_FALSE(queued);

  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at) "
        "VALUES ('wf-1', 'n-1', 'asr', 1, 4, 'null', 1)");
  }));
  struct Case {
    const char* name;
    const char* workflow;
    const char* expected;
    const char* task_status;  // empty: no task
    int want;                 // 0 ok, 1 source changed, 2 no row
  };
  const Case cases[] = {
      {"unchanged and idle", "wf-1", "1", "", 0},
      {"finished task", "wf-1", "1", "3", 0},
      {"other version", "wf-1", "2", "", 1},
      {"dispatched task", "wf-1", "1", "1", 1},
      {"running task", "wf-1", "1", "2", 1},
      {"missing workflow", "wf-none", "1", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    go::Error seeded = Write([&](Tx& tx) -> go::Error {
      if (go::Error err = tx.Exec("DELETE FROM tasks")) return err;
      if (std::string(c.task_status).empty()) return nullptr;
      return tx.Exec(
          "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at) "
          "VALUES ('task-1', 'wf-1', 'n-1', 1, 'asr', ?, 2)",
          std::string(c.task_status));
    });
    ASSERT_FALSE(seeded) << seeded.Text();
    go::Error err = Write([&](Tx& tx) { return CheckAnalysisModeReplacementSourceTx(tx, c.workflow, c.expected); });
    switch (c.want) {
      case 0: EXPECT_FALSE(err); break;
      case 1: EXPECT_TRUE(go::Is(err, ErrAnalysisModeSourceChanged())); break;
      default: EXPECT_TRUE(go::Is(err, ErrNoRows())); break;
    }
  }
}

TEST_F(AnalysisModeTest, BeginMigrationQueuesWorkflowsThatMove) {
  // wf-1 and wf-2 (asset-1/asset-2, mode '') are active; wf-cloud is already in "cloud"; wf-gone
  // is superseded; wf-off runs a version its execution target no longer names.
  ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec(
            "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
            "updated_at, analysis_mode) VALUES ('wf-cloud', 'tpl', '1', 'a-c', 2, 1, 1, 'cloud'), "
            "('wf-gone', 'tpl', '1', 'a-g', 8, 1, 1, 'local'), ('wf-off', 'old', '1', 'a-o', 2, 1, 1, 'local')")) {
      return err;
    }
    return tx.Exec("INSERT INTO workflow_execution_targets VALUES ('old', '2')");
  }));
  auto queued = [&] {
    std::string ids;
    EXPECT_FALSE(store_->Read(bg_, [&](Conn& db) -> go::Error {
      go::Error e;
      Stmt s = db.Prepare("SELECT workflow_id FROM analysis_mode_migration_queue ORDER BY workflow_id", &e);
      if (e) return e;
      while (s.Step(&e)) ids += s.Text(0) + " ";
      return e;
    }));
    return ids;
  };
  auto state = [&](std::string* generation) {
    std::string mode;
    std::optional<std::map<std::string, std::string>> targets;
    EXPECT_FALSE(AnalysisModeMigrationTargets(*store_, bg_, &mode, generation, &targets));
    return mode + " " + (targets ? center::EncodeJson(nlohmann::json(*targets)) : "none");
  };
  std::string gen1, gen2, gen3;

  // Crossing into the cloud moves even the workflow off its execution target.
  ASSERT_FALSE(BeginAnalysisModeMigration(*store_, bg_, "cloud", {{{"tpl", "2"}}}));
  EXPECT_EQ(state(&gen1), R"(cloud {"tpl":"2"})");
  EXPECT_EQ(gen1.size(), 36u);
  EXPECT_EQ(queued(), "wf-1 wf-2 wf-off ");

  // Same mode while work is pending: generation, pins and plan tokens stay.
  ASSERT_FALSE(Write([](Tx& tx) { return SetAnalysisModeMigrationPlanTokenTx(tx, "wf-1", "tok"); }));
  ASSERT_FALSE(BeginAnalysisModeMigration(*store_, bg_, "cloud", {{{"tpl", "3"}}}));
  EXPECT_EQ(state(&gen2), R"(cloud {"tpl":"2"})");
  EXPECT_EQ(gen2, gen1);
  EXPECT_EQ(Count("SELECT plan_token='tok' FROM analysis_mode_migration_queue WHERE workflow_id='wf-1'"), 1);

  // Another mode: a new generation; queued rows lose their tokens; a workflow already in the mode
  // leaves the queue unless it has an open plan; no move across the cloud for wf-off now.
  ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec("UPDATE workflows SET analysis_mode='hybrid' WHERE workflow_id IN ('wf-1','wf-2')")) {
      return err;
    }
    return SaveAnalysisModeChangeTx(tx, MakePlan("wf-2", "t2"));
  }));
  ASSERT_FALSE(Write([](Tx& tx) { return RemoveAnalysisModeMigrationQueueTx(tx, "wf-off"); }));
  ASSERT_FALSE(BeginAnalysisModeMigration(*store_, bg_, "hybrid"));
  EXPECT_EQ(state(&gen3), "hybrid {}");
  EXPECT_NE(gen3, gen1);
  EXPECT_EQ(queued(), "wf-2 wf-cloud ");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM analysis_mode_migration_queue WHERE plan_token<>'' OR generation<>'" + gen3 +
                  "'"),
            0);

  // Nothing pending and other pins for the same mode: a new generation with the new pins.
  ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec("DELETE FROM analysis_mode_migration_queue")) return err;
    return tx.Exec("UPDATE analysis_mode_changes SET completed=1");
  }));
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("UPDATE workflows SET analysis_mode='hybrid'"); }));
  ASSERT_FALSE(BeginAnalysisModeMigration(*store_, bg_, "hybrid", {{{"tpl", "4"}}}));
  std::string gen4;
  EXPECT_EQ(state(&gen4), R"(hybrid {"tpl":"4"})");
  EXPECT_NE(gen4, gen3);
  EXPECT_EQ(queued(), "");
}

TEST_F(AnalysisModeTest, WorkflowQueriesPendingAndPagedPlans) {
  ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec(
            "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
            "updated_at, analysis_mode) VALUES ('wf-3', 'tpl', '1', 'asset-1', 4, 1, 1, ''), "
            "('wf-4', 'tpl', '1', 'asset-4', 2, 1, 1, 'cloud')")) {
      return err;
    }
    return tx.Exec("INSERT INTO analysis_mode_migration_queue (workflow_id, generation) VALUES ('wf-3', 'g')");
  }));
  std::vector<std::string> ids;
  ASSERT_FALSE(ListAnalysisModeWorkflowIDs(*store_, bg_, "cloud", &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"wf-1", "wf-2"}));
  bool yes = false;
  ASSERT_FALSE(HasOtherAssetWorkflow(*store_, bg_, "tpl", "asset-1", "wf-1", &yes));
  EXPECT_TRUE(yes);
  ASSERT_FALSE(HasOtherAssetWorkflow(*store_, bg_, "tpl", "asset-2", "wf-2", &yes));
  EXPECT_FALSE(yes);

  // wf-1 shares asset and template with the queued wf-3; wf-4 has its own open plan.
  ASSERT_FALSE(Write([](Tx& tx) { return SaveAnalysisModeChangeTx(tx, MakePlan("wf-4", "t")); }));
  for (auto [id, want] : std::vector<std::pair<const char*, bool>>{
           {"wf-1", true}, {"wf-2", false}, {"wf-3", true}, {"wf-4", true}, {"wf-none", false}}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(AnalysisModePending(*store_, bg_, id, &yes));
    EXPECT_EQ(yes, want);
  }

  // Cleanup workflows are found by the plan named in their input.
  ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec(
            "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
            "updated_at) VALUES ('clean-1', 'zelkor_lightweight_realtime_workflow', '1', '', 4, 1, 1), "
            "('clean-2', 'zelkor_lightweight_realtime_workflow', '1', '', 2, 1, 1), ('clean-3', 'tpl', '1', '', 2, 1, 1)")) {
      return err;
    }
    return tx.Exec(
        "INSERT INTO io.workflows_io (workflow_id, input_json, input_created_at) VALUES "
        "('clean-1', '{\"analysis_mode_change\":{\"workflow_id\":\"wf-4\",\"token\":\"t\"}}', 1), "
        "('clean-2', '{\"analysis_mode_change\":{\"workflow_id\":\"wf-4\",\"token\":\"old\"}}', 1), "
        "('clean-3', '{\"analysis_mode_change\":{\"workflow_id\":\"wf-4\",\"token\":\"t\"}}', 1)");
  }));
  std::vector<center::Workflow> cleanup;
  ASSERT_FALSE(AnalysisModeCleanupWorkflows(*store_, bg_, "wf-4", "t", &cleanup));
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].workflow_id(), "clean-1");
  EXPECT_EQ(cleanup[0].status(), 4);

  // Plans of missing workflows are listed, 100 a page, strictly after the given id.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec(
        "WITH RECURSIVE k(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM k WHERE i<204) "
        "INSERT INTO analysis_mode_changes SELECT 'gone-'||i, 't', 'cloud', '{\"workflow_id\":\"gone-'||i||'\"}', 0 FROM k");
  }));
  std::vector<center::AnalysisModeChange> plans;
  ASSERT_FALSE(ListAnalysisModeChanges(*store_, bg_, "", &plans));
  ASSERT_EQ(plans.size(), 100u);
  EXPECT_EQ(plans.front().workflow_id(), "gone-100");
  const std::string last = plans.back().workflow_id();
  ASSERT_FALSE(ListAnalysisModeChanges(*store_, bg_, last, &plans));
  ASSERT_EQ(plans.size(), 6u);  // gone-200..204 and wf-4 (on its target)
  EXPECT_EQ(plans.front().workflow_id(), "gone-200");
  EXPECT_EQ(plans.back().workflow_id(), "wf-4");
}

TEST_F(AnalysisModeTest, ResetNodesInBatchesDropsStoredData) {
  ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<460) "
            "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
            "attempt_count, current_task_id, progress) SELECT 'wf-1', 'n-'||i, 'asr', 1, 6, 'null', 1, 3, 'task-'||i, "
            "90 FROM k")) {
      return err;
    }
    return tx.Exec(
        "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at) VALUES "
        "('task-1', 'wf-1', 'n-1', 1, 'asr', 3, 2), ('task-460', 'wf-1', 'n-460', 1, 'asr', 3, 2)");
  }));
  std::vector<center::Node> nodes;
  for (int i = 1; i <= 450; ++i) {
    center::Node n;
    n.set_node_id("n-" + std::to_string(i));
    if (i == 450) {
      n.add_depends_on("n-1");
      n.set_cloud_execution(true);
    }
    nodes.push_back(n);
  }
  ASSERT_FALSE(Write([&](Tx& tx) { return ResetAnalysisModeNodesTx(tx, "wf-1", nodes); }));
  ASSERT_FALSE(Write([&](Tx& tx) { return ResetAnalysisModeNodesTx(tx, "wf-1", {}); }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE status=1 AND current_task_id='' AND progress=0 AND "
                  "archive_status=2 AND attempt_count=3 AND retry_session_index=1"),
            450);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE status=6"), 10);
  EXPECT_EQ(Count("SELECT depends_on_json='[\"n-1\"]' AND cloud_execution=1 FROM nodes WHERE node_id='n-450'"), 1);
  EXPECT_EQ(Count("SELECT depends_on_json='null' AND cloud_execution=0 FROM nodes WHERE node_id='n-449'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 2);
}

}  // namespace
}  // namespace norvik::storage
