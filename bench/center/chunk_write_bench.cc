// Acknowledged result-chunk writes per second through the store's single writer (validation,
// insert, totals, one committed transaction each), beside plain SQLite inserts of the same rows
// in WAL mode with synchronous NORMAL, one transaction each, on the same machine. The
// concurrent case runs 1 and 8 streams against one store.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/test_rows.h"

namespace {

using namespace norvik::storage;

std::string TempFolder() {
  char templ[] = "/tmp/zk-bench-XXXXXX";
  return mkdtemp(templ);
}

void BM_AcknowledgedChunkWrites(benchmark::State& state) {
  const std::string dir = TempFolder();
  std::unique_ptr<Storage> store;
  if (go::Error err = Storage::Open(dir, &store)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  testing::InsertTaskRow(*store, {});
  const std::string payload(state.range(0), 'x');
  int32_t seq = 0;
  for (auto _ : state) {
    norvik::center::ChunkAck ack;
    go::Error err = store->ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
      return SaveTaskChunkWithValidationTx(tx, "task-n-1-1", seq, payload, false,
                                           static_cast<int32_t>(payload.size()), &ack);
    });
    if (err || ack != norvik::center::CHUNK_ACK_ACCEPTED) state.SkipWithError("chunk not accepted");
    ++seq;
  }
  state.SetItemsProcessed(state.iterations());
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AcknowledgedChunkWrites)->Arg(256)->Arg(16384)->UseRealTime();

// One store shared by every run of the concurrent case, removed when the process ends.
Storage& SharedStore() {
  struct Shared {
    std::string dir = TempFolder();
    std::unique_ptr<Storage> store;
    Shared() {
      if (go::Error err = Storage::Open(dir, &store)) throw std::runtime_error(err.Text());
    }
    ~Shared() {
      store.reset();
      std::filesystem::remove_all(dir);
    }
  };
  static Shared shared;
  return *shared.store;
}

// Several streams at once, each reporting the chunks of its own task, as the workers of a busy
// center do: writes that wait together may share a commit.
void BM_AcknowledgedChunkWritesConcurrent(benchmark::State& state) {
  static std::atomic<int> tasks{0};
  Storage& store = SharedStore();
  testing::TaskRow row;
  const int n = ++tasks;
  row.workflow_id = "wf-" + std::to_string(n);
  row.node_id = "n-" + std::to_string(n);
  row.task_id = "task-" + std::to_string(n);
  if (go::Error err = testing::InsertTaskRow(store, row)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const std::string payload(state.range(0), 'x');
  int32_t seq = 0;
  for (auto _ : state) {
    norvik::center::ChunkAck ack;
    go::Error err = store.ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
      return SaveTaskChunkWithValidationTx(tx, row.task_id, seq, payload, false,
                                           static_cast<int32_t>(payload.size()), &ack);
    });
    if (err || ack != norvik::center::CHUNK_ACK_ACCEPTED) state.SkipWithError("chunk not accepted");
    ++seq;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcknowledgedChunkWritesConcurrent)->Arg(256)->Arg(16384)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainSqliteInsertsWal(benchmark::State& state) {
  const std::string dir = TempFolder();
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/plain.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
               "CREATE TABLE chunks (task_id TEXT NOT NULL, seq INTEGER NOT NULL, payload TEXT NOT NULL, "
               "is_final INTEGER NOT NULL DEFAULT 0, bytes_size INTEGER NOT NULL, created_at INTEGER NOT NULL, "
               "PRIMARY KEY (task_id, seq)) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO chunks VALUES ('task-1', ?, ?, 0, ?, 0)", -1, &insert, nullptr);
  const std::string payload(state.range(0), 'x');
  int64_t seq = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, seq++);
    sqlite3_bind_text(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(payload.size()));
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainSqliteInsertsWal)->Arg(256)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
