// Store queries on real store files opened by the stores' own opening: filters, the decay cut,
// normalised scores, score tokens and second pages (the text and image stores differ on
// equal scores), clamping, folder mode with its cursor, and which failing shards fail a query.
#include "engine/services/vectorstore/query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

#include "engine/config/config.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "engine/model/vss_access.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/utils/id_token.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace engine::vectorstore {
namespace {

// A unit vector of 1024 whose inner product with the query e0 is exactly `score`; `axis`
// spreads frames over different directions.
std::vector<float> WithScore(float score, int axis) {
  std::vector<float> v(kVectorDimension, 0.f);
  v[0] = score;
  v[1 + axis % (kVectorDimension - 1)] = std::sqrt(1 - score * score);
  return v;
}
std::vector<float> Query() { return WithScore(1.0f, 0); }

struct Frame {
  float score;
  std::string asset = "/lib/a.mp4";
  int status = 2;
  std::string content_type = "Description";
  int source_type = 7;
  bool deleted = false;
};

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(functions::vss::RegisterVectorExtensions());
    config::GlobalConf().generic.AppData = dir_.path();
    config::GlobalConf().generic.Packages.clear();
    ASSERT_FALSE(vlm::ModelInit(ctx_));
    ASSERT_FALSE(clip::ModelInit(ctx_));
  }
  void Add(bool text, const std::vector<Frame>& frames, const std::string& frame_table = "",
           const std::string& vector_table = "") {
    const StoreKind& kind = text ? kTextStore : kImageStore;
    std::string ft = frame_table.empty() ? kind.frame0 : frame_table;
    std::string vt = vector_table.empty() ? kind.vector0 : vector_table;
    ASSERT_FALSE(model::WithVSSWriteConn(ctx_, text ? kTextStorePath : ImageStorePath(),
                                         [&](model::Conn& c, model::ChangedTables* changed) {
      *changed = std::nullopt;
      return c.Tx(ctx_, [&](model::Conn& tx) -> go::Error {
        for (const Frame& f : frames) {
          int64_t id = 0;
          go::Error e = text ? tx.Exec(ctx_, "INSERT INTO " + ft + "(created_at, file_hashcode, asset_path, start, \"end\", "
                                                 "content_type, status, source_type, pos, deleted_at) VALUES "
                                                 "('2024-05-01 10:00:00.5+00:00', 'h', ?, 1, 2, ?, ?, ?, 3, ?)",
                                             {f.asset, f.content_type, int64_t{f.status}, int64_t{f.source_type},
                                              f.deleted ? model::Arg(std::string("2024-06-01")) : model::Arg(nullptr)})
                             : tx.Exec(ctx_, "INSERT INTO " + ft + "(created_at, file_hashcode, asset_path, start, \"end\", "
                                                 "status, pos, deleted_at) VALUES "
                                                 "('2024-05-01 10:00:00.5+00:00', 'h', ?, 1, 2, ?, 3, ?)",
                                             {f.asset, int64_t{f.status},
                                              f.deleted ? model::Arg(std::string("2024-06-01")) : model::Arg(nullptr)});
          if (e) return e;
          id = sqlite3_last_insert_rowid(tx.raw());
          if (go::Error e2 = tx.Exec(ctx_, "INSERT INTO " + vt + "(rowid, headline_embedding) VALUES (?, ?)",
                                     {id, nlohmann::json(WithScore(f.score, static_cast<int>(id))).dump()})) {
            return e2;
          }
        }
        return go::Error();
      });
    }));
  }
  std::vector<float> Raw(const ::vlm::SearchTextResponse::Data& d) {
    std::vector<float> out;
    for (const auto& c : d.clip()) out.push_back(c.raw_score());
    return out;
  }
  std::vector<float> Raw(const ::clip::SearchTextResponse::Data& d) {
    std::vector<float> out;
    for (const auto& c : d.clip()) out.push_back(c.raw_score());
    return out;
  }
  float TokenScore(const std::string& token) {
    float v = -1;
    EXPECT_FALSE(utils::DecodeFloat32(ctx_, token, utils::IDKey(), &v)) << token;
    return v;
  }
  ::vlm::QueryClipsRequest::Data TextRequest(float decay = 10) {
    ::vlm::QueryClipsRequest::Data r;
    for (float x : Query()) r.add_embedding(x);
    r.set_decay(decay);
    return r;
  }
  ::clip::QueryClipsRequest::Data ImageRequest(float decay = 10) {
    ::clip::QueryClipsRequest::Data r;
    for (float x : Query()) r.add_embedding(x);
    r.set_decay(decay);
    return r;
  }
  zelkor::testing::TempDir dir_;
  go::Context ctx_;
};

TEST_F(QueryTest, TextQueriesFilterCutAtTheDecayNormaliseAndPage) {
  Add(true, {{0.9f}, {0.8f}, {0.5f}, {0.95f, "/lib/a.mp4", 0}, {0.97f, "/lib/a.mp4", 2, "Description", 7, true},
             {0.85f, "/lib/b.mp4", 2, "AssetName", 1}});
  ::vlm::SearchTextResponse::Data page;
  // Status, deletion, source type, content type and asset filters.
  auto req = TextRequest(100);
  req.add_sourcetypes(::vlm::VLM);
  req.add_contenttype(" Description ");
  req.set_assetpath("/lib/a.mp4");
  ASSERT_FALSE(vlm::queryClips(ctx_, req, &page));
  EXPECT_EQ(Raw(page), (std::vector<float>{0.9f, 0.8f, 0.5f}));
  EXPECT_EQ(page.clip(0).score(), 1.0f);
  EXPECT_EQ(page.clip(2).score(), 0.0f);
  EXPECT_EQ(page.clip(0).createdat(), 1714557600500);
  EXPECT_EQ(page.clip(0).contenttype(), "Description");
  EXPECT_EQ(page.clip(0).sourcetype(), ::vlm::VLM);

  // Decay 10 (gap 0.2303): 0.5 falls too far below 0.8.
  req = TextRequest(10);
  req.set_assetpath("/lib/a.mp4");
  req.mutable_pagination()->set_pagesize(10);
  page.Clear();
  ASSERT_FALSE(vlm::queryClips(ctx_, req, &page));
  EXPECT_EQ(Raw(page), (std::vector<float>{0.9f, 0.8f}));
  std::string token = page.pagination().nextpagetoken();
  EXPECT_EQ(TokenScore(token), 0.8f);
  // The next page starts from 0.8 again: the text store returns the rows of exactly 0.8.
  req.mutable_pagination()->set_pagetoken(token);
  page.Clear();
  ASSERT_FALSE(vlm::queryClips(ctx_, req, &page));
  EXPECT_EQ(Raw(page), (std::vector<float>{0.8f}));
  EXPECT_EQ(page.pagination().nextpagetoken(), token);

  // Bounds are clamped to 1.2: a threshold of 2 leaves nothing and a token of 0.
  req = TextRequest();
  req.set_threshold(2.0f);
  page.Clear();
  ASSERT_FALSE(vlm::queryClips(ctx_, req, &page));
  EXPECT_EQ(page.clip_size(), 0);
  EXPECT_EQ(TokenScore(page.pagination().nextpagetoken()), 0.0f);

  // A single result is normalised to 1.
  req = TextRequest();
  req.set_assetpath("/lib/b.mp4");
  page.Clear();
  ASSERT_FALSE(vlm::queryClips(ctx_, req, &page));
  ASSERT_EQ(page.clip_size(), 1);
  EXPECT_EQ(page.clip(0).score(), 1.0f);
  EXPECT_EQ(page.clip(0).raw_score(), 0.85f);

  // A damaged score token is the client's error.
  req = TextRequest();
  req.mutable_pagination()->set_pagetoken("zz");
  EXPECT_EQ(zrpc::errors::ErrCode(vlm::queryClips(ctx_, req, &page)), 1000);
}

TEST_F(QueryTest, ImageQueriesSkipThePreviousLastScoreAndRefuseEmptyEmbeddings) {
  Add(false, {{0.9f}, {0.8f}, {0.5f}, {0.7f, "/lib/other.mp4"}});
  ::clip::SearchTextResponse::Data page;
  auto req = ImageRequest(10);
  req.set_assetpath("/lib/a.mp4");
  req.mutable_pagination()->set_pagesize(10);
  // Image frames are searchable only once their status is 2.
  ASSERT_FALSE(clip::queryClips(ctx_, req, &page));
  EXPECT_EQ(Raw(page), (std::vector<float>{0.9f, 0.8f}));
  std::string token = page.pagination().nextpagetoken();
  req.mutable_pagination()->set_pagetoken(token);
  page.Clear();
  ASSERT_FALSE(clip::queryClips(ctx_, req, &page));
  EXPECT_EQ(page.clip_size(), 0);
  EXPECT_EQ(page.pagination().nextpagetoken(), token);

  auto empty = ImageRequest();
  empty.clear_embedding();
  go::Error err = clip::queryClips(ctx_, empty, &page);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1000);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "embedding is empty!");
  // The text store skips every shard instead and answers nothing.
  auto text = TextRequest();
  text.clear_embedding();
  ::vlm::SearchTextResponse::Data text_page;
  EXPECT_FALSE(vlm::queryClips(ctx_, text, &text_page));
  EXPECT_EQ(text_page.clip_size(), 0);
}

TEST_F(QueryTest, FolderQueriesPageWithCursorsAcrossShards) {
  std::vector<Frame> frames;
  for (int i = 0; i < 5; ++i) frames.push_back({0.9f - 0.01f * i, "/lib/in/" + std::to_string(i) + ".mp4"});
  frames.push_back({0.99f, "/lib/out/x.mp4"});
  Add(true, frames);
  auto req = TextRequest(100);
  req.add_folder_paths("/lib/in");
  req.mutable_pagination()->set_pagesize(2);
  std::vector<float> seen;
  std::string token;
  for (int page_no = 0; page_no < 4; ++page_no) {
    req.mutable_pagination()->set_pagetoken(token);
    ::vlm::SearchTextResponse::Data page;
    ASSERT_FALSE(vlm::queryClips(ctx_, req, &page)) << page_no;
    for (float s : Raw(page)) seen.push_back(s);
    token = page.pagination().nextpagetoken();
    if (page.clip_size() == 0) {
      EXPECT_TRUE(token.empty());
      break;
    }
    EXPECT_EQ(token.rfind("dir2:", 0), 0u);
  }
  std::vector<float> want;
  for (int i = 0; i < 5; ++i) want.push_back(frames[i].score);
  EXPECT_EQ(seen, want);

  // A token made for other request data is refused.
  ::vlm::SearchTextResponse::Data page;
  req.mutable_pagination()->set_pagetoken("");
  ASSERT_FALSE(vlm::queryClips(ctx_, req, &page));
  auto other = req;
  other.set_embedding(1, 0.5f);
  other.mutable_pagination()->set_pagetoken(page.pagination().nextpagetoken());
  EXPECT_EQ(zrpc::errors::ErrMsg(vlm::queryClips(ctx_, other, &page)),
            "invalid directory page token or changed query; restart pagination");
}

TEST_F(QueryTest, AFailingPackShardIsSkippedInFolderModeButAFailingOwnShardFailsTheQuery) {
  Add(true, {{0.9f, "/lib/in/a.mp4"}});
  auto register_shard = [&](int index) {
    ASSERT_FALSE(model::WithVSSWriteConn(ctx_, kTextStorePath, [&](model::Conn& c, model::ChangedTables* changed) {
      *changed = std::nullopt;
      return c.Exec(ctx_,
                    "INSERT INTO vlm_shard_metadata(shard_index, table_name, vector_table, record_count, is_active, "
                    "created_time) VALUES (?, ?, ?, 0, 0, '2024-01-01')",
                    {int64_t{index}, "missing_frames_" + std::to_string(index), "missing_vectors_" + std::to_string(index)});
    }));
  };
  auto req = TextRequest();
  req.add_folder_paths("/lib/in");
  ::vlm::SearchTextResponse::Data page;
  register_shard(1000);
  ASSERT_FALSE(vlm::queryClips(ctx_, req, &page));
  EXPECT_EQ(Raw(page), (std::vector<float>{0.9f}));
  register_shard(7);
  page.Clear();
  EXPECT_TRUE(vlm::queryClips(ctx_, req, &page));
  // Outside folder mode the text store skips any failing shard.
  auto plain = TextRequest();
  page.Clear();
  ASSERT_FALSE(vlm::queryClips(ctx_, plain, &page));
  EXPECT_EQ(Raw(page), (std::vector<float>{0.9f}));
}

}  // namespace
}  // namespace engine::vectorstore
