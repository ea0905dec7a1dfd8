// The archive queue: candidate selection and its order, retry states and the backlog they make,
// commits with the collection that goes with them, stale writes after the node changed, legacy
// binding and finalisation.
#include "center/internal/storage/sqlite/archive_queue.h"

#include <gtest/gtest.h>

#include "center/internal/storage/sqlite/gc_test_rows.h"

namespace norvik::storage {
namespace {

using std::chrono::milliseconds;
using testing::NodeRow;
using testing::WorkflowRow;

TimePoint At(int64_t ms) { return TimePoint(milliseconds(ms)); }

int64_t NowMS() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string RetryState(bool retryable, int64_t attempt, int64_t next_retry_at) {
  return std::string(R"({"v":1,"code":"storage_error","message":"","retryable":)") + (retryable ? "true" : "false") +
         R"(,"attempt":)" + std::to_string(attempt) + R"(,"next_retry_at":)" + std::to_string(next_retry_at) + "}";
}

class ArchiveQueueTest : public testing::GCStoreTest {
 protected:
  void SetUp() override {
    GCStoreTest::SetUp();
    AddWorkflow({.id = "wf-1"});
  }
  // A succeeded node waiting in the queue for task "<node>-t".
  void AddPending(const std::string& node, int64_t finished_at, int output_gc_on = 1) {
    AddNode({.workflow_id = "wf-1", .node_id = node, .archive_status = 2, .output_gc_on = output_gc_on,
             .finished_at = finished_at, .archived_task_id = node + "-t"});
  }
  void AddFailed(const std::string& node, int64_t finished_at, std::optional<std::string> state) {
    AddNode({.workflow_id = "wf-1", .node_id = node, .archive_status = 4, .finished_at = finished_at,
             .archived_task_id = node + "-t", .archive_error = std::move(state)});
  }
  std::optional<ArchiveCandidate> Next(TimePoint started = At(0), bool recovery_only = false) {
    std::optional<ArchiveCandidate> c;
    go::Error err = NextArchiveCandidate(*store_, bg_, started, recovery_only, &c);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }
  // The order the queue hands nodes out in, marking each archived as it goes.
  std::vector<std::string> Drain(TimePoint started, bool recovery_only) {
    std::vector<std::string> order;
    while (auto c = Next(started, recovery_only)) {
      order.push_back(c->node_id);
      EXPECT_FALSE(CommitNodeArchive(*store_, bg_, *c, "{}", At(1))) << c->node_id;
      if (order.size() > 20) break;
    }
    return order;
  }
  ArchiveBacklogStats Backlog(TimePoint now) {
    ArchiveBacklogStats stats;
    go::Error err = GetArchiveBacklogStats(*store_, bg_, now, &stats);
    EXPECT_FALSE(err) << err.Text();
    return stats;
  }
  std::string Text(const std::string& sql) {
    std::string out;
    EXPECT_FALSE(store_->Read(bg_, [&](Conn& db) {
      go::Error e;
      Stmt s = db.Prepare(sql, &e);
      if (e) return e;
      if (go::Error row = s.StepRow()) return row;
      out = s.IsNull(0) ? "NULL" : s.Text(0);
      return go::Error();
    }));
    return out;
  }
};

TEST_F(ArchiveQueueTest, SelectsLiveThenOlderPendingThenDueFailedNewestFirst) {
  AddPending("old-1", 100);
  AddPending("old-2", 200);
  AddPending("live-1", 1500);
  AddPending("live-2", 1600);
  AddFailed("failed-1", 300, RetryState(true, 1, 50));
  AddFailed("failed-2", 400, RetryState(true, 2, 50));
  EXPECT_EQ(Drain(At(1000), false),
            (std::vector<std::string>{"live-2", "live-1", "old-2", "old-1", "failed-2", "failed-1"}));
}

TEST_F(ArchiveQueueTest, RecoveryOnlyLeavesLiveNodesOut) {
  AddPending("live", 1500);
  EXPECT_FALSE(Next(At(1000), true));
  AddPending("old", 500);
  AddFailed("failed", 600, RetryState(true, 1, 50));
  EXPECT_EQ(Drain(At(1000), true), (std::vector<std::string>{"old", "failed"}));
  EXPECT_EQ(Drain(At(1000), false), (std::vector<std::string>{"live"}));
}

TEST_F(ArchiveQueueTest, CandidateCarriesTheRowAsRead) {
  AddPending("pending", 1500);
  AddFailed("failed", 700, RetryState(true, 6, 50));
  auto c = Next(At(1000));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->workflow_id, "wf-1");
  EXPECT_EQ(c->node_id, "pending");
  EXPECT_EQ(c->task_id, "pending-t");
  EXPECT_EQ(c->archive_status, center::ARCHIVE_STATUS_PENDING);
  EXPECT_EQ(c->attempt_count, 0);
  EXPECT_EQ(c->finished_at, At(1500));
  EXPECT_TRUE(c->live);
  EXPECT_FALSE(c->archive_error);

  c = Next(At(2000));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->live);
  Exec("UPDATE nodes SET archive_status = 3 WHERE node_id = 'pending'");
  c = Next(At(1000));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->node_id, "failed");
  EXPECT_EQ(c->archive_status, center::ARCHIVE_STATUS_FAILED);
  EXPECT_EQ(c->attempt_count, 6);
  EXPECT_EQ(c->archive_error, RetryState(true, 6, 50));
  EXPECT_FALSE(c->live);
}

TEST_F(ArchiveQueueTest, RetryStatesDecideSelectionAndBacklog) {
  const int64_t future = NowMS() + 3600 * 1000;
  struct Case {
    const char* node;
    std::optional<std::string> state;
    bool selectable;  // due now
    bool permanent;
  };
  const Case cases[] = {
      {"due", RetryState(true, 1, 50), true, false},
      {"due-attempt-0", RetryState(true, 0, 1), true, false},
      {"future", RetryState(true, 1, future), false, false},
      {"not-retryable", RetryState(false, 1, 50), false, true},
      {"retry-at-zero", RetryState(true, 1, 0), false, true},
      {"attempt-too-big", RetryState(true, 2147483648LL, 50), false, true},
      {"attempt-negative", RetryState(true, -1, 50), false, true},
      {"retryable-as-text", R"({"v":1,"retryable":"true","attempt":1,"next_retry_at":50})", false, true},
      {"attempt-real", R"({"v":1,"retryable":true,"attempt":1.5,"next_retry_at":50})", false, true},
      {"version-2", R"({"v":2,"retryable":true,"attempt":1,"next_retry_at":50})", false, true},
      {"no-members", R"([1,2])", false, true},
      {"not-json", "connection reset by peer", false, true},
      {"null", std::nullopt, false, true},
  };
  int64_t due = 0, permanent = 0;
  for (const Case& c : cases) {
    AddFailed(c.node, 100, c.state);
    due += c.selectable;
    permanent += c.permanent;
  }
  AddPending("pending-1", 900);
  AddPending("pending-2", 0);  // no finish time
  Exec("UPDATE nodes SET status = 5 WHERE node_id = 'pending-2'");  // not succeeded: not counted
  AddPending("pending-3", 300);

  ArchiveBacklogStats stats = Backlog(At(NowMS()));
  EXPECT_EQ(stats.pending, 2);
  EXPECT_EQ(stats.retry_due, due);
  EXPECT_EQ(stats.permanent_failed, permanent);
  EXPECT_EQ(stats.oldest_pending_at, At(300));
  // Once the future retry time has come, it is due too.
  EXPECT_EQ(Backlog(At(future)).retry_due, due + 1);

  Exec("UPDATE nodes SET archive_status = 3 WHERE node_id LIKE 'pending-%'");
  std::vector<std::string> selected = Drain(At(0), false);
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (std::vector<std::string>{"due", "due-attempt-0"}));
  stats = Backlog(At(NowMS()));
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.oldest_pending_at, TimePoint{});
}

TEST_F(ArchiveQueueTest, RebuildSourcesAndOpenModeChangesAreLeftOut) {
  AddWorkflow({.id = "wf-rebuild"});
  AddWorkflow({.id = "wf-mode"});
  AddWorkflow({.id = "wf-mode-done"});
  for (const char* wf : {"wf-rebuild", "wf-mode", "wf-mode-done"}) {
    AddNode({.workflow_id = wf, .node_id = "n", .archive_status = 2, .archived_task_id = "t"});
  }
  Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('wf-rebuild', 1)");
  Exec("INSERT INTO analysis_mode_changes (workflow_id, token, mode, plan_json) VALUES ('wf-mode', 't', 'm', '{}')");
  Exec("INSERT INTO analysis_mode_changes (workflow_id, token, mode, plan_json, completed) "
       "VALUES ('wf-mode-done', 't', 'm', '{}', 1)");
  EXPECT_EQ(Backlog(At(0)).pending, 1);
  auto c = Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->workflow_id, "wf-mode-done");
  ASSERT_FALSE(CommitNodeArchive(*store_, bg_, *c, "{}", At(1)));
  EXPECT_FALSE(Next());
}

TEST_F(ArchiveQueueTest, CommitStoresTheOutputAndMarksTheNodeArchived) {
  AddPending("n-1", 500);
  auto c = Next();
  ASSERT_TRUE(c);
  const std::string big(60000, 'x');  // stored compressed
  const std::string output = R"({"text":")" + big + R"("})";
  go::Error err = CommitNodeArchive(*store_, bg_, *c, output, At(7000));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Count("SELECT archive_status FROM nodes WHERE node_id = 'n-1'"), 3);
  EXPECT_EQ(Count("SELECT archived_at FROM nodes WHERE node_id = 'n-1'"), 7000);
  EXPECT_EQ(Text("SELECT archived_task_id FROM nodes WHERE node_id = 'n-1'"), "n-1-t");
  EXPECT_EQ(Text("SELECT archive_error FROM nodes WHERE node_id = 'n-1'"), "NULL");
  std::string read, source;
  ASSERT_FALSE(LoadSucceededNodeOutput(*store_, bg_, "wf-1", "n-1", &read, &source));
  EXPECT_EQ(read, output);
  EXPECT_EQ(source, "archive");
  // A second commit of the same candidate finds the row changed.
  EXPECT_TRUE(go::Is(CommitNodeArchive(*store_, bg_, *c, "{}", At(8000)), ErrStaleArchiveJob()));
}

TEST_F(ArchiveQueueTest, CommitAfterTheNodeChangedIsStaleAndLeavesNoOutput) {
  struct Case {
    const char* name;
    const char* change;  // applied between selection and commit
  };
  const Case cases[] = {
      {"reset", "UPDATE nodes SET status = 2, archive_status = 1, archived_task_id = NULL, archived_at = NULL"},
      {"rerun by another task", "UPDATE nodes SET archived_task_id = 'other'"},
      {"failed meanwhile", "UPDATE nodes SET archive_status = 4, archive_error = '{}'"},
      {"token moved", "UPDATE nodes SET archive_error = 'x'"},
      {"deleted", "DELETE FROM nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM nodes");
    AddPending("n-1", 500);
    auto candidate = Next();
    ASSERT_TRUE(candidate);
    Exec(c.change);
    EXPECT_TRUE(go::Is(CommitNodeArchive(*store_, bg_, *candidate, "{}", At(1)), ErrStaleArchiveJob()));
    EXPECT_FALSE(HasPayload("wf-1", "n-1", "output"));
    EXPECT_TRUE(go::Is(MarkNodeArchiveFailed(*store_, bg_, *candidate, true, At(5), "storage_error", nullptr),
                       ErrStaleArchiveJob()));
  }
}

TEST_F(ArchiveQueueTest, CommitRunsTheArchiveTimeCollection) {
  struct Case {
    const char* name;
    int workflow_status;
    int input, output, chunks;
    bool input_gone, output_gone, chunks_gone;
  };
  const Case cases[] = {
      {"archived policies", 2, 2, 2, 2, true, true, true},
      {"workflow succeeded", 4, 3, 3, 3, true, true, true},
      {"workflow still running", 2, 3, 3, 3, false, false, false},
      {"never and unspecified", 4, 1, 0, 4, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wf = std::string("wf-") + c.name;
    AddWorkflow({.id = wf, .status = c.workflow_status});
    AddNode({.workflow_id = wf, .node_id = "n", .archive_status = 2, .input_gc_on = c.input,
             .output_gc_on = c.output, .chunks_gc_on = c.chunks, .archived_task_id = "t-" + wf});
    AddInput(wf, "n", "{}");
    AddTask("t-" + wf, wf, "n");
    AddChunk("t-" + wf, 0, "{}", true);
    auto cand = Next();
    ASSERT_TRUE(cand);
    ASSERT_EQ(cand->workflow_id, wf);
    ASSERT_FALSE(CommitNodeArchive(*store_, bg_, *cand, R"({"a":1})", At(1)));
    EXPECT_EQ(!HasPayload(wf, "n", "input"), c.input_gone);
    EXPECT_EQ(!HasPayload(wf, "n", "output"), c.output_gone);
    EXPECT_EQ(Marker(wf, "n", "output").has_value(), c.output_gone);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM io.tasks_io_chunks WHERE task_id = 't-" + wf + "'") == 0, c.chunks_gone);
    if (c.output_gone) {
      EXPECT_EQ(Marker(wf, "n", "output"), std::make_pair(c.output, int64_t{7}));
      std::string out, source;
      EXPECT_TRUE(go::Is(LoadSucceededNodeOutput(*store_, bg_, wf, "n", &out, &source), ErrNodeOutputGCed()));
    }
    EXPECT_EQ(Count("SELECT archive_status FROM nodes WHERE workflow_id = '" + wf + "'"), 3);
  }
}

TEST_F(ArchiveQueueTest, FailedAttemptsCarryTheirRetryState) {
  const int64_t soon = NowMS() - 10;  // already due, so the next selection retries it
  AddPending("n-1", 500);
  auto c = Next();
  ASSERT_TRUE(c);
  ASSERT_FALSE(MarkNodeArchiveFailed(*store_, bg_, *c, true, At(soon), "chunks_incomplete",
                                     go::New("archive chunks are \"incomplete\"")));
  EXPECT_EQ(Text("SELECT archive_error FROM nodes WHERE node_id = 'n-1'"),
            R"({"v":1,"code":"chunks_incomplete","message":"archive chunks are \"incomplete\"","retryable":true,)"
            R"("attempt":1,"next_retry_at":)" +
                std::to_string(soon) + "}");
  EXPECT_EQ(Count("SELECT archive_status FROM nodes WHERE node_id = 'n-1'"), 4);
  // The old candidate is stale now.
  EXPECT_TRUE(go::Is(MarkNodeArchiveFailed(*store_, bg_, *c, true, At(soon), "x", nullptr), ErrStaleArchiveJob()));

  c = Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->attempt_count, 1);
  ASSERT_FALSE(MarkNodeArchiveFailed(*store_, bg_, *c, false, At(soon), "output_gced", nullptr));
  EXPECT_EQ(Text("SELECT archive_error FROM nodes WHERE node_id = 'n-1'"),
            R"({"v":1,"code":"output_gced","message":"","retryable":false,"attempt":2,"next_retry_at":0})");
  EXPECT_FALSE(Next());
  EXPECT_EQ(Backlog(At(NowMS())).permanent_failed, 1);
}

TEST_F(ArchiveQueueTest, FailedAttemptThenRetryCommits) {
  AddPending("n-1", 500);
  auto c = Next();
  ASSERT_TRUE(c);
  // A cause whose text is not valid UTF-8 still leaves a valid, retryable state.
  ASSERT_FALSE(MarkNodeArchiveFailed(*store_, bg_, *c, true, At(NowMS() - 1), "storage_error",
                                     go::New("busy \xff\xfe")));
  EXPECT_EQ(Count("SELECT json_valid(archive_error) FROM nodes WHERE node_id = 'n-1'"), 1);
  c = Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->attempt_count, 1);
  ASSERT_FALSE(CommitNodeArchive(*store_, bg_, *c, "{}", At(9)));
  EXPECT_EQ(Text("SELECT archive_error FROM nodes WHERE node_id = 'n-1'"), "NULL");
  EXPECT_EQ(Count("SELECT archive_status FROM nodes WHERE node_id = 'n-1'"), 3);
}

TEST_F(ArchiveQueueTest, LegacyRowIsBoundToItsTaskOnce) {
  AddNode({.workflow_id = "wf-1", .node_id = "legacy", .archive_status = 2, .finished_at = 500});
  auto c = Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->task_id, "");
  // Without a task the commit cannot go on.
  EXPECT_TRUE(go::Is(CommitNodeArchive(*store_, bg_, *c, "{}", At(1)), ErrStaleArchiveJob()));

  ArchiveCandidate moved = *c;
  moved.finished_at = At(501);
  EXPECT_TRUE(go::Is(BindLegacyArchiveTask(*store_, bg_, moved, "task-9"), ErrStaleArchiveJob()));

  ASSERT_FALSE(BindLegacyArchiveTask(*store_, bg_, *c, "task-9"));
  EXPECT_EQ(Text("SELECT archived_task_id FROM nodes WHERE node_id = 'legacy'"), "task-9");
  EXPECT_EQ(Count("SELECT archive_status FROM nodes WHERE node_id = 'legacy'"), 2);
  EXPECT_TRUE(go::Is(BindLegacyArchiveTask(*store_, bg_, *c, "task-10"), ErrStaleArchiveJob()));

  c->task_id = "task-9";
  ASSERT_FALSE(CommitNodeArchive(*store_, bg_, *c, "{}", At(1)));
}

TEST_F(ArchiveQueueTest, LegacyRowWithoutFinishTimeBindsWithTheZeroTime) {
  AddNode({.workflow_id = "wf-1", .node_id = "legacy", .archive_status = 4, .finished_at = 0,
           .archive_error = RetryState(true, 3, 1)});
  auto c = Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->finished_at, TimePoint{});
  ASSERT_FALSE(BindLegacyArchiveTask(*store_, bg_, *c, "task-1"));
  EXPECT_EQ(Count("SELECT archive_status FROM nodes WHERE node_id = 'legacy'"), 4);
}

TEST_F(ArchiveQueueTest, FinalizeMarksArchivedWithoutGuardAndCollects) {
  AddNode({.workflow_id = "wf-1", .node_id = "n-1", .status = 4, .archive_status = 4, .output_gc_on = 3,
           .archive_error = "broken"});
  AddOutput("wf-1", "n-1", "{}");
  ASSERT_FALSE(FinalizeNodeArchive(*store_, bg_, "wf-1", "n-1", "task-5", At(1234)));
  EXPECT_EQ(Count("SELECT archive_status FROM nodes WHERE node_id = 'n-1'"), 3);
  EXPECT_EQ(Count("SELECT archived_at FROM nodes WHERE node_id = 'n-1'"), 1234);
  EXPECT_EQ(Text("SELECT archived_task_id FROM nodes WHERE node_id = 'n-1'"), "task-5");
  EXPECT_EQ(Text("SELECT archive_error FROM nodes WHERE node_id = 'n-1'"), "NULL");
  // The workflow (wf-1) has succeeded, so the WORKFLOW_SUCCEEDED output goes.
  EXPECT_EQ(Marker("wf-1", "n-1", "output"), std::make_pair(3, int64_t{2}));

  EXPECT_TRUE(go::Is(FinalizeNodeArchive(*store_, bg_, "wf-1", "missing", "t", At(1)), ErrNoRows()));
}

}  // namespace
}  // namespace norvik::storage
