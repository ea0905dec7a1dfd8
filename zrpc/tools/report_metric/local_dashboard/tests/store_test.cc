// The metric store on a real SQLite file: creation, the default dashboard and its upgrade,
// idempotent batch writes, and the guarded reader refusing whatever is not a read of the store
// while still serving the next query.
#include "zrpc/tools/report_metric/local_dashboard/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "zrpc/tools/report_metric/local_dashboard/dashboard.h"

namespace zrpc::report_metric::local_dashboard {
namespace {

namespace zt = zelkor::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::unique_ptr<Store> MustOpen(const std::string& path) {
  std::unique_ptr<Store> store;
  go::Error err = Store::Open(go::Context::Background(), path, &store);
  EXPECT_FALSE(err) << err.Text();
  return store;
}

std::string Scalar(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

Row MakeRow(std::string id, Clock::time_point t, std::string tag1 = "succ", std::string tag2 = "") {
  Row r;
  r.EventID = std::move(id);
  r.Namespace = "zelkor", r.ServiceName = "brel", r.MetricName = "request", r.Host = "h", r.Env = "test";
  r.Tags = {tag1, tag2, "/a.A/B", "unary", ""};
  r.Sum = 30, r.Count = 3, r.Min = 5, r.P50 = 10, r.P99 = 15, r.P995 = 15, r.Max = 15;
  r.Timestamp = t;
  return r;
}

TEST(MetricStore, OpenCreatesFolderFileAndDefaultDashboardOnce) {
  zt::TempDir dir;
  std::string path = dir.file("a/b/api_metrics.sqlite");
  { MustOpen(path); }
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(DefaultDashboard().size(), 807u);
  EXPECT_EQ(EarlierDefaultDashboard(0).size(), 723u);
  EXPECT_EQ(EarlierDefaultDashboard(1).size(), 779u);
  EXPECT_EQ(Scalar(path, "SELECT config_json FROM dashboard_config WHERE id=1"), DefaultDashboard());
  EXPECT_EQ(Scalar(path, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "api_metrics_1m,api_metrics_1m_series_time,api_metrics_1m_time,dashboard_config,"
            "sqlite_autoindex_api_metrics_1m_1");
  EXPECT_EQ(Scalar(path, "PRAGMA journal_mode"), "wal");
  std::string stamp = Scalar(path, "SELECT updated_at FROM dashboard_config");
  { MustOpen(path); }
  EXPECT_EQ(Scalar(path, "SELECT updated_at FROM dashboard_config"), stamp);  // untouched
}

TEST(MetricStore, OpenUpgradesOnlyAnUntouchedEarlierDefault) {
  for (int which : {0, 1}) {
    zt::TempDir dir;
    std::string path = dir.file("m.sqlite");
    { MustOpen(path); }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "UPDATE dashboard_config SET config_json=?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, EarlierDefaultDashboard(which).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_close(db);
    { MustOpen(path); }
    EXPECT_EQ(Scalar(path, "SELECT config_json FROM dashboard_config"), DefaultDashboard()) << which;
  }
  zt::TempDir dir;
  std::string path = dir.file("m.sqlite");
  { MustOpen(path); }
  Exec(path, "UPDATE dashboard_config SET config_json = config_json || ' '");
  { MustOpen(path); }
  EXPECT_EQ(Scalar(path, "SELECT config_json FROM dashboard_config"), DefaultDashboard() + " ");
}

TEST(MetricStore, WritingABatchTwiceStoresItOnce) {
  zt::TempDir dir;
  std::string path = dir.file("m.sqlite");
  auto store = MustOpen(path);
  auto t = Clock::time_point(std::chrono::milliseconds(1767225600123)) + 999us;
  std::vector<Row> rows = {MakeRow("x:0", t), MakeRow("x:1", t)};
  ASSERT_FALSE(store->Write(go::Context::Background(), rows));
  ASSERT_FALSE(store->Write(go::Context::Background(), rows));
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM api_metrics_1m"), "2");
  EXPECT_EQ(Scalar(path, "SELECT timestamp FROM api_metrics_1m LIMIT 1"), "2026-01-01T00:00:00.123Z");  // truncated
  EXPECT_EQ(Scalar(path, "SELECT tag3 || '|' || sum || '|' || p995 FROM api_metrics_1m LIMIT 1"), "/a.A/B|30|15");
}

TEST(MetricStore, AFileThatCannotUseWalDoesNotOpen) {
  zt::TempDir dir;
  std::string path = dir.file("m.sqlite");
  Exec(path, "CREATE TABLE t(a)");
  ASSERT_EQ(::mkdir((path + "-wal").c_str(), 0700), 0);  // the log file cannot be made
  std::unique_ptr<Store> store;
  go::Error err = Store::Open(go::Context::Background(), path, &store);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().rfind("SQLite journal mode is \"delete\", want wal", 0) == 0 ||
              err.Text().rfind("enable SQLite WAL: ", 0) == 0)
      << err.Text();
  EXPECT_FALSE(store);
}

// A function another library registers in every connection of the process, as the engine's
// vector extensions do.
void VectorDistance(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_double(ctx, 0.5); }
int RegisterVectorFunction(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "vector_distance", 2, SQLITE_UTF8, nullptr, VectorDistance, nullptr, nullptr);
}

class GuardedReader : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("m.sqlite");
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterVectorFunction));
    store = MustOpen(path);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RegisterVectorFunction));
    auto t = Clock::now() - 30min;
    ASSERT_FALSE(store->Write(go::Context::Background(), {MakeRow("r:0", t), MakeRow("r:1", t, "fail", "NotFound")}));
  }
  go::Error Run(const std::string& sql, QueryResult* out = nullptr, const go::Context& ctx = go::Context::Background()) {
    QueryResult r;
    return store->Query(ctx, sql, Clock::now() - 1h, Clock::now(), out ? out : &r);
  }
  zt::TempDir dir;
  std::string path;
  std::unique_ptr<Store> store;
};

TEST_F(GuardedReader, RefusesEverythingButReadsOfTheStore) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"DELETE FROM api_metrics_1m", "SQL must start with SELECT or WITH"},
      {"ATTACH 'x.db' AS x", "SQL must start with SELECT or WITH"},
      {"PRAGMA writable_schema=1", "SQL must start with SELECT or WITH"},
      {"WITH x AS (SELECT 1) DELETE FROM api_metrics_1m", "not authorized"},
      {"WITH x AS (SELECT 1) INSERT INTO dashboard_config VALUES (2, '', '')", "not authorized"},
      {"WITH x AS (SELECT 1) UPDATE dashboard_config SET config_json = ''", "not authorized"},
      {"SELECT load_extension('/tmp/x.so')", "not authorized"},
      {"SELECT * FROM pragma_table_info('api_metrics_1m')", "not authorized"},
      {"SELECT vector_distance(1, 2)", "not authorized"},
      {"SELECT fts5(1)", "not authorized"},
      {"SELECT zeroblob(1048577)", "string or blob too big"},
      {"SELECT 9e999 AS big", "query column \"big\" contains a non-finite number"},
      {"SELECT 1; DROP TABLE api_metrics_1m", "SQL contains multiple statements"},
  };
  for (const Case& c : cases) {
    go::Error err = Run(c.sql);
    ASSERT_TRUE(err) << c.sql;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.sql << " -> " << err.Text();
  }
  std::string columns = "SELECT 1";
  for (int i = 0; i < 32; ++i) columns += ",1";
  EXPECT_NE(Run(columns).Text().find("too many columns"), std::string::npos);
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM api_metrics_1m"), "2");  // nothing changed
  EXPECT_EQ(Scalar(path, "SELECT config_json FROM dashboard_config"), DefaultDashboard());

  // Reads with recursive CTEs, windows, dates and JSON, and the default dashboard's statements.
  QueryResult r;
  ASSERT_FALSE(Run("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x < 3) "
                   "SELECT sum(x) OVER (), json_extract('{\"a\":2}', '$.a'), '{\"b\":3}'->>'b', "
                   "strftime('%Y', timestamp) > '2000' FROM n, api_metrics_1m LIMIT 1",
                   &r));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].i, 12);  // 1+2+3 over both stored rows
  EXPECT_EQ(r.rows[0][1].i, 2);
}

TEST_F(GuardedReader, ALongQueryEndsAtItsDeadlineAndTheReaderServesTheNext) {
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), 300ms);
  go::Error err = Run("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r) SELECT count(*) FROM r", nullptr, ctx);
  cancel();
  EXPECT_TRUE(go::Is(err, go::DeadlineExceeded())) << err.Text();
  QueryResult r;
  ASSERT_FALSE(Run("SELECT count(*) FROM api_metrics_1m", &r));
  EXPECT_EQ(r.rows[0][0].i, 2);
}

TEST_F(GuardedReader, RowLimitAndTimeBounds) {
  const char* rows = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r WHERE x < %d) SELECT x FROM r";
  char sql[200];
  QueryResult r;
  snprintf(sql, sizeof sql, rows, 10000);
  ASSERT_FALSE(Run(sql, &r));
  EXPECT_EQ(r.rows.size(), 10000u);
  snprintf(sql, sizeof sql, rows, 10001);
  EXPECT_EQ(Run(sql).Text(), "query exceeds 10000 rows");
  EXPECT_EQ(Run("SELECT 1 WHERE 0", &r).Text(), "<nil>");
  EXPECT_TRUE(r.rows.empty());

  // Bounds are rounded up to the millisecond, so ">= :start" keeps exactly the windows starting
  // in the range.
  auto noon = Clock::time_point(std::chrono::seconds(1767268800));  // 2026-01-01T12:00:00Z
  EXPECT_EQ(StorageBound(noon + 400us), "2026-01-01T12:00:00.001Z");
  EXPECT_EQ(StorageBound(noon), "2026-01-01T12:00:00.000Z");
  ASSERT_FALSE(store->Query(go::Context::Background(), "SELECT :start, :end", noon + 400us, noon + 2s, &r));
  EXPECT_EQ(r.rows[0][0].s, "2026-01-01T12:00:00.001Z");
  EXPECT_EQ(r.rows[0][1].s, "2026-01-01T12:00:02.000Z");
  EXPECT_EQ(store->Query(go::Context::Background(), "SELECT 1", noon, noon, &r).Text(), "start must be before end");
}

TEST_F(GuardedReader, OverviewRunsTheDefaultPanelsAndSavesKeepTheTextByteForByte) {
  OverviewResult o;
  ASSERT_FALSE(store->QueryOverview(go::Context::Background(), Clock::now() - 1h, Clock::now(), &o));
  ASSERT_EQ(o.results.size(), 3u);
  EXPECT_EQ(o.results[0].rows[0][0].i, 6);          // requests
  EXPECT_EQ(o.results[1].columns, (std::vector<std::string>{"time", "value"}));
  EXPECT_DOUBLE_EQ(o.results[1].rows[0][1].d, 0.1);  // 6 / 60
  ASSERT_EQ(o.results[2].rows.size(), 1u);
  EXPECT_EQ(o.results[2].rows[0][0].s, "NotFound");

  std::string edited = "{ \"schemaVersion\": 1, \"Title\": \"Mine\", \"refreshSeconds\": 30, \"panels\": [\n"
                       "  {\"id\": \"n\", \"title\": \"N\", \"kind\": \"stat\", \"sql\": \"SELECT count(*) AS v FROM "
                       "api_metrics_1m WHERE timestamp >= :start AND timestamp < :end\"}]}\n";
  ASSERT_FALSE(store->SaveDashboard(go::Context::Background(), edited));
  std::string loaded;
  ASSERT_FALSE(store->LoadDashboard(go::Context::Background(), &loaded));
  EXPECT_EQ(loaded, edited);
  ASSERT_FALSE(store->QueryOverview(go::Context::Background(), Clock::now() - 1h, Clock::now(), &o));
  EXPECT_EQ(o.dashboard_json.rfind("{\"schemaVersion\":1,\"title\":\"Mine\",\"refreshSeconds\":30,\"panels\":[{\"id\":\"n\"", 0), 0u)
      << o.dashboard_json;

  struct Case {
    std::string sql, error;
  } rejected[] = {
      {"SELECT vector_distance(1,2), :start, :end", "invalid dashboard: panel \"n\" SQL: "},
      {"SELECT nosuch FROM api_metrics_1m WHERE :start < :end", "no such column: nosuch"},
      {"SELECT 9e999 AS v WHERE :start < :end", "query column \"v\" contains a non-finite number"},
      {"SELECT 1 WHERE :start < ':end'", "invalid dashboard: panel \"n\" SQL must bind :start and :end"},
  };
  for (const Case& c : rejected) {
    nlohmann::json d = {{"schemaVersion", 1}, {"title", "T"}, {"refreshSeconds", 5},
                        {"panels", {{{"id", "n"}, {"title", "N"}, {"kind", "table"}, {"sql", c.sql}}}}};
    go::Error err = store->SaveDashboard(go::Context::Background(), d.dump());
    ASSERT_TRUE(err) << c.sql;
    EXPECT_TRUE(go::Is(err, InvalidDashboard())) << err.Text();
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
  }
  ASSERT_FALSE(store->LoadDashboard(go::Context::Background(), &loaded));
  EXPECT_EQ(loaded, edited);  // a rejected save leaves the previous text
}

}  // namespace
}  // namespace zrpc::report_metric::local_dashboard
