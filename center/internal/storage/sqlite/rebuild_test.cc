// Workflow rebuilds: template and single-workflow preparation, listing with its throttle, job
// reads, completion and cancellation of sources, deferral, input paths, capacity held by sources,
// the execution and dispatch checks, races on one job, and result chunks of frozen sources.
#include "center/internal/storage/sqlite/rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/test_query.h"
#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using testing::QueryInt;

struct Wf {
  std::string id;
  std::string asset = "a";
  int status = 2;
  std::string version = "1";
  int priority = 50;
  int64_t created = 1000;
  int green = 0;
  std::string tmpl = "tpl";
  std::string mode = "";
  std::string resolved = "";  // NULL when empty
};

std::vector<std::string> Ids(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }

  go::Context Ctx() { return go::Context::Background(); }
  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(Ctx(), std::move(fn)); }
  void Sql(const std::string& sql) {
    go::Error err = Write([&](Tx& tx) { return tx.conn().ExecScript(sql); });
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  int64_t Count(const std::string& sql) { return QueryInt(*store_, sql); }

  void Add(const Wf& w) {
    go::Error err = Write([&](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, priority, "
          "green_channel, created_at, updated_at, analysis_mode, resolved_template_json, context_json, metadata_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''), '{}', '{}')",
          w.id, w.tmpl, w.version, w.asset, w.status, w.priority, w.green, w.created, w.created, w.mode, w.resolved);
    });
    ASSERT_FALSE(err) << err.Text();
  }
  // A pending or completed job written directly, for states the operations reach only slowly.
  void AddJob(const std::string& asset, int completed, const std::string& replacement = "") {
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec(
          "INSERT INTO workflow_rebuilds (template_id, asset_id, revision, template_version, priority, green_channel, "
          "created_at, paused, replacement_id, completed) VALUES ('tpl', ?, 'r1', '2', 0, 0, 0, 0, ?, ?)",
          asset, replacement, completed);
    }));
  }

  void Prepare(const std::string& version, const std::string& revision) {
    go::Error err = PrepareWorkflowRebuilds(*store_, Ctx(), "tpl", version, revision);
    ASSERT_FALSE(err) << err.Text();
  }
  std::vector<center::WorkflowRebuild> List(int32_t limit = 100, int64_t after = 0,
                                            const std::vector<std::string>& assets = {}) {
    std::vector<center::WorkflowRebuild> out;
    go::Error err = ListWorkflowRebuilds(*store_, Ctx(), "tpl", after, limit, assets, &out);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  center::WorkflowRebuild Get(int64_t id) {
    center::WorkflowRebuild r;
    go::Error err = GetWorkflowRebuild(*store_, Ctx(), id, &r);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }
  int64_t SourceOf(const std::string& workflow_id) {
    int64_t id = -1;
    EXPECT_FALSE(RebuildForSource(*store_, Ctx(), workflow_id, &id));
    return id;
  }
  std::pair<bool, int32_t> Defer(int64_t id, const std::string& revision, const std::string& reason = "busy",
                                 int64_t retry = 9000) {
    bool updated = true;
    int32_t attempts = -1;
    EXPECT_FALSE(ReportWorkflowRebuildDeferred(*store_, Ctx(), id, revision, reason, retry, &updated, &attempts));
    return {updated, attempts};
  }
  // What the engine does to complete a job: check it is still pending at its revision, retire
  // its sources and finish it, in one transaction. True when this call completed it.
  bool Complete(int64_t id, const std::string& revision, const std::string& replacement, int64_t at_ms) {
    bool changed = false;
    go::Error err = Write([&](Tx& tx) -> go::Error {
      WorkflowRebuildState state;
      if (go::Error e = GetWorkflowRebuildStateTx(tx, id, &state)) return e;
      if (state.completed || state.revision != revision) return nullptr;
      std::vector<std::string> sources;
      {
        go::Error e;
        Stmt s = tx.Prepare("SELECT workflow_id FROM workflow_rebuild_sources WHERE rebuild_id=?", &e);
        if (e) return e;
        s.Bind(1, id);
        while (s.Step(&e)) sources.push_back(s.Text(0));
        if (e) return e;
      }
      if (go::Error e = RetireWorkflowRebuildSourcesTx(tx, sources, replacement, at_ms)) return e;
      return FinishWorkflowRebuildTx(tx, id, replacement, &changed);
    });
    EXPECT_FALSE(err) << err.Text();
    return changed;
  }
  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(RebuildTest, FirstPreparationMakesOneJobPerAssetInPriorityOrder) {
  Add({.id = "a-paused", .asset = "a", .status = 3, .version = "2", .priority = 10, .created = 100});
  Add({.id = "a-running", .asset = "a", .status = 2, .priority = 50, .created = 200});
  Add({.id = "b", .asset = "b", .status = 1, .priority = 50, .created = 50, .green = 1});
  Add({.id = "c", .asset = "c", .status = 7, .priority = 70, .created = 300});
  Add({.id = "d", .asset = "d", .status = 3, .priority = 20, .created = 10});
  Add({.id = "done", .asset = "e", .status = 4});
  Add({.id = "no-asset", .asset = "", .status = 1});
  Add({.id = "f-active", .asset = "f", .status = 1});
  Add({.id = "f-queued", .asset = "f", .status = 5});
  Add({.id = "other-template", .asset = "a", .tmpl = "other"});
  Sql("INSERT INTO analysis_mode_migration_queue (workflow_id, generation) VALUES ('f-queued', 'g1')");

  Prepare("2", "r1");

  std::vector<center::WorkflowRebuild> jobs = List();
  std::vector<std::string> order;
  for (const auto& j : jobs) order.push_back(j.asset_id());
  // Priority descending, then the oldest workflow first.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "d"}));
  for (size_t i = 1; i < jobs.size(); ++i) EXPECT_GT(jobs[i].id(), jobs[i - 1].id());

  const center::WorkflowRebuild& a = jobs[2];
  EXPECT_EQ(a.template_id(), "tpl");
  EXPECT_EQ(a.revision(), "r1");
  EXPECT_EQ(a.template_version(), "2");
  EXPECT_EQ(a.priority(), 50);
  EXPECT_EQ(a.created_at_ms(), 100);
  EXPECT_FALSE(a.paused());  // only one of its workflows was paused
  EXPECT_FALSE(a.green_channel());
  EXPECT_FALSE(a.completed());
  EXPECT_TRUE(a.source_workflow_ids().empty());  // the listing fills only the job columns
  EXPECT_TRUE(jobs[1].green_channel());
  EXPECT_TRUE(jobs[3].paused());

  // The first preparation takes every active workflow, the one already on the target too.
  EXPECT_EQ(Ids(Get(a.id()).source_workflow_ids()), (std::vector<std::string>{"a-paused", "a-running"}));
  for (const char* id : {"done", "no-asset", "f-active", "f-queued", "other-template"}) {
    EXPECT_EQ(SourceOf(id), 0) << id;
  }
  int64_t pending = -1;
  ASSERT_FALSE(PendingWorkflowRebuild(*store_, Ctx(), "tpl", "a", &pending));
  EXPECT_EQ(pending, a.id());
  ASSERT_FALSE(PendingWorkflowRebuild(*store_, Ctx(), "tpl", "f", &pending));
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_execution_targets WHERE template_id='tpl' AND template_version='2'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_rebuild_epochs WHERE template_id='tpl' AND revision='r1'"), 1);
}

TEST_F(RebuildTest, RepreparationKeepsSourcesAndMovesPendingJobs) {
  Add({.id = "w-a", .asset = "a", .version = "1"});
  Prepare("2", "r1");
  const int64_t job_a = SourceOf("w-a");
  ASSERT_GT(job_a, 0);
  EXPECT_EQ(Defer(job_a, "r1"), std::make_pair(true, 1));

  // Same revision: only workflows on another version that are not yet sources.
  Add({.id = "w-b", .asset = "b", .version = "2"});
  Add({.id = "w-c", .asset = "c", .version = "1"});
  Add({.id = "w-a2", .asset = "a", .version = "1", .created = 2000});
  Prepare("2", "r1");
  EXPECT_EQ(SourceOf("w-b"), 0);
  const int64_t job_c = SourceOf("w-c");
  EXPECT_GT(job_c, job_a);
  EXPECT_EQ(SourceOf("w-a2"), job_a);  // joins the asset's pending job
  EXPECT_EQ(SourceOf("w-a"), job_a);
  center::WorkflowRebuild a = Get(job_a);
  EXPECT_EQ(a.deferred_attempts(), 0);
  EXPECT_EQ(a.deferred_reason(), "");
  EXPECT_EQ(a.next_retry_at_ms(), 0);

  // A new revision takes every active workflow that is not yet a source, whatever its version,
  // and moves the pending jobs to it.
  EXPECT_EQ(Defer(job_c, "r1"), std::make_pair(true, 1));
  Prepare("3", "r2");
  EXPECT_GT(SourceOf("w-b"), job_c);
  for (const auto& job : List()) {
    EXPECT_EQ(job.revision(), "r2") << job.asset_id();
    EXPECT_EQ(job.template_version(), "3") << job.asset_id();
    EXPECT_EQ(job.deferred_attempts(), 0) << job.asset_id();
  }
  EXPECT_EQ(List().size(), 3u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_execution_targets WHERE template_version='3'"), 1);
  // The old revision no longer defers anything.
  EXPECT_EQ(Defer(job_c, "r1"), std::make_pair(false, 0));
}

TEST_F(RebuildTest, PreparationNeedsTemplateVersionAndRevision) {
  Add({.id = "w-a"});
  const struct {
    std::string tmpl, version, revision;
  } cases[] = {{"", "2", "r1"}, {"tpl", "", "r1"}, {"tpl", "2", ""}};
  for (const auto& c : cases) {
    go::Error err = PrepareWorkflowRebuilds(*store_, Ctx(), c.tmpl, c.version, c.revision);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "rebuild template, version and revision are required");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_execution_targets"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_rebuilds"), 0);
}

TEST_F(RebuildTest, SingleWorkflowPreparationMakesOneJobOrRefusesWithTheReason) {
  enum Mode { kFailed, kIncompatible };
  const std::string kNoRows = "<no rows>";
  // Each case runs under a template of its own; "{w}" and "{tpl}" in its SQL name its target
  // workflow and template.
  const struct Case {
    std::string name;
    Mode mode;
    Wf target;
    std::vector<Wf> others;
    std::string setup_sql;
    std::string revision = "r1";
    std::string error;  // empty: a job is made with the target as its only source
  } cases[] = {
      {"failed", kFailed, {.id = "w", .status = 5, .priority = 30, .created = 500}, {}, ""},
      {"older settled sibling", kFailed, {.id = "w", .status = 5, .created = 500},
       {{.id = "old", .status = 4, .created = 100}}, ""},
      {"analysis mode set", kFailed, {.id = "w", .status = 5, .mode = "local"}, {}, "", "r1", kNoRows},
      {"resolved template", kFailed, {.id = "w", .status = 5, .resolved = "{}"}, {}, "", "r1", kNoRows},
      {"not failed", kFailed, {.id = "w", .status = 2}, {}, "", "r1", kNoRows},
      {"open mode change", kFailed, {.id = "w", .status = 5}, {},
       "INSERT INTO analysis_mode_changes (workflow_id, token, mode, plan_json) VALUES ('{w}', 't', 'local', '{}')",
       "r1", kNoRows},
      {"other template", kFailed, {.id = "w", .status = 5, .tmpl = "other"}, {}, "", "r1", kNoRows},
      {"no stored revision", kFailed, {.id = "w", .status = 5}, {},
       "DELETE FROM workflow_rebuild_epochs WHERE template_id='{tpl}'", "r1", kNoRows},
      {"no asset", kFailed, {.id = "w", .asset = "", .status = 5}, {}, "", "r1", "failed workflow has no asset"},
      {"newer sibling", kFailed, {.id = "w", .status = 5, .created = 500},
       {{.id = "new", .status = 4, .created = 500}}, "", "r1", "asset already has a newer or active workflow"},
      {"active older sibling", kFailed, {.id = "w", .status = 5, .created = 500},
       {{.id = "old", .status = 3, .created = 100}}, "", "r1", "asset already has a newer or active workflow"},
      {"pending job", kFailed, {.id = "w", .status = 5}, {},
       "INSERT INTO workflow_rebuilds (template_id, asset_id, revision, template_version, priority, green_channel, "
       "created_at, paused) VALUES ('{tpl}', 'a', 'r1', '2', 0, 0, 0, 0)",
       "r1", "asset already has a pending rebuild"},
      {"stale revision", kFailed, {.id = "w", .status = 5}, {}, "", "r0", "rebuild revision changed"},
      {"incompatible succeeded", kIncompatible, {.id = "w", .status = 4, .version = "1"}, {}, ""},
      {"incompatible paused", kIncompatible, {.id = "w", .status = 3, .version = "1"}, {}, ""},
      {"incompatible on target", kIncompatible, {.id = "w", .status = 4, .version = "2"}, {}, "", "r1", kNoRows},
      {"incompatible canceled", kIncompatible, {.id = "w", .status = 6, .version = "1"}, {}, "", "r1", kNoRows},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = "-" + std::to_string(++n);
    const std::string tmpl = "tpl" + suffix, w = "w" + suffix;
    auto own = [&](Wf wf) {
      wf.id += suffix;
      if (wf.tmpl == "tpl") wf.tmpl = tmpl;
      return wf;
    };
    Add(own(c.target));
    for (const Wf& o : c.others) Add(own(o));
    Sql("INSERT INTO workflow_rebuild_epochs (template_id, revision) VALUES ('" + tmpl + "', 'r1')");
    if (!c.setup_sql.empty()) {
      std::string sql = c.setup_sql;
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{w}", w}, {"{tpl}", tmpl}}) {
        for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
      }
      Sql(sql);
    }
    const std::string count_jobs = "SELECT COUNT(*) FROM workflow_rebuilds WHERE template_id='" + tmpl + "'";
    const int64_t jobs_before = Count(count_jobs);

    auto prepare = c.mode == kFailed ? PrepareFailedWorkflowRebuild : PrepareIncompatibleWorkflowRebuild;
    go::Error err = prepare(*store_, Ctx(), w, tmpl, "2", c.revision);
    if (c.error == kNoRows) {
      EXPECT_TRUE(go::Is(err, ErrNoRows())) << err.Text();
    } else if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
    } else {
      ASSERT_FALSE(err) << err.Text();
    }
    const int64_t job_id = SourceOf(w);
    if (!c.error.empty()) {
      EXPECT_EQ(job_id, 0);
      EXPECT_EQ(Count(count_jobs), jobs_before);
      continue;
    }
    center::WorkflowRebuild job = Get(job_id);
    EXPECT_EQ(Ids(job.source_workflow_ids()), std::vector<std::string>{w});
    EXPECT_EQ(job.template_id(), tmpl);
    EXPECT_EQ(job.asset_id(), "a");
    EXPECT_EQ(job.revision(), "r1");
    EXPECT_EQ(job.template_version(), "2");
    EXPECT_EQ(job.priority(), c.target.priority);
    EXPECT_EQ(job.created_at_ms(), c.target.created);
    EXPECT_EQ(job.paused(), c.target.status == 3);

    // Asked again, a workflow that already is a source succeeds without another job.
    ASSERT_FALSE(prepare(*store_, Ctx(), w, tmpl, "2", "stale"));
    EXPECT_EQ(Count(count_jobs), jobs_before + 1);
  }
}

TEST_F(RebuildTest, ListingPagesAndIsThrottledByActiveReplacements) {
  for (int i = 0; i < 120; ++i) {
    Add({.id = "w-" + std::to_string(i), .asset = "asset-" + std::to_string(i), .created = 1000 + i});
  }
  Prepare("2", "r1");
  std::vector<std::string> all_assets;
  for (int i = 0; i < 120; ++i) all_assets.push_back("asset-" + std::to_string(i));
  // Even without replacements, a listing without assets hands out at most 50 jobs at once.
  const struct {
    int32_t limit;
    size_t named, unnamed;
  } limits[] = {{0, 100, 50}, {-1, 100, 50}, {500, 100, 50}, {101, 100, 50}, {1, 1, 1}, {7, 7, 7}, {100, 100, 50}};
  for (const auto& l : limits) {
    EXPECT_EQ(List(l.limit, 0, all_assets).size(), l.named) << l.limit;
    EXPECT_EQ(List(l.limit).size(), l.unnamed) << l.limit;
  }
  std::vector<center::WorkflowRebuild> first = List(100, 0, all_assets);
  std::vector<center::WorkflowRebuild> rest = List(100, first.back().id(), all_assets);
  ASSERT_EQ(rest.size(), 20u);
  EXPECT_GT(rest.front().id(), first.back().id());

  // Replacement workflows still queued or running hold the listing back; paused ones and
  // replacements that are themselves sources do not count.
  auto add_replacements = [&](int from, int to, int status) {
    for (int i = from; i < to; ++i) {
      const std::string id = "rep-" + std::to_string(i);
      Add({.id = id, .asset = "done-" + std::to_string(i), .status = status, .version = "2"});
      AddJob("done-" + std::to_string(i), 1, id);
    }
  };
  add_replacements(0, 45, 2);
  add_replacements(45, 50, 3);
  Sql("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('rep-0', 999)");
  Sql("UPDATE workflows SET status=1 WHERE workflow_id='rep-0'");
  add_replacements(50, 51, 7);  // 45 active ones: rep-1..44 and rep-50
  EXPECT_EQ(List(20).size(), 5u);
  EXPECT_EQ(List(3).size(), 3u);
  // Named assets are not throttled.
  EXPECT_EQ(List(20, 0, {"asset-3", "asset-7", "asset-100", "nope"}).size(), 3u);

  add_replacements(51, 56, 1);
  EXPECT_TRUE(List(20).empty());
  EXPECT_EQ(List(20, 0, {"asset-3"}).size(), 1u);
}

TEST_F(RebuildTest, JobReadReportsSourcesExecutionTasksAndCancellation) {
  Add({.id = "w-1", .asset = "a"});
  Add({.id = "w-2", .asset = "a", .status = 1});
  Add({.id = "w-3", .asset = "b", .status = 1});
  ASSERT_FALSE(testing::InsertTaskRow(*store_, {.workflow_id = "w-1", .node_id = "n-1", .task_id = "t-1"}));
  ASSERT_FALSE(testing::InsertTaskRow(
      *store_, {.workflow_id = "w-1", .node_id = "n-done", .task_id = "t-0", .task_status = 3, .node_status = 6}));
  Sql("INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at) VALUES "
      "('w-2', 'n-2', 'asr', 1, 1, '[]', 1), ('w-3', 'n-3', 'asr', 1, 2, '[]', 1)");
  Prepare("2", "r1");
  const int64_t job = SourceOf("w-1");

  center::WorkflowRebuild r = Get(job);
  EXPECT_EQ(Ids(r.source_workflow_ids()), (std::vector<std::string>{"w-1", "w-2"}));
  EXPECT_TRUE(r.has_executed());
  std::vector<std::string> tasks = Ids(r.source_task_ids());
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"t-0", "t-1"}));
  EXPECT_FALSE(r.canceled());
  EXPECT_TRUE(r.input_paths().empty());
  EXPECT_FALSE(Get(SourceOf("w-3")).has_executed());  // a READY node without a task

  center::ErrorInfo error;
  error.set_code("ASSET_DELETED");
  error.set_message("asset removed");
  ASSERT_FALSE(Write([&](Tx& tx) { return CancelWorkflowRebuildSourcesTx(tx, job, error, 7000); }));
  const std::string json = R"({"code":"ASSET_DELETED","message":"asset removed"})";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows WHERE workflow_id IN ('w-1','w-2') AND status=6 AND "
                  "finished_at=7000 AND updated_at=7000 AND error_json='" + json + "'"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE node_id IN ('n-1','n-2') AND status=8 AND finished_at=7000 "
                  "AND failure_type=0 AND last_error_json='" + json + "'"),
            2);
  EXPECT_EQ(Count("SELECT status FROM nodes WHERE node_id='n-done'"), 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE task_id='t-1' AND status=6 AND finished_at=7000 AND "
                  "error_json='" + json + "'"),
            1);
  EXPECT_EQ(Count("SELECT status FROM tasks WHERE task_id='t-0'"), 3);
  EXPECT_EQ(Count("SELECT status FROM workflows WHERE workflow_id='w-3'"), 1);  // another job's source
  r = Get(job);
  EXPECT_TRUE(r.canceled());
  EXPECT_FALSE(r.completed());

  // The cancelled job still completes, without a replacement.
  EXPECT_TRUE(Complete(job, "r1", "", 8000));
  EXPECT_TRUE(Get(job).completed());
  EXPECT_EQ(Get(job).replacement_id(), "");
}

TEST_F(RebuildTest, MissingJobIsTheNoRowError) {
  center::WorkflowRebuild r;
  EXPECT_TRUE(go::Is(GetWorkflowRebuild(*store_, Ctx(), 42, &r), ErrNoRows()));
  EXPECT_TRUE(go::Is(Write([](Tx& tx) {
                       WorkflowRebuildState state;
                       return GetWorkflowRebuildStateTx(tx, 42, &state);
                     }),
                     ErrNoRows()));
  EXPECT_EQ(SourceOf("nobody"), 0);
  bool changed = true;
  ASSERT_FALSE(Write([&](Tx& tx) { return FinishWorkflowRebuildTx(tx, 42, "x", &changed); }));
  EXPECT_FALSE(changed);
  EXPECT_EQ(Defer(42, "r1"), std::make_pair(false, 0));
}

TEST_F(RebuildTest, CompletionRetiresSourcesDropsTheirDataAndFreesTheAsset) {
  Add({.id = "w-1", .asset = "a"});
  Add({.id = "keep", .asset = "a", .tmpl = "other"});
  for (const char* wf : {"w-1", "keep"}) {
    const std::string w = wf;
    ASSERT_FALSE(testing::InsertTaskRow(*store_, {.workflow_id = w, .node_id = "n-run", .task_id = "t-" + w}));
    ASSERT_FALSE(testing::InsertTaskRow(*store_, {.workflow_id = w, .node_id = "n-ok", .task_id = "t-ok-" + w,
                                                  .task_status = 3, .node_status = 6}));
    Sql("UPDATE nodes SET progress=0.5 WHERE workflow_id='" + w + "'");
    ASSERT_FALSE(SaveTaskChunk(*store_, Ctx(), "t-" + w, 0, "{}", false, 2));
    Sql("INSERT INTO io.nodes_io (workflow_id, node_id, input_json, created_at) VALUES ('" + w + "', 'n-run', '{}', 1);"
        "INSERT INTO io.node_payload (workflow_id, node_id, payload_type, payload) VALUES ('" + w +
        "', 'n-ok', 'output', x'00');"
        "INSERT INTO io.workflows_io (workflow_id, input_json, input_created_at) VALUES ('" + w + "', '{}', 1);"
        "INSERT INTO workflow_capacity_reservations (workflow_id, pool_key, acquired_at, updated_at) VALUES ('" + w +
        "', 'files', 1, 1);");
  }
  Sql("INSERT INTO workflow_capacity_handoffs (victim_id, target_id, pool_key, created_at) VALUES "
      "('w-1', 'keep', 'files', 1)");
  Prepare("2", "r1");
  const int64_t job = SourceOf("w-1");
  ASSERT_GT(job, 0);
  ASSERT_EQ(SourceOf("keep"), 0);
  Defer(job, "r1");

  EXPECT_TRUE(Complete(job, "r1", "wf-new", 5000));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows WHERE workflow_id='w-1' AND status=6 AND "
                  "superseded_by_workflow_id='wf-new' AND context_json IS NULL AND metadata_json IS NULL AND "
                  "finished_at=5000 AND updated_at=5000"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE workflow_id='w-1' AND node_id='n-run' AND status=8 AND "
                  "current_task_id='' AND progress=0"),
            1);
  EXPECT_EQ(Count("SELECT status FROM nodes WHERE workflow_id='w-1' AND node_id='n-ok'"), 6);
  EXPECT_EQ(Count("SELECT status FROM tasks WHERE task_id='t-w-1'"), 6);
  EXPECT_EQ(Count("SELECT status FROM tasks WHERE task_id='t-ok-w-1'"), 3);
  const struct {
    const char* table;
    const char* column;
    const char* source_key;
    const char* kept_key;
  } data[] = {
      {"io.tasks_io_chunks", "task_id", "t-w-1", "t-keep"},
      {"io.tasks_io_summary", "task_id", "t-w-1", "t-keep"},
      {"io.nodes_io", "workflow_id", "w-1", "keep"},
      {"io.node_payload", "workflow_id", "w-1", "keep"},
      {"io.workflows_io", "workflow_id", "w-1", "keep"},
      {"workflow_capacity_reservations", "workflow_id", "w-1", "keep"},
  };
  for (const auto& d : data) {
    const std::string count = std::string("SELECT COUNT(*) FROM ") + d.table + " WHERE " + d.column + "='";
    EXPECT_EQ(Count(count + d.source_key + "'"), 0) << d.table;
    EXPECT_EQ(Count(count + d.kept_key + "'"), 1) << d.table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_capacity_handoffs"), 0);
  EXPECT_EQ(Count("SELECT status FROM workflows WHERE workflow_id='keep'"), 2);

  center::WorkflowRebuild r = Get(job);
  EXPECT_TRUE(r.completed());
  EXPECT_EQ(r.replacement_id(), "wf-new");
  EXPECT_EQ(r.deferred_attempts(), 0);
  EXPECT_EQ(r.deferred_reason(), "");

  // A completed job never changes again.
  bool changed = true;
  ASSERT_FALSE(Write([&](Tx& tx) { return FinishWorkflowRebuildTx(tx, job, "wf-other", &changed); }));
  EXPECT_FALSE(changed);
  EXPECT_EQ(Get(job).replacement_id(), "wf-new");
  EXPECT_EQ(Defer(job, "r1"), std::make_pair(false, 0));
  EXPECT_TRUE(List().empty());

  // The asset is free for a new job; the retired workflow stays a source of the old one.
  int64_t pending = -1;
  ASSERT_FALSE(PendingWorkflowRebuild(*store_, Ctx(), "tpl", "a", &pending));
  EXPECT_EQ(pending, 0);
  Add({.id = "w-2", .asset = "a", .version = "1"});
  Prepare("2", "r1");
  EXPECT_GT(SourceOf("w-2"), job);
  EXPECT_EQ(SourceOf("w-1"), job);
  bool source = false;
  ASSERT_FALSE(IsWorkflowRebuildSource(*store_, Ctx(), "w-1", &source));
  EXPECT_TRUE(source);
}

TEST_F(RebuildTest, DeferralCountsOnlyForThePendingJobAtItsRevision) {
  Add({.id = "w-1"});
  Prepare("2", "r1");
  const int64_t job = SourceOf("w-1");
  EXPECT_EQ(Defer(job, "r1", "host busy", 9000), std::make_pair(true, 1));
  EXPECT_EQ(Defer(job, "r1", "disk offline", 12000), std::make_pair(true, 2));
  EXPECT_EQ(Defer(job, "r0", "stale", 1), std::make_pair(false, 0));
  center::WorkflowRebuild r = Get(job);
  EXPECT_EQ(r.deferred_reason(), "disk offline");
  EXPECT_EQ(r.deferred_attempts(), 2);
  EXPECT_EQ(r.next_retry_at_ms(), 12000);
}

TEST_F(RebuildTest, ConcurrentCompletionsOfOneJobHaveOneWinner) {
  Add({.id = "w-1"});
  Add({.id = "w-2", .status = 3});
  Prepare("2", "r1");
  const int64_t job = SourceOf("w-1");
  std::atomic<int> winners{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (Complete(job, "r1", "new-" + std::to_string(t), 100 + t)) {
        ++winners;
        winner = t;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  const std::string replacement = "new-" + std::to_string(winner.load());
  EXPECT_EQ(Get(job).replacement_id(), replacement);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows WHERE superseded_by_workflow_id='" + replacement + "'"), 2);
}

// A job read while another request completes the job shows it either before or after that
// completion, never half of each: retired sources read as cancelled only on a completed job.
TEST_F(RebuildTest, JobReadRacingACompletionSeesOneState) {
  int torn = 0;
  for (int round = 0; round < 40 && torn == 0; ++round) {
    const std::string asset = "asset-" + std::to_string(round);
    for (int i = 0; i < 20; ++i) {
      Add({.id = asset + "-w-" + std::to_string(i), .asset = asset, .created = 1000 + i});
    }
    Prepare("2", "r1");
    const int64_t job = SourceOf(asset + "-w-0");
    ASSERT_GT(job, 0);
    std::atomic<int> reads{0};
    std::thread reader([&] {
      // Ends at the first read after the completion committed (or at a read error).
      for (;;) {
        center::WorkflowRebuild r;
        if (GetWorkflowRebuild(*store_, Ctx(), job, &r)) return;
        if (r.canceled() && !r.completed()) ++torn;
        ++reads;
        if (r.completed()) return;
      }
    });
    // Let the reader get going (a bounded wait), then complete the job under it.
    for (int spin = 0; spin < 100000 && reads.load() == 0; ++spin) std::this_thread::yield();
    EXPECT_TRUE(Complete(job, "r1", "new-" + asset, 100));
    reader.join();
  }
  EXPECT_EQ(torn, 0);
}

TEST_F(RebuildTest, ConcurrentPreparationsLeaveOnePendingJobPerAsset) {
  for (int i = 0; i < 20; ++i) {
    Add({.id = "w-" + std::to_string(i), .asset = "asset-" + std::to_string(i % 5), .created = 1000 + i});
  }
  Add({.id = "failed", .asset = "lonely", .status = 5, .tmpl = "solo"});
  Sql("INSERT INTO workflow_rebuild_epochs (template_id, revision) VALUES ('solo', 's1')");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (PrepareWorkflowRebuilds(*store_, Ctx(), "tpl", "2", "r-" + std::to_string(t))) ++failures;
    });
    threads.emplace_back([&] {
      if (PrepareFailedWorkflowRebuild(*store_, Ctx(), "failed", "solo", "2", "s1")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_rebuilds WHERE completed=0 AND asset_id LIKE 'asset-%'"), 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_rebuild_sources WHERE workflow_id LIKE 'w-%'"), 20);
  // The one failed workflow got one job, whichever request came first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_rebuilds WHERE template_id='solo'"), 1);
  EXPECT_GT(SourceOf("failed"), 0);
  // Every pending job carries the revision of the preparation that committed last.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_rebuilds b JOIN workflow_rebuild_epochs e ON "
                  "e.template_id=b.template_id WHERE b.completed=0 AND b.revision<>e.revision"),
            0);
}

TEST_F(RebuildTest, ExecutionDispatchAndResultWriteChecks) {
  Add({.id = "running", .version = "2"});
  Add({.id = "unspecified", .status = 0, .version = "2"});
  Add({.id = "paused", .status = 3, .version = "2"});
  Add({.id = "off-target", .version = "1"});
  Add({.id = "pinned", .version = "1", .mode = "cloud"});
  Add({.id = "canceled", .status = 6, .version = "2"});
  Add({.id = "superseded", .status = 8, .version = "2"});
  Add({.id = "source", .version = "2"});
  Add({.id = "free", .version = "9", .tmpl = "untargeted"});
  Sql("INSERT INTO workflow_execution_targets (template_id, template_version) VALUES ('tpl', '2');"
      "INSERT INTO analysis_mode_migration_state (id, mode, generation, target_versions_json) VALUES "
      "(1, 'cloud', 'g', '{\"tpl\":\"1\"}');"
      "INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('source', 1);");
  const struct {
    std::string id;
    bool execution_blocked, dispatchable, write_blocked;
  } cases[] = {
      {"running", false, true, false},     {"unspecified", false, true, false},
      {"paused", false, false, false},     {"off-target", true, false, false},
      {"pinned", false, true, false},      {"canceled", false, false, true},
      {"superseded", false, false, true},  {"source", true, false, true},
      {"free", false, true, false},        {"missing", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    bool blocked = !c.execution_blocked;
    ASSERT_FALSE(IsWorkflowExecutionBlocked(*store_, Ctx(), c.id, &blocked));
    EXPECT_EQ(blocked, c.execution_blocked);
    blocked = !c.write_blocked;
    ASSERT_FALSE(IsWorkflowResultWriteBlocked(*store_, Ctx(), c.id, &blocked));
    EXPECT_EQ(blocked, c.write_blocked);
    go::Error err = Write([&](Tx& tx) { return CheckWorkflowDispatchableTx(tx, c.id); });
    if (c.dispatchable) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "workflow " + c.id + " is no longer eligible for dispatch");
    }
  }
}

TEST_F(RebuildTest, InputPathsAreTheDistinctTextsUnderTheKeys) {
  Add({.id = "w-1", .asset = "a"});
  Add({.id = "w-2", .asset = "a"});
  Add({.id = "outside", .asset = "b", .tmpl = "other"});
  Sql(R"(INSERT INTO io.nodes_io (workflow_id, node_id, input_json, created_at) VALUES
        ('w-1', 'n-1', '{"path":"/m/a.mp4","opts":{"path":"/m/b.wav","lang":"en"},"list":[{"file":"/m/c.srt"}],"file":""}', 1),
        ('w-1', 'n-2', 'not json at all', 1),
        ('w-2', 'n-1', '{"path":"/m/a.mp4","size":{"path":12}}', 1),
        ('outside', 'n-1', '{"path":"/elsewhere.mp4"}', 1);)");
  Prepare("2", "r1");
  const int64_t job = SourceOf("w-1");
  std::vector<std::string> paths;
  ASSERT_FALSE(RebuildInputPaths(*store_, Ctx(), job, {"path", "file"}, &paths));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/a.mp4", "/m/b.wav", "/m/c.srt"}));
  ASSERT_FALSE(RebuildInputPaths(*store_, Ctx(), job, {"lang"}, &paths));
  EXPECT_EQ(paths, std::vector<std::string>{"en"});
  ASSERT_FALSE(RebuildInputPaths(*store_, Ctx(), job, {}, &paths));
  EXPECT_TRUE(paths.empty());
}

TEST_F(RebuildTest, CapacityHeldBySourcesIsListedAndReleased) {
  Add({.id = "w-a", .asset = "a"});
  Add({.id = "w-b", .asset = "b"});
  Add({.id = "w-c", .asset = "c"});
  Add({.id = "target", .asset = "z", .tmpl = "other"});
  Prepare("2", "r1");
  const int64_t job_a = SourceOf("w-a"), job_b = SourceOf("w-b"), job_c = SourceOf("w-c");
  ASSERT_TRUE(Complete(job_c, "r1", "", 10));
  Sql("INSERT INTO workflow_capacity_reservations (workflow_id, pool_key, acquired_at, updated_at) VALUES "
      "('w-a', 'files', 1, 1), ('w-c', 'files', 1, 1), ('target', 'files', 1, 1);"
      "INSERT INTO workflow_capacity_handoffs (victim_id, target_id, pool_key, created_at) VALUES "
      "('target', 'w-a', 'files', 1);");
  std::vector<int64_t> owners;
  ASSERT_FALSE(ListWorkflowRebuildCapacityOwners(*store_, Ctx(), "tpl", &owners));
  EXPECT_EQ(owners, std::vector<int64_t>{job_a});  // job_b holds nothing, job_c is completed

  int64_t released = -1;
  ASSERT_FALSE(ReleaseWorkflowRebuildCapacity(*store_, Ctx(), job_a, &released));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_capacity_handoffs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_capacity_reservations WHERE workflow_id='target'"), 1);
  ASSERT_FALSE(ListWorkflowRebuildCapacityOwners(*store_, Ctx(), "tpl", &owners));
  EXPECT_TRUE(owners.empty());
  ASSERT_FALSE(ReleaseWorkflowRebuildCapacity(*store_, Ctx(), job_b, &released));
  EXPECT_EQ(released, 0);
}

TEST_F(RebuildTest, ChunksOfAFrozenSourceAreNotFound) {
  Add({.id = "w-1", .asset = "a"});
  ASSERT_FALSE(testing::InsertTaskRow(*store_, {.workflow_id = "w-1", .node_id = "n-1", .task_id = "t-1",
                                                .node_status = 3}));
  auto save = [&](int32_t seq, bool final) {
    center::ChunkAck ack = center::CHUNK_ACK_UNSPECIFIED;
    go::Error err = Write([&](Tx& tx) {
      return SaveTaskChunkWithValidationTx(tx, "t-1", seq, "{\"text\":\"hi\"}", final, 13, &ack);
    });
    EXPECT_FALSE(err) << err.Text();
    return ack;
  };
  EXPECT_EQ(save(0, true), center::CHUNK_ACK_ACCEPTED);
  std::vector<std::string> complete;
  ASSERT_FALSE(GetCompletedActiveTaskIDs(*store_, Ctx(), &complete));
  EXPECT_EQ(complete, std::vector<std::string>{"t-1"});

  Prepare("2", "r1");
  ASSERT_GT(SourceOf("w-1"), 0);
  // The task is still RUNNING, but its workflow is frozen: even a duplicate is not found.
  EXPECT_EQ(save(1, true), center::CHUNK_ACK_TASK_NOT_FOUND);
  EXPECT_EQ(save(0, true), center::CHUNK_ACK_TASK_NOT_FOUND);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.tasks_io_chunks WHERE task_id='t-1'"), 1);
  ASSERT_FALSE(GetCompletedActiveTaskIDs(*store_, Ctx(), &complete));
  EXPECT_TRUE(complete.empty());
  bool blocked = false;
  ASSERT_FALSE(IsWorkflowResultWriteBlocked(*store_, Ctx(), "w-1", &blocked));
  EXPECT_TRUE(blocked);
}

}  // namespace
}  // namespace norvik::storage
