// The read pool's limit and the figures it reports.
#include "center/internal/storage/sqlite/read_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "center/internal/storage/sqlite/storage.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

TEST(ReadPoolTest, LimitWaitsAndFigures) {
  zelkor::testing::TempDir dir;
  std::unique_ptr<Storage> store;
  ASSERT_FALSE(Storage::Open(dir.file("data"), &store));
  ReadPool pool(store->schedule_path(), store->io_path(), 1, 1);
  const auto bg = go::Context::Background();

  ReadPool::Lease held;
  ASSERT_FALSE(pool.Acquire(bg, &held));
  ASSERT_FALSE(held.conn().ExecScript("BEGIN; SELECT count(*) FROM workflows;"));
  EXPECT_EQ(pool.stats().in_use, 1);
  EXPECT_EQ(pool.stats().open, 1);

  // The only connection is leased: a second reader waits until its context ends.
  auto [ctx, cancel] = go::WithTimeout(bg, std::chrono::milliseconds(50));
  ReadPool::Lease second;
  EXPECT_TRUE(go::Is(pool.Acquire(ctx, &second), go::DeadlineExceeded()));
  EXPECT_FALSE(second);
  EXPECT_EQ(pool.stats().wait_count, 1);
  EXPECT_GT(pool.stats().wait_duration.count(), 0);

  // Given back, the connection is reused with its transaction rolled back.
  held.Release();
  EXPECT_EQ(pool.stats().in_use, 0);
  EXPECT_EQ(pool.stats().open, 1);
  ASSERT_FALSE(pool.Read(bg, [](Conn& db) {
    EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
    return db.ExecScript("BEGIN; COMMIT;");
  }));

  pool.Close();
  EXPECT_EQ(pool.stats().open, 0);
  EXPECT_EQ(pool.Read(bg, [](Conn&) { return go::Error(); }).Text(), "sql: database is closed");
}

// Runs `body` in a child process and returns its exit code, or -1 when it has not ended within
// `limit` (the child is then killed): a body that hangs fails the test instead of stalling it.
int ExitCodeWithin(std::chrono::milliseconds limit, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReadPoolTest, ReleaseWithAStatementStillPrepared) {
  zelkor::testing::TempDir dir;
  std::unique_ptr<Storage> store;
  ASSERT_FALSE(Storage::Open(dir.file("data"), &store));
  ReadPool pool(store->schedule_path(), store->io_path(), 2, 2);
  store.reset();  // the child process below shares no open connection with this one
  const auto bg = go::Context::Background();

  // A lease given back while one of its statements is mid-way (and not yet destroyed) ends its
  // read snapshot and returns; the connection is not reused while that statement lives, and
  // destroying the statement afterwards is safe.
  const int code = ExitCodeWithin(std::chrono::seconds(5), [&] {
    ReadPool::Lease lease;
    if (pool.Acquire(bg, &lease)) return 10;
    if (lease.conn().ExecScript("BEGIN")) return 11;
    go::Error err;
    Stmt stmt = lease.conn().Prepare("SELECT 1 UNION ALL SELECT 2", &err);
    if (err || !stmt.Step(&err)) return 12;
    lease.Release();
    const ReadPool::Stats after = pool.stats();
    if (after.in_use != 0 || after.open != 0) return 13;
    int rc = 0;
    go::Error read = pool.Read(bg, [&](Conn& db) {
      if (!sqlite3_get_autocommit(db.raw())) rc = 14;
      return db.ExecScript("BEGIN; SELECT count(*) FROM workflows; COMMIT;");
    });
    if (read) return 15;
    return rc;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace norvik::storage
