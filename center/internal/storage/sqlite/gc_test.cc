// IO collections: the succeeded-workflow and asset collections under each retention policy, the
// markers they leave, rollback on a failing step, giving pages back, the hook on a workflow's
// output, and the compaction of superseded history.
#include "center/internal/storage/sqlite/gc.h"

#include <gtest/gtest.h>

#include "center/internal/storage/sqlite/archive_queue.h"
#include "center/internal/storage/sqlite/gc_test_rows.h"
#include "center/internal/storage/sqlite/workflows.h"

namespace norvik::storage {
namespace {

using testing::NodeRow;
using testing::WorkflowRow;

class GCTest : public testing::GCStoreTest {
 protected:
  // A node with input, output and two attempts' chunks, and the given policies.
  void AddFullNode(const std::string& workflow_id, const std::string& node_id, int input_gc_on, int output_gc_on,
                   int chunks_gc_on) {
    AddNode({.workflow_id = workflow_id,
             .node_id = node_id,
             .input_gc_on = input_gc_on,
             .output_gc_on = output_gc_on,
             .chunks_gc_on = chunks_gc_on});
    AddInput(workflow_id, node_id, R"({"path":"/a"})");  // 13 characters, stored twice
    AddOutput(workflow_id, node_id, R"({"text":"hello"})");  // 16 bytes
    const std::string t1 = workflow_id + "-" + node_id + "-1", t2 = workflow_id + "-" + node_id + "-2";
    AddTask(t1, workflow_id, node_id, 4, 1);
    AddTask(t2, workflow_id, node_id, 3, 2);
    AddChunk(t1, 0, "abc", false);
    AddChunk(t2, 0, "abcd", false);
    AddChunk(t2, 1, "ef", true);
  }
  int64_t ChunkRows(const std::string& workflow_id, const std::string& node_id) {
    const std::string tasks =
        "(SELECT task_id FROM tasks WHERE workflow_id = '" + workflow_id + "' AND node_id = '" + node_id + "')";
    return Count("SELECT COUNT(*) FROM io.tasks_io_chunks WHERE task_id IN " + tasks) +
           Count("SELECT COUNT(*) FROM io.tasks_io_summary WHERE task_id IN " + tasks);
  }
};

TEST_F(GCTest, EffectiveIOGCOnTurnsUnspecifiedIntoNever) {
  EXPECT_EQ(EffectiveIOGCOn(0), center::IO_GC_ON_NEVER);
  for (int v = 1; v <= 4; ++v) EXPECT_EQ(EffectiveIOGCOn(v), static_cast<center::IOGCOn>(v));
}

TEST_F(GCTest, SucceededWorkflowCollectionFreesOnlyWorkflowSucceededPolicies) {
  AddWorkflow({.id = "wf-1"});
  AddFullNode("wf-1", "all", 3, 3, 3);
  AddFullNode("wf-1", "keep", 2, 4, 1);
  AddFullNode("wf-1", "mixed", 0, 3, 2);
  ASSERT_FALSE(GarbageCollectSucceededWorkflowIO(*store_, bg_, "wf-1"));

  // Sizes: the input's text plus its payload; the stored output; every attempt's chunk bytes.
  EXPECT_EQ(Marker("wf-1", "all", "input"), std::make_pair(3, int64_t{26}));
  EXPECT_EQ(Marker("wf-1", "all", "output"), std::make_pair(3, int64_t{16}));
  EXPECT_EQ(Marker("wf-1", "all", "chunks"), std::make_pair(3, int64_t{9}));
  EXPECT_FALSE(HasPayload("wf-1", "all", "input"));
  EXPECT_FALSE(HasPayload("wf-1", "all", "output"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.nodes_io WHERE node_id = 'all'"), 0);
  EXPECT_EQ(ChunkRows("wf-1", "all"), 0);

  for (const char* type : {"input", "output", "chunks"}) EXPECT_FALSE(Marker("wf-1", "keep", type)) << type;
  EXPECT_TRUE(HasPayload("wf-1", "keep", "input"));
  EXPECT_TRUE(HasPayload("wf-1", "keep", "output"));
  EXPECT_EQ(ChunkRows("wf-1", "keep"), 5);  // three chunks, two summaries

  EXPECT_FALSE(Marker("wf-1", "mixed", "input"));
  EXPECT_TRUE(Marker("wf-1", "mixed", "output"));
  EXPECT_FALSE(Marker("wf-1", "mixed", "chunks"));
  EXPECT_EQ(ChunkRows("wf-1", "mixed"), 5);
  // Rows of the graph itself stay.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE workflow_id = 'wf-1'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE workflow_id = 'wf-1'"), 6);
}

TEST_F(GCTest, RepeatedCollectionKeepsFirstSizeAndMovesTime) {
  AddWorkflow({.id = "wf-1"});
  AddNode({.workflow_id = "wf-1", .node_id = "with"});
  AddNode({.workflow_id = "wf-1", .node_id = "without"});
  AddOutput("wf-1", "with", "0123456789");
  auto collect = [&](const std::string& node) {
    return Write([&](Tx& tx) { return GCNodePayloadTx(tx, "wf-1", node, "output", center::IO_GC_ON_ARCHIVED); });
  };
  ASSERT_FALSE(collect("with"));
  ASSERT_FALSE(collect("without"));
  EXPECT_EQ(Marker("wf-1", "with", "output"), std::make_pair(2, int64_t{10}));
  EXPECT_EQ(Marker("wf-1", "without", "output"), std::make_pair(2, int64_t{0}));

  Exec("UPDATE io.node_io_gc SET gc_at = 1");
  ASSERT_FALSE(Write([&](Tx& tx) { return GCNodePayloadTx(tx, "wf-1", "with", "output", center::IO_GC_ON_ASSET_DELETED); }));
  EXPECT_EQ(Marker("wf-1", "with", "output"), std::make_pair(4, int64_t{10}));
  EXPECT_GT(Count("SELECT gc_at FROM io.node_io_gc WHERE node_id = 'with'"), 1);

  // Storing the payload again removes the marker, so the next collection records afresh.
  AddOutput("wf-1", "with", "0123");
  EXPECT_FALSE(Marker("wf-1", "with", "output"));
  ASSERT_FALSE(collect("with"));
  EXPECT_EQ(Marker("wf-1", "with", "output"), std::make_pair(2, int64_t{4}));
}

TEST_F(GCTest, UnsupportedPayloadTypeIsRefusedAndRecordsNothing) {
  AddWorkflow({.id = "wf-1"});
  AddNode({.workflow_id = "wf-1", .node_id = "n-1"});
  AddOutput("wf-1", "n-1", "{}");
  go::Error err =
      Write([&](Tx& tx) { return GCNodePayloadTx(tx, "wf-1", "n-1", "chunks", center::IO_GC_ON_ARCHIVED); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unsupported node payload GC type \"chunks\"");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_io_gc"), 0);
  EXPECT_TRUE(HasPayload("wf-1", "n-1", "output"));
}

TEST_F(GCTest, FailingStepRollsTheWholeCollectionBack) {
  AddWorkflow({.id = "wf-1"});
  AddFullNode("wf-1", "a", 3, 3, 3);
  AddFullNode("wf-1", "b", 3, 3, 3);
  Exec(
      "CREATE TRIGGER io.refuse_marker BEFORE INSERT ON node_io_gc WHEN NEW.node_id = 'b' AND "
      "NEW.payload_type = 'chunks' BEGIN SELECT RAISE(ABORT, 'marker refused'); END");
  go::Error err = GarbageCollectSucceededWorkflowIO(*store_, bg_, "wf-1");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("marker refused"), std::string::npos) << err.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_io_gc"), 0);
  for (const char* node : {"a", "b"}) {
    EXPECT_TRUE(HasPayload("wf-1", node, "input")) << node;
    EXPECT_TRUE(HasPayload("wf-1", node, "output")) << node;
    EXPECT_EQ(ChunkRows("wf-1", node), 5) << node;
  }
}

TEST_F(GCTest, ListsSucceededWorkflowsWithAWorkflowSucceededPolicy) {
  struct Case {
    const char* id;
    int status;
    int input, output, chunks;
  };
  const Case cases[] = {
      {"wf-in", 4, 3, 1, 1},      {"wf-out", 4, 1, 3, 1},        {"wf-chunks", 4, 0, 2, 3},
      {"wf-never", 4, 1, 2, 4},   {"wf-running", 2, 3, 3, 3},    {"wf-failed", 5, 3, 3, 3},
  };
  for (const Case& c : cases) {
    AddWorkflow({.id = c.id, .status = c.status});
    AddNode({.workflow_id = c.id, .node_id = "a", .input_gc_on = c.input, .output_gc_on = c.output,
             .chunks_gc_on = c.chunks});
    AddNode({.workflow_id = c.id, .node_id = "b", .input_gc_on = c.input, .output_gc_on = c.output,
             .chunks_gc_on = c.chunks});
  }
  AddWorkflow({.id = "wf-empty"});
  std::vector<std::string> ids;
  ASSERT_FALSE(ListSucceededWorkflowIOGCIDs(*store_, bg_, &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"wf-chunks", "wf-in", "wf-out"}));
  // A collected workflow is still listed: collecting it again is harmless.
  ASSERT_FALSE(GarbageCollectSucceededWorkflowIO(*store_, bg_, "wf-in"));
  ASSERT_FALSE(ListSucceededWorkflowIOGCIDs(*store_, bg_, &ids));
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(GCTest, AssetCollectionFreesEveryPolicyButNeverAndCountsEarlierMarkers) {
  AddWorkflow({.id = "wf-1", .asset_id = "asset-1"});
  AddWorkflow({.id = "wf-2", .asset_id = "asset-1", .status = 5});
  AddWorkflow({.id = "wf-other", .asset_id = "asset-2"});
  AddFullNode("wf-1", "archived", 2, 2, 2);
  AddFullNode("wf-1", "succeeded", 3, 3, 3);
  AddFullNode("wf-2", "deleted", 4, 4, 4);
  AddFullNode("wf-2", "unspecified", 0, 0, 1);
  AddFullNode("wf-other", "deleted", 4, 4, 4);

  // An earlier collection of the same asset's workflow.
  ASSERT_FALSE(GarbageCollectSucceededWorkflowIO(*store_, bg_, "wf-1"));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM io.node_io_gc"), 3);

  AssetIOGCStats stats;
  ASSERT_FALSE(GarbageCollectAssetIO(*store_, bg_, "asset-1", &stats));
  // Three nodes with three payloads each; the earlier markers of "succeeded" are among them,
  // moved to policy 3 again with their first sizes.
  EXPECT_EQ(stats.payloads_gced, 9);
  EXPECT_EQ(stats.original_bytes_gced, 3 * (26 + 16 + 9));
  EXPECT_EQ(Marker("wf-1", "archived", "input"), std::make_pair(2, int64_t{26}));
  EXPECT_EQ(Marker("wf-1", "succeeded", "output"), std::make_pair(3, int64_t{16}));
  EXPECT_EQ(Marker("wf-2", "deleted", "chunks"), std::make_pair(4, int64_t{9}));

  // Policy 0 reads as NEVER: the output stays.
  EXPECT_TRUE(HasPayload("wf-2", "unspecified", "output"));
  EXPECT_TRUE(HasPayload("wf-2", "unspecified", "input"));
  EXPECT_FALSE(Marker("wf-2", "unspecified", "output"));
  // The asset's workflow IO goes; another asset keeps everything.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.workflows_io WHERE workflow_id IN ('wf-1', 'wf-2')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.workflows_io WHERE workflow_id = 'wf-other'"), 1);
  EXPECT_TRUE(HasPayload("wf-other", "deleted", "output"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 5);

  // An asset without workflows frees nothing and reports nothing.
  ASSERT_FALSE(GarbageCollectAssetIO(*store_, bg_, "asset-none", &stats));
  EXPECT_EQ(stats.payloads_gced, 0);
  EXPECT_EQ(stats.original_bytes_gced, 0);
}

TEST_F(GCTest, CollectionGivesPagesBackToTheFileSystem) {
  AddWorkflow({.id = "wf-1"});
  // Large outputs that do not compress: about 400 pages of 4 KiB.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 40000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('!' + (x >> 16) % 90);
  }
  for (int i = 0; i < 40; ++i) {
    const std::string node = "n-" + std::to_string(i);
    AddNode({.workflow_id = "wf-1", .node_id = node, .output_gc_on = 4});
    AddOutput("wf-1", node, noise);
  }
  const int64_t before = Count("PRAGMA io.page_count");
  AssetIOGCStats stats;
  ASSERT_FALSE(GarbageCollectAssetIO(*store_, bg_, "asset-1", &stats));
  const int64_t after = Count("PRAGMA io.page_count");
  // At most 256 pages go back per collection; what is left stays on the free list for later.
  EXPECT_EQ(before - after, 256);
  EXPECT_GT(Count("PRAGMA io.freelist_count"), 0);
}

TEST_F(GCTest, WorkflowOutputRunsTheSucceededCollection) {
  AddWorkflow({.id = "wf-1", .status = 2});
  AddFullNode("wf-1", "n-1", 3, 3, 2);
  ASSERT_FALSE(UpdateWorkflowOutput(*store_, bg_, "wf-1", R"({"done":true})", "", TimePoint(std::chrono::seconds(5))));
  EXPECT_EQ(Count("SELECT status FROM workflows WHERE workflow_id = 'wf-1'"), 4);
  EXPECT_EQ(Count("SELECT output_json = '{\"done\":true}' FROM io.workflows_io WHERE workflow_id = 'wf-1'"), 1);
  EXPECT_TRUE(Marker("wf-1", "n-1", "input"));
  EXPECT_TRUE(Marker("wf-1", "n-1", "output"));
  EXPECT_FALSE(Marker("wf-1", "n-1", "chunks"));
  EXPECT_EQ(ChunkRows("wf-1", "n-1"), 5);
}

TEST_F(GCTest, WorkflowOutputStaysCommittedWhenItsCollectionFails) {
  AddWorkflow({.id = "wf-1", .status = 2});
  AddFullNode("wf-1", "n-1", 3, 3, 3);
  Exec("CREATE TRIGGER io.refuse_marker BEFORE INSERT ON node_io_gc BEGIN SELECT RAISE(ABORT, 'marker refused'); END");
  go::Error err = UpdateWorkflowOutput(*store_, bg_, "wf-1", "{}", "", TimePoint(std::chrono::seconds(5)));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("marker refused"), std::string::npos) << err.Text();
  EXPECT_EQ(Count("SELECT status FROM workflows WHERE workflow_id = 'wf-1'"), 4);
  EXPECT_EQ(Count("SELECT output_created_at FROM io.workflows_io WHERE workflow_id = 'wf-1'"), 5000);
  EXPECT_TRUE(HasPayload("wf-1", "n-1", "output"));
}

// The last node of a workflow usually succeeds just before the workflow does, so its output
// is still waiting in the archive queue when the workflow's collection runs. Its chunks are the
// only copy of that output: they stay until the archive commit, which then frees them.
TEST_F(GCTest, WorkflowSuccessKeepsTheChunksTheArchiveQueueStillNeeds) {
  struct Case {
    const char* node;
    int archive_status;
    std::optional<std::string> archive_error;
    bool chunks_kept;
  };
  const Case cases[] = {
      {"pending", 2, std::nullopt, true},
      {"retry-later",
       4,
       R"({"v":1,"code":"storage_error","message":"","retryable":true,"attempt":1,"next_retry_at":9000000000000})",
       true},
      {"failed-for-good",
       4,
       R"({"v":1,"code":"archive_chunks_invalid","message":"","retryable":false,"attempt":1,"next_retry_at":0})",
       false},
      {"archived", 3, std::nullopt, false},
      {"not-queued", 1, std::nullopt, false},
  };
  AddWorkflow({.id = "wf-1", .status = 2});
  for (const Case& c : cases) {
    const std::string task = std::string(c.node) + "-t";
    AddNode({.workflow_id = "wf-1", .node_id = c.node, .archive_status = c.archive_status, .chunks_gc_on = 3,
             .archived_task_id = task, .archive_error = c.archive_error});
    AddTask(task, "wf-1", c.node);
    AddChunk(task, 0, R"({"text":"hi"})", true);
  }
  ASSERT_FALSE(UpdateWorkflowOutput(*store_, bg_, "wf-1", "{}", "", TimePoint(std::chrono::seconds(5))));
  for (const Case& c : cases) {
    EXPECT_EQ(ChunkRows("wf-1", c.node), c.chunks_kept ? 2 : 0) << c.node;
    EXPECT_EQ(Marker("wf-1", c.node, "chunks").has_value(), !c.chunks_kept) << c.node;
  }

  // The queue archives the pending output from those chunks, and the commit frees them.
  std::optional<ArchiveCandidate> candidate;
  ASSERT_FALSE(NextArchiveCandidate(*store_, bg_, TimePoint{}, false, &candidate));
  ASSERT_TRUE(candidate);
  ASSERT_EQ(candidate->node_id, "pending");
  ReconstructedTaskOutput rebuilt;
  go::Error err = ReconstructSucceededTaskOutput(*store_, bg_, "wf-1", "pending", candidate->task_id, &rebuilt);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(CommitNodeArchive(*store_, bg_, *candidate, rebuilt.output, TimePoint(std::chrono::seconds(6))));
  std::string output, source;
  ASSERT_FALSE(LoadSucceededNodeOutput(*store_, bg_, "wf-1", "pending", &output, &source));
  EXPECT_EQ(output, rebuilt.output);
  EXPECT_EQ(source, "archive");
  EXPECT_EQ(ChunkRows("wf-1", "pending"), 0);
  EXPECT_EQ(Marker("wf-1", "pending", "chunks"), std::make_pair(3, int64_t{13}));

  // Once the node failed for good, the next collection of the workflow frees its chunks too.
  Exec("UPDATE nodes SET archive_error = '{}' WHERE node_id = 'retry-later'");
  ASSERT_FALSE(GarbageCollectSucceededWorkflowIO(*store_, bg_, "wf-1"));
  EXPECT_EQ(ChunkRows("wf-1", "retry-later"), 0);
}

// A chain A -> B -> C: A began it, B replaced A and was replaced by C. Ids carry a prefix so
// that several chains can share one store.
class CompactTest : public GCTest {
 protected:
  static constexpr int64_t kCutoff = 10000;
  void AddChain(const std::string& p = "", int current_status = 4) {
    AddWorkflow({.id = p + "A", .status = 8, .finished_at = 100, .superseded_by = p + "B"});
    AddWorkflow({.id = p + "B", .status = 8, .finished_at = 200, .supersedes = p + "A", .superseded_by = p + "C"});
    AddWorkflow({.id = p + "C", .status = current_status, .finished_at = 300, .supersedes = p + "B"});
    for (const std::string wf : {p + "A", p + "B", p + "C"}) {
      AddFullNode(wf, "n", 1, 1, 1);
      ASSERT_FALSE(Write([&](Tx& tx) {
        return RecordNodeIOGCTx(tx, wf, "n", "output", center::IO_GC_ON_ARCHIVED, 1);
      }));
      Exec("INSERT INTO analysis_mode_templates (workflow_id, definition_json) VALUES ('" + wf + "', '{}')");
    }
  }
  int Compact(int limit, int64_t older_than = kCutoff) {
    int n = -1;
    go::Error err =
        CompactSupersededWorkflowHistory(*store_, bg_, limit, TimePoint(std::chrono::milliseconds(older_than)), &n);
    EXPECT_FALSE(err) << err.Text();
    return n;
  }
  int64_t History(const std::string& wf) {
    int64_t n = 0;
    for (const char* table : {"nodes", "tasks", "io.node_payload", "io.nodes_io", "io.node_io_gc", "io.workflows_io",
                              "analysis_mode_templates"}) {
      n += Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE workflow_id = '" + wf + "'");
    }
    return n + ChunkRows(wf, "n");
  }
};

TEST_F(CompactTest, OnlyTheIntermediateOfASucceededChainIsCompacted) {
  AddChain();
  const int64_t full = History("A");
  ASSERT_EQ(full, 1 + 2 + 2 + 1 + 1 + 1 + 1 + 5);
  EXPECT_EQ(Compact(0), 0);
  EXPECT_EQ(History("B"), full);

  EXPECT_EQ(Compact(64), 1);
  EXPECT_EQ(History("B"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows WHERE workflow_id = 'B'"), 1);
  EXPECT_EQ(History("A"), full);
  EXPECT_EQ(History("C"), full);
  // Nothing is left to compact.
  EXPECT_EQ(Compact(64), 0);
}

TEST_F(CompactTest, LimitBoundsOneRunInIdOrder) {
  for (const char* p : {"z-", "m-", "a-"}) AddChain(p);
  EXPECT_EQ(Compact(2), 2);
  EXPECT_EQ(History("a-B"), 0);
  EXPECT_EQ(History("m-B"), 0);
  EXPECT_GT(History("z-B"), 0);
  EXPECT_EQ(Compact(2), 1);
  EXPECT_EQ(History("z-B"), 0);
}

TEST_F(CompactTest, IneligibleIntermediatesKeepTheirHistory) {
  struct Case {
    const char* prefix;
    int current_status;
    const char* sql;  // run with $ replaced by the prefix
  };
  const Case cases[] = {
      {"not-succeeded-", 2, nullptr},
      {"too-new-", 4, "UPDATE workflows SET finished_at = 20000 WHERE workflow_id = '$B'"},
      {"no-finish-", 4, "UPDATE workflows SET finished_at = NULL WHERE workflow_id = '$B'"},
      {"running-", 4, "UPDATE tasks SET status = 2 WHERE workflow_id = '$B' AND attempt_index = 1"},
      {"dispatched-", 4, "UPDATE tasks SET status = 1 WHERE workflow_id = '$B' AND attempt_index = 1"},
      {"mode-change-", 4,
       "INSERT INTO analysis_mode_changes (workflow_id, token, mode, plan_json) VALUES ('$B', 't', 'm', '{}')"},
      {"rebuild-", 4, "INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('$B', 1)"},
      {"broken-", 4, "UPDATE workflows SET superseded_by_workflow_id = 'gone' WHERE workflow_id = '$B'"},
      {"loop-", 4,
       "UPDATE workflows SET superseded_by_workflow_id = '$B', status = 8 WHERE workflow_id = '$C'"},
  };
  for (const Case& c : cases) {
    AddChain(c.prefix, c.current_status);
    if (c.sql != nullptr) {
      std::string sql = c.sql;
      for (size_t at; (at = sql.find('$')) != std::string::npos;) sql.replace(at, 1, c.prefix);
      Exec(sql);
    }
  }
  const int64_t full = History("not-succeeded-A");
  EXPECT_EQ(Compact(64), 0);
  for (const Case& c : cases) EXPECT_EQ(History(std::string(c.prefix) + "B"), full) << c.prefix;
}

TEST_F(CompactTest, CompletedModeChangeDoesNotHoldCompactionBack) {
  AddChain();
  Exec("INSERT INTO analysis_mode_changes (workflow_id, token, mode, plan_json, completed) VALUES ('B', 't', 'm', '{}', 1)");
  EXPECT_EQ(Compact(64), 1);
  EXPECT_EQ(History("B"), 0);
}

}  // namespace
}  // namespace norvik::storage
