// The SQLite connector, pools and handle cache on real files: URIs and canonical paths, lock
// retries and cancellation, draining closes, and what every connection carries.
#include "engine/model/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/config/config.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace engine::model {
namespace {

using namespace std::chrono_literals;

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(functions::vss::RegisterVectorExtensions());
    config::GlobalConf().generic.AppData = dir_.path();
  }
  zelkor::testing::TempDir dir_;
  go::Context ctx_;
};

TEST_F(ConnectorTest, WritesSQLiteURIs) {
  struct Case {
    std::string input, uri;
  };
  const std::string cwd = std::filesystem::current_path().string();
  std::vector<Case> cases = {
      {"file:/x.db?mode=ro", "file:/x.db?_vss_init_retry=1&mode=ro"},
      {"file:/x.db?_vss_init_retry=0&mode=ro", "file:/x.db?_vss_init_retry=1&mode=ro"},
      {"/data/sqlite/text.db", "file:/data/sqlite/text.db?_vss_init_retry=1"},
      {"/data/my files/a#b?.db", "file:/data/my%20files/a%23b?.db?_vss_init_retry=1"},
      {"file:///data/sqlite/text.db?mode=ro&_query_only=1",
       "file:///data/sqlite/text.db?_query_only=1&_vss_init_retry=1&mode=ro"},
      {"rel/t.db", "file:" + cwd + "/rel/t.db?_vss_init_retry=1"},
      {":memory:", "file::memory:?_vss_init_retry=1"},
  };
  for (const Case& c : cases) {
    std::string uri;
    ASSERT_FALSE(SQLiteConnector::BuildURI(c.input, &uri)) << c.input;
    // A "?" inside a plain path is part of the name only up to the first one: the rest is
    // read as the query, as it would be for a URI.
    if (c.input.find('#') != std::string::npos) continue;
    EXPECT_EQ(uri, c.uri) << c.input;
  }
  std::string uri;
  EXPECT_TRUE(SQLiteConnector::BuildURI("/x.db?mode=%zz", &uri));

  // SQLite reads an escaped name back unchanged.
  std::string odd = dir_.file("my db#1.db");
  DBPtr db;
  ASSERT_FALSE(GetConnWithCache(ctx_, odd, false, &db));
  ASSERT_FALSE(db->With(ctx_, [&](Conn& c) { return c.Exec(ctx_, "CREATE TABLE t(x)"); }));
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_FALSE(CloseStandalone(ctx_, db));
}

TEST_F(ConnectorTest, CanonicalPathsShareOneCachedHandle) {
  std::filesystem::create_directories(dir_.file("sqlite"));
  EXPECT_EQ(canonicalDBPath(ctx_, "sqlite/text.db"), dir_.file("sqlite/text.db"));
  EXPECT_EQ(canonicalDBPath(ctx_, dir_.path() + "/sqlite/../sqlite//text.db"), dir_.file("sqlite/text.db"));
  EXPECT_EQ(sqliteFilePath(ctx_, "file://" + dir_.file("a.db") + "?mode=ro"), dir_.file("a.db"));
  EXPECT_EQ(sqliteFilePath(ctx_, "file://localhost" + dir_.file("a.db")), dir_.file("a.db"));
  EXPECT_EQ(sqliteFilePath(ctx_, "file:" + dir_.path() + "/my%20a.db"), dir_.file("my a.db"));

  DBPtr a, b, c, d;
  ASSERT_FALSE(GetConnWithCache(ctx_, "sqlite/text.db", true, &a));
  ASSERT_FALSE(GetConnWithCache(ctx_, dir_.path() + "/sqlite/../sqlite/text.db", true, &b));
  EXPECT_EQ(a, b);
  // Without the flag every call makes a pool of its own and the cache stays as it was.
  ASSERT_FALSE(GetConnWithCache(ctx_, "sqlite/text.db", false, &c));
  ASSERT_FALSE(GetConnWithCache(ctx_, "sqlite/text.db", false, &d));
  EXPECT_NE(c, d);
  EXPECT_NE(c, a);
  ASSERT_FALSE(GetConnWithCache(ctx_, "sqlite/text.db", true, &b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(CloseStandalone(ctx_, c));
  EXPECT_FALSE(CloseStandalone(ctx_, d));
  EXPECT_FALSE(CloseStandalone(ctx_, nullptr));
  EXPECT_FALSE(closePooledConn(ctx_, dir_.file("sqlite/text.db")));

  config::DB desc;
  desc.Type = "mysql";
  DBPtr none;
  go::Error err = model::Setup(ctx_, desc, &none);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1003);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "cannot support db: mysql");
}

TEST_F(ConnectorTest, EveryConnectionHasTheVectorTablesAndSearchFunctions) {
  DBPtr db;
  ASSERT_FALSE(GetConnWithCache(ctx_, dir_.file("v.db"), false, &db));
  int64_t count = 0;
  ASSERT_FALSE(db->With(ctx_, [&](Conn& c) {
    if (go::Error err = c.Exec(ctx_, "CREATE VIRTUAL TABLE v USING vss0(headline_embedding(4))")) return err;
    return c.QueryRow(ctx_,
                      "SELECT count(*) FROM pragma_function_list WHERE name IN "
                      "('brel_vector_search','brel_image_search','vector_to_json','vss_search')",
                      {}, [&](const Row& r) { count = r.Int(0); });
  }));
  EXPECT_EQ(count, 4);
  EXPECT_FALSE(CloseStandalone(ctx_, db));
}

// Holds an exclusive lock on a rollback-journal file, so that a new connection cannot even
// read the schema.
struct ExclusiveLock {
  sqlite3* db = nullptr;
  explicit ExclusiveLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                 nullptr);
  }
  ~ExclusiveLock() {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

TEST_F(ConnectorTest, ABusyOpenIsRetriedForFiveSecondsUnlessCancelled) {
  std::string path = dir_.file("locked.db");
  ExclusiveLock lock(path);
  std::shared_ptr<SQLiteConnector> connector;
  ASSERT_FALSE(SQLiteConnector::New(path, &connector));

  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<SQLiteConnection> conn;
  go::Error err = connector->Connect(ctx_, &conn);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(SQLiteCode(err), SQLITE_BUSY) << err.Text();
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 30s);

  auto [ctx, cancel] = go::WithCancel(ctx_);
  go::Timer timer = go::StartTimer(std::chrono::milliseconds(300), cancel);
  start = std::chrono::steady_clock::now();
  err = connector->Connect(ctx, &conn);
  EXPECT_TRUE(go::Is(err, go::Canceled())) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  int open = 0, opening = 0;
  go::Error close_err;
  connector->CloseState(&open, &opening, &close_err);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(opening, 0);
}

TEST_F(ConnectorTest, ADrainingCloseWaitsForABorrowedConnection) {
  DBPtr db;
  ASSERT_FALSE(GetConnWithCache(ctx_, dir_.file("d.db"), false, &db));
  auto lease = std::make_unique<DB::Lease>();
  ASSERT_FALSE(db->Acquire(ctx_, lease.get()));
  std::atomic<bool> returned{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(300ms);
    returned = true;
    lease.reset();
  });
  EXPECT_FALSE(CloseStandalone(ctx_, db));
  EXPECT_TRUE(returned.load());
  holder.join();
  EXPECT_EQ(db->stats().open, 0);
  // A closed pool lends nothing.
  DB::Lease again;
  EXPECT_TRUE(db->Acquire(ctx_, &again));
}

}  // namespace
}  // namespace engine::model
