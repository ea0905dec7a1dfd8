#include "center/internal/archive/archive_failure.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "center/internal/storage/sqlite/payloads.h"
#include "go/context.h"
#include "go/format.h"

namespace norvik::archive {
namespace {

using storage::ErrArchiveChunksIncomplete;
using storage::ErrArchiveChunksInvalid;
using storage::ErrArchiveChunksMissing;
using storage::ErrArchiveTaskMissing;
using storage::ErrNodeOutputGCed;

TEST(ArchiveErrorCodeTest, FirstMatchingKindNamesTheFailure) {
  const struct {
    go::Error err;
    const char* code;
  } cases[] = {
      {go::Errorf("%w for node %s/%s", ErrArchiveTaskMissing(), "wf", "n"), "archive_task_missing"},
      {go::Errorf("%w for task %s", ErrArchiveChunksMissing(), "t"), "archive_chunks_missing"},
      {go::Errorf("%w for task %s at seq %d", ErrArchiveChunksIncomplete(), "t", 3), "archive_chunks_incomplete"},
      {go::Errorf("%w for task %s: %v", ErrArchiveChunksInvalid(), "t", "bad"), "archive_chunks_invalid"},
      {ErrNodeOutputGCed(), "output_gced"},
      {go::Wrap(go::DeadlineExceeded(), "read"), "deadline_exceeded"},
      {go::Canceled(), "context_canceled"},
      // SQLite's extended codes count by their primary code, also when wrapped.
      {go::WithCode(SQLITE_BUSY, "database is locked"), "sqlite_busy"},
      {go::Wrap(go::WithCode(SQLITE_BUSY_SNAPSHOT, "database is locked"), "commit"), "sqlite_busy"},
      {go::WithCode(SQLITE_LOCKED_SHAREDCACHE, "database table is locked"), "sqlite_locked"},
      {go::WithCode(SQLITE_IOERR, "disk I/O error"), "sqlite_io"},
      {go::Wrap(go::WithCode(SQLITE_IOERR_FSYNC, "disk I/O error"), "commit"), "sqlite_io"},
      {go::WithCode(SQLITE_CONSTRAINT_TRIGGER, "archive refused"), "storage_error"},
      {go::New("something else"), "storage_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchiveErrorCode(c.err), c.code) << c.err.Text();
  }
}

TEST(ArchiveRetryDelayTest, TriplesFromOneSecondUpToFiveMinutesWithinTenPercent) {
  const struct {
    int64_t attempt;
    double low_s, high_s;
  } cases[] = {
      {-3, 0.9, 1.1},      {0, 0.9, 1.1},     {1, 0.9, 1.1},     {2, 2.7, 3.3},     {3, 8.1, 9.9},
      {4, 24.3, 29.7},     {5, 72.9, 89.1},   {6, 218.7, 267.3}, {7, 270, 330},     {8, 270, 330},
      {1000000, 270, 330},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      const std::string node = "node-" + std::to_string(i);
      const double s = std::chrono::duration<double>(ArchiveRetryDelay("wf", node, "task", c.attempt)).count();
      EXPECT_GE(s, c.low_s) << "attempt " << c.attempt << " " << node;
      EXPECT_LE(s, c.high_s) << "attempt " << c.attempt << " " << node;
    }
  }
}

TEST(ArchiveRetryDelayTest, SameJobSameDelayAndJitterSpreadsNodes) {
  // Values worked out by hand from the jitter's hash of "wf-1/n-1/task-1/<attempt>".
  EXPECT_EQ(ArchiveRetryDelay("wf-1", "n-1", "task-1", 1).count(), 1'000'000'000);
  EXPECT_EQ(ArchiveRetryDelay("wf-1", "n-1", "task-1", 3).count(), 8'127'000'000);
  EXPECT_EQ(ArchiveRetryDelay("wf-1", "n-1", "task-1", 9).count(), 304'200'000'000);
  // Attempts below 1 are attempt 1, hash included.
  EXPECT_EQ(ArchiveRetryDelay("wf-1", "n-1", "task-1", 0), ArchiveRetryDelay("wf-1", "n-1", "task-1", 1));

  std::set<int64_t> delays;
  for (int i = 0; i < 20; ++i) {
    const go::Duration d = ArchiveRetryDelay("wf", "node-" + std::to_string(i), "task", 2);
    EXPECT_EQ(d, ArchiveRetryDelay("wf", "node-" + std::to_string(i), "task", 2));
    delays.insert(d.count());
  }
  EXPECT_GT(delays.size(), 10u);
}

}  // namespace
}  // namespace norvik::archive
