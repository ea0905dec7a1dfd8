// The task-panel projection on real store files: backfill, publication and the incremental
// feed step by step, pruning and readers that fell behind, the answer budget, the background
// task woken by the writer, and damaged projections that never take the store down.
#include "center/internal/storage/sqlite/panel_projection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "center/internal/storage/sqlite/panel_projection_tables.h"
#include "center/internal/storage/sqlite/panel_projection_test_util.h"
#include "center/internal/storage/sqlite/panel_test_rows.h"
#include "center/internal/storage/sqlite/test_query.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using namespace std::chrono_literals;
using testing::InsertPanelNodeTx;
using testing::InsertPanelWorkflowTx;
using testing::OpenPanelStore;
using testing::QueryInt;

constexpr int kRunning = 4, kSucceeded = 6, kFailed = 7;
constexpr int64_t kNoBudgetLimit = int64_t{1} << 40;

// A running video analysis of `asset` (workflow "wf-" + asset) with its asr node half done.
go::Error AddAnalyzedAsset(Storage& store, const std::string& asset) {
  return store.ExecuteWrite(go::Context::Background(), [&](Tx& tx) -> go::Error {
    if (go::Error e = InsertPanelWorkflowTx(
            tx, {.workflow_id = "wf-" + asset, .asset_id = asset, .context_json = R"({"asset_type":"video"})"})) {
      return e;
    }
    return InsertPanelNodeTx(tx, "wf-" + asset, "asr", kRunning, 0.5);
  });
}

class PanelProjectionTest : public ::testing::Test {
 protected:
  // A store whose steps the test drives by hand.
  void Open(PanelProjectionOptions options = {}) {
    options.run_task = false;
    store_.reset();
    store_ = OpenPanelStore(dir_.file("data"), "1", &options);
    ASSERT_TRUE(store_);
  }

  go::Error Write(const std::function<go::Error(Tx&)>& fn) {
    return store_->ExecuteWrite(go::Context::Background(), fn);
  }
  void AddAsset(const std::string& asset) { ASSERT_FALSE(AddAnalyzedAsset(*store_, asset)); }
  void SetNode(const std::string& asset, int status, double progress) {
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec("UPDATE nodes SET status=?, progress=? WHERE workflow_id=?", status, progress, "wf-" + asset);
    }));
  }

  // Reads one batch and publishes it; the number of changed assets.
  int64_t Pass(int limit = 100) {
    PanelProjectionBatch batch;
    EXPECT_FALSE(readPanelProjectionBatch(*store_, go::Context::Background(), limit, &batch));
    int64_t changed = -1;
    go::Error err = publishPanelProjection(*store_, go::Context::Background(), batch, &changed);
    EXPECT_FALSE(err) << err.Text();
    return changed;
  }
  // Seeds and publishes until the backfill is complete and nothing is dirty.
  void CatchUp() {
    for (int i = 0; i < 50 && Meta("ready") == 0; ++i) {
      ASSERT_FALSE(seedPanelProjection(*store_, go::Context::Background()));
      Pass();
    }
    ASSERT_EQ(Meta("ready"), 1);
  }
  int64_t Meta(const std::string& column) {
    return QueryInt(*store_, "SELECT " + column + " FROM task_panel_meta WHERE id=1");
  }

  center::SyncTaskPanelProjectionResponse Feed(const std::string& epoch, int64_t after,
                                               int64_t budget = kNoBudgetLimit) {
    center::SyncTaskPanelProjectionResponse out;
    go::Error err = ReadPanelProjection(*store_, go::Context::Background(), epoch, after, false, 0, budget, &out);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  std::string Epoch() { return store_->panel_projection()->epoch(); }

  static std::vector<std::string> Ids(const center::SyncTaskPanelProjectionResponse& r) {
    std::vector<std::string> ids;
    for (const auto& a : r.upserts()) ids.push_back(a.asset_id());
    return ids;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(PanelProjectionTest, BackfillPublishesEveryAssetThenFeedsOnlyChanges) {
  // Assets written while the projection was off: only the backfill can find them.
  {
    auto off = OpenPanelStore(dir_.file("data"), "0");
    ASSERT_TRUE(off);
    ASSERT_FALSE(off->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
      return tx.conn().ExecScript(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
          "updated_at, context_json) SELECT printf('wf-%03d',i), 'zelkor_asset_analysis', '1', printf('a-%03d',i), "
          "2, i, i, '{\"asset_type\":\"video\"}' FROM n;"
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
          "updated_at) VALUES ('wf-other', 'other', '1', 'z-other', 1, 1, 1);");
    }));
  }
  Open();
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM task_panel_dirty"), 0);

  // 100 assets per seed, in id order, then the completion.
  ASSERT_FALSE(seedPanelProjection(*store_, go::Context::Background()));
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM task_panel_dirty"), 100);
  EXPECT_EQ(QueryInt(*store_, "SELECT backfill_cursor='a-100' FROM task_panel_meta"), 1);
  ASSERT_FALSE(seedPanelProjection(*store_, go::Context::Background()));
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM task_panel_dirty"), 150);
  EXPECT_EQ(Meta("initialized"), 0);
  ASSERT_FALSE(seedPanelProjection(*store_, go::Context::Background()));
  EXPECT_EQ(Meta("initialized"), 1);
  EXPECT_EQ(Meta("source_seq"), 2);

  // Not ready while dirty assets remain.
  EXPECT_EQ(Pass(100), 100);
  EXPECT_EQ(Meta("ready"), 0);
  EXPECT_EQ(Pass(100), 50);
  EXPECT_EQ(Meta("ready"), 1);
  EXPECT_EQ(Meta("published_seq"), 150);
  EXPECT_EQ(QueryInt(*store_, "SELECT count FROM task_panel_counts WHERE classification=2"), 150);  // QUEUEING

  // A reader of another epoch gets everything, in asset order.
  auto full = Feed("", 0);
  EXPECT_TRUE(full.reset_required());
  ASSERT_EQ(full.upserts_size(), 150);
  EXPECT_EQ(full.upserts(0).asset_id(), "a-001");
  EXPECT_EQ(full.upserts(149).asset_id(), "a-150");
  EXPECT_EQ(full.queueing(), 150u);
  EXPECT_FALSE(full.stale());
  EXPECT_FALSE(full.initializing());
  EXPECT_EQ(full.epoch(), Epoch());
  EXPECT_EQ(full.revision(), 150);

  // Caught up: counts only.
  auto none = Feed(Epoch(), full.revision());
  EXPECT_FALSE(none.reset_required());
  EXPECT_EQ(none.upserts_size(), 0);
  EXPECT_EQ(none.queueing(), 150u);

  // Three changes of one asset, a removal and an untouched identical recompute.
  ASSERT_FALSE(Write([](Tx& tx) { return InsertPanelNodeTx(tx, "wf-007", "asr", kRunning, 0.2); }));
  SetNode("007", kRunning, 0.6);
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE nodes SET progress=0.9 WHERE workflow_id='wf-007'");
  }));
  ASSERT_FALSE(Write([](Tx& tx) { return tx.Exec("DELETE FROM workflows WHERE workflow_id='wf-009'"); }));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("INSERT INTO task_panel_dirty VALUES ('a-011', 1, 1, 1)");
  }));
  const int64_t rows_before = QueryInt(*store_, "SELECT count(*) FROM task_panel_changes");
  EXPECT_EQ(Pass(), 2);  // a-011 recomputed identical: no change row
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM task_panel_changes"), rows_before + 2);
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM task_panel_dirty"), 0);

  auto delta = Feed(Epoch(), none.revision());
  EXPECT_FALSE(delta.reset_required());
  EXPECT_EQ(delta.base_revision(), none.revision());
  ASSERT_EQ(Ids(delta), std::vector<std::string>{"a-007"});
  EXPECT_EQ(delta.upserts(0).classification(), center::TASK_PANEL_CLASSIFICATION_ANALYZING);
  EXPECT_EQ(delta.upserts(0).stages(0).progress(), 31u);  // asr weight 0.35 × 90
  ASSERT_EQ(delta.removed_asset_ids_size(), 1);
  EXPECT_EQ(delta.removed_asset_ids(0), "a-009");
  EXPECT_EQ(delta.queueing(), 148u);
  EXPECT_EQ(delta.analyzing(), 1u);
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM task_panel_projection WHERE asset_id='a-009'"), 0);
}

TEST_F(PanelProjectionTest, AChangeAfterTheBatchWasReadStaysDirtyForTheNextPass) {
  Open();
  AddAsset("A");
  AddAsset("B");
  CatchUp();
  SetNode("A", kFailed, 0.5);
  SetNode("B", kFailed, 0.5);
  PanelProjectionBatch batch;
  ASSERT_FALSE(readPanelProjectionBatch(*store_, go::Context::Background(), 100, &batch));
  ASSERT_EQ(batch.Assets.size(), 2u);
  SetNode("A", kSucceeded, 1);  // arrives between the read and the publication
  int64_t changed = 0;
  ASSERT_FALSE(publishPanelProjection(*store_, go::Context::Background(), batch, &changed));
  EXPECT_EQ(changed, 1);
  auto dirty = testing::DirtyRows(*store_);
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty.count("A"), 1u);
  EXPECT_EQ(Meta("ready"), 1);  // ready stays once reached

  // Freshness: the pending change is visible to readers until it is published.
  auto stale = Feed(Epoch(), Meta("published_seq"));
  EXPECT_TRUE(stale.stale());
  EXPECT_EQ(stale.pending_assets(), 1);
  EXPECT_EQ(stale.covered_source_seq(), dirty.at("A").first_seq - 1);
  EXPECT_EQ(stale.error(), 1u);
  EXPECT_EQ(Pass(), 1);
  auto fresh = Feed(Epoch(), stale.revision());
  EXPECT_FALSE(fresh.stale());
  EXPECT_EQ(fresh.covered_source_seq(), Meta("source_seq"));
  ASSERT_EQ(fresh.upserts_size(), 1);
  EXPECT_EQ(fresh.upserts(0).asset_id(), "A");
}

TEST_F(PanelProjectionTest, BarrierFollowsTheCallersEpoch) {
  Open();
  AddAsset("A");
  CatchUp();
  const int64_t source = Meta("source_seq");
  const struct {
    const char* what;
    bool own_epoch;
    int64_t min_source_seq;
    bool capture;
    int64_t barrier;
  } cases[] = {
      {"own epoch keeps the caller's sequence", true, 1, false, 1},
      {"another epoch's sequence means nothing here", false, 1, false, source},
      {"another epoch without a sequence", false, 0, false, 0},
      {"capture raises to the current sequence", true, 1, true, source},
      {"capture never lowers", true, source + 5, true, source + 5},
  };
  for (const auto& c : cases) {
    center::SyncTaskPanelProjectionResponse out;
    ASSERT_FALSE(ReadPanelProjection(*store_, go::Context::Background(), c.own_epoch ? Epoch() : "old", 0, c.capture,
                                     c.min_source_seq, kNoBudgetLimit, &out));
    EXPECT_EQ(out.barrier_source_seq(), c.barrier) << c.what;
    EXPECT_EQ(out.stale(), out.covered_source_seq() < c.barrier) << c.what;
  }
}

TEST_F(PanelProjectionTest, PruningAndTheLogLimitSendFallenBehindReadersTheWholeProjection) {
  PanelProjectionOptions options;
  options.max_changes = 3;
  Open(options);
  for (const char* asset : {"A", "B", "C", "D", "E"}) AddAsset(asset);
  CatchUp();
  // Five revisions published, only the newest three kept.
  EXPECT_EQ(Meta("published_seq"), 5);
  EXPECT_EQ(Meta("retained_after"), 2);
  EXPECT_EQ(QueryInt(*store_, "SELECT min(revision) FROM task_panel_changes"), 3);

  const struct {
    const char* what;
    int64_t after;
    bool reset;
  } cases[] = {
      {"behind the retained log", 1, true},
      {"at the retained edge", 2, false},
      {"ahead of the publisher", 6, true},
      {"caught up", 5, false},
  };
  for (const auto& c : cases) {
    auto out = Feed(Epoch(), c.after);
    EXPECT_EQ(out.reset_required(), c.reset) << c.what;
    EXPECT_EQ(out.upserts_size(), c.reset ? 5 : 5 - c.after) << c.what;
  }

  // Nothing is old enough yet; half an hour later everything is.
  int64_t deleted = -1;
  ASSERT_FALSE(prunePanelProjection(*store_, go::Context::Background(), std::chrono::system_clock::now(), &deleted));
  EXPECT_EQ(deleted, 0);
  ASSERT_FALSE(prunePanelProjection(*store_, go::Context::Background(),
                                    std::chrono::system_clock::now() + 31min, &deleted));
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(Meta("retained_after"), 5);
  EXPECT_TRUE(Feed(Epoch(), 4).reset_required());
  EXPECT_FALSE(Feed(Epoch(), 5).reset_required());

  std::string state;
  ASSERT_FALSE(panelProjectionState(*store_, go::Context::Background(), &state));
  EXPECT_EQ(state, R"({"initialized":true,"pending":0,"published":5,"source":)" +
                       std::to_string(Meta("source_seq")) + "}");
}

TEST_F(PanelProjectionTest, EachStartIsANewEpochThatTheOldEpochsReadersStartOverFrom) {
  Open();
  AddAsset("A");
  AddAsset("B");
  CatchUp();
  const std::string first = Epoch();
  const int64_t revision = Meta("published_seq");
  Open();  // the same files again
  EXPECT_NE(Epoch(), first);
  EXPECT_EQ(Meta("published_seq"), revision);  // revisions persist across starts
  auto old_reader = Feed(first, revision);
  EXPECT_TRUE(old_reader.reset_required());
  EXPECT_EQ(old_reader.upserts_size(), 2);
  EXPECT_FALSE(Feed(Epoch(), revision).reset_required());
}

// A change log lost between two starts is rebuilt with revisions above every one published
// before, so a reader that resumes from the rebuilt projection misses none of the new changes.
TEST_F(PanelProjectionTest, ALostChangeLogNeverReusesPublishedRevisions) {
  Open();
  AddAsset("A");
  AddAsset("B");
  CatchUp();
  for (double progress : {0.6, 0.7, 0.8}) {
    SetNode("A", kRunning, progress);
    Pass();
  }
  const int64_t before = Meta("published_seq");
  ASSERT_EQ(before, 5);
  ASSERT_FALSE(Write([](Tx& tx) { return tx.conn().ExecScript("DROP TABLE task_panel_changes"); }));

  Open();
  CatchUp();
  auto full = Feed("", 0);  // a reader of the earlier start
  ASSERT_TRUE(full.reset_required());
  EXPECT_GT(full.revision(), before);
  SetNode("B", kFailed, 0.5);
  EXPECT_EQ(Pass(), 1);
  auto delta = Feed(Epoch(), full.revision());
  EXPECT_FALSE(delta.reset_required());
  EXPECT_EQ(Ids(delta), std::vector<std::string>{"B"});
}

TEST_F(PanelProjectionTest, AnAnswerOverTheBudgetFailsWithTheCapacityError) {
  Open();
  AddAsset("A");
  AddAsset("B");
  CatchUp();
  int64_t payloads = QueryInt(*store_, "SELECT sum(4*(length(asset_id)+length(payload))+512) FROM task_panel_projection");
  center::SyncTaskPanelProjectionResponse out;
  go::Error err = ReadPanelProjection(*store_, go::Context::Background(), "", 0, false, 0, payloads - 1, &out);
  EXPECT_TRUE(go::Is(err, ErrPanelProjectionCapacity()));
  EXPECT_EQ(err.Text(), "projection sync capacity exceeded");
  EXPECT_EQ(out.upserts_size(), 0);
  EXPECT_EQ(Feed("", 0, payloads).upserts_size(), 2);
}

TEST_F(PanelProjectionTest, AnUndecodableRowFailsTheFeedUntilTheAssetIsPublishedAgain) {
  Open();
  AddAsset("A");
  AddAsset("B");
  CatchUp();
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE task_panel_projection SET payload=x'ffffffff' WHERE asset_id='A'");
  }));
  center::SyncTaskPanelProjectionResponse out;
  go::Error err = ReadPanelProjection(*store_, go::Context::Background(), "", 0, false, 0, kNoBudgetLimit, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("decode task panel projection row \"A\""), std::string::npos) << err.Text();
  // Incremental readers and the rest of the store are unaffected.
  EXPECT_FALSE(Feed(Epoch(), Meta("published_seq")).reset_required());
  AddAsset("C");

  // The next publication of the asset replaces the damaged bytes.
  SetNode("A", kRunning, 0.7);
  Pass();
  auto healed = Feed("", 0);
  ASSERT_EQ(Ids(healed), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(PanelProjectionSwitchOff, NoTaskNoPoolAndNoProjection) {
  zelkor::testing::TempDir dir;
  auto store = OpenPanelStore(dir.file("data"), "0");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->PanelProjectionEnabled());
  EXPECT_EQ(store->panel_projection(), nullptr);
  EXPECT_EQ(store->projection_read_pool(), nullptr);
  center::SyncTaskPanelProjectionResponse out;
  EXPECT_TRUE(ReadPanelProjection(*store, go::Context::Background(), "", 0, false, 0, kNoBudgetLimit, &out));
}

// Lines the task logs, for tests that wait for one.
class LogSink {
 public:
  std::function<void(const std::string&)> Writer() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  bool Has(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `done` every few milliseconds for up to `limit`.
bool Eventually(const std::function<bool()>& done, go::Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(PanelProjectionTask, BackfillsThenPublishesEachWriteWhenTheWriterWakesIt) {
  zelkor::testing::TempDir dir;
  PanelProjectionOptions options;
  options.tick = std::chrono::hours(1);  // only a wake signal can start a pass once idle
  LogSink log;
  options.log = log.Writer();
  auto store = OpenPanelStore(dir.file("data"), "1", &options);
  ASSERT_TRUE(store);
  ASSERT_FALSE(AddAnalyzedAsset(*store, "A"));
  const std::string epoch = store->panel_projection()->epoch();
  auto feed = [&](int64_t after) {
    center::SyncTaskPanelProjectionResponse out;
    EXPECT_FALSE(ReadPanelProjection(*store, go::Context::Background(), epoch, after, false, 0, kNoBudgetLimit, &out));
    return out;
  };
  ASSERT_TRUE(Eventually([&] {
    auto out = feed(0);
    return !out.stale() && out.upserts_size() == 1;
  }));
  const int64_t revision = feed(0).revision();

  ASSERT_FALSE(store->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
    return tx.Exec("UPDATE nodes SET status=7 WHERE workflow_id='wf-A'");
  }));
  center::SyncTaskPanelProjectionResponse out;
  ASSERT_TRUE(Eventually([&] {
    out = feed(revision);
    return out.upserts_size() == 1;
  }));
  EXPECT_EQ(out.upserts(0).classification(), center::TASK_PANEL_CLASSIFICATION_ERROR);
  EXPECT_FALSE(out.failed());
  EXPECT_TRUE(log.Has("[WARN] [TaskPanelProjection] readPool=projection "));
  EXPECT_FALSE(store->Close());
  EXPECT_TRUE(store->panel_projection()->done());
}

TEST(PanelProjectionTask, FailedPassesAreRetriedAndReportedUntilTheProjectionIsWhole) {
  zelkor::testing::TempDir dir;
  PanelProjectionOptions options;
  options.tick = 10ms;
  options.retry_base = 1ms;
  options.log_soon = 0ms;  // a line at every turn between failure and success
  LogSink log;
  options.log = log.Writer();
  auto store = OpenPanelStore(dir.file("data"), "1", &options);
  ASSERT_TRUE(store);
  auto write = [&](const std::string& sql) {
    return store->ExecuteWrite(go::Context::Background(), [&](Tx& tx) { return tx.conn().ExecScript(sql); });
  };
  ASSERT_FALSE(AddAnalyzedAsset(*store, "A"));
  const std::string epoch = store->panel_projection()->epoch();
  center::SyncTaskPanelProjectionResponse out;
  auto feed = [&](int64_t after) {
    return !ReadPanelProjection(*store, go::Context::Background(), epoch, after, false, 0, kNoBudgetLimit, &out);
  };
  ASSERT_TRUE(Eventually([&] { return feed(0) && !out.stale() && out.upserts_size() == 1; }));
  const int64_t revision = out.revision();

  // The projection rows go missing while the store runs: publications fail, everything else
  // goes on, and readers see the failure.
  ASSERT_FALSE(write("ALTER TABLE task_panel_projection RENAME TO task_panel_projection_away"));
  ASSERT_FALSE(write("UPDATE nodes SET status=7 WHERE workflow_id='wf-A'"));
  ASSERT_TRUE(Eventually([&] { return store->panel_projection()->failed(); }));
  ASSERT_TRUE(feed(revision));
  EXPECT_TRUE(out.failed());
  EXPECT_TRUE(out.stale());
  EXPECT_EQ(out.pending_assets(), 1);
  EXPECT_TRUE(Eventually([&] { return log.Has("failed=true phase=publish reason=storage"); }));

  // Back in place: the next retry publishes the change that waited.
  ASSERT_FALSE(write("ALTER TABLE task_panel_projection_away RENAME TO task_panel_projection"));
  ASSERT_TRUE(Eventually([&] { return feed(revision) && !out.stale() && out.upserts_size() == 1; }));
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.upserts(0).classification(), center::TASK_PANEL_CLASSIFICATION_ERROR);
  EXPECT_FALSE(store->panel_projection()->done());
}

// Overwrites the pages of the projection's row table and its key index with garbage, the way a
// damaged disk would.
void DamageProjectionPages(const std::string& data) {
  std::vector<int64_t> pages;
  int64_t page_size = 0;
  {
    std::unique_ptr<Conn> conn;
    ASSERT_FALSE(Conn::Open(data + "/schedule.db", "", {}, &conn));
    go::Error err;
    Stmt s = conn->Prepare("SELECT rootpage FROM sqlite_master WHERE tbl_name='task_panel_projection'", &err);
    ASSERT_FALSE(err);
    while (s.Step(&err)) pages.push_back(s.Int(0));
    Stmt size = conn->Prepare("PRAGMA page_size", &err);
    ASSERT_FALSE(size.StepRow());
    page_size = size.Int(0);
  }
  ASSERT_FALSE(pages.empty());
  std::fstream file(data + "/schedule.db", std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(page_size, '\xff');
  for (int64_t page : pages) {
    file.seekp((page - 1) * page_size);
    file.write(garbage.data(), page_size);
  }
}

TEST(PanelProjectionTask, ACorruptProjectionStopsTheTaskButNotTheStore) {
  zelkor::testing::TempDir dir;
  const std::string data = dir.file("data");
  {
    PanelProjectionOptions options;
    options.run_task = false;
    auto store = OpenPanelStore(data, "1", &options);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->ExecuteWrite(go::Context::Background(), [](Tx& tx) -> go::Error {
      if (go::Error e = InsertPanelWorkflowTx(tx, {.workflow_id = "wf-A", .asset_id = "A"})) return e;
      return tx.Exec("INSERT INTO task_panel_projection VALUES ('A', 1, 2, x'0a0141')");
    }));
  }  // closing the last connection moves the log into the file
  DamageProjectionPages(data);

  PanelProjectionOptions options;
  options.retry_base = 1ms;
  LogSink log;
  options.log = log.Writer();
  auto store = OpenPanelStore(data, "1", &options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Eventually([&] { return store->panel_projection()->done(); }));
  EXPECT_TRUE(log.Has("[ERROR] [TaskPanelProjection] stopped databaseCode=11 reason=database_integrity"));
  EXPECT_TRUE(store->panel_projection()->failed());

  // Writes and reads outside the projection go on, and still mark assets for a later repair.
  center::Workflow w;
  w.set_workflow_id("wf-B");
  w.set_template_id(kAssetAnalysisTemplate);
  w.set_asset_id("B");
  ASSERT_FALSE(SaveWorkflow(*store, go::Context::Background(), w));
  center::Workflow read;
  ASSERT_FALSE(GetWorkflow(*store, go::Context::Background(), "wf-B", &read));
  EXPECT_EQ(testing::DirtyRows(*store).count("B"), 1u);
  // The feed reports the failure (its counts do not need the damaged pages).
  center::SyncTaskPanelProjectionResponse out;
  ASSERT_FALSE(ReadPanelProjection(*store, go::Context::Background(), store->panel_projection()->epoch(), 0, false, 0,
                                   kNoBudgetLimit, &out));
  EXPECT_TRUE(out.failed());
  EXPECT_TRUE(out.stale());
  EXPECT_FALSE(store->Close());
}

}  // namespace
}  // namespace norvik::storage
