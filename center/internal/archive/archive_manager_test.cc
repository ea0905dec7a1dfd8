#include "center/internal/archive/archive_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "center/internal/archive/archive_failure.h"
#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/payloads.h"
#include "center/internal/storage/sqlite/storage.h"
#include "center/internal/storage/sqlite/test_query.h"
#include "tests/support/test_support.h"

namespace norvik::archive {
namespace {

using namespace std::chrono_literals;
using storage::Storage;
using storage::Tx;
using storage::testing::QueryInt;

constexpr auto kWait = 10s;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The manager's log lines, with waits for the ones a test expects.
class LogLines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }

  // The lines that contain every one of `needles`.
  std::vector<std::string> Matching(const std::vector<std::string>& needles) {
    std::lock_guard<std::mutex> lock(mu_);
    return MatchingLocked(needles);
  }

  // Waits until `count` lines contain every one of `needles`; returns them (fewer on timeout).
  std::vector<std::string> WaitFor(const std::vector<std::string>& needles, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return MatchingLocked(needles).size() >= count; });
    return MatchingLocked(needles);
  }

  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::vector<std::string> MatchingLocked(const std::vector<std::string>& needles) {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (std::all_of(needles.begin(), needles.end(),
                      [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Chunk {
  std::string payload;
  bool final = false;
};

// One succeeded node waiting in the archive queue, with its succeeded task(s), input and chunks.
struct QueuedNode {
  std::string workflow_id = "wf-1";
  std::string node_id = "n-1";
  std::string node_type = "face";
  int executor = 1;         // BREL
  int workflow_status = 2;  // RUNNING
  int archive_status = 2;   // PENDING
  int task_status = 3;      // SUCCEEDED
  int attempts = 1;         // tasks "<node>-t1".."<node>-tN"; the chunks belong to the last
  bool legacy = false;      // archived_task_id NULL
  int64_t finished_at_ms = NowMs() - 3'600'000;
  int input_gc_on = 1, output_gc_on = 1, chunks_gc_on = 1;  // NEVER
  std::vector<Chunk> chunks = {{R"({"face":1})"}, {R"({"face":2})", true}};

  std::string task_id() const { return node_id + "-t" + std::to_string(attempts); }
};

constexpr const char* kFaceOutput = R"([{"face":1},{"face":2}])";

// The node's input and chunks, in io.db.
go::Error InsertQueuedNodeIOTx(Tx& tx, const QueuedNode& n) {
  if (go::Error e = tx.Exec(
          "INSERT INTO io.nodes_io (workflow_id, node_id, input_json, created_at) VALUES (?, ?, '{\"in\":1}', 1)",
          n.workflow_id, n.node_id)) {
    return e;
  }
  for (size_t seq = 0; seq < n.chunks.size(); ++seq) {
    const Chunk& c = n.chunks[seq];
    if (go::Error e = storage::SaveTaskChunkTx(tx, n.task_id(), static_cast<int32_t>(seq), c.payload, c.final,
                                               static_cast<int32_t>(c.payload.size()))) {
      return e;
    }
  }
  return nullptr;
}

// The workflow, node and task rows, in schedule.db.
go::Error InsertQueuedNodeTx(Tx& tx, const QueuedNode& n) {
  if (go::Error err = tx.Exec(
          "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, created_at, updated_at) "
          "VALUES (?, 'tpl', '1', 'asset-1', ?, 1, 1) ON CONFLICT(workflow_id) DO NOTHING",
          n.workflow_id, n.workflow_status)) {
    return err;
  }
  go::Error err;
  storage::Stmt node = tx.Prepare(
      "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
      "current_task_id, finished_at, archive_status, archived_task_id, archived_at, input_gc_on, output_gc_on, "
      "chunks_gc_on) VALUES (?, ?, ?, 1, 6, '[]', 1, ?, ?, ?, ?, ?, ?, ?, ?)",
      &err);
  if (err) return err;
  node.BindAll(n.workflow_id, n.node_id, n.node_type, n.task_id(), n.finished_at_ms, n.archive_status);
  if (n.legacy) {
    node.BindNull(7);
  } else {
    node.Bind(7, n.task_id());
  }
  node.Bind(8, n.finished_at_ms).Bind(9, n.input_gc_on).Bind(10, n.output_gc_on).Bind(11, n.chunks_gc_on);
  if (go::Error e = node.Exec()) return e;
  for (int attempt = 1; attempt <= n.attempts; ++attempt) {
    if (go::Error e = tx.Exec(
            "INSERT INTO tasks (task_id, workflow_id, node_id, attempt_index, node_type, status, dispatched_at, "
            "executor) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
            n.node_id + "-t" + std::to_string(attempt), n.workflow_id, n.node_id, attempt, n.node_type,
            attempt == n.attempts ? n.task_status : 3, n.executor)) {
      return e;
    }
  }
  return nullptr;
}

// Queues the nodes the way the system does: their chunks were stored (and acknowledged) before
// the task and node succeeded. A reader may see one database's commit before the other's, so
// one transaction over both would let the manager see the node before its chunks.
void InsertQueuedNodes(Storage& store, const std::vector<QueuedNode>& nodes) {
  for (auto* insert : {&InsertQueuedNodeIOTx, &InsertQueuedNodeTx}) {
    go::Error err = store.ExecuteWrite(go::Context::Background(), [&](Tx& tx) -> go::Error {
      for (const QueuedNode& n : nodes) {
        if (go::Error e = (*insert)(tx, n)) return e;
      }
      return nullptr;
    });
    ASSERT_FALSE(err) << err.Text();
  }
}

class ArchiveManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.path(), &store_)); }
  void TearDown() override {
    manager_.reset();
    if (store_) store_->Close();
  }

  void Insert(const std::vector<QueuedNode>& nodes) { InsertQueuedNodes(*store_, nodes); }

  void Exec(const std::string& sql) {
    go::Error err = store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) { return tx.Exec(sql); });
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  // A manager that only works when woken: neither tick comes during a test unless asked for.
  ArchiveManager& Manager(go::Duration backlog_interval = 1h) {
    ArchiveManagerOptions options;
    options.scan_interval = 1h;
    options.backlog_interval = backlog_interval;
    options.log = log_.Sink();
    manager_ = std::make_unique<ArchiveManager>(*store_, options);
    return *manager_;
  }

  bool WaitForPasses(uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (manager_->CompletedPasses() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  int64_t Count(const std::string& sql) { return QueryInt(*store_, sql); }

  std::optional<std::string> Text(const std::string& sql) {
    std::optional<std::string> value;
    go::Error err = store_->Read(go::Context::Background(), [&](storage::Conn& db) -> go::Error {
      go::Error e;
      storage::Stmt s = db.Prepare(sql, &e);
      if (e) return e;
      if (go::Error row = s.StepRow()) return row;
      value = s.NullableText(0);
      return nullptr;
    });
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return value;
  }

  nlohmann::json RetryState(const std::string& node_id) {
    std::optional<std::string> text = Text("SELECT archive_error FROM nodes WHERE node_id = '" + node_id + "'");
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
  LogLines log_;
  std::unique_ptr<ArchiveManager> manager_;
};

// The archived output lands as the node's "output" payload, and the node's retention policies
// then free exactly what they name.
TEST_F(ArchiveManagerTest, ArchivesRebuiltOutputAndAppliesRetention) {
  const struct {
    const char* name;
    int workflow_status, input_gc_on, output_gc_on, chunks_gc_on;
    bool input_kept, output_kept, chunks_kept;
  } cases[] = {
      {"never", 2, 1, 1, 1, true, true, true},
      {"unspecified-is-never", 4, 0, 0, 0, true, true, true},
      {"archived-input-and-chunks", 2, 2, 1, 2, false, true, false},
      {"archived-output", 2, 1, 2, 1, true, false, true},
      {"workflow-succeeded-while-running", 2, 3, 3, 3, true, true, true},
      {"workflow-succeeded-after-success", 4, 3, 3, 3, false, false, false},
      {"asset-deleted", 4, 4, 4, 4, true, true, true},
  };
  std::vector<QueuedNode> nodes;
  for (const auto& c : cases) {
    QueuedNode n;
    n.workflow_id = std::string("wf-") + c.name;
    n.node_id = c.name;
    n.workflow_status = c.workflow_status;
    n.input_gc_on = c.input_gc_on;
    n.output_gc_on = c.output_gc_on;
    n.chunks_gc_on = c.chunks_gc_on;
    nodes.push_back(n);
  }
  // Queued after the start, so that the start's own collection of succeeded workflows does not
  // take the chunks first.
  ArchiveManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForPasses(1));
  Insert(nodes);
  const int64_t before = NowMs();
  manager.Enqueue("", "");
  ASSERT_EQ(log_.WaitFor({"event=job", "outcome=archived"}, nodes.size()).size(), nodes.size()) << log_.All();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = std::string(" WHERE node_id = '") + c.name + "'";
    EXPECT_EQ(Count("SELECT archive_status FROM nodes" + where), 3);
    EXPECT_EQ(Text("SELECT archived_task_id FROM nodes" + where), std::string(c.name) + "-t1");
    EXPECT_EQ(Count("SELECT archive_error IS NULL FROM nodes" + where), 1);
    EXPECT_GE(Count("SELECT archived_at FROM nodes" + where), before);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM io.nodes_io" + where), c.input_kept ? 1 : 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_payload" + where + " AND payload_type = 'output'"),
              c.output_kept ? 1 : 0);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM io.tasks_io_chunks WHERE task_id = '") + c.name + "-t1'"),
              c.chunks_kept ? 2 : 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_io_gc" + where),
              (c.input_kept ? 0 : 1) + (c.output_kept ? 0 : 1) + (c.chunks_kept ? 0 : 1));
    if (c.output_kept) {
      std::string output;
      ASSERT_FALSE(storage::GetNodePayload(*store_, go::Context::Background(), "wf-" + std::string(c.name), c.name,
                                           "output", &output));
      EXPECT_EQ(output, kFaceOutput);
    }
    const auto lines = log_.Matching({std::string("node=\"") + c.name + "\"", "outcome=archived"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error_code=none output_bytes=" + std::to_string(std::string(kFaceOutput).size()) +
                            " chunks=2 "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(std::string("task=\"") + c.name + "-t1\" live=false attempt=1 "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("next_retry_at_ms=0 error=\"\""), std::string::npos) << lines[0];
  }
}

// A row queued without its task id is bound to the node's latest succeeded task first.
TEST_F(ArchiveManagerTest, LegacyRowIsBoundToLatestSucceededTask) {
  QueuedNode n;
  n.legacy = true;
  n.attempts = 2;
  Insert({n});
  Manager().Start();
  const auto lines = log_.WaitFor({"event=job", "outcome=archived"});
  ASSERT_EQ(lines.size(), 1u) << log_.All();
  EXPECT_NE(lines[0].find("task=\"n-1-t2\""), std::string::npos) << lines[0];
  EXPECT_EQ(Text("SELECT archived_task_id FROM nodes"), "n-1-t2");
  EXPECT_EQ(Count("SELECT archive_status FROM nodes"), 3);
}

// The task a job archives: the one the node names when it succeeded, else the node's latest
// succeeded attempt.
TEST_F(ArchiveManagerTest, ResolvesTheSucceededTask) {
  QueuedNode n;
  n.attempts = 3;  // n-1-t1..t3, all succeeded
  QueuedNode failed;
  failed.node_id = "n-2";
  failed.task_status = 4;  // n-2-t1 failed
  Insert({n, failed});
  const struct {
    const char* node;
    const char* preferred;
    const char* want;  // empty: the task is missing
  } cases[] = {
      {"n-1", "", "n-1-t3"},     {"n-1", "n-1-t2", "n-1-t2"}, {"n-1", "n-2-t1", ""},
      {"n-2", "n-2-t1", ""},     {"n-2", "", ""},             {"n-9", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.preferred);
    std::string task_id;
    go::Error err =
        storage::ResolveSucceededTaskID(*store_, go::Context::Background(), "wf-1", c.node, c.preferred, &task_id);
    if (*c.want != 0) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(task_id, c.want);
    } else {
      EXPECT_TRUE(go::Is(err, storage::ErrArchiveTaskMissing())) << err.Text();
      EXPECT_EQ(err.Text(), std::string("archive task is missing for node wf-1/") + c.node);
    }
  }
}

// Source data that can never yield an output fails the node for good: recorded once, with its
// code, and never selected again.
TEST_F(ArchiveManagerTest, UnusableSourceDataFailsForGood) {
  const struct {
    const char* name;
    const char* code;
    QueuedNode node;
  } cases[] = {
      {"incomplete", "archive_chunks_incomplete", [] {
         QueuedNode n;
         n.chunks = {{R"({"face":1})"}};  // the final chunk never came
         return n;
       }()},
      {"final-twice", "archive_chunks_incomplete", [] {
         QueuedNode n;
         n.chunks = {{R"({"face":1})", true}, {R"({"face":2})", true}};  // final twice
         return n;
       }()},
      {"missing", "archive_chunks_missing", [] {
         QueuedNode n;
         n.chunks = {};
         return n;
       }()},
      {"undecodable", "archive_chunks_invalid", [] {
         QueuedNode n;
         n.node_type = "translate";  // a whole-result type: its output must be JSON
         n.chunks = {{"not "}, {"json", true}};
         return n;
       }()},
      {"task-failed", "archive_task_missing", [] {
         QueuedNode n;
         n.task_status = 4;  // the node names a task that did not succeed
         return n;
       }()},
  };
  std::vector<QueuedNode> nodes;
  for (const auto& c : cases) {
    QueuedNode n = c.node;
    n.workflow_id = std::string("wf-") + c.name;
    n.node_id = c.name;
    nodes.push_back(n);
  }
  Insert(nodes);
  ArchiveManager& manager = Manager();
  manager.Start();
  ASSERT_EQ(log_.WaitFor({"event=job", "outcome=permanent_failed"}, nodes.size()).size(), nodes.size())
      << log_.All();
  ASSERT_TRUE(WaitForPasses(1));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count(std::string("SELECT archive_status FROM nodes WHERE node_id = '") + c.name + "'"), 4);
    const nlohmann::json state = RetryState(c.name);
    ASSERT_TRUE(state.is_object()) << state;
    EXPECT_EQ(state["v"], 1);
    EXPECT_EQ(state["code"], c.code);
    EXPECT_EQ(state["retryable"], false);
    EXPECT_EQ(state["attempt"], 1);
    EXPECT_EQ(state["next_retry_at"], 0);
    EXPECT_FALSE(state["message"].get<std::string>().empty());
    const auto lines = log_.Matching({std::string("node=\"") + c.name + "\""});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("outcome=permanent_failed error_code=") + c.code +
                            " output_bytes=0 chunks=0 "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("next_retry_at_ms=0 "), std::string::npos) << lines[0];
  }

  // Another pass finds nothing to do, and the backlog counts the nodes as failed for good.
  manager.Enqueue("", "");
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(log_.Matching({"event=job"}).size(), nodes.size()) << log_.All();
  storage::ArchiveBacklogStats stats;
  ASSERT_FALSE(storage::GetArchiveBacklogStats(*store_, go::Context::Background(), std::chrono::system_clock::now(),
                                               &stats));
  EXPECT_EQ(stats.permanent_failed, static_cast<int64_t>(nodes.size()));
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.retry_due, 0);
}

// Another program holding io.db's write lock, as a backup tool or a second copy of the center
// would.
class IOWriteLock {
 public:
  explicit IOWriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~IOWriteLock() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A busy database during the commit is a failure that may go away: it is recorded with a
// growing back-off, retried once due, and the node is archived once the lock is gone.
TEST_F(ArchiveManagerTest, BusyCommitBacksOffAndIsRetried) {
  Insert({QueuedNode{}});
  // The writer gives up on a lock after 50 ms instead of seconds.
  Exec("PRAGMA busy_timeout = 50");
  IOWriteLock lock(store_->io_path());
  ArchiveManager& manager = Manager();

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const int64_t before = NowMs();
    if (attempt == 1) {
      manager.Start();
    } else {
      // Make the recorded retry due now rather than waiting out the back-off.
      Exec("UPDATE nodes SET archive_error = json_set(archive_error, '$.next_retry_at', 1)");
      manager.Enqueue("wf-1", "n-1");
    }
    const std::string attempt_field = "attempt=" + std::to_string(attempt) + " ";
    const auto lines = log_.WaitFor({"event=job", attempt_field, "outcome=retry_wait"});
    ASSERT_EQ(lines.size(), 1u) << log_.All();
    const int64_t after = NowMs();
    EXPECT_NE(lines[0].find("error_code=sqlite_busy"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("database is locked\""), std::string::npos) << lines[0];

    EXPECT_EQ(Count("SELECT archive_status FROM nodes"), 4);
    const nlohmann::json state = RetryState("n-1");
    ASSERT_TRUE(state.is_object()) << state;
    EXPECT_EQ(state["code"], "sqlite_busy");
    EXPECT_EQ(state["retryable"], true);
    EXPECT_EQ(state["attempt"], attempt);
    const int64_t delay_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(ArchiveRetryDelay("wf-1", "n-1", "n-1-t1", attempt))
            .count();
    const int64_t next = state["next_retry_at"].get<int64_t>();
    EXPECT_GE(next, before + delay_ms - 1);
    EXPECT_LE(next, after + delay_ms + 1);
    EXPECT_NE(lines[0].find("next_retry_at_ms=" + std::to_string(next) + " "), std::string::npos) << lines[0];
  }

  // Not yet due: the next pass leaves the node alone.
  const uint64_t passes = manager.CompletedPasses();
  manager.Enqueue("", "");
  ASSERT_TRUE(WaitForPasses(passes + 1));
  EXPECT_EQ(log_.Matching({"event=job"}).size(), 2u) << log_.All();

  lock.Release();
  Exec("UPDATE nodes SET archive_error = json_set(archive_error, '$.next_retry_at', 1)");
  manager.Enqueue("", "");
  const auto lines = log_.WaitFor({"event=job", "attempt=3 ", "outcome=archived"});
  ASSERT_EQ(lines.size(), 1u) << log_.All();
  EXPECT_EQ(Count("SELECT archive_status FROM nodes"), 3);
  EXPECT_EQ(Count("SELECT archive_error IS NULL FROM nodes"), 1);
  std::string output;
  ASSERT_FALSE(storage::GetNodePayload(*store_, go::Context::Background(), "wf-1", "n-1", "output", &output));
  EXPECT_EQ(output, kFaceOutput);
}

// New outputs go first, but at most 32 in a row before one of the older backlog; with nothing
// older waiting the live ones go on.
void ExpectLiveStreak(bool with_older) {
  zelkor::testing::TempDir dir;
  std::unique_ptr<Storage> store;
  ASSERT_FALSE(Storage::Open(dir.path(), &store));
  std::vector<QueuedNode> nodes;
  const int64_t future = NowMs() + 3'600'000;  // finished after the manager's start: live
  for (int i = 0; i < 40; ++i) {
    QueuedNode n;
    n.workflow_id = "wf-live";
    n.node_id = "live-" + std::to_string(i);
    n.finished_at_ms = future - i;
    nodes.push_back(n);
  }
  if (with_older) {
    QueuedNode older;
    older.workflow_id = "wf-old";
    older.node_id = "older";
    nodes.push_back(older);
  }
  InsertQueuedNodes(*store, nodes);
  if (::testing::Test::HasFatalFailure()) return;

  LogLines log;
  ArchiveManagerOptions options;
  options.scan_interval = 1h;  // only the wakes of Start and of full passes drive it
  options.log = log.Sink();
  ArchiveManager manager(*store, options);
  manager.Start();
  const auto lines = log.WaitFor({"event=job", "outcome=archived"}, nodes.size());
  ASSERT_EQ(lines.size(), nodes.size()) << log.All();
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool is_older = with_older && i == 32;
    EXPECT_NE(lines[i].find(is_older ? "node=\"older\" task=\"older-t1\" live=false" : "live=true"),
              std::string::npos)
        << i << ": " << lines[i];
  }
  manager.Stop();
  store->Close();
}

TEST(ArchiveManagerLiveStreakTest, OlderNodeIsThe33rd) { ExpectLiveStreak(true); }
TEST(ArchiveManagerLiveStreakTest, OnlyLiveNodesAllGo) { ExpectLiveStreak(false); }

// A node that changes under the job (here: the guarded write matches no row) leaves the job
// "stale" with nothing written; once the change is gone the node is archived.
TEST_F(ArchiveManagerTest, NodeChangedUnderTheJobIsLeftAlone) {
  const struct {
    const char* name;
    int guarded_status;  // the archive status whose write finds the row changed
    std::vector<Chunk> chunks;
  } cases[] = {
      {"commit", 3, {{R"({"face":1})", true}}},
      {"failure-record", 4, {{R"({"face":1})"}}},  // incomplete: the job records a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedNode n;
    n.workflow_id = std::string("wf-") + c.name;
    n.node_id = c.name;
    n.chunks = c.chunks;
    if (!manager_) {
      Manager().Start();
      ASSERT_TRUE(WaitForPasses(1));
    }
    Exec("CREATE TRIGGER changed_under_job BEFORE UPDATE OF archive_status ON nodes WHEN NEW.archive_status = " +
         std::to_string(c.guarded_status) + " BEGIN SELECT RAISE(IGNORE); END");
    Insert({n});
    manager_->Enqueue("", "");
    const std::string node_field = std::string("node=\"") + c.name + "\"";
    const auto stale = log_.WaitFor({"event=job", node_field, "outcome=stale"});
    ASSERT_FALSE(stale.empty()) << log_.All();
    EXPECT_NE(stale[0].find("error_code=stale_generation"), std::string::npos) << stale[0];
    EXPECT_NE(stale[0].find("error=\"stale archive job\""), std::string::npos) << stale[0];
    // The stale commit left no payload behind; the stale failure record left no retry state.
    const std::string where = std::string(" WHERE node_id = '") + c.name + "'";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_payload" + where), 0);
    EXPECT_EQ(Count("SELECT archive_status FROM nodes" + where), 2);
    EXPECT_EQ(Count("SELECT archive_error IS NULL FROM nodes" + where), 1);

    Exec("DROP TRIGGER changed_under_job");
    ASSERT_FALSE(log_.WaitFor({"event=job", node_field, c.guarded_status == 3 ? "outcome=archived"
                                                                                : "outcome=permanent_failed"})
                     .empty())
        << log_.All();
  }
}

// Each pass compacts the history of superseded workflows in the middle of a replacement chain
// once they have been finished for the configured time.
TEST_F(ArchiveManagerTest, PassCompactsOldSupersededHistory) {
  const int64_t now = NowMs();
  std::vector<QueuedNode> nodes;
  for (const char* wf : {"wf-a", "wf-b", "wf-c", "wf-x", "wf-y", "wf-z"}) {
    QueuedNode n;
    n.workflow_id = wf;
    n.node_id = std::string("n-") + wf;
    n.archive_status = 3;
    nodes.push_back(n);
  }
  Insert(nodes);
  // a -> b -> c with b finished ten minutes ago; x -> y -> z with y finished a minute ago.
  Exec("UPDATE workflows SET status = 8, finished_at = " + std::to_string(now - 600'000) +
       " WHERE workflow_id IN ('wf-a', 'wf-b')");
  Exec("UPDATE workflows SET status = 8, finished_at = " + std::to_string(now - 60'000) +
       " WHERE workflow_id IN ('wf-x', 'wf-y')");
  Exec("UPDATE workflows SET status = 4 WHERE workflow_id IN ('wf-c', 'wf-z')");
  Exec("UPDATE workflows SET superseded_by_workflow_id = 'wf-b' WHERE workflow_id = 'wf-a'");
  Exec("UPDATE workflows SET supersedes_workflow_id = 'wf-a', superseded_by_workflow_id = 'wf-c' "
       "WHERE workflow_id = 'wf-b'");
  Exec("UPDATE workflows SET supersedes_workflow_id = 'wf-b' WHERE workflow_id = 'wf-c'");
  Exec("UPDATE workflows SET superseded_by_workflow_id = 'wf-y' WHERE workflow_id = 'wf-x'");
  Exec("UPDATE workflows SET supersedes_workflow_id = 'wf-x', superseded_by_workflow_id = 'wf-z' "
       "WHERE workflow_id = 'wf-y'");
  Exec("UPDATE workflows SET supersedes_workflow_id = 'wf-y' WHERE workflow_id = 'wf-z'");

  Manager().Start();
  ASSERT_TRUE(WaitForPasses(1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE workflow_id = 'wf-b'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE workflow_id = 'wf-b'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.tasks_io_chunks WHERE task_id = 'n-wf-b-t1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows WHERE workflow_id = 'wf-b'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE workflow_id <> 'wf-b'"), 5);
  EXPECT_TRUE(log_.Matching({"replacement_history_gc"}).empty()) << log_.All();
}

// A job that can neither archive the node nor record the failure ends the pass: the node still
// looks due, and taking it again at once would only fail again.
TEST_F(ArchiveManagerTest, UnrecordableFailureEndsThePass) {
  Insert({QueuedNode{}});
  Exec("CREATE TRIGGER refuse_archive BEFORE UPDATE OF archive_status ON nodes "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ArchiveManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForPasses(1));
  const auto lines =
      log_.Matching({"[Archive] event=state_update workflow=\"wf-1\" node=\"n-1\" task=\"n-1-t1\" outcome=failed "
                     "error=\"disk full\""});
  EXPECT_EQ(lines.size(), 1u) << log_.All();
  EXPECT_TRUE(log_.Matching({"event=job"}).empty()) << log_.All();
  EXPECT_EQ(Count("SELECT archive_status FROM nodes"), 2);

  // Once the store takes writes again, the next pass archives it.
  Exec("DROP TRIGGER refuse_archive");
  manager.Enqueue("", "");
  ASSERT_FALSE(log_.WaitFor({"event=job", "outcome=archived"}).empty()) << log_.All();
}

// Store failures are logged and never end the background thread.
TEST_F(ArchiveManagerTest, StoreFailuresAreLoggedAndSurvived) {
  ASSERT_FALSE(store_->Close());
  ArchiveManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForPasses(1));
  for (const char* prefix : {"[Archive] event=gc_recovery_scan outcome=failed error=\"",
                             "[Archive] event=backlog source=startup outcome=failed error=\"",
                             "[Archive] event=replacement_history_gc outcome=failed error=\"",
                             "[Archive] event=select outcome=failed error=\""}) {
    const auto lines = log_.Matching({prefix});
    EXPECT_EQ(lines.size(), 1u) << prefix << "\n" << log_.All();
    if (!lines.empty()) EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  }
  manager.Enqueue("", "");
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(log_.Matching({"event=select outcome=failed"}).size(), 2u) << log_.All();
}

// Wakes that arrive while a pass runs fold into one: they cause one more pass, not one each.
TEST_F(ArchiveManagerTest, WakesDuringAPassFoldIntoOne) {
  Insert({QueuedNode{}});
  ArchiveManager* manager = nullptr;
  ArchiveManagerOptions options;
  options.scan_interval = 1h;
  options.backlog_interval = 1h;
  options.log = [&, sink = log_.Sink()](const std::string& line) {
    sink(line);
    // Runs on the manager's thread in the middle of the first pass.
    if (line.find("event=job") != std::string::npos) {
      for (int i = 0; i < 3; ++i) manager->Enqueue("wf-1", "n-1");
    }
  };
  manager_ = std::make_unique<ArchiveManager>(*store_, options);
  manager = manager_.get();
  manager->Start();
  ASSERT_TRUE(WaitForPasses(2));
  manager->Stop();
  EXPECT_EQ(manager->CompletedPasses(), 2u);
}

// A wake drains the queue at once; nothing else runs a pass while the tick is far away.
TEST_F(ArchiveManagerTest, WakeDrainsQueueNow) {
  ArchiveManager& manager = Manager();
  manager.Start();
  ASSERT_TRUE(WaitForPasses(1));  // the pass that Start asks for, over an empty queue

  QueuedNode n;
  n.finished_at_ms = NowMs();
  Insert({n});
  EXPECT_EQ(manager.CompletedPasses(), 1u);
  EXPECT_EQ(Count("SELECT archive_status FROM nodes"), 2);

  manager.Enqueue("wf-1", "n-1");
  ASSERT_EQ(log_.WaitFor({"event=job", "node=\"n-1\"", "live=true", "outcome=archived"}).size(), 1u) << log_.All();
  EXPECT_EQ(Count("SELECT archive_status FROM nodes"), 3);
}

// The scan tick drains without a wake, and the backlog is logged at start and on its tick.
TEST_F(ArchiveManagerTest, TicksDrainAndLogBacklog) {
  Insert({QueuedNode{}});
  ArchiveManagerOptions options;
  options.scan_interval = 20ms;
  options.backlog_interval = 20ms;
  options.log = log_.Sink();
  ArchiveManager manager(*store_, options);
  manager.Start();
  const auto startup = log_.Matching({"event=backlog source=startup "});
  ASSERT_EQ(startup.size(), 1u) << log_.All();
  EXPECT_NE(startup[0].find("pending=1 retry_due=0 permanent_failed=0 oldest_pending_age_ms=36"), std::string::npos)
      << startup[0];
  ASSERT_FALSE(log_.WaitFor({"event=job", "outcome=archived"}).empty()) << log_.All();

  // Later nodes are picked up by the tick alone.
  QueuedNode later;
  later.node_id = "n-2";
  Insert({later});
  ASSERT_FALSE(log_.WaitFor({"event=job", "node=\"n-2\"", "outcome=archived"}).empty()) << log_.All();
  ASSERT_FALSE(log_.WaitFor({"event=backlog source=periodic pending=0 retry_due=0 permanent_failed=0 "
                             "oldest_pending_age_ms=0"})
                   .empty())
      << log_.All();
  manager.Stop();
}

// Start repeats the input and output collection of succeeded workflows before it returns.
TEST_F(ArchiveManagerTest, StartRunsRecoveryCollection) {
  QueuedNode done;  // already archived; its workflow succeeded but was never collected
  done.workflow_id = "wf-done";
  done.workflow_status = 4;
  done.archive_status = 3;
  done.input_gc_on = 3;
  done.output_gc_on = 3;
  done.chunks_gc_on = 3;
  QueuedNode running = done;  // same policies, workflow still running: kept
  running.workflow_id = "wf-running";
  running.node_id = "n-2";
  running.workflow_status = 2;
  Insert({done, running});
  ASSERT_FALSE(storage::SaveNodePayload(*store_, go::Context::Background(), "wf-done", "n-1", "output", "{}"));
  ASSERT_FALSE(storage::SaveNodePayload(*store_, go::Context::Background(), "wf-running", "n-2", "output", "{}"));

  Manager().Start();  // no wait: the collection runs in the caller's thread
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.nodes_io WHERE workflow_id = 'wf-done'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_payload WHERE workflow_id = 'wf-done'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.tasks_io_chunks"), 2);  // only the running workflow's
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_io_gc WHERE workflow_id = 'wf-done' AND gc_on = 3"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.nodes_io WHERE workflow_id = 'wf-running'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_payload WHERE workflow_id = 'wf-running'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_io_gc WHERE workflow_id = 'wf-running'"), 0);
  EXPECT_TRUE(log_.Matching({"gc_recovery"}).empty()) << log_.All();
}

// In a succeeded workflow whose chunks go with its success, the start's collection keeps the
// chunks of the outputs still queued, as they are their only copy; each node's chunks then go
// when its job ends for good: at the commit, or at a failure that can never be retried.
TEST_F(ArchiveManagerTest, QueuedChunksOfSucceededWorkflowGoWhenTheirJobEnds) {
  QueuedNode archived;
  archived.workflow_status = 4;
  archived.input_gc_on = 3;
  archived.output_gc_on = 3;
  archived.chunks_gc_on = 3;
  QueuedNode incomplete = archived;
  incomplete.node_id = "n-2";
  incomplete.chunks = {{R"({"face":1})"}};  // the final chunk never came
  QueuedNode retried = archived;  // fails for good only at its second attempt
  retried.node_id = "n-3";
  retried.task_status = 4;
  retried.archive_status = 4;
  Insert({archived, incomplete, retried});
  Exec(R"(UPDATE nodes SET archive_error = '{"v":1,"code":"storage_error","message":"","retryable":true,)"
       R"("attempt":1,"next_retry_at":1}' WHERE node_id = 'n-3')");

  Manager().Start();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.nodes_io"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.tasks_io_chunks"), 5);
  ASSERT_EQ(log_.WaitFor({"event=job", "outcome=archived"}).size(), 1u) << log_.All();
  ASSERT_EQ(log_.WaitFor({"event=job", "outcome=permanent_failed"}, 2).size(), 2u) << log_.All();
  ASSERT_TRUE(WaitForPasses(1));
  for (const char* node : {"n-1", "n-2", "n-3"}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM io.tasks_io_chunks WHERE task_id = '") + node + "-t1'"), 0);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM io.tasks_io_summary WHERE task_id = '") + node + "-t1'"), 0);
    EXPECT_EQ(Count(std::string("SELECT gc_on FROM io.node_io_gc WHERE payload_type = 'chunks' AND node_id = '") +
                    node + "'"),
              3);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.node_payload"), 0);
}

TEST_F(ArchiveManagerTest, StopIsPromptIdempotentAndFinal) {
  std::vector<QueuedNode> nodes;
  for (int i = 0; i < 300; ++i) {
    QueuedNode n;
    n.node_id = "n-" + std::to_string(i);
    nodes.push_back(n);
  }
  Insert(nodes);
  ArchiveManager& manager = Manager();
  manager.Start();
  ASSERT_FALSE(log_.WaitFor({"event=job"}).empty()) << log_.All();

  // Several stoppers at once, in the middle of the work: each returns once the thread ended.
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { manager.Stop(); });
  for (auto& t : stoppers) t.join();
  manager.Stop();

  const size_t jobs = log_.Matching({"event=job"}).size();
  const uint64_t passes = manager.CompletedPasses();
  manager.Enqueue("wf-1", "n-1");
  manager.Start();
  EXPECT_EQ(manager.CompletedPasses(), passes);
  EXPECT_EQ(log_.Matching({"event=job"}).size(), jobs);
  // A job cut short by the stop wrote nothing: every node is archived with its output, or still
  // waits untouched.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE archive_status NOT IN (2, 3)"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes n WHERE archive_status = 3 AND NOT EXISTS (SELECT 1 FROM "
                  "io.node_payload p WHERE p.workflow_id = n.workflow_id AND p.node_id = n.node_id)"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE archive_status = 3"),
            static_cast<int64_t>(log_.Matching({"event=job", "outcome=archived"}).size()));
}

TEST_F(ArchiveManagerTest, StopBeforeStartRunsNothing) {
  QueuedNode done;
  done.workflow_status = 4;
  done.input_gc_on = 3;
  Insert({done});
  ArchiveManager& manager = Manager();
  manager.Stop();
  manager.Start();
  manager.Enqueue("wf-1", "n-1");
  manager.Stop();
  EXPECT_EQ(manager.CompletedPasses(), 0u);
  EXPECT_EQ(log_.All(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM io.nodes_io"), 1);
  EXPECT_EQ(Count("SELECT archive_status FROM nodes"), 2);
}

}  // namespace
}  // namespace norvik::archive
