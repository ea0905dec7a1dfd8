// The read pool's limit and the figures it reports.
#include "center/internal/storage/sqlite/read_pool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvik::storage
