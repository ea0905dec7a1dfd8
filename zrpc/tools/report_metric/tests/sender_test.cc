// The batch sender against a recording writer, with the retry wait replaced by one that notes
// each delay: retries and their back-off, limits and eviction, drops and what Close reports.
#include <gtest/gtest.h>

#include <thread>

#include "zrpc/tools/report_metric/tests/recording_writer.h"

namespace zrpc::report_metric {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;
using testing::WriterLog;

std::vector<MetricRow> Rows(int n) {
  std::vector<MetricRow> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)].key.metric_name = "m" + std::to_string(i);
  return rows;
}

struct Delays {
  std::mutex mu;
  std::vector<go::Duration> seen;
  size_t give_up_after = SIZE_MAX;  // from then on the wait lasts until its context ends
};

SleepFunc RecordDelays(std::shared_ptr<Delays> d) {
  return [d](const go::Context& ctx, go::Duration delay) -> go::Error {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(d->mu);
      d->seen.push_back(delay);
      n = d->seen.size();
    }
    if (n > d->give_up_after) {
      ctx.Wait();
      return ctx.Err();
    }
    return nullptr;
  };
}

struct Fixture {
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
  std::shared_ptr<Delays> delays = std::make_shared<Delays>();
  StatsCounters stats;
  std::unique_ptr<Sender> Make(int64_t max_bytes = 1 << 20, int max_batches = 0) {
    return std::make_unique<Sender>(max_bytes, max_batches, std::make_unique<RecordingWriter>(log), &stats,
                                    RecordDelays(delays));
  }
};

TEST(Sender, RetriesKeepFlushIdAndOffsetsWithGrowingDelays) {
  Fixture f;
  f.log->fail_next = 2;
  auto sender = f.Make();
  sender->Enqueue("fid-1", Rows(3), 7);
  EXPECT_FALSE(sender->Close(go::Context::Background()));
  ASSERT_EQ(f.log->calls.size(), 3u);
  for (const PendingBatch& call : f.log->calls) {
    EXPECT_EQ(call.flush_id, "fid-1");
    EXPECT_EQ(call.row_offset, 7);
    EXPECT_EQ(call.rows.size(), 3u);
  }
  EXPECT_EQ(f.delays->seen, (std::vector<go::Duration>{1s, 2s}));
  EXPECT_EQ(f.stats.insert_failures.load(), 2u);
  EXPECT_EQ(f.stats.LastInsertError(), "");
  EXPECT_NE(f.stats.last_insert_success_at.load(), 0);
  EXPECT_EQ(f.stats.pending_batches.load(), 0);
  EXPECT_EQ(f.stats.pending_bytes.load(), 0);
  EXPECT_TRUE(f.log->closed);
}

TEST(Sender, AlwaysFailingWriterBacksOffToThirtySecondsUntilCloseGivesUp) {
  Fixture f;
  f.log->fail_always = true;
  f.delays->give_up_after = 8;
  auto sender = f.Make();
  sender->Enqueue("fid-2", Rows(1), 0);
  f.log->WaitForCalls(9);
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), 100ms);
  go::Error err = sender->Close(ctx);
  cancel();
  EXPECT_EQ(f.delays->seen, (std::vector<go::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(go::Is(err, go::DeadlineExceeded()));
  EXPECT_TRUE(go::Is(err, MetricBatchesDropped()));
  EXPECT_NE(err.Text().find("code: 999, message: 1 metric batches dropped"), std::string::npos) << err.Text();
  EXPECT_EQ(f.stats.LastInsertError(), "disk busy");
  EXPECT_EQ(f.stats.dropped_batches.load(), 1u);
}

TEST(Sender, DropsAndWhatCloseReports) {
  {  // a writer's non-retryable error gives the batch up after one pass; close names the drop
    Fixture f;
    f.log->non_retryable = true;
    auto sender = f.Make();
    sender->Enqueue("a", Rows(2), 0);
    go::Error err = sender->Close(go::Context::Background());
    EXPECT_EQ(f.log->calls.size(), 1u);
    EXPECT_TRUE(f.delays->seen.empty());
    EXPECT_EQ(err.Text(), "metric batches dropped\ncode: 999, message: 1 metric batches dropped");
  }
  {  // a byte limit below one batch's estimate drops every batch before the writer sees it
    Fixture f;
    auto sender = f.Make(EstimateBatchBytes("a", Rows(1)) - 1);
    sender->Enqueue("a", Rows(1), 0);
    sender->Enqueue("b", Rows(1), 0);
    go::Error err = sender->Close(go::Context::Background());
    EXPECT_TRUE(f.log->calls.empty());
    EXPECT_EQ(err.Text(), "metric batches dropped\ncode: 999, message: 2 metric batches dropped");
  }
  {  // empty batches are ignored; nothing dropped ever: no error
    Fixture f;
    auto sender = f.Make();
    sender->Enqueue("a", {}, 0);
    sender->Enqueue("b", Rows(1), 0);
    EXPECT_FALSE(sender->Close(go::Context::Background()));
    EXPECT_EQ(f.log->stored.size(), 1u);
  }
}

TEST(Sender, CountLimitEvictsTheOldestWaitingBatchNotTheOneBeingWritten) {
  Fixture f;
  f.log->hold = true;
  auto sender = f.Make(1 << 20, 1);
  sender->Enqueue("first", Rows(1), 0);
  f.log->WaitForCalls(1);
  sender->Enqueue("second", Rows(1), 0);
  sender->Enqueue("third", Rows(1), 0);  // evicts "second"
  EXPECT_EQ(f.stats.dropped_batches.load(), 1u);
  {
    std::lock_guard<std::mutex> lock(f.log->mu);
    f.log->hold = false;
  }
  // Close's deadline ends the held write of "first"; "third" is dropped with it, unwritten.
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), 50ms);
  go::Error err = sender->Close(ctx);
  cancel();
  ASSERT_EQ(f.log->calls.size(), 1u);
  EXPECT_EQ(f.log->calls[0].flush_id, "first");
  EXPECT_EQ(f.stats.dropped_batches.load(), 3u);
  EXPECT_TRUE(go::Is(err, go::Canceled()) || go::Is(err, go::DeadlineExceeded())) << err.Text();
  EXPECT_NE(err.Text().find("3 metric batches dropped"), std::string::npos) << err.Text();
}

TEST(Sender, ByteLimitEvictsTheBatchBeingWritten) {
  Fixture f;
  f.log->hold = true;
  int64_t one = EstimateBatchBytes("first", Rows(1));
  auto sender = f.Make(one + one / 2);
  sender->Enqueue("first", Rows(1), 0);
  f.log->WaitForCalls(1);
  {
    std::lock_guard<std::mutex> lock(f.log->mu);
    f.log->hold = false;
  }
  sender->Enqueue("secon", Rows(1), 0);  // cancels and waits for the write of "first"
  EXPECT_EQ(f.stats.dropped_batches.load(), 1u);
  go::Error err = sender->Close(go::Context::Background());
  ASSERT_EQ(f.log->stored.size(), 1u);
  EXPECT_EQ(f.log->stored[0].flush_id, "secon");
  EXPECT_TRUE(go::Is(err, MetricBatchesDropped()));
}

}  // namespace
}  // namespace zrpc::report_metric
