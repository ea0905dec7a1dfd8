// Opening the stores in real data folders: fresh stores, reopening, shard rollover, adoption of
// older text and image stores, the earlier image layout, and the model stamps.
#include "engine/services/vectorstore/opening.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/config/config.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "engine/model/vss_access.h"
#include "engine/services/vectorstore/schema.h"
#include "support/test_support.h"

namespace engine::vectorstore {
namespace {

namespace fs = std::filesystem;

class OpeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(functions::vss::RegisterVectorExtensions());
    config::GlobalConf().generic.AppData = dir_.path();
    config::GlobalConf().generic.Packages.clear();
    fs::create_directories(dir_.file("sqlite"));
  }
  // Rows of a query on a store file, each row's columns joined with "|".
  std::vector<std::string> Rows(const std::string& file, const std::string& sql) {
    std::vector<std::string> rows;
    model::DBPtr db;
    EXPECT_FALSE(model::GetConnWithCache(ctx_, dir_.file(file), false, &db));
    EXPECT_FALSE(db->With(ctx_, [&](model::Conn& c) {
      return c.Query(ctx_, sql, {}, [&](const model::Row& r) {
        std::string row;
        for (int i = 0; i < r.Columns(); ++i) row += (i ? "|" : "") + r.Text(i);
        rows.push_back(row);
        return go::Error();
      });
    }));
    model::CloseStandalone(ctx_, db);
    return rows;
  }
  // A store file of an older layout with `live` live and one deleted frame.
  void OldStore(const std::string& file, const std::string& table, int live, const std::string& extra = "") {
    sqlite3* db = nullptr;
    sqlite3_open(dir_.file(file).c_str(), &db);
    std::string sql = "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, deleted_at DATETIME, file_hashcode TEXT" +
                      extra + ");";
    for (int i = 0; i < live; ++i) sql += "INSERT INTO " + table + "(file_hashcode) VALUES ('h');";
    sql += "INSERT INTO " + table + "(file_hashcode, deleted_at) VALUES ('gone', '2024-01-01');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  zelkor::testing::TempDir dir_;
  go::Context ctx_;
};

const char* kSchema = "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name";
const char* kTextShards = "SELECT shard_index, table_name, vector_table, record_count, is_active FROM vlm_shard_metadata "
                          "WHERE deleted_at IS NULL ORDER BY shard_index";

TEST_F(OpeningTest, AFreshFolderGetsBothStoresAndASecondOpeningChangesNothing) {
  fs::remove_all(dir_.file("sqlite"));
  ASSERT_FALSE(vlm::ModelInit(ctx_));
  ASSERT_FALSE(clip::ModelInit(ctx_));
  auto text_schema = Rows("sqlite/text.db", kSchema);
  auto image_schema = Rows("sqlite/_cross.db", kSchema);
  for (const char* name : {"vlm_video_frames", "vlm_vss_video_vectors", "vlm_shard_metadata", "idx_vf_file_hashcode",
                           "idx_directory_vlm_video_frames"}) {
    EXPECT_NE(std::find_if(text_schema.begin(), text_schema.end(),
                           [&](const std::string& r) { return r.find(std::string("|") + name + "|") != std::string::npos; }),
              text_schema.end())
        << name;
  }
  for (const char* name : {"video_frames", "vss_video_vectors", "cross_shard_metadata", "idx_directory_video_frames"}) {
    EXPECT_NE(std::find_if(image_schema.begin(), image_schema.end(),
                           [&](const std::string& r) { return r.find(std::string("|") + name + "|") != std::string::npos; }),
              image_schema.end())
        << name;
  }
  EXPECT_EQ(Rows("sqlite/text.db", kTextShards), (std::vector<std::string>{"0|vlm_video_frames|vlm_vss_video_vectors|0|1"}));
  EXPECT_EQ(Rows("sqlite/_cross.db", "SELECT shard_index, table_name, vector_table, record_count FROM cross_shard_metadata"),
            (std::vector<std::string>{"0|video_frames|vss_video_vectors|0"}));
  EXPECT_EQ(Rows("sqlite/text.db", "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));

  ASSERT_FALSE(vlm::ModelInit(ctx_));
  ASSERT_FALSE(clip::ModelInit(ctx_));
  EXPECT_EQ(Rows("sqlite/text.db", kSchema), text_schema);
  EXPECT_EQ(Rows("sqlite/_cross.db", kSchema), image_schema);
  EXPECT_EQ(Rows("sqlite/text.db", kTextShards).size(), 1u);
}

TEST_F(OpeningTest, AFullShardRollsOverAtTheNextWrite) {
  ASSERT_FALSE(vlm::ModelInit(ctx_));
  auto active = [&](int64_t count) {
    int32_t index = -1;
    EXPECT_FALSE(model::WithVSSWriteConn(ctx_, kTextStorePath, [&](model::Conn& c, model::ChangedTables* changed) {
      *changed = std::vector<std::string>{};
      return c.Tx(ctx_, [&](model::Conn& tx) -> go::Error {
        if (go::Error e = tx.Exec(ctx_, "UPDATE vlm_shard_metadata SET record_count = ? WHERE is_active = 1", {count})) {
          return e;
        }
        go::Error err;
        index = getOrCreateActiveShardIndex(ctx_, tx, &err);
        return err;
      });
    }));
    return index;
  };
  EXPECT_EQ(active(49999), 0);
  EXPECT_EQ(active(50000), 1);
  EXPECT_EQ(Rows("sqlite/text.db", kTextShards),
            (std::vector<std::string>{"0|vlm_video_frames|vlm_vss_video_vectors|50000|0",
                                      "1|vlm_video_frames_1|vlm_vss_video_vectors_1|0|1"}));
  auto indexes = Rows("sqlite/text.db", "SELECT name FROM sqlite_master WHERE tbl_name='vlm_video_frames_1' AND type='index' "
                                        "ORDER BY name");
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_1_deleted_at", "idx_1_vf", "idx_1_vf_file_hashcode",
                                               "idx_directory_vlm_video_frames_1"}));
  // Reopening migrates both shards; shard 1 keeps its own indexes.
  ASSERT_FALSE(vlm::ModelInit(ctx_));
  EXPECT_EQ(Rows("sqlite/text.db", "SELECT name FROM sqlite_master WHERE tbl_name='vlm_video_frames_1' AND type='index' "
                                   "ORDER BY name"),
            indexes);
  EXPECT_EQ(Rows("sqlite/text.db", "SELECT name FROM sqlite_master WHERE name='vlm_vss_video_vectors_1'").size(), 1u);
}

TEST_F(OpeningTest, AdoptsTheNewestOlderTextStore) {
  OldStore("sqlite/large_text.db", "vlm_video_frames", 2);
  zelkor::testing::WriteFile(dir_.file("sqlite/large_text.db-wal"), "");
  OldStore("sqlite/medium_text.db", "vlm_video_frames", 70000 / 1000);
  auto later = fs::last_write_time(dir_.file("sqlite/large_text.db")) + std::chrono::seconds(5);
  fs::last_write_time(dir_.file("sqlite/medium_text.db"), later);
  ASSERT_FALSE(vlm::ModelInit(ctx_));
  EXPECT_FALSE(fs::exists(dir_.file("sqlite/large_text.db")));
  EXPECT_FALSE(fs::exists(dir_.file("sqlite/large_text.db-wal")));
  EXPECT_FALSE(fs::exists(dir_.file("sqlite/medium_text.db")));
  EXPECT_EQ(Rows("sqlite/text.db", kTextShards), (std::vector<std::string>{"0|vlm_video_frames|vlm_vss_video_vectors|70|1"}));
  // The adopted table gained the current columns.
  EXPECT_EQ(Rows("sqlite/text.db", "SELECT count(*) FROM pragma_table_info('vlm_video_frames') WHERE name "
                                   "IN ('asset_path','source_type','pos')"),
            (std::vector<std::string>{"3"}));
}

TEST_F(OpeningTest, OnEqualTimesTheLargeTextStoreWinsAndALiveStoreIsLeftAlone) {
  OldStore("sqlite/large_text.db", "vlm_video_frames", 1);
  OldStore("sqlite/mini_text.db", "vlm_video_frames", 5);
  auto t = fs::last_write_time(dir_.file("sqlite/large_text.db"));
  fs::last_write_time(dir_.file("sqlite/mini_text.db"), t);
  ASSERT_FALSE(vlm::ModelInit(ctx_));
  EXPECT_EQ(Rows("sqlite/text.db", "SELECT record_count FROM vlm_shard_metadata"), (std::vector<std::string>{"1"}));
  OldStore("sqlite/medium_text.db", "vlm_video_frames", 9);
  ASSERT_FALSE(vlm::ModelInit(ctx_));
  EXPECT_TRUE(fs::exists(dir_.file("sqlite/medium_text.db")));
}

TEST_F(OpeningTest, SetsAnEarlierImageLayoutAsideAndAdoptsTheFullestOlderImageStore) {
  OldStore("sqlite/_cross.db", "video_frames", 4, ", video_url TEXT");
  ASSERT_FALSE(clip::ModelInit(ctx_));
  EXPECT_TRUE(fs::exists(dir_.file("sqlite/_cross.db.bak")));
  EXPECT_EQ(Rows("sqlite/_cross.db", "SELECT count(*) FROM video_frames"), (std::vector<std::string>{"0"}));

  OldStore("sqlite/a_cross.db", "video_frames", 30);
  OldStore("sqlite/b_cross.db", "video_frames", 30);
  OldStore("sqlite/c_cross.db", "video_frames", 0);
  ASSERT_FALSE(clip::ModelInit(ctx_));
  EXPECT_FALSE(fs::exists(dir_.file("sqlite/a_cross.db")));
  EXPECT_TRUE(fs::exists(dir_.file("sqlite/b_cross.db")));
  EXPECT_EQ(Rows("sqlite/_cross.db", "SELECT count(*) FROM video_frames WHERE deleted_at IS NULL"),
            (std::vector<std::string>{"30"}));
  // A store with live frames adopts nothing.
  ASSERT_FALSE(clip::ModelInit(ctx_));
  EXPECT_TRUE(fs::exists(dir_.file("sqlite/b_cross.db")));
  EXPECT_EQ(Rows("sqlite/_cross.db", "SELECT record_count FROM cross_shard_metadata WHERE shard_index = 0"),
            (std::vector<std::string>{"30"}));
}

TEST_F(OpeningTest, NamesTheImageStoreAfterItsModelPackage) {
  EXPECT_EQ(clipDBNameWithPath("/pkgs/jina_v2_image"), "sqlite/v2_cross.db");
  EXPECT_EQ(clipDBNameWithPath("/pkgs/plain"), "sqlite/_cross.db");
  EXPECT_EQ(clipDBNameWithPath(""), "sqlite/_cross.db");
}

TEST_F(OpeningTest, StampsNeedAllThreeKeys) {
  model::DBPtr db;
  ASSERT_FALSE(model::GetConnWithCache(ctx_, dir_.file("s.db"), false, &db));
  ASSERT_FALSE(db->With(ctx_, [&](model::Conn& c) -> go::Error {
    Stamp stamp;
    bool present = true;
    EXPECT_FALSE(ReadStamp(ctx_, c, &stamp, &present));
    EXPECT_FALSE(present);
    EXPECT_FALSE(WriteStamp(ctx_, c, {"jina_v2_image", "1.2", 1024}));
    EXPECT_FALSE(ReadStamp(ctx_, c, &stamp, &present));
    EXPECT_TRUE(present);
    EXPECT_EQ(stamp.dimension, 1024);
    EXPECT_FALSE(c.Exec(ctx_, "UPDATE store_meta SET value = ' ' WHERE key = 'stamp_version'"));
    EXPECT_FALSE(ReadStamp(ctx_, c, &stamp, &present));
    EXPECT_FALSE(present);
    EXPECT_FALSE(WriteStamp(ctx_, c, {"p", "v", 0}));
    EXPECT_FALSE(ReadStamp(ctx_, c, &stamp, &present));
    EXPECT_FALSE(present);
    return go::Error();
  }));
  model::CloseStandalone(ctx_, db);
}

}  // namespace
}  // namespace engine::vectorstore
