// Result chunks: the acknowledgement rules, merging per node type, complete streams, and the
// crash safety of acknowledged chunks (a real child process killed with SIGKILL).
#include "center/internal/storage/sqlite/chunks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using center::ChunkAck;
using namespace std::chrono_literals;

class ChunksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }

  ChunkAck Report(const std::string& task_id, int32_t seq, const std::string& payload, bool is_final) {
    ChunkAck ack = center::CHUNK_ACK_UNSPECIFIED;
    go::Error err = store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
      return SaveTaskChunkWithValidationTx(tx, task_id, seq, payload, is_final, static_cast<int32_t>(payload.size()), &ack);
    });
    EXPECT_FALSE(err) << err.Text();
    return ack;
  }

  std::string Summary(const std::string& task_id) {
    std::string out;
    store_->Read(go::Context::Background(), [&](Conn& db) -> go::Error {
      go::Error e;
      Stmt stmt = db.Prepare("SELECT total_chunks, total_bytes, is_complete FROM io.tasks_io_summary WHERE task_id = ?", &e);
      stmt.Bind(1, task_id);
      if (stmt.Step(&e)) out = std::to_string(stmt.Int(0)) + "/" + std::to_string(stmt.Int(1)) + "/" + std::to_string(stmt.Int(2));
      return e;
    });
    return out;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(ChunksTest, AcknowledgementRules) {
  ASSERT_FALSE(testing::InsertTaskRow(*store_, {}));
  EXPECT_EQ(Report("task-n-1-1", 1, "{}", false), center::CHUNK_ACK_OUT_OF_ORDER);
  EXPECT_EQ(Summary("task-n-1-1"), "");
  EXPECT_EQ(Report("task-n-1-1", 0, "a", false), center::CHUNK_ACK_ACCEPTED);
  EXPECT_EQ(Summary("task-n-1-1"), "1/1/0");
  EXPECT_EQ(Report("task-n-1-1", 1, "bb", false), center::CHUNK_ACK_ACCEPTED);
  EXPECT_EQ(Report("task-n-1-1", 2, "ccc", false), center::CHUNK_ACK_ACCEPTED);
  EXPECT_EQ(Report("task-n-1-1", 3, "d", false), center::CHUNK_ACK_ACCEPTED);

  struct Case {
    int32_t seq;
    const char* payload;
    bool is_final;
    ChunkAck want;
  };
  const Case cases[] = {
      {2, "ccc", false, center::CHUNK_ACK_DUPLICATE},      // the same chunk again
      {2, "cc", false, center::CHUNK_ACK_OUT_OF_ORDER},    // same seq, other payload
      {2, "ccc", true, center::CHUNK_ACK_OUT_OF_ORDER},    // same seq, other final flag
      {5, "f", false, center::CHUNK_ACK_OUT_OF_ORDER},     // a gap
      {-1, "x", false, center::CHUNK_ACK_OUT_OF_ORDER},
      {4, "end", true, center::CHUNK_ACK_ACCEPTED},
      {4, "end", true, center::CHUNK_ACK_DUPLICATE},
      // The order check ignores the final flag: the next seq after a final chunk is taken
      // while the task is still running.
      {5, "late", false, center::CHUNK_ACK_ACCEPTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Report("task-n-1-1", c.seq, c.payload, c.is_final), c.want) << "seq " << c.seq << " " << c.payload;
  }
  EXPECT_EQ(Summary("task-n-1-1"), "6/14/1");

  std::vector<std::string> payloads;
  ASSERT_FALSE(GetTaskChunks(*store_, go::Context::Background(), "task-n-1-1", &payloads));
  EXPECT_EQ(payloads, (std::vector<std::string>{"a", "bb", "ccc", "d", "end", "late"}));
}

TEST_F(ChunksTest, ChunksOfTasksThatCannotTakeThemAreNotFound) {
  testing::TaskRow done;
  done.task_id = "task-done";
  done.task_status = center::TASK_STATUS_SUCCEEDED;
  ASSERT_FALSE(testing::InsertTaskRow(*store_, done));
  testing::TaskRow dispatched;
  dispatched.node_id = "n-2";
  dispatched.task_id = "task-dispatched";
  dispatched.task_status = center::TASK_STATUS_DISPATCHED;
  ASSERT_FALSE(testing::InsertTaskRow(*store_, dispatched));
  testing::TaskRow retired;
  retired.workflow_id = "wf-retired";
  retired.task_id = "task-retired";
  ASSERT_FALSE(testing::InsertTaskRow(*store_, retired));
  ASSERT_FALSE(store_->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
    return tx.Exec("INSERT INTO workflow_rebuild_sources (workflow_id, rebuild_id) VALUES ('wf-retired', 1)");
  }));

  EXPECT_EQ(Report("task-missing", 0, "{}", true), center::CHUNK_ACK_TASK_NOT_FOUND);
  EXPECT_EQ(Report("task-done", 0, "{}", true), center::CHUNK_ACK_TASK_NOT_FOUND);
  EXPECT_EQ(Report("task-retired", 0, "{}", true), center::CHUNK_ACK_TASK_NOT_FOUND);
  EXPECT_EQ(Report("task-dispatched", 0, "{}", true), center::CHUNK_ACK_ACCEPTED);
  EXPECT_EQ(Summary("task-done"), "");
  EXPECT_EQ(Summary("task-retired"), "");
}

TEST_F(ChunksTest, AChunkIsKeptOnlyWithItsCommittedTransaction) {
  ASSERT_FALSE(testing::InsertTaskRow(*store_, {}));
  // Accepted inside a transaction that then fails: nothing of the chunk persists.
  ChunkAck ack;
  go::Error err = store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) -> go::Error {
    if (go::Error e = SaveTaskChunkWithValidationTx(tx, "task-n-1-1", 0, "x", false, 1, &ack)) return e;
    return go::New("finalize failed");
  });
  EXPECT_EQ(err.Text(), "finalize failed");
  EXPECT_EQ(ack, center::CHUNK_ACK_ACCEPTED);
  EXPECT_EQ(Summary("task-n-1-1"), "");
  EXPECT_EQ(Report("task-n-1-1", 0, "x", false), center::CHUNK_ACK_ACCEPTED);
}

TEST(MergeTaskChunks, PerNodeTypeAndExecutor) {
  using center::EXECUTOR_TYPE_BREL;
  using center::EXECUTOR_TYPE_HOST;
  auto chunks = [](std::vector<std::pair<std::string, bool>> items) {
    std::vector<TaskChunkMetadata> out;
    for (size_t i = 0; i < items.size(); ++i) {
      out.push_back({static_cast<int32_t>(i), items[i].first, items[i].second,
                     static_cast<int32_t>(items[i].first.size())});
    }
    return out;
  };
  struct Case {
    const char* name;
    center::NodeType type;
    center::ExecutorType executor;
    std::vector<TaskChunkMetadata> chunks;
    std::string want;
  };
  const Case cases[] = {
      {"empty", center::NODE_TYPE_ASR, EXECUTOR_TYPE_BREL, {}, ""},
      {"plain concatenation", center::NODE_TYPE_PROBE, EXECUTOR_TYPE_HOST, chunks({{"ab", false}, {"cd", true}}), "abcd"},
      {"transcode keeps its last final chunk", center::NODE_TYPE_TRANSCODE, EXECUTOR_TYPE_HOST,
       chunks({{"first", true}, {"second", false}}), "first"},
      {"transcode without a final chunk", center::NODE_TYPE_TRANSCODE, EXECUTOR_TYPE_HOST,
       chunks({{"first", false}}), ""},
      {"speech replaces earlier results", center::NODE_TYPE_ASR, EXECUTOR_TYPE_BREL,
       chunks({{R"({"text":"a"})", false}, {R"({"text":"b","replacePrevious":true})", false},
               {R"({"text":"c","replacePrevious":false})", true}}),
       R"([{"text":"b"},{"text":"c"}])"},
      {"streamed objects become an array, sorted and escaped", center::NODE_TYPE_VLM, EXECUTOR_TYPE_BREL,
       chunks({{R"({"z":1,"a":"<b>&"})", false}, {"null", false}, {R"({"n":1.5e-7,"m":1e21,"k":1000000})", true}}),
       R"([{"a":"\u003cb\u003e\u0026","z":1},null,{"k":1000000,"m":1e+21,"n":1.5e-7}])"},
      {"halves of one object", center::NODE_TYPE_NER, EXECUTOR_TYPE_BREL, chunks({{R"({"a":)", false}, {"2}", true}}),
       R"([{"a":2}])"},
      {"the same halves on the host", center::NODE_TYPE_NER, EXECUTOR_TYPE_HOST,
       chunks({{R"({"a":)", false}, {"2}", true}}), R"({"a":2})"},
      {"streamed text that is no object", center::NODE_TYPE_VLM, EXECUTOR_TYPE_BREL,
       chunks({{"[1,", false}, {"2]", true}}), "[1,2]"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(MergeTaskChunks(c.type, c.executor, c.chunks, &out)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST_F(ChunksTest, CompletedActiveTasksNeedAWholeStream) {
  const auto add = [&](const std::string& task, const std::string& node, int node_status) {
    testing::TaskRow row;
    row.node_id = node;
    row.task_id = task;
    row.node_status = node_status;
    ASSERT_FALSE(testing::InsertTaskRow(*store_, row));
  };
  add("t-complete", "n-a", center::NODE_STATUS_RUNNING);
  add("t-gap", "n-b", center::NODE_STATUS_RUNNING);
  add("t-early-final", "n-c", center::NODE_STATUS_QUEUED);
  add("t-paused", "n-d", center::NODE_STATUS_PAUSED);
  add("t-open", "n-e", center::NODE_STATUS_RUNNING);
  const auto put = [&](const std::string& task, int32_t seq, bool is_final) {
    ASSERT_FALSE(SaveTaskChunk(*store_, go::Context::Background(), task, seq, "{}", is_final, 2));
  };
  put("t-complete", 0, false);
  put("t-complete", 1, true);
  put("t-gap", 0, false);
  put("t-gap", 2, true);
  put("t-early-final", 0, true);
  put("t-early-final", 1, false);
  put("t-paused", 0, true);
  put("t-open", 0, false);

  std::vector<std::string> ids;
  ASSERT_FALSE(GetCompletedActiveTaskIDs(*store_, go::Context::Background(), &ids));
  EXPECT_EQ(ids, std::vector<std::string>{"t-complete"});

  std::string merged;
  ASSERT_FALSE(ConcatTaskChunks(*store_, go::Context::Background(), "t-complete", &merged));
  EXPECT_EQ(merged, "[{},{}]");  // speech recognition on the engine: a streamed result
  go::Error err = ConcatTaskChunks(*store_, go::Context::Background(), "t-missing", &merged);
  EXPECT_TRUE(go::Is(err, ErrNoRows()));

  ASSERT_FALSE(DeleteTaskChunks(*store_, go::Context::Background(), "t-complete"));
  EXPECT_EQ(Summary("t-complete"), "");
}

// A writer process killed in the middle of a stream of chunk writes leaves a store that reopens
// with every acknowledged chunk and no half-written one.
TEST(ChunkCrashSafety, AcknowledgedChunksSurviveSigkill) {
  zelkor::testing::TempDir dir;
  const std::string data = dir.file("data");
  auto child = zelkor::testing::Process::Start(zelkor::testing::BinaryPath("center_chunk_writer_fixture"), {data});
  ASSERT_TRUE(child->WaitForStdout("acked 300", 60s)) << child->AllOutput();
  child->Kill();
  child->JoinReaders();
  int last_acked = -1;
  for (const auto& line : child->StdoutLines()) {
    if (line.rfind("acked ", 0) == 0) last_acked = std::stoi(line.substr(6));
  }
  ASSERT_GE(last_acked, 300);

  std::unique_ptr<Storage> store;
  ASSERT_FALSE(Storage::Open(data, &store));
  std::vector<TaskChunkMetadata> chunks;
  ASSERT_FALSE(GetTaskChunksWithMetadata(*store, go::Context::Background(), "task-n-1-1", &chunks));
  ASSERT_GE(static_cast<int>(chunks.size()), last_acked + 1);
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].seq, static_cast<int32_t>(i));
    ASSERT_EQ(chunks[i].payload, "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'x') + "\"}");
  }
  int64_t total = -1;
  ASSERT_FALSE(store->Read(go::Context::Background(), [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare("SELECT total_chunks FROM io.tasks_io_summary WHERE task_id = 'task-n-1-1'", &e);
    if (e) return e;
    if (go::Error row = stmt.StepRow()) return row;
    total = stmt.Int(0);
    return nullptr;
  }));
  EXPECT_EQ(total, static_cast<int64_t>(chunks.size()));  // the totals moved with their chunks

  // The stream goes on where it stopped.
  ChunkAck ack;
  const int32_t next = static_cast<int32_t>(chunks.size());
  ASSERT_FALSE(store->ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
    return SaveTaskChunkWithValidationTx(tx, "task-n-1-1", next, "{}", true, 2, &ack);
  }));
  EXPECT_EQ(ack, center::CHUNK_ACK_ACCEPTED);
}

}  // namespace
}  // namespace norvik::storage
