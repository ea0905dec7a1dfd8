// The saved content provider over a real library database, saved files under a data root, the
// engine's image store and a scripted center: which source answers each layer, the statuses,
// the budgets, the checks on saved files, and the per-call cache.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "center/service.pb.h"
#include "mcp_server/catalog/catalog.h"
#include "mcp_server/common/error.h"
#include "mcp_server/config/config.h"
#include "mcp_server/content/provider.h"
#include "mcp_server/content/saved_files.h"
#include "mcp_server/content/visual_index.h"
#include "support/library_db.h"
#include "support/test_support.h"
#include "fake_backend.h"

namespace zelkor::mcp::content {
namespace {

using nlohmann::json;
using zelkor::testing::LibraryDb;

json CenterAnswer(int result, const std::string& output = "") {
  norvik::center::GetTaskOutputByAssetResponse r;
  r.set_result(static_cast<norvik::center::GetTaskOutputResult>(result));
  r.set_output_json(output);
  return test::Send(r);
}

const char* kTranscript = R"({"paragraph":[{"text":"hello","start_ms":0,"end_ms":10}]})";

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELKOR_FTS_RUNESEG_EXTENSION", zelkor::testing::BundledRuneseg().extension.c_str(), 1);
    std::filesystem::create_directories(dir_.file("data"));
    config_.zelkor_data_root = dir_.file("data");
    db_ = std::make_unique<LibraryDb>(dir_.file("zelkor.sqlite"), LibraryDb::Index::kNone);
    db_->CreateCatalogTables();
    db_->CreateAnalysisTables();
    config_.library_db = db_->path();
    config_.timezone = date::locate_zone("UTC");
  }
  void TearDown() override { unsetenv("ZELKOR_FTS_RUNESEG_EXTENSION"); }

  static catalog::FileRecord Asset(const std::string& type, std::optional<std::int64_t> asr_task = std::nullopt) {
    catalog::FileRecord f;
    f.id = "42";
    f.file_id = 12;
    f.media_type = type;
    f.asr_task = asr_task;
    return f;
  }
  void Save(const std::string& relative, const std::string& text) {
    const std::string path = dir_.file("data/" + relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    zelkor::testing::WriteFile(path, text);
  }
  // The center answers these calls in order.
  void Center(std::vector<json> calls) {
    center_ = std::make_unique<test::FakeBackend>(dir_, std::move(calls));
    config_.nvk_endpoint = center_->endpoint();
  }
  // "<status>/<source>/<sentence texts>" or "error:<text>".
  std::string Load(const catalog::FileRecord& asset, const std::string& layer) {
    try {
      ContentProvider provider(config_);
      const Layer l = provider.load(asset, layer);
      std::string out = l.status + "/" + l.source + "/";
      for (const Sentence& s : l.sentences) out += s.text + ",";
      return out;
    } catch (const Error& e) {
      return "error:" + e.text();
    }
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<LibraryDb> db_;
  std::unique_ptr<test::FakeBackend> center_;
  config::ValidatedConfig config_;
};

TEST_F(ProviderTest, LegacyStatesTasksAndEditedTranscripts) {
  EXPECT_EQ(Load(Asset("image"), "transcript"), "not_supported/asr/");
  // An "asr" task row of any status lets the edited transcript of file 12 and task 7 answer.
  db_->Exec("INSERT INTO task(id, status, assetId, type) VALUES (7, 'failed', '42', 'asr');");
  Save("zelkor_data/transcription/transcription_edited/12_7.json", kTranscript);
  EXPECT_EQ(Load(Asset("video", 7), "transcript"), "ready/asr/hello,");

  db_->Exec("INSERT INTO nvk_legacy_asset_compat VALUES ('42', 'legacy_completed');"
            "INSERT INTO task(id, status, assetId, type) VALUES (20, 'done', '42', 'asr-correction');");
  EXPECT_EQ(Load(Asset("audio"), "transcript"), "failed/asr/");  // its result file is missing
  Save("zelkor_data/task/asr_correction/results/20.json", kTranscript);
  EXPECT_EQ(Load(Asset("audio"), "transcript"), "ready/asr/hello,");
  std::filesystem::remove(dir_.file("data/zelkor_data/transcription/transcription_edited/12_7.json"));
  db_->Exec("DELETE FROM task WHERE id = 20; UPDATE task SET status = 'canceled' WHERE id = 7;");
  EXPECT_EQ(Load(Asset("audio", 7), "transcript"), "failed/asr/");
  db_->Exec("UPDATE task SET status = 'running' WHERE id = 7;");
  EXPECT_EQ(Load(Asset("audio", 7), "transcript"), "processing/asr/");

  db_->Exec("INSERT INTO task(id, status, assetId, type, completed_at) VALUES"
            " (30, 'done', '42', 'segmentation', '2024-01-01'), (31, 'error', '42', 'segmentation', '2024-02-01');");
  Save("zelkor_data/task/segmentation/results/30.json", R"({"items":[{"text":"page","start_ms":0,"end_ms":1}]})");
  EXPECT_EQ(Load(Asset("document"), "text"), "ready/metadata/page,");
  EXPECT_EQ(Load(Asset("video"), "visual"), "not_supported/model_generated/");

  db_->Exec("UPDATE nvk_legacy_asset_compat SET state = 'legacy_corrupted';");
  EXPECT_EQ(Load(Asset("video"), "summary"), "failed/model_generated/");
  EXPECT_EQ(Load(Asset("video"), "speakers"), "failed/metadata/");
  db_->Exec("UPDATE nvk_legacy_asset_compat SET state = 'something new';");
  EXPECT_EQ(Load(Asset("video"), "summary"), "processing/model_generated/");
  db_->Exec("DELETE FROM nvk_legacy_asset_compat;");
  Center({});
  EXPECT_EQ(Load(Asset("video"), "speakers"), "error:Unknown content layer");
}

TEST_F(ProviderTest, CenterNodesInOrder) {
  Center({{CenterAnswer(3)}, {CenterAnswer(1, kTranscript)}});
  EXPECT_EQ(Load(Asset("video"), "transcript"), "ready/asr/hello,");
  const auto records = center_->records();
  ASSERT_EQ(records.size(), 2u);
  Center({{CenterAnswer(4)}});
  EXPECT_EQ(Load(Asset("video"), "transcript"), "processing/asr/");
  EXPECT_EQ(center_->records().size(), 1u);
  Center({{CenterAnswer(2)}, {CenterAnswer(3)}});
  EXPECT_EQ(Load(Asset("video"), "transcript"), "not_supported/asr/");
  Center({{CenterAnswer(5)}});
  EXPECT_EQ(Load(Asset("audio"), "summary"), "failed/model_generated/");
  Center({{CenterAnswer(9)}});
  EXPECT_EQ(Load(Asset("audio"), "summary"), "error:NVK could not determine the saved output state. Retry later.");
  Center({{CenterAnswer(1, R"({"captions":[{"caption":"sky","start_ms":0,"end_ms":5}]})")}});
  EXPECT_EQ(Load(Asset("video"), "visual"), "ready/model_generated/sky,");  // the index holds nothing for it
  EXPECT_NE(test::Unhex(center_->records()[0]["request"]).find("vlm"), std::string::npos);
  Center({{CenterAnswer(1, "{not json")}});
  EXPECT_EQ(Load(Asset("audio"), "summary").rfind("error:NVK returned invalid saved JSON", 0), 0u);
}

TEST_F(ProviderTest, IndexedVisualDescriptions) {
  db_->Exec("INSERT INTO index_record_fts(recordId, type, contentType, start, end, content, pos) VALUES"
            " (42, 7, 'Description', 100, 200, 'a beach', 0), (42, 7, 'Description', 0, 50, '   ', 0),"
            " (42, 7, 'Description', 300, 300, 'waves', 1), (42, 6, 'Description', 0, 1, 'other type', 0),"
            " (43, 7, 'Description', 0, 1, 'other asset', 0);");
  EXPECT_EQ(Load(Asset("video"), "visual"), "ready/model_generated/a beach,waves,");
  catalog::FileRecord named = Asset("image");
  named.id = "abc";
  EXPECT_EQ(Load(named, "visual"), "error:Index requires numeric asset IDs");
  db_->Exec("INSERT INTO index_record_fts(recordId, type, contentType, start, end, content, pos) VALUES"
            " (42, 7, 'Description', 500, 400, 'reversed', 0);");
  EXPECT_EQ(Load(Asset("video"), "visual"), "error:Invalid indexed visual positions");
  db_->Exec("DELETE FROM index_record_fts WHERE start = 500;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
            " INSERT INTO index_record_fts(recordId, type, contentType, start, end, content, pos)"
            " SELECT 44, 7, 'Description', i, i, 'x', 0 FROM n;");
  catalog::FileRecord full = Asset("video");
  full.id = "44";
  EXPECT_EQ(Load(full, "visual").substr(0, 6), "ready/");
  db_->Exec("INSERT INTO index_record_fts(recordId, type, contentType, start, end, content, pos) VALUES"
            " (44, 7, 'Description', 6000, 6000, ' ', 0);");
  EXPECT_EQ(Load(full, "visual"), "error:Visual index exceeds the read budget");
}

TEST_F(ProviderTest, SavedFilesStayInsideTheDataRootAndWithinBudget) {
  ContentProvider provider(config_);
  auto error = [&](const std::string& relative) {
    try {
      provider.read_json(relative);
    } catch (const Error& e) {
      return e.text();
    }
    return std::string("read");
  };
  EXPECT_FALSE(provider.read_json("zelkor_data/missing.json"));
  EXPECT_EQ(error("zelkor_data/../x.json"), "Artifact path is outside the Zelkor data root.");
  EXPECT_EQ(error("/etc/passwd"), "Artifact path is outside the Zelkor data root.");
  std::filesystem::create_directories(dir_.file("data/dir.json"));
  EXPECT_EQ(error("dir.json"), "The saved artifact is not a regular file.");
  ASSERT_EQ(mkfifo(dir_.file("data/fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(error("fifo.json"), "The saved artifact is not a regular file.");  // and it does not block
  zelkor::testing::WriteFile(dir_.file("outside.json"), "{}");
  std::filesystem::create_symlink(dir_.file("outside.json"), dir_.file("data/link.json"));
  EXPECT_EQ(error("link.json"), "Artifact symlink leaves the Zelkor data root.");
  Save("inner.json", "[1]");
  std::filesystem::create_symlink(dir_.file("data/inner.json"), dir_.file("data/inner_link.json"));
  EXPECT_EQ(provider.read_json("inner_link.json"), json::parse("[1]"));
  Save("big.json", "\"" + std::string(kArtifactBudget - 2, 'a') + "\"");
  EXPECT_EQ(error("big.json"), "read");
  Save("big.json", "\"" + std::string(kArtifactBudget - 1, 'a') + "\"");
  EXPECT_EQ(error("big.json"), "The saved artifact exceeds the 32 MiB reading budget.");
  Save("bad.json", "{\"a\":");
  EXPECT_EQ(error("bad.json"), "Zelkor is updating an analysis artifact or it is invalid. Retry after the save completes.");
}

TEST_F(ProviderTest, OneLoadPerLayerAndCallFailuresAreNotCached) {
  Center({{CenterAnswer(9)}, {CenterAnswer(1, kTranscript)}});
  ContentProvider provider(config_);
  const auto asset = Asset("audio");
  EXPECT_THROW(load_layers(provider, asset, "summary"), Error);
  const auto first = load_layers(provider, asset, "summary");
  EXPECT_EQ(first->status, "ready");
  EXPECT_EQ(load_layers(provider, asset, "summary"), first);
  EXPECT_EQ(center_->records().size(), 2u);
}

TEST_F(ProviderTest, TranscriptGuard) {
  db_->Exec("INSERT INTO asset(id, assetType) VALUES (42, 'audio');"
            "INSERT INTO file(id, assetId, path, name, asrTaskId) VALUES (12, 42, '/a.m4a', 'a', 7);"
            "INSERT INTO task(id, status, assetId, type) VALUES (7, 'done', '42', 'asr');");
  Save("zelkor_data/transcription/transcription_edited/12_7.json", kTranscript);
  const std::string guard = transcript_guard(config_, 42);
  const auto colons = std::count(guard.begin(), guard.end(), ':');
  EXPECT_EQ(colons, 3);
  EXPECT_EQ(guard.substr(guard.rfind(':') + 1).size(), 64u);
  EXPECT_NE(guard.find(":12:"), std::string::npos);
  EXPECT_THROW(transcript_guard(config_, 43), Error);  // not in the library
  std::filesystem::remove(dir_.file("data/zelkor_data/transcription/transcription_edited/12_7.json"));
  Center({{CenterAnswer(4)}});
  try {
    transcript_guard(config_, 42);
    ADD_FAILURE() << "a transcript in processing was guarded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kNotInLibrary);
  }
}

TEST_F(ProviderTest, ImageStoreFrames) {
  db_->Exec("INSERT INTO asset(id, assetType, md5) VALUES (42, 'video', 'h1'), (43, 'video', '');");
  EXPECT_EQ(visual_index::load_frames(config_, Asset("video")).status, "not_supported");  // no store yet
  std::filesystem::create_directories(dir_.file("data/zelkor_data/backend/sqlite"));
  sqlite3* store = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("data/" + std::string(visual_index::kImageStore)).c_str(), &store), SQLITE_OK);
  auto exec = [&](const std::string& sql) { ASSERT_EQ(sqlite3_exec(store, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  const char* frames = "(file_hashcode TEXT, start INTEGER, end INTEGER, status INTEGER, deleted_at TEXT)";
  exec(std::string("CREATE TABLE video_frames") + frames + "; CREATE TABLE video_frames_2" + frames +
       "; CREATE TABLE frames_old" + frames +
       "; CREATE TABLE cross_shard_metadata(table_name TEXT, deleted_at TEXT, shard_index INTEGER);"
       "INSERT INTO cross_shard_metadata VALUES ('video_frames_2', NULL, 0), ('video_frames', NULL, 1),"
       " ('frames_old', NULL, 2), ('video_frames_3', NULL, 3);"
       "INSERT INTO video_frames VALUES ('h1', 0, 1000, 2, NULL), ('h1', 0, 1000, 1, NULL), ('h1', 2000, 2000, 2, NULL),"
       " ('h1', -5, 10, 2, NULL);"
       "INSERT INTO video_frames_2 VALUES ('h1', 0, 1000, 2, NULL), ('h1', 3000, 4000, 2, NULL);"
       "INSERT INTO frames_old VALUES ('h1', 5000, 6000, 2, NULL);");
  const Layer layer = visual_index::load_frames(config_, Asset("video"));
  EXPECT_EQ(layer.status, "ready");
  EXPECT_EQ(layer.source, "model_generated");
  ASSERT_EQ(layer.sentences.size(), 2u);
  EXPECT_EQ(layer.sentences[1].start_ms, 3000);
  EXPECT_EQ(layer.raw, json({{"provider", "visual_embedding"}, {"hash", "h1"}}));
  catalog::FileRecord no_hash = Asset("video");
  no_hash.id = "43";
  EXPECT_EQ(visual_index::load_frames(config_, no_hash).status, "not_supported");
  EXPECT_EQ(visual_index::load_frames(config_, Asset("audio")).status, "not_supported");

  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4998)"
       " INSERT INTO video_frames_2 SELECT 'h1', 10000 + i, 10001 + i, 2, NULL FROM n;");
  EXPECT_EQ(visual_index::load_frames(config_, Asset("video")).sentences.size(), 5000u);
  exec("INSERT INTO video_frames VALUES ('h1', 90000, 90001, 2, NULL);");  // a later shard's 5001st
  try {
    visual_index::load_frames(config_, Asset("video"));
    ADD_FAILURE() << "the frame budget was not enforced";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Visual index exceeds the per-file frame budget");
  }
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 252)"
       " INSERT INTO cross_shard_metadata SELECT 'video_frames_' || (i + 10), NULL, i + 10 FROM n;");
  EXPECT_EQ(visual_index::load_frames(config_, Asset("audio")).status, "not_supported");
  exec("DELETE FROM video_frames WHERE start = 90000;");
  EXPECT_EQ(visual_index::load_frames(config_, Asset("video")).sentences.size(), 5000u);  // 256 shards
  exec("INSERT INTO cross_shard_metadata VALUES ('video_frames_999', NULL, 999);");
  try {
    visual_index::load_frames(config_, Asset("video"));
    ADD_FAILURE() << "the shard budget was not enforced";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Visual index exceeds the shard read budget");
  }
  sqlite3_close(store);

  // A store that is a link to a file outside the data root.
  std::filesystem::rename(dir_.file("data/" + std::string(visual_index::kImageStore)), dir_.file("elsewhere.db"));
  std::filesystem::create_symlink(dir_.file("elsewhere.db"), dir_.file("data/" + std::string(visual_index::kImageStore)));
  try {
    visual_index::load_frames(config_, Asset("video"));
    ADD_FAILURE() << "a store outside the data root was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Visual index leaves the Zelkor data root.");
  }
}

}  // namespace
}  // namespace zelkor::mcp::content
