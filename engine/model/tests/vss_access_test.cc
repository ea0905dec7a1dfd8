// Access to vector-store files on real SQLite files: one writer, readers refreshed after the
// writes that name their tables, directory reads that reopen after another connection's
// commit, and maintenance that waits for readers, holds later ones and changes the epoch.
#include "engine/model/vss_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/config/config.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "support/test_support.h"

namespace engine::model {
namespace {

using namespace std::chrono_literals;

class VSSAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(functions::vss::RegisterVectorExtensions());
    config::GlobalConf().generic.AppData = dir_.path();
    path_ = dir_.file("store.db");
    ASSERT_FALSE(Write(std::nullopt, "PRAGMA journal_mode=WAL; CREATE TABLE frames(id INTEGER PRIMARY KEY, v)"));
  }
  go::Error Write(ChangedTables changed, const std::string& sql) {
    return WithVSSWriteConn(ctx_, path_, [&](Conn& c, ChangedTables* out) {
      *out = changed;
      return c.Exec(ctx_, sql);
    });
  }
  // Each reader connection is marked through a per-connection setting (cache_size), which a
  // fresh connection does not carry. Returns whether the table's connection was marked, and
  // marks it.
  bool ReadMarked(const std::string& table, bool directory = false) {
    bool marked = false;
    EXPECT_FALSE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
      auto body = [&](Conn& c) -> go::Error {
        int64_t size = 0;
        if (go::Error err = c.QueryRow(ctx_, "PRAGMA cache_size", {}, [&](const Row& row) { size = row.Int(0); })) {
          return err;
        }
        marked = size == -777;
        return c.Exec(ctx_, "PRAGMA cache_size = -777");
      };
      return directory ? r.WithDirectoryShard(table, body) : r.WithShard(table, body);
    }));
    return marked;
  }
  zelkor::testing::TempDir dir_;
  go::Context ctx_;
  std::string path_;
};

TEST_F(VSSAccessTest, WritesRefreshOnlyTheReadersTheyName) {
  ReadMarked("a");
  ReadMarked("b");
  EXPECT_TRUE(ReadMarked("a"));
  ASSERT_FALSE(Write(std::vector<std::string>{}, "INSERT INTO frames(v) VALUES (1)"));
  EXPECT_TRUE(ReadMarked("a"));
  EXPECT_TRUE(ReadMarked("b"));
  ASSERT_FALSE(Write(std::vector<std::string>{"a", "unknown"}, "INSERT INTO frames(v) VALUES (2)"));
  EXPECT_FALSE(ReadMarked("a"));
  EXPECT_TRUE(ReadMarked("b"));
  ASSERT_FALSE(Write(std::nullopt, "INSERT INTO frames(v) VALUES (3)"));
  EXPECT_FALSE(ReadMarked("a"));
  EXPECT_FALSE(ReadMarked("b"));

  // A failed write closes the writer; the next write works on a fresh connection.
  EXPECT_TRUE(Write(std::vector<std::string>{}, "INSERT INTO missing VALUES (1)"));
  EXPECT_FALSE(Write(std::vector<std::string>{}, "INSERT INTO frames(v) VALUES (4)"));
  // Readers refuse writes.
  EXPECT_TRUE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
    return r.WithShard("a", [&](Conn& c) { return c.Exec(ctx_, "INSERT INTO frames(v) VALUES (5)"); });
  }));
}

TEST_F(VSSAccessTest, AReaderInUseFinishesOnItsConnectionAndReopensAfterAWrite) {
  ReadMarked("a");
  int64_t seen = -1;
  ASSERT_FALSE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
    return r.WithShard("a", [&](Conn& c) -> go::Error {
      // The write commits while this read holds the connection.
      std::thread writer([&] { EXPECT_FALSE(Write(std::vector<std::string>{"a"}, "INSERT INTO frames(v) VALUES (9)")); });
      writer.join();
      return c.QueryRow(ctx_, "PRAGMA cache_size", {}, [&](const Row& row) { seen = row.Int(0); });
    });
  }));
  EXPECT_EQ(seen, -777);
  EXPECT_FALSE(ReadMarked("a"));
}

TEST_F(VSSAccessTest, OneWriterAtATime) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      EXPECT_FALSE(WithVSSWriteConn(ctx_, path_, [&](Conn& c, ChangedTables* out) {
        *out = std::vector<std::string>{};
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(20ms);
        --inside;
        return c.Exec(ctx_, "INSERT INTO frames(v) VALUES (1)");
      }));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(VSSAccessTest, DirectoryReadsReopenAfterAnotherCommitAndWhenSwitchingKinds) {
  ReadMarked("a", true);
  EXPECT_TRUE(ReadMarked("a", true));
  // A commit of a connection the store does not know (another process) changes the data
  // version the directory read saw first: the next directory read reopens once.
  sqlite3* other = nullptr;
  sqlite3_open(path_.c_str(), &other);
  sqlite3_exec(other, "INSERT INTO frames(v) VALUES (7)", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(ReadMarked("a", true));
  EXPECT_TRUE(ReadMarked("a", true));
  // Plain and directory reads do not share a connection.
  EXPECT_FALSE(ReadMarked("a", false));
  EXPECT_FALSE(ReadMarked("a", true));
  // A directory read marks its connection as the directory owner.
  EXPECT_FALSE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
    return r.WithDirectoryShard("a", [&](Conn& c) {
      EXPECT_NE(c.directory_owner, nullptr);
      return go::Error();
    });
  }));
}

TEST_F(VSSAccessTest, MaintenanceWaitsForReadersHoldsLaterOnesAndChangesTheEpoch) {
  std::promise<void> release_first;
  std::shared_future<void> first_may_end = release_first.get_future().share();
  std::promise<void> first_started;
  std::string epoch_before, epoch_after;
  std::atomic<bool> maintaining{false}, maintained{false}, second_ran_during_maintenance{false};

  std::thread first([&] {
    EXPECT_FALSE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
      epoch_before = r.DirectoryEpoch();
      first_started.set_value();
      first_may_end.wait();
      return go::Error();
    }));
  });
  first_started.get_future().wait();
  std::thread maintenance([&] {
    EXPECT_FALSE(WithVSSMaintenance(ctx_, path_, [&] {
      maintaining = true;
      std::this_thread::sleep_for(50ms);
      maintaining = false;
      maintained = true;
      return go::Error();
    }));
  });
  // Wait until the maintenance is queued behind the first reader: from then on a reader with a
  // short deadline cannot get in.
  for (int i = 0; i < 500; ++i) {
    auto [probe, cancel] = go::WithTimeout(ctx_, std::chrono::milliseconds(20));
    go::Error err = WithVSSReader(probe, path_, [](VSSReader&) { return go::Error(); });
    cancel();
    if (go::Is(err, go::DeadlineExceeded())) break;
    std::this_thread::sleep_for(10ms);
  }
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    EXPECT_FALSE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
      if (maintaining || !maintained) second_ran_during_maintenance = true;
      epoch_after = r.DirectoryEpoch();
      return go::Error();
    }));
    second_done = true;
  });
  std::this_thread::sleep_for(100ms);
  // Units are free for the second reader, yet it waits behind the maintenance.
  EXPECT_FALSE(second_done.load());
  EXPECT_FALSE(maintained.load());
  release_first.set_value();
  first.join();
  maintenance.join();
  second.join();
  EXPECT_FALSE(second_ran_during_maintenance.load());
  EXPECT_EQ(epoch_before.size(), 26u);
  EXPECT_NE(epoch_before, epoch_after);
}

TEST_F(VSSAccessTest, ReadsTheVectorDimensionFromTheSchema) {
  struct Case {
    std::vector<std::string> dims;
    int want;
  };
  std::vector<Case> cases = {{{}, 0}, {{"8", "8"}, 8}, {{"4", "6"}, 0}};
  int n = 0;
  for (const Case& c : cases) {
    DBPtr db;
    ASSERT_FALSE(GetConnWithCache(ctx_, dir_.file("dim" + std::to_string(n++) + ".db"), false, &db));
    int dim = -1;
    ASSERT_FALSE(db->With(ctx_, [&](Conn& conn) -> go::Error {
      int t = 0;
      for (const std::string& d : c.dims) {
        if (go::Error err = conn.Exec(ctx_, "CREATE VIRTUAL TABLE v" + std::to_string(t++) +
                                                " USING vss0(headline_embedding(" + d + "))")) {
          return err;
        }
      }
      return ReadVectorDimension(ctx_, conn, "main", &dim);
    }));
    EXPECT_EQ(dim, c.want) << n;
    CloseStandalone(ctx_, db);
  }
}

}  // namespace
}  // namespace engine::model
