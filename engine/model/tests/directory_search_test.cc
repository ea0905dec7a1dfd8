// Folder-restricted vector search on a real store file: the directory index, the read-scope
// rule, widening candidate passes, score bounds, cursor order across shards, and cursors
// refused after maintenance.
#include "engine/model/directory_search.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>

#include "engine/config/config.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace engine::model {
namespace {

constexpr int kDim = 8;

std::vector<float> Unit(std::vector<float> v) {
  v.resize(kDim, 0.f);
  return v;
}
// A unit vector whose inner product with e0 is exactly `score` (as float32).
std::vector<float> WithScore(float score) { return Unit({score, std::sqrt(1 - score * score)}); }

class DirectorySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(functions::vss::RegisterVectorExtensions());
    config::GlobalConf().generic.AppData = dir_.path();
    path_ = dir_.file("store.db");
  }
  struct Frame {
    int64_t id;
    std::string path;
    std::vector<float> v;
  };
  void Fill(const std::string& shard, const std::vector<Frame>& frames, const char* factory = "IDMap,HNSW") {
    ASSERT_FALSE(WithVSSWriteConn(ctx_, path_, [&](Conn& c, ChangedTables* changed) -> go::Error {
      *changed = std::nullopt;
      if (go::Error e = c.Exec(ctx_, "CREATE TABLE IF NOT EXISTS frames" + shard +
                                         "(id INTEGER PRIMARY KEY, asset_path TEXT, deleted_at DATETIME, status INT)")) {
        return e;
      }
      if (go::Error e = c.Exec(ctx_, "CREATE VIRTUAL TABLE IF NOT EXISTS vecs" + shard + " USING vss0(headline_embedding(" +
                                         std::to_string(kDim) + ") factory=\"" + factory +
                                         "\" metric_type=INNER_PRODUCT)")) {
        return e;
      }
      return c.Tx(ctx_, [&](Conn& tx) -> go::Error {
        for (const Frame& f : frames) {
          if (go::Error e = tx.Exec(ctx_, "INSERT INTO frames" + shard + "(id, asset_path, status) VALUES (?, ?, 2)",
                                    {f.id, f.path})) {
            return e;
          }
          if (go::Error e = tx.Exec(ctx_, "INSERT INTO vecs" + shard + "(rowid, headline_embedding) VALUES (?, ?)",
                                    {f.id, nlohmann::json(f.v).dump()})) {
            return e;
          }
        }
        return go::Error();
      });
    }));
  }
  go::Error Search(const std::string& shard, DirectoryVectorQuery q, std::vector<DirectoryVectorMatch>* out) {
    q.FrameTable = "frames" + shard;
    q.VectorTable = "vecs" + shard;
    if (q.QueryVector.empty()) q.QueryVector = Unit({1});
    return WithVSSReader(ctx_, path_, [&](VSSReader& r) {
      return r.WithDirectoryShard(q.VectorTable, [&](Conn& c) { return SearchDirectoryVectors(ctx_, c, q, out); });
    });
  }
  std::vector<int64_t> Ids(const std::vector<DirectoryVectorMatch>& m) {
    std::vector<int64_t> ids;
    for (const auto& x : m) ids.push_back(x.ID);
    return ids;
  }
  zelkor::testing::TempDir dir_;
  go::Context ctx_;
  std::string path_;
};

TEST_F(DirectorySearchTest, KeepsTheDirectoryIndexCurrent) {
  DBPtr db;
  ASSERT_FALSE(GetConnWithCache(ctx_, path_, false, &db));
  ASSERT_FALSE(db->With(ctx_, [&](Conn& c) -> go::Error {
    EXPECT_FALSE(c.Exec(ctx_, "CREATE TABLE frames(id INTEGER PRIMARY KEY, asset_path TEXT)"));
    EXPECT_FALSE(c.Exec(ctx_, "CREATE INDEX idx_directory_frames ON frames(asset_path)"));
    EXPECT_FALSE(EnsureDirectoryIndex(ctx_, c, "frames"));
    std::string sql;
    EXPECT_FALSE(c.QueryRow(ctx_, "SELECT sql FROM sqlite_master WHERE name='idx_directory_frames'", {},
                            [&](const Row& r) { sql = r.Text(0); }));
    EXPECT_NE(sql.find(directoryscope::PathExpression("asset_path")), std::string::npos) << sql;
    EXPECT_FALSE(EnsureDirectoryIndex(ctx_, c, "frames"));
    go::Error err = EnsureDirectoryIndex(ctx_, c, "frames-1");
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1000);
    EXPECT_EQ(zrpc::errors::ErrMsg(err), "invalid directory index table \"frames-1\"");
    return go::Error();
  }));
  CloseStandalone(ctx_, db);
}

TEST_F(DirectorySearchTest, RefusesCallsOutsideADirectoryReadAndBadQueries) {
  Fill("", {{1, "/a/x.mp4", WithScore(0.5f)}});
  std::vector<DirectoryVectorMatch> out;
  go::Error err = WithVSSReader(ctx_, path_, [&](VSSReader& r) {
    return r.WithShard("vecs", [&](Conn& c) {
      DirectoryVectorQuery q{.FrameTable = "frames", .VectorTable = "vecs", .Directories = {"/a"},
                             .QueryVector = Unit({1}), .Limit = 5};
      return SearchDirectoryVectors(ctx_, c, q, &out);
    });
  });
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "directory vector query requires a directory read scope");
  err = Search("", {.Limit = 5}, &out);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "directory vector query requires a directory read scope");
  err = Search("", {.Directories = {"/a"}, .QueryVector = Unit({NAN}), .Limit = 5}, &out);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1200);
  err = Search("", {.Directories = {"/a"}, .Limit = 0}, &out);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "invalid directory vector query tables or limit");
  err = Search("", {.Directories = {"/a"}, .QueryVector = {1, 0}, .Limit = 5}, &out);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1200) << err.Text();
  // Folders without any frame of the shard: nothing, and no vector search.
  EXPECT_FALSE(Search("", {.Directories = {"/b"}, .Limit = 5}, &out));
  EXPECT_TRUE(out.empty());
}

TEST_F(DirectorySearchTest, WidensTheCandidatesUntilTheFoldersHaveEnoughHits) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.3f, 0.99f);
  std::vector<Frame> frames;
  // The wanted folder's ten frames are the least similar of 4010, so only the last pass (10000
  // candidates, after 200, 800 and 3200) reaches them. An exact index keeps the candidate
  // count the only thing that decides what is found.
  for (int i = 1; i <= 4000; ++i) frames.push_back({i, "/other/" + std::to_string(i), WithScore(u(rng))});
  for (int i = 4001; i <= 4010; ++i) frames.push_back({i, "/wanted/" + std::to_string(i), WithScore(0.1f)});
  Fill("", frames, "Flat,IDMap2");
  std::vector<DirectoryVectorMatch> out;
  ASSERT_FALSE(Search("", {.Directories = {"/wanted"}, .Limit = 10}, &out));
  EXPECT_EQ(out.size(), 10u);
  // Equal scores come out by ascending id.
  EXPECT_EQ(Ids(out), (std::vector<int64_t>{4001, 4002, 4003, 4004, 4005, 4006, 4007, 4008, 4009, 4010}));
}

TEST_F(DirectorySearchTest, ScoreBoundsAndCursorPositionsAcrossShards) {
  for (const std::string& shard : {"1", "2", "3"}) {
    Fill(shard, {{49, "/a/1", WithScore(0.7f)}, {50, "/a/2", WithScore(0.7f)}, {51, "/a/3", WithScore(0.7f)},
                 {60, "/a/4", WithScore(0.8f)}, {70, "/a/5", WithScore(0.6f)}});
  }
  std::vector<DirectoryVectorMatch> out;
  ASSERT_FALSE(Search("1", {.Directories = {"/a"}, .Limit = 10, .MaxScore = 0.8f, .ExcludeMaxScore = true}, &out));
  EXPECT_EQ(Ids(out), (std::vector<int64_t>{49, 50, 51, 70}));
  ASSERT_FALSE(Search("1", {.Directories = {"/a"}, .Limit = 10, .MinScore = 0.65f, .MaxScore = 0.8f}, &out));
  EXPECT_EQ(Ids(out), (std::vector<int64_t>{60, 49, 50, 51}));

  directoryscope::Cursor cursor;
  cursor.position = {0.7f, 2, 50};
  for (const auto& [shard, want] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
           {"1", {70}}, {"2", {51, 70}}, {"3", {49, 50, 51, 70}}}) {
    ASSERT_FALSE(Search(shard, {.Directories = {"/a"}, .Limit = 10, .Cursor = &cursor, .Shard = std::stoi(shard)}, &out));
    EXPECT_EQ(Ids(out), want) << "shard " << shard;
  }
}

TEST_F(DirectorySearchTest, ACursorFromBeforeAMaintenanceIsRefused) {
  Fill("", {{1, "/a/x", WithScore(0.5f)}});
  directoryscope::Cursor cursor;
  ASSERT_FALSE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
    return WithDirectoryPage(r, &cursor, [] { return go::Error(); });
  }));
  EXPECT_EQ(cursor.Version.size(), 26u);
  directoryscope::Cursor same = cursor;
  ASSERT_FALSE(WithVSSReader(ctx_, path_, [&](VSSReader& r) {
    return WithDirectoryPage(r, &same, [] { return go::Error(); });
  }));
  ASSERT_FALSE(WithVSSMaintenance(ctx_, path_, [] { return go::Error(); }));
  go::Error err = WithVSSReader(ctx_, path_, [&](VSSReader& r) {
    return WithDirectoryPage(r, &cursor, [] { return go::Error(); });
  });
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "directory search data changed; restart pagination");
}

}  // namespace
}  // namespace engine::model
