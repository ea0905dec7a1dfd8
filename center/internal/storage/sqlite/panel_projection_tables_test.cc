// The task-panel projection's switch, tables and dirty-marking triggers, on real store files:
// which writes mark which asset, in the same transaction, and what turning the switch off and
// on, or a damaged set of projection tables, does at the next opening.
#include "center/internal/storage/sqlite/panel_projection_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "center/internal/storage/sqlite/panel_projection_test_util.h"
#include "center/internal/storage/sqlite/test_query.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using testing::DirtyRows;
using testing::OpenPanelStore;
using testing::QueryInt;

TEST(PanelProjectionSwitch, OnlyExactlyZeroTurnsTheProjectionOff) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, true}, {"0", false}, {"", true}, {"1", true}, {"00", true}, {"off", true}, {" 0", true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("NVK_TASK_PANEL_PROJECTION", c.value->c_str(), 1);
    } else {
      unsetenv("NVK_TASK_PANEL_PROJECTION");
    }
    EXPECT_EQ(PanelProjectionSwitchOn(), c.on) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
  unsetenv("NVK_TASK_PANEL_PROJECTION");
}

class PanelTriggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenPanelStore(dir_.file("data"), "1");
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->PanelProjectionEnabled());
    ASSERT_FALSE(Exec(
        "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at) "
        "VALUES ('wf-a','zelkor_asset_analysis','1','A',2,1,1), ('wf-b','zelkor_asset_analysis','1','B',2,1,1), "
        "('wf-x','other','1','X',2,1,1);"
        "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
        "template_node_id) VALUES ('wf-a','n-1','asr',1,1,'[]',1,'asr'), ('wf-x','n-1','asr',1,1,'[]',1,'asr');"
        "INSERT INTO workflow_rebuilds (id, template_id, asset_id, revision, template_version, priority, "
        "green_channel, created_at, paused) VALUES (1,'zelkor_asset_analysis','A','r1','1',50,0,1,0), "
        "(2,'other','X','r1','1',50,0,1,0);"
        "DELETE FROM task_panel_dirty;"));
  }

  go::Error Exec(const std::string& sql) {
    return store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) { return tx.conn().ExecScript(sql); });
  }
  int64_t SourceSeq() { return QueryInt(*store_, "SELECT source_seq FROM task_panel_meta WHERE id=1"); }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(PanelTriggersTest, EachKindOfWriteMarksExactlyItsAssets) {
  // Run in order: each write starts from the state the previous ones left.
  const struct {
    const char* what;
    const char* sql;
    std::set<std::string> assets;
    int64_t seq_step;
  } cases[] = {
      {"insert asset-analysis workflow",
       "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at) "
       "VALUES ('wf-c','zelkor_asset_analysis','1','C',1,1,1)",
       {"C"}, 1},
      {"insert other workflow",
       "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at) "
       "VALUES ('wf-y','other','1','Y',1,1,1)",
       {}, 0},
      {"workflow status", "UPDATE workflows SET status=5 WHERE workflow_id='wf-a'", {"A"}, 1},
      {"workflow status unchanged", "UPDATE workflows SET status=5 WHERE workflow_id='wf-a'", {}, 0},
      {"untracked workflow column", "UPDATE workflows SET priority=9 WHERE workflow_id='wf-a'", {}, 0},
      {"workflow context", "UPDATE workflows SET context_json='{}' WHERE workflow_id='wf-b'", {"B"}, 1},
      {"workflow moves to another asset", "UPDATE workflows SET asset_id='D' WHERE workflow_id='wf-c'", {"C", "D"}, 1},
      {"workflow becomes asset analysis",
       "UPDATE workflows SET template_id='zelkor_asset_analysis' WHERE workflow_id='wf-y'", {"Y"}, 1},
      {"other workflow status", "UPDATE workflows SET status=4 WHERE workflow_id='wf-x'", {}, 0},
      {"insert node",
       "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at) VALUES "
       "('wf-a','n-2','vlm',1,1,'[]',1)",
       {"A"}, 1},
      {"insert node of other workflow",
       "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at) VALUES "
       "('wf-x','n-2','vlm',1,1,'[]',1)",
       {}, 0},
      {"node status", "UPDATE nodes SET status=4 WHERE workflow_id='wf-a' AND node_id='n-1'", {"A"}, 1},
      {"node progress", "UPDATE nodes SET progress=0.5 WHERE workflow_id='wf-a' AND node_id='n-1'", {"A"}, 1},
      {"untracked node column",
       "UPDATE nodes SET progress_message='half', attempt_count=2 WHERE workflow_id='wf-a' AND node_id='n-1'", {}, 0},
      {"node of other workflow", "UPDATE nodes SET status=4 WHERE workflow_id='wf-x'", {}, 0},
      {"node moves to another workflow", "UPDATE nodes SET workflow_id='wf-b' WHERE workflow_id='wf-a' AND node_id='n-2'",
       {"A", "B"}, 1},
      {"delete node", "DELETE FROM nodes WHERE workflow_id='wf-b' AND node_id='n-2'", {"B"}, 1},
      {"rebuild source added", "INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('wf-a',1)",
       {"A"}, 1},
      {"rebuild source moved", "UPDATE workflow_rebuild_sources SET workflow_id='wf-b' WHERE workflow_id='wf-a'",
       {"A", "B"}, 1},
      {"rebuild source removed", "DELETE FROM workflow_rebuild_sources WHERE workflow_id='wf-b'", {"B"}, 1},
      {"rebuild source of other workflow",
       "INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('wf-x',2)", {}, 0},
      {"rebuild deferral", "UPDATE workflow_rebuilds SET deferred_reason='busy', deferred_attempts=1 WHERE id=1",
       {"A"}, 1},
      {"rebuild completion", "UPDATE workflow_rebuilds SET completed=1 WHERE id=1", {"A"}, 1},
      {"untracked rebuild column", "UPDATE workflow_rebuilds SET priority=1 WHERE id=1", {}, 0},
      // The trigger fires for any template; only asset-analysis rebuilds yield an asset.
      {"other rebuild deferral", "UPDATE workflow_rebuilds SET deferred_reason='busy' WHERE id=2", {}, 1},
      {"delete asset-analysis workflow", "DELETE FROM workflows WHERE workflow_id='wf-c'", {"D"}, 1},
      {"delete other workflow", "DELETE FROM workflows WHERE workflow_id='wf-x'", {}, 0},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Exec("DELETE FROM task_panel_dirty"));
    const int64_t before = SourceSeq();
    ASSERT_FALSE(Exec(c.sql)) << c.what;
    const int64_t after = SourceSeq();
    EXPECT_EQ(after - before, c.seq_step) << c.what;
    std::set<std::string> marked;
    for (const auto& [asset, row] : DirtyRows(*store_)) {
      marked.insert(asset);
      EXPECT_EQ(row.first_seq, after) << c.what << " " << asset;
      EXPECT_EQ(row.last_seq, after) << c.what << " " << asset;
      EXPECT_GT(row.dirty_at, 0) << c.what;
      EXPECT_EQ(row.dirty_at % 1000, 0) << c.what;
    }
    EXPECT_EQ(marked, c.assets) << c.what;
  }
}

TEST_F(PanelTriggersTest, RepeatedChangesKeepTheFirstMarkAndAnAbortedWriteLeavesNone) {
  ASSERT_FALSE(Exec("UPDATE workflows SET status=3 WHERE workflow_id='wf-a'"));
  const int64_t first = SourceSeq();
  ASSERT_FALSE(Exec("UPDATE nodes SET status=4 WHERE workflow_id='wf-a'"));
  const int64_t last = SourceSeq();
  auto rows = DirtyRows(*store_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("A").first_seq, first);
  EXPECT_EQ(rows.at("A").last_seq, last);
  EXPECT_EQ(last, first + 1);

  // The mark is part of the write: rolled back with it.
  const go::Error refused = go::New("refused");
  go::Error err = store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) -> go::Error {
    if (go::Error e = tx.Exec("UPDATE workflows SET status=5 WHERE workflow_id='wf-b'")) return e;
    return refused;
  });
  EXPECT_TRUE(go::Is(err, refused));
  EXPECT_EQ(SourceSeq(), last);
  EXPECT_EQ(DirtyRows(*store_).count("B"), 0u);
}

TEST_F(PanelTriggersTest, WorkflowSavesMarkTheirInputChange) {
  center::Workflow w;
  w.set_workflow_id("wf-s");
  w.set_template_id(kAssetAnalysisTemplate);
  w.set_template_version("1");
  w.set_asset_id("S");
  w.set_status(center::WORKFLOW_STATUS_PENDING);
  *w.mutable_created_at() = *FromMS(1000);
  w.mutable_input()->set_json(R"({"generation":1})");
  const int64_t before = SourceSeq();
  ASSERT_FALSE(SaveWorkflow(*store_, go::Context::Background(), w));
  // The insert trigger and the input mark.
  EXPECT_EQ(SourceSeq(), before + 2);
  EXPECT_EQ(DirtyRows(*store_).at("S").first_seq, before + 1);
  EXPECT_EQ(DirtyRows(*store_).at("S").last_seq, before + 2);

  // Only the input changes: no trigger fires, the save still marks the asset.
  ASSERT_FALSE(Exec("DELETE FROM task_panel_dirty"));
  w.mutable_input()->set_json(R"({"generation":2})");
  ASSERT_FALSE(SaveWorkflow(*store_, go::Context::Background(), w));
  EXPECT_EQ(SourceSeq(), before + 3);
  EXPECT_EQ(DirtyRows(*store_).at("S").first_seq, before + 3);

  // Another template's save counts the change but marks nothing.
  ASSERT_FALSE(Exec("DELETE FROM task_panel_dirty"));
  w.set_workflow_id("wf-t");
  w.set_template_id("other");
  ASSERT_FALSE(SaveWorkflow(*store_, go::Context::Background(), w));
  EXPECT_EQ(SourceSeq(), before + 4);
  EXPECT_TRUE(DirtyRows(*store_).empty());
}

int64_t TriggerCount(Storage& store) {
  return QueryInt(store, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'task_panel_%'");
}

TEST(PanelProjectionMigration, OffOnAFreshFolderCreatesNothingAndSavesStillWork) {
  zelkor::testing::TempDir dir;
  auto store = OpenPanelStore(dir.file("data"), "0");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->PanelProjectionEnabled());
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'task_panel%'"), 0);
  center::Workflow w;
  w.set_workflow_id("wf-1");
  w.set_template_id(kAssetAnalysisTemplate);
  w.set_asset_id("A");
  EXPECT_FALSE(SaveWorkflow(*store, go::Context::Background(), w));
}

TEST(PanelProjectionMigration, SwitchingOffKeepsRowsAndSwitchingOnAgainStartsOver) {
  zelkor::testing::TempDir dir;
  const std::string data = dir.file("data");
  {
    auto store = OpenPanelStore(data, "1");
    ASSERT_TRUE(store);
    EXPECT_EQ(TriggerCount(*store), 10);
    EXPECT_EQ(QueryInt(*store, "SELECT schema_version*10+enabled FROM task_panel_meta"), 51);
    ASSERT_FALSE(store->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
      return tx.conn().ExecScript(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, "
          "updated_at) VALUES ('wf-a','zelkor_asset_analysis','1','A',2,1,1);"
          "INSERT INTO task_panel_projection VALUES ('A', 1, 1, x'0a0141');"
          "INSERT INTO task_panel_counts VALUES (1, 1);"
          "INSERT INTO task_panel_changes (asset_id, payload, created_at) VALUES ('A', x'0a0141', 1);"
          "UPDATE task_panel_meta SET initialized=1, ready=1, backfill_cursor='A', published_seq=1;");
    }));
  }
  {
    auto store = OpenPanelStore(data, "0");
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->PanelProjectionEnabled());
    EXPECT_EQ(TriggerCount(*store), 0);
    EXPECT_EQ(QueryInt(*store,
                       "SELECT enabled + initialized + ready + length(backfill_cursor) FROM task_panel_meta WHERE id=1"),
              0);
    EXPECT_EQ(QueryInt(*store, "SELECT (SELECT count(*) FROM task_panel_projection) + (SELECT count(*) FROM "
                               "task_panel_changes) + (SELECT count(*) FROM task_panel_counts)"),
              3);
    // Nothing marks any more; the mark of the earlier run stays.
    const int64_t seq = QueryInt(*store, "SELECT source_seq FROM task_panel_meta");
    ASSERT_FALSE(store->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
      return tx.Exec("UPDATE workflows SET status=5 WHERE workflow_id='wf-a'");
    }));
    EXPECT_EQ(QueryInt(*store, "SELECT source_seq FROM task_panel_meta"), seq);
    EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM task_panel_dirty"), 1);
  }
  {
    auto store = OpenPanelStore(data, "yes");
    ASSERT_TRUE(store);
    EXPECT_EQ(TriggerCount(*store), 10);
    EXPECT_EQ(QueryInt(*store, "SELECT schema_version*10+enabled FROM task_panel_meta"), 51);
    EXPECT_EQ(QueryInt(*store, "SELECT (SELECT count(*) FROM task_panel_projection) + (SELECT count(*) FROM "
                               "task_panel_changes) + (SELECT count(*) FROM task_panel_counts) + (SELECT count(*) "
                               "FROM task_panel_dirty)"),
              0);
  }
}

// What a damaged set of projection tables looks like at the next opening: each damage leads to
// a complete rebuild, never to a store that fails to open.
TEST(PanelProjectionMigration, DamagedProjectionTablesAreRebuiltAtTheNextOpening) {
  const struct {
    const char* what;
    const char* damage;
  } cases[] = {
      {"older format", "UPDATE task_panel_meta SET schema_version=3"},
      {"meta row lost", "DELETE FROM task_panel_meta"},
      {"meta table lost", "DROP TABLE task_panel_meta"},
      {"count table lost", "DROP TABLE task_panel_counts"},
      {"dirty table lost", "DROP TABLE task_panel_dirty"},
  };
  for (const auto& c : cases) {
    zelkor::testing::TempDir dir;
    const std::string data = dir.file("data");
    {
      auto store = OpenPanelStore(data, "1");
      ASSERT_TRUE(store);
      ASSERT_FALSE(store->ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
        return tx.conn().ExecScript(
            std::string("INSERT INTO task_panel_projection VALUES ('A', 1, 1, x'0a0141');"
                        "INSERT INTO task_panel_changes (asset_id, payload, created_at) VALUES ('A', x'0a0141', 1);"
                        "UPDATE task_panel_meta SET initialized=1, ready=1, published_seq=1, backfill_cursor='A';") +
            c.damage);
      })) << c.what;
    }
    auto store = OpenPanelStore(data, "1");
    ASSERT_TRUE(store) << c.what;
    EXPECT_EQ(TriggerCount(*store), 10) << c.what;
    EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM task_panel_meta WHERE id=1 AND schema_version=5 AND enabled=1 "
                               "AND initialized=0 AND ready=0 AND backfill_cursor=''"),
              1)
        << c.what;
    EXPECT_EQ(QueryInt(*store, "SELECT (SELECT count(*) FROM task_panel_projection) + (SELECT count(*) FROM "
                               "task_panel_changes)"),
              0)
        << c.what;
  }
}

}  // namespace
}  // namespace norvik::storage
