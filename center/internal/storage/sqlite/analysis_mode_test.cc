// Analysis-mode records: pinned templates, mode-change plans and the migration queue.
#include "center/internal/storage/sqlite/analysis_mode.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvik::storage
