// The local reporter's settings and construction: defaults and limits, the checked texts, and a
// reporter that writes into a real store and closes cleanly.
#include "zrpc/tools/report_metric/local_reporter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "support/test_support.h"

namespace zrpc::report_metric {
namespace {

TEST(LocalConfig, DefaultsAndLimits) {
  LocalConfig base{"ns", "svc", 0, 0, 0, 0, 0, "/tmp/x.sqlite"};
  LocalConfig out;
  ASSERT_FALSE(NormalizeLocalConfig(base, &out));
  EXPECT_EQ(out.MaxActiveSeries, 2000);
  EXPECT_EQ(out.QueueSize, 1000);
  EXPECT_EQ(out.MaxPendingBytes, 67108864);
  EXPECT_EQ(out.MaxQueuedBatches, 0);
  EXPECT_EQ(out.MaxMetricFieldBytes, 128);

  struct Case {
    std::function<void(LocalConfig&)> change;
    std::string error;
  } cases[] = {
      {[](LocalConfig& c) { c.MaxQueuedBatches = 11; }, "invalid local reporter limits"},
      {[](LocalConfig& c) { c.MaxActiveSeries = 2001; }, "invalid local reporter limits"},
      {[](LocalConfig& c) { c.MaxMetricFieldBytes = 129; }, "invalid local reporter limits"},
      {[](LocalConfig& c) { c.MaxPendingBytes = -1; }, "invalid local reporter limits"},
      {[](LocalConfig& c) { c.Namespace = ""; }, "namespace, service name and local database path are required"},
      {[](LocalConfig& c) { c.DatabasePath = ""; }, "namespace, service name and local database path are required"},
      {[](LocalConfig& c) { c.ServiceName = "bad\xff"; }, "service name must be valid UTF-8"},
      {[](LocalConfig& c) { c.Namespace = std::string(1025, 'n'); }, "namespace must not exceed 1024 bytes"},
      {[](LocalConfig& c) { c.DatabasePath = std::string("a\0b", 3); }, "local database path contains NUL"},
  };
  for (const Case& c : cases) {
    LocalConfig in = base;
    c.change(in);
    go::Error err = NormalizeLocalConfig(in, &out);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Text(), "code: 1000, message: " + c.error);
  }
  LocalConfig big = base;
  big.QueueSize = 50000;
  big.MaxPendingBytes = 1000;
  big.MaxQueuedBatches = 5;
  ASSERT_FALSE(NormalizeLocalConfig(big, &out));
  EXPECT_EQ(out.QueueSize, 10000);
  EXPECT_EQ(out.MaxQueuedBatches, 0);  // a byte limit of one's own leaves no count limit
}

TEST(LocalReporter, WritesIntoItsStoreAndRefusesALongAppEnv) {
  zelkor::testing::TempDir dir;
  LocalConfig config{"zelkor", "brel", 0, 0, 0, 0, 0, dir.file("m/metrics.sqlite")};
  std::unique_ptr<LocalReporter> reporter;
  setenv("APP_ENV", std::string(1025, 'e').c_str(), 1);
  go::Error err = LocalReporter::New(go::Context::Background(), config, &reporter);
  EXPECT_EQ(err.Text(), "code: 1000, message: APP_ENV must not exceed 1024 bytes");

  setenv("APP_ENV", "staging", 1);
  ASSERT_FALSE(LocalReporter::New(go::Context::Background(), config, &reporter));
  unsetenv("APP_ENV");
  EXPECT_EQ(reporter->DashboardURL().rfind("http://127.0.0.1:", 0), 0u);
  reporter->Report(7, "request", {"succ", "", "/a.A/B", "unary", ""});
  reporter->Report(9, "other", {});
  ASSERT_FALSE(reporter->Close(go::Context::Background()));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("m/metrics.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT event_id, env, sum FROM api_metrics_1m ORDER BY event_id", -1, &s, nullptr);
  std::vector<std::string> ids;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ids.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), "staging");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  ASSERT_EQ(ids.size(), 2u);
  // One flush: the same id, positions 0 and 1.
  EXPECT_EQ(ids[0].substr(0, ids[0].size() - 1), ids[1].substr(0, ids[1].size() - 1));
  EXPECT_EQ(ids[0].substr(ids[0].size() - 2), ":0");
  EXPECT_EQ(ids[1].substr(ids[1].size() - 2), ":1");
  EXPECT_EQ(ids[0].rfind("zelkor|brel|", 0), 0u);
}

}  // namespace
}  // namespace zrpc::report_metric
