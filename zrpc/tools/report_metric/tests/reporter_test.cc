// The reporter core: the histogram's steps, aggregation into rows, the limits and counters, flush
// ids, window rotation on an injected clock, and Close from several threads.
#include "zrpc/tools/report_metric/reporter.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "zrpc/tools/report_metric/tests/recording_writer.h"

namespace zrpc::report_metric {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;
using testing::WriterLog;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Histogram, StepsAndPercentiles) {
  struct Case {
    std::vector<int64_t> values;
    double p;
    int64_t want;
  } cases[] = {
      {{}, 50, 0},
      {std::vector<int64_t>(100, 1000), 50, 1003},  // 1000..1003 is one step above 512
      {std::vector<int64_t>(100, 1000), 0, 1000},
      {{255}, 99, 255},                             // exact below 256
      {{256}, 50, 257},                             // steps of 2 from 256
      {{1, 2, 3, 4}, 50, 2},                        // rank floor(4*0.5+0.5) = 2
      {{1, 2, 3, 4}, 100, 4},
      {{1, 2, 3, 4}, 150, 4},                       // p clamped to 100
      {{500000000}, 50, 100139007},                 // clamped to the highest value's step
  };
  for (const Case& c : cases) {
    Histogram h;
    for (int64_t v : c.values) h.Record(v);
    EXPECT_EQ(h.ValueAtPercentile(c.p), c.want) << c.values.size() << " values, p" << c.p;
  }
}

struct Harness {
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
  std::unique_ptr<Reporter> reporter;
  explicit Harness(ReporterSettings s = {}) {
    s.sleep = [](const go::Context&, go::Duration) -> go::Error { return nullptr; };
    reporter = std::make_unique<Reporter>(std::make_unique<RecordingWriter>(log), s);
  }
  // Closes the reporter and returns every row it ever wrote.
  std::vector<MetricRow> Flush() {
    reporter->RotateAt(std::chrono::system_clock::now());
    EXPECT_FALSE(reporter->Close(go::Context::Background()));
    std::vector<MetricRow> rows;
    for (const PendingBatch& batch : log->stored) rows.insert(rows.end(), batch.rows.begin(), batch.rows.end());
    return rows;
  }
};

TEST(Reporter, AggregatesValuesIntoOneRowPerSeries) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    int64_t sum, min, max, p50, overflow;
    uint64_t histogram_overflows, sum_overflows;
  } cases[] = {
      {"zero", {0}, 0, 0, 0, 1, 0, 0, 0},  // stored as 0, recorded as 1
      {"overflowing", {5, 300000000}, 300000005, 5, 300000000, 5, 1, 1, 0},
      {"saturating sum", {kMax - 1, 5, 7, 0}, kMax, 0, kMax - 1, 5, 1, 1, 2},
      {"plain", {10, 20, 30}, 60, 10, 30, 20, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    for (int64_t v : c.values) {
      h.reporter->Report(v, "request", {"succ", "", "/a.A/B", "unary", ""});
      h.reporter->Drain();  // in arrival order, which saturation depends on
    }
    ReporterStats st = h.reporter->Stats();
    auto rows = h.Flush();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    const MetricRow& r = rows[0];
    EXPECT_EQ(r.count, static_cast<int64_t>(c.values.size())) << c.name;
    EXPECT_EQ(r.sum, c.sum) << c.name;
    EXPECT_EQ(r.min, c.min) << c.name;
    EXPECT_EQ(r.max, c.max) << c.name;
    EXPECT_EQ(r.p50, c.p50) << c.name;
    EXPECT_EQ(r.histogram_overflow_count, c.overflow) << c.name;
    EXPECT_EQ(r.key.tags[2], "/a.A/B");
    st = h.reporter->Stats();
    EXPECT_EQ(st.HistogramOverflows, c.histogram_overflows) << c.name;
    EXPECT_EQ(st.SumOverflows, c.sum_overflows) << c.name;
  }
}

TEST(Reporter, InvalidObservationsAreCountedNotStored) {
  ReporterSettings s;
  s.max_metric_field_bytes = 8;
  Harness h(s);
  std::string long_name(9, 'n');
  h.reporter->Report(-1, "m", {});
  h.reporter->Report(1, "", {});
  h.reporter->Report(1, long_name, {});
  h.reporter->Report(1, "m", {"", "", "", "", long_name});
  h.reporter->Report(1, "bad\xff", {});
  h.reporter->Report(1, "m", {"\xc0\xaf"});  // overlong form
  h.reporter->Report(1, std::string(8, 'n'), {std::string(8, 't')});  // at the limit: valid
  EXPECT_EQ(h.reporter->Stats().InvalidObservations, 6u);
  EXPECT_EQ(h.Flush().size(), 1u);
  // After Close nothing is counted.
  h.reporter->Report(-1, "m", {});
  h.reporter->Report(1, "m", {});
  EXPECT_EQ(h.reporter->Stats().InvalidObservations, 6u);
}

TEST(Reporter, SeriesLimitDropsNewSeriesUntilTheNextWindow) {
  ReporterSettings s;
  s.max_active_series = 2;
  Harness h(s);
  for (const char* name : {"a", "b", "c", "a", "d"}) {
    h.reporter->Report(1, name, {});
    h.reporter->Drain();  // one at a time: queues are drained in queue order, not arrival order
  }
  EXPECT_EQ(h.reporter->Stats().DroppedNewSeries, 2u);
  EXPECT_EQ(h.reporter->Stats().ActiveSeries, 2);
  h.reporter->RotateAt(std::chrono::system_clock::now());
  EXPECT_EQ(h.reporter->Stats().ActiveSeries, 0);
  h.reporter->Report(1, "c", {});
  auto rows = h.Flush();
  std::map<std::string, int64_t> counts;
  for (const auto& r : rows) counts[r.key.metric_name] += r.count;
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"a", 2}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(h.reporter->Stats().DroppedNewSeries, 2u);
}

TEST(Reporter, FullQueuesDropAndCount) {
  ReporterSettings s;
  s.queue_size = 1;
  Harness h(s);
  for (int i = 0; i < 200; ++i) h.reporter->Report(1, "m", {});
  ReporterStats st = h.reporter->Stats();
  EXPECT_GE(st.DroppedQueueFullObservations, 180u);  // at most one per queue is kept
  auto rows = h.Flush();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(rows[0].count) + st.DroppedQueueFullObservations, 200u);
}

TEST(Reporter, EmptyWindowsTakeNoFlushIdAndIdsCountUp) {
  Harness h;
  h.reporter->RotateAt(std::chrono::system_clock::now());  // nothing observed: no batch
  h.reporter->Report(3, "m", {});
  h.reporter->RotateAt(std::chrono::system_clock::now());
  h.reporter->Report(4, "m", {});
  h.Flush();
  ASSERT_EQ(h.log->stored.size(), 2u);
  std::regex form("(-?[0-9a-z]+)-([0-9a-z]+)-([0-9a-z]+)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(h.log->stored[0].flush_id, a, form)) << h.log->stored[0].flush_id;
  ASSERT_TRUE(std::regex_match(h.log->stored[1].flush_id, b, form));
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(a[2], b[2]);
  EXPECT_EQ(std::stoll(b[3], nullptr, 36), std::stoll(a[3], nullptr, 36) + 1);
  EXPECT_EQ(Base36(-71), "-1z");
}

TEST(Reporter, RotationClosesWindowsOnTheInjectedClock) {
  auto now = std::make_shared<std::atomic<int64_t>>(1767225600);  // seconds
  ReporterSettings s;
  s.now = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
  Harness h(s);
  h.reporter->StartRotation();
  h.reporter->Report(5, "m", {});
  while (h.reporter->Stats().ActiveSeries == 0) std::this_thread::sleep_for(1ms);  // drained, window open
  now->fetch_add(60);
  h.log->WaitForCalls(1);
  h.reporter->Report(6, "m", {});
  now->fetch_add(10);
  ASSERT_FALSE(h.reporter->Close(go::Context::Background()));
  ASSERT_EQ(h.log->stored.size(), 2u);
  auto start = [&](size_t i) { return std::chrono::system_clock::to_time_t(h.log->stored[i].rows[0].timestamp); };
  EXPECT_EQ(start(0), 1767225600);
  EXPECT_EQ(start(1), 1767225660);
  EXPECT_EQ(h.log->stored[1].rows[0].sum, 6);
}

TEST(Reporter, ConcurrentClosesShareOneResult) {
  Harness h;
  h.log->non_retryable = true;
  h.reporter->Report(1, "m", {});
  go::Error a, b;
  std::thread t([&] { a = h.reporter->Close(go::Context::Background()); });
  b = h.reporter->Close(go::Context::Background());
  t.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_TRUE(go::Is(a, MetricBatchesDropped()));

  // A second closer whose context ends first gets its context's error.
  Harness slow;
  slow.log->hold = true;
  slow.reporter->Report(1, "m", {});
  go::Error first;
  std::thread closer([&] {
    auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), 300ms);
    first = slow.reporter->Close(ctx);
    cancel();
  });
  slow.log->WaitForCalls(1);
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  EXPECT_TRUE(go::Is(slow.reporter->Close(ctx), go::Canceled()));
  closer.join();
  EXPECT_TRUE(go::Is(first, go::DeadlineExceeded())) << first.Text();
}

}  // namespace
}  // namespace zrpc::report_metric
