// The stores' write path and services over real gRPC on a Unix socket: this process serves
// vlm.Vlm and clip.Clip as the data-bridge engine, on store files the stores' own opening made,
// and reaches them through the forwarding clients. Adds in chunks with tokens in clip order,
// vectors refused before anything is queued, status updates, removal across text shards with
// the image store first, the WAL truncation rule, cloud mode, clip.Clip/Add, and the
// forwarding clients following UpdateDBServer.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sqlite3.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <limits>
#include <thread>

#include "clip.grpc.pb.h"
#include "engine/config/config.h"
#include "engine/config/conn.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "engine/lib/middleware/request/server_heads.h"
#include "engine/model/vss_access.h"
#include "engine/proxy/proxy.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/services/vectorstore/schema.h"
#include "engine/services/vectorstore/service.h"
#include "engine/services/vectorstore/write.h"
#include "engine/utils/id_token.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace engine::vectorstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<float> Axis(int k) {
  std::vector<float> v(kVectorDimension, 0.f);
  v[k % kVectorDimension] = 1.f;
  return v;
}

// A gRPC server of this process on a Unix socket, with the engine's head middleware.
class LocalServer {
 public:
  LocalServer(const std::string& socket, const std::function<void(zrpc::server::Server*)>& install) {
    zrpc::server::Server::Options options;
    options.unary_links = {request::UnaryServerLink()};
    options.stream_links = {request::StreamServerLink()};
    server_ = std::make_unique<zrpc::server::Server>(options);
    for (const char* service : {"vlm.Vlm", "clip.Clip", "faceset.Faceset"}) EXPECT_FALSE(server_->AddService(service));
    install(server_.get());
    EXPECT_FALSE(server_->Listen("unix:" + socket));
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~LocalServer() {
    server_->GracefulStop(go::Duration(std::chrono::seconds(5)));
    thread_.join();
  }

 private:
  std::unique_ptr<zrpc::server::Server> server_;
  std::thread thread_;
};

class StoreServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(functions::vss::RegisterVectorExtensions());
    auto& g = config::GlobalConf().generic;
    g.AppData = dir_.path();
    g.Packages.clear();
    g.DataBridge = true;
    g.AnalysisMode = "local";
    ASSERT_FALSE(vlm::ModelInit(ctx_));
    ASSERT_FALSE(clip::ModelInit(ctx_));
    socket_ = dir_.file("s.sock");
    server_ = std::make_unique<LocalServer>(socket_, [](zrpc::server::Server* s) {
      vlm::AddServer(go::Context(), s);
      clip::AddServer(go::Context(), s);
    });
    g.Host = socket_;
    config::UpdateDBServer(socket_);
  }
  void TearDown() override {
    server_.reset();
    config::Uninit();
    config::GlobalConf() = config::Server();
  }

  ::vlm::AddClipsRequest TextAdd(const std::string& hash, const std::string& asset, int n, int status = 2) {
    ::vlm::AddClipsRequest req;
    req.mutable_head();
    auto* d = req.mutable_data();
    d->set_filehashcode(hash);
    d->set_assetpath(asset);
    d->set_status(status);
    d->set_sourcetype(::vlm::VLM);
    for (int i = 0; i < n; ++i) {
      auto* c = d->add_clip();
      c->set_start(i * 1000);
      c->set_end(i * 1000 + 500);
      c->set_contenttype("Description");
      c->set_pos(i);
      auto v = Axis(i);
      c->mutable_contentembedding()->Assign(v.begin(), v.end());
    }
    return req;
  }

  ::vlm::SearchTextResponse::Data QueryText(int axis, const std::string& asset = "") {
    ::vlm::QueryClipsRequest req;
    req.mutable_head();
    auto v = Axis(axis);
    req.mutable_data()->mutable_embedding()->Assign(v.begin(), v.end());
    req.mutable_data()->set_threshold(0.5f);
    req.mutable_data()->mutable_pagination()->set_pagesize(10);
    if (!asset.empty()) req.mutable_data()->set_assetpath(asset);
    ::vlm::SearchTextResponse resp;
    EXPECT_FALSE(proxy::vlm::QueryClips(ctx_, &req, &resp));
    return resp.data();
  }

  int64_t Count(const std::string& store, const std::string& sql) {
    int64_t n = -1;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(dir_.file(store).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }

  zelkor::testing::TempDir dir_;
  go::Context ctx_;
  std::string socket_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(StoreServices, AddsInChunksWithTokensInClipOrderAndQueriesFindTheFrames) {
  ::vlm::AddClipsRequest req = TextAdd("h1", "/lib/a.mp4", 250);
  ::vlm::AddClipsResponse resp;
  ASSERT_FALSE(proxy::vlm::AddClips(ctx_, &req, &resp));
  ASSERT_EQ(resp.data().clipid_size(), 250);
  for (int i = 0; i < 250; ++i) {
    int64_t id = 0;
    ASSERT_FALSE(utils::DecodeID(resp.data().clipid(i), utils::IDKey(), &id));
    EXPECT_EQ(id, i + 1);
  }
  EXPECT_EQ(Count("sqlite/text.db", "SELECT record_count FROM vlm_shard_metadata WHERE shard_index = 0"), 250);
  for (int axis : {0, 137, 249}) {
    auto page = QueryText(axis);
    ASSERT_GE(page.clip_size(), 1) << axis;
    EXPECT_EQ(page.clip(0).start(), axis * 1000);
    EXPECT_EQ(page.clip(0).pos(), axis);
    EXPECT_FLOAT_EQ(page.clip(0).raw_score(), 1.f);
  }

  // Status updates: frames at status 1 are not searchable; back at 2 they are.
  ASSERT_FALSE(proxy::vlm::UpdateClipsStatusEx(ctx_, "h1", "/lib/a.mp4", 1));
  EXPECT_EQ(QueryText(7).clip_size(), 0);
  ASSERT_FALSE(proxy::vlm::UpdateClipsStatusEx(ctx_, "h1", "/lib/a.mp4", 2));
  EXPECT_EQ(QueryText(7).clip_size(), 1);

  // Image frames are written with status 0 whatever the request says, and searchable at 2.
  std::vector<std::string> ids;
  ASSERT_FALSE(proxy::clip::AddClipsEx(ctx_, "h1", "/lib/a.mp4", {{0, 40, Axis(3), 0}, {500, 540, Axis(4), 0}}, &ids));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(Count("sqlite/_cross.db", "SELECT count(*) FROM video_frames WHERE status = 0"), 2);
  ::clip::UpdateImageClipsStatusRequest status;
  status.mutable_data()->set_filehashcode("h1");
  status.mutable_data()->set_assetpath("/lib/a.mp4");
  status.mutable_data()->set_status(2);
  zrpc::common::EmptyResponse empty;
  ASSERT_FALSE(proxy::clip::UpdateImageClipsStatus(ctx_, &status, &empty));
  ::clip::QueryClipsRequest query;
  auto v = Axis(4);
  query.mutable_data()->mutable_embedding()->Assign(v.begin(), v.end());
  query.mutable_data()->set_threshold(0.5f);
  ::clip::SearchTextResponse found;
  ASSERT_FALSE(proxy::clip::QueryClips(ctx_, &query, &found));
  ASSERT_EQ(found.data().clip_size(), 1);
  EXPECT_EQ(found.data().clip(0).start(), 500);
}

TEST_F(StoreServices, BadRequestsAndBadVectorsAreRefusedBeforeAnythingIsQueued) {
  struct Case {
    std::string name;
    std::function<void(::vlm::AddClipsRequest*)> change;
    std::string message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"no hash", [](auto* r) { r->mutable_data()->clear_filehashcode(); }, "file hash code and clips are required"},
      {"no clips", [](auto* r) { r->mutable_data()->clear_clip(); }, "file hash code and clips are required"},
      {"short", [](auto* r) { r->mutable_data()->mutable_clip(1)->mutable_contentembedding()->Truncate(3); },
       "clip 1 has a vector of 3 dimensions, the store holds 1024"},
      {"long", [](auto* r) { r->mutable_data()->mutable_clip(2)->add_contentembedding(0.5f); },
       "clip 2 has a vector of 1025 dimensions, the store holds 1024"},
      {"empty", [](auto* r) { r->mutable_data()->mutable_clip(0)->clear_contentembedding(); },
       "clip 0 has a vector of 0 dimensions, the store holds 1024"},
      {"infinite", [inf](auto* r) { r->mutable_data()->mutable_clip(2)->set_contentembedding(5, inf); },
       "clip 2 has a non-finite vector value at 5"},
      {"nan", [](auto* r) { r->mutable_data()->mutable_clip(1)->set_contentembedding(0, std::nanf("")); },
       "clip 1 has a non-finite vector value at 0"},
  };
  for (const Case& c : cases) {
    ::vlm::AddClipsRequest req = TextAdd("h1", "/lib/a.mp4", 3);
    c.change(&req);
    ::vlm::AddClipsResponse resp;
    go::Error err = proxy::vlm::AddClips(ctx_, &req, &resp);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1000) << c.name;
    EXPECT_EQ(zrpc::errors::ErrMsg(err), c.message) << c.name;
  }
  EXPECT_EQ(Count("sqlite/text.db", "SELECT count(*) FROM vlm_video_frames"), 0);

  ::clip::AddClipsRequest image;
  image.mutable_data()->set_filehashcode("h");
  image.mutable_data()->add_clip()->add_embedding(1.f);
  ::clip::AddClipsResponse image_resp;
  EXPECT_EQ(zrpc::errors::ErrMsg(proxy::clip::AddClips(ctx_, &image, &image_resp)),
            "clip 0 has a vector of 1 dimensions, the store holds 1024");
  EXPECT_EQ(Count("sqlite/_cross.db", "SELECT count(*) FROM video_frames"), 0);

  zrpc::common::EmptyResponse empty;
  ::vlm::UpdateClipsStatusRequest status;
  status.mutable_data()->set_filehashcode("h1");
  EXPECT_EQ(zrpc::errors::ErrMsg(proxy::vlm::UpdateClipsStatus(ctx_, &status, &empty)),
            "file hash code and asset path are required");
  ::vlm::RemoveRequest remove;
  EXPECT_EQ(zrpc::errors::ErrMsg(proxy::vlm::Remove(ctx_, &remove, &empty)), "asset path is required");
  ::clip::RemoveRequest image_remove;
  image_remove.mutable_data();
  EXPECT_EQ(zrpc::errors::ErrMsg(proxy::clip::Remove(ctx_, &image_remove)), "asset path is required");
}

TEST_F(StoreServices, RemovalReachesEveryTextShardAfterTheImageStore) {
  // Four shards; the asset's frames lie in shards 0 and 2, another asset's in shard 3.
  ASSERT_FALSE(model::WithVSSWriteConn(ctx_, kTextStorePath, [&](model::Conn& c, model::ChangedTables* changed) {
    *changed = std::nullopt;
    go::Error err;
    for (int32_t i : {1, 2, 3}) {
      if (createNewShard(ctx_, c, i, &err) != i) return err;
    }
    return c.Exec(ctx_, "UPDATE vlm_shard_metadata SET is_active = (shard_index = 2)");
  }));
  auto add = [&](const std::string& asset, int n) {
    ::vlm::AddClipsRequest req = TextAdd("h-" + asset, asset, n);
    ::vlm::AddClipsResponse resp;
    ASSERT_FALSE(proxy::vlm::AddClips(ctx_, &req, &resp));
  };
  add("/lib/a.mp4", 4);  // shard 2, the active one
  ASSERT_FALSE(model::WithVSSWriteConn(ctx_, kTextStorePath, [&](model::Conn& c, model::ChangedTables* changed) {
    *changed = std::nullopt;
    return c.Exec(ctx_, "UPDATE vlm_shard_metadata SET is_active = (shard_index = 0)");
  }));
  add("/lib/a.mp4", 3);  // shard 0
  ASSERT_FALSE(model::WithVSSWriteConn(ctx_, kTextStorePath, [&](model::Conn& c, model::ChangedTables* changed) {
    *changed = std::nullopt;
    return c.Exec(ctx_, "UPDATE vlm_shard_metadata SET is_active = (shard_index = 3)");
  }));
  add("/lib/b.mp4", 2);  // shard 3
  std::vector<std::string> ids;
  ASSERT_FALSE(proxy::clip::AddClipsEx(ctx_, "h-/lib/a.mp4", "/lib/a.mp4", {{0, 40, Axis(1), 0}}, &ids));

  ::vlm::RemoveRequest remove;
  remove.mutable_data()->set_assetpath("/lib/a.mp4");
  zrpc::common::EmptyResponse empty;
  ASSERT_FALSE(proxy::vlm::Remove(ctx_, &remove, &empty));
  const std::string db = "sqlite/text.db";
  EXPECT_EQ(Count(db, "SELECT count(*) FROM vlm_video_frames WHERE deleted_at IS NOT NULL"), 3);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM vlm_video_frames_2 WHERE deleted_at IS NOT NULL"), 4);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM vlm_video_frames_3 WHERE deleted_at IS NULL"), 2);
  for (const auto& [shard, count] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 2}}) {
    EXPECT_EQ(Count(db, "SELECT record_count FROM vlm_shard_metadata WHERE shard_index = " + std::to_string(shard)), count)
        << shard;
  }
  EXPECT_EQ(Count("sqlite/_cross.db", "SELECT count(*) FROM video_frames WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(QueryText(0, "/lib/a.mp4").clip_size(), 0);
  EXPECT_EQ(QueryText(0, "/lib/b.mp4").clip_size(), 1);
}

TEST_F(StoreServices, TheTextWALIsTruncatedAtMostOncePerIntervalOnceItIsLargeEnough) {
  // A store file whose log holds every page of a large write.
  const std::string path = dir_.file("wal.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x BLOB);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  auto grow = [&] {
    ASSERT_EQ(sqlite3_exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                               "INSERT INTO t SELECT randomblob(4096) FROM n", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
  };
  auto wal = [&] { return static_cast<int64_t>(fs::file_size(path + "-wal")); };
  grow();
  const int64_t threshold = wal();
  TextWALMaintenance maintenance;
  const auto t0 = std::chrono::system_clock::now();
  maintenance.run(ctx_, path, t0, 30s, threshold + 1);  // examined, too small
  EXPECT_EQ(wal(), threshold);
  grow();
  maintenance.run(ctx_, path, t0 + 10s, 30s, threshold + 1);  // not examined
  EXPECT_GT(wal(), threshold);
  maintenance.run(ctx_, path, t0 + 31s, 30s, threshold + 1);
  EXPECT_EQ(wal(), 0);
  sqlite3_close(db);
}

TEST_F(StoreServices, CloudModeAnswersEmptyAndClipAddIsNotSupported) {
  ::vlm::AddClipsRequest req = TextAdd("h1", "/lib/a.mp4", 2);
  ::vlm::AddClipsResponse resp;
  ASSERT_FALSE(proxy::vlm::AddClips(ctx_, &req, &resp));

  // clip.Clip/Add fails with 1003 outside cloud mode.
  auto channel = grpc::CreateChannel("unix://" + socket_, grpc::InsecureChannelCredentials());
  auto stub = ::clip::Clip::NewStub(channel);
  {
    grpc::ClientContext client;
    ::clip::AddRequest add;
    auto reader = stub->Add(&client, add);
    ::clip::AddResponse msg;
    while (reader->Read(&msg)) {
    }
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(static_cast<int>(status.error_code()), 1003);
    EXPECT_EQ(status.error_message(), "not supported");
  }

  config::GlobalConf().generic.AnalysisMode = "cloud";
  auto page = QueryText(0);
  EXPECT_EQ(page.clip_size(), 0);
  EXPECT_FALSE(page.has_pagination());
  ::vlm::RemoveRequest remove;
  remove.mutable_data()->set_assetpath("/lib/a.mp4");
  zrpc::common::EmptyResponse empty;
  ASSERT_FALSE(proxy::vlm::Remove(ctx_, &remove, &empty));
  EXPECT_EQ(Count("sqlite/text.db", "SELECT count(*) FROM vlm_video_frames WHERE deleted_at IS NULL"), 2);
  {
    grpc::ClientContext client;
    ::clip::AddRequest add;
    auto reader = stub->Add(&client, add);
    ::clip::AddResponse msg;
    EXPECT_FALSE(reader->Read(&msg));
    EXPECT_TRUE(reader->Finish().ok());
  }
}

TEST_F(StoreServices, ForwardingClientsDialTheNewAddressAfterUpdateDBServer) {
  // Two more servers answer face matches with their own names.
  auto named = [](const std::string& name) {
    return [name](zrpc::server::Server* s) {
      s->Unary<::faceset::MatchRequest, ::faceset::MatchResponse>(
          "/faceset.Faceset/Match", [name](const go::Context&, ::faceset::MatchRequest*, ::faceset::MatchResponse* resp) {
            resp->mutable_data()->add_item()->set_personid(name);
            return go::Error();
          });
    };
  };
  LocalServer one(dir_.file("1.sock"), named("one"));
  LocalServer two(dir_.file("2.sock"), named("two"));
  std::vector<proxy::faceset::Document> docs;
  config::UpdateDBServer(dir_.file("1.sock"));
  ASSERT_FALSE(proxy::faceset::MatchEx(ctx_, {{1.f}}, 0.5f, &docs));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].PersonID, "one");
  config::UpdateDBServer(dir_.file("2.sock"));
  ASSERT_FALSE(proxy::faceset::MatchEx(ctx_, {{1.f}}, 0.5f, &docs));
  EXPECT_EQ(docs[0].PersonID, "two");
}

// A pack file written through vss0: frame tables of the text store's layout (or, with
// `loose`, the same columns without constraints) with their vector tables, and optionally a
// registry and a model stamp.
struct PackFrame {
  std::string hash;
  std::string asset;
  int axis;
  const char* hash_override = nullptr;  // NULL file hash code when "null"
};
struct PackShard {
  std::string frames, vectors;
  std::vector<PackFrame> rows;
  bool loose = false;
};

void WritePack(const std::string& path, const std::vector<PackShard>& shards, bool registry, int stamp_dimension = 0) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto exec = [&](const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << "\n" << sql; };
  exec("BEGIN");
  if (registry) exec("CREATE TABLE vlm_shard_metadata (id integer primary key, shard_index int, table_name text, vector_table text)");
  if (stamp_dimension > 0) {
    exec("CREATE TABLE store_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME NOT NULL)");
    exec("INSERT INTO store_meta VALUES ('stamp_package', 'pkg', 0), ('stamp_version', 'v1', 0), ('stamp_dimension', '" +
         std::to_string(stamp_dimension) + "', 0)");
  }
  int index = 0;
  for (const PackShard& shard : shards) {
    if (shard.loose) {
      exec("CREATE TABLE " + shard.frames + " (id INTEGER PRIMARY KEY, created_at, updated_at, deleted_at, file_hashcode, "
           "asset_path, start, \"end\", content_type, status, confidence, source_type, pos)");
    } else {
      exec(TextFrameTableSQL(shard.frames));
    }
    exec("CREATE VIRTUAL TABLE " + shard.vectors + " USING vss0(headline_embedding(1024) factory=\"IDMap,HNSW\" metric_type=INNER_PRODUCT)");
    if (registry) {
      exec("INSERT INTO vlm_shard_metadata (shard_index, table_name, vector_table) VALUES (" + std::to_string(index++) +
           ", '" + shard.frames + "', '" + shard.vectors + "')");
    }
    int64_t id = 0;
    for (const PackFrame& f : shard.rows) {
      ++id;
      const std::string hash = f.hash_override ? "NULL" : "'" + f.hash + "'";
      exec("INSERT INTO " + shard.frames + " (id, created_at, file_hashcode, asset_path, start, \"end\", content_type, status, "
           "confidence, source_type, pos) VALUES (" + std::to_string(id) + ", '2024-01-01 00:00:00+00:00', " + hash + ", '" +
           f.asset + "', 0, 40, 'Description', 2, 1, 7, 0)");
      exec("INSERT INTO " + shard.vectors + "(rowid, headline_embedding) VALUES (" + std::to_string(id) + ", '" +
           nlohmann::json(Axis(f.axis)).dump() + "')");
    }
  }
  exec("COMMIT");
  sqlite3_close(db);
}

class Packs : public StoreServices {
 protected:
  go::Error Import(const std::string& pack, const std::string& from, const std::string& to, bool skip,
                   ::vlm::ImportPackResponse* resp) {
    ::vlm::ImportPackRequest req;
    req.mutable_data()->set_packpath(pack);
    req.mutable_data()->set_pathprefixfrom(from);
    req.mutable_data()->set_pathprefixto(to);
    req.mutable_data()->set_skipduplicates(skip);
    return proxy::vlm::ImportPack(ctx_, &req, resp);
  }
  std::string Shards() {
    std::string out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(dir_.file("sqlite/text.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT shard_index || ':' || record_count FROM vlm_shard_metadata ORDER BY shard_index", -1,
                       &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) out += std::string(out.empty() ? "" : " ") + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_10__' ESCAPE '\\'", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) out += " tables:" + std::to_string(sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(Packs, ImportsShardsFromThousandUpRewritesPathsSuppressesDuplicatesAndRemoves) {
  ::vlm::AddClipsRequest own = TextAdd("dup", "/lib/own.mp4", 1);
  ::vlm::AddClipsResponse added;
  ASSERT_FALSE(proxy::vlm::AddClips(ctx_, &own, &added));
  const std::string pack = dir_.file("pack.db");
  WritePack(pack,
            {{"vlm_video_frames", "vlm_vss_video_vectors",
              {{"p1", "/Users/a/Media/x.mp4", 40}, {"dup", "/Users/a/Media/d.mp4", 41}, {"p2", "/elsewhere/z.mp4", 42}}},
             {"vlm_video_frames_1", "vlm_vss_video_vectors_1", {{"p3", "/Users/a/Media/sub/w.mp4", 43}}}},
            true);
  ::vlm::ImportPackResponse resp;
  ASSERT_FALSE(Import(pack, "/Users/a/Media/", "/Volumes/B/Media", true, &resp));
  EXPECT_EQ(std::vector<int32_t>(resp.data().shardindices().begin(), resp.data().shardindices().end()),
            (std::vector<int32_t>{1000, 1001}));
  EXPECT_EQ(resp.data().framesimported(), 4);
  EXPECT_EQ(resp.data().framessuppressed(), 1);
  EXPECT_EQ(Shards(), "0:1 1000:2 1001:1 tables:4");
  auto page = QueryText(40, "/Volumes/B/Media/x.mp4");
  ASSERT_EQ(page.clip_size(), 1);
  EXPECT_EQ(page.clip(0).filehashcode(), "p1");
  EXPECT_EQ(QueryText(43, "/Volumes/B/Media/sub/w.mp4").clip_size(), 1);
  EXPECT_EQ(QueryText(42, "/elsewhere/z.mp4").clip_size(), 1);
  EXPECT_EQ(QueryText(41).clip_size(), 0);  // suppressed

  // A Windows prefix onto a POSIX one; the next shard follows the highest index.
  const std::string windows = dir_.file("windows.db");
  WritePack(windows, {{"vlm_video_frames", "vlm_vss_video_vectors", {{"w1", "C:\\Media\\sub\\y.mov", 50}}}}, false);
  ASSERT_FALSE(Import(windows, "C:\\Media", "/data/m", false, &resp));
  EXPECT_EQ(resp.data().shardindices(0), 1002);
  EXPECT_EQ(QueryText(50, "/data/m/sub/y.mov").clip_size(), 1);

  ::vlm::RemovePackRequest remove;
  remove.mutable_data()->add_shardindices(1000);
  remove.mutable_data()->add_shardindices(7);
  zrpc::common::EmptyResponse empty;
  go::Error err = proxy::vlm::RemovePack(ctx_, &remove, &empty);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 999);
  EXPECT_EQ(zrpc::errors::ErrMsg(err),
            "remove pack shards [1000 7]: refusing to drop shard 7: not in the pack range (>= 1000)");
  EXPECT_EQ(Shards(), "0:1 1001:1 1002:1 tables:4");
  EXPECT_EQ(QueryText(40, "/Volumes/B/Media/x.mp4").clip_size(), 0);
}

TEST_F(Packs, RefusedPacksLeaveTheStoreUntouched) {
  auto pack_of = [&](const std::string& name, const std::vector<PackShard>& shards, bool registry, int stamp = 0) {
    const std::string path = dir_.file(name);
    WritePack(path, shards, registry, stamp);
    return path;
  };
  const PackShard ok{"vlm_video_frames", "vlm_vss_video_vectors", {{"a", "/a.mp4", 1}}};
  fs::create_directories(dir_.file("folder.db"));
  // A registry whose table name would carry a statement.
  const std::string names = pack_of("names.db", {ok}, true);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(names.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE vlm_shard_metadata SET vector_table = 'v; DROP TABLE vlm_video_frames'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  zelkor::testing::WriteFile(dir_.file("text.txt"), "not a database at all, just some words to fill a page");
  struct Case {
    std::string pack;
    int64_t code;
    std::string message;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"  ", 1000, "packPath is empty"},
      {dir_.file("missing.db"), 999, "attach pack"},
      {dir_.file("folder.db"), 999, "import pack"},
      {dir_.file("text.txt"), 999, "file is not a database"},
      {pack_of("stamp.db", {ok}, false, 768), 1008,
       "embedding vector dimension mismatch: user store is //1024, pack is pkg/v1/768"},
      {pack_of("nothing.db", {}, false), 1008, "user store is //1024, pack is //0"},
      {pack_of("empty.db", {}, false, 1024), 999, "holds no shard to import"},
      {names, 999, "invalid tables"},
      {pack_of("second.db", {ok, {"vlm_video_frames_2", "vlm_vss_video_vectors_2", {{"b", "/b.mp4", 2, "null"}}, true}}, true),
       999, "import pack shard 1: copy frames"},
  };
  for (const Case& c : cases) {
    ::vlm::ImportPackResponse resp;
    go::Error err = Import(c.pack, "", "", false, &resp);
    EXPECT_EQ(zrpc::errors::ErrCode(err), c.code) << c.pack << " " << err.Text();
    EXPECT_NE(zrpc::errors::ErrMsg(err).find(c.message), std::string::npos) << c.pack << " " << err.Text();
    EXPECT_EQ(Shards(), "0:0 tables:0") << c.pack;
  }
  EXPECT_FALSE(fs::exists(dir_.file("missing.db")));

  // A pack frame table with other columns, and a vector index blob that is not one.
  const std::string columns = pack_of("columns.db", {ok}, false);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(columns.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE vlm_video_frames ADD COLUMN extra TEXT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const std::string blob = pack_of("blob.db", {ok}, false);
  ASSERT_EQ(sqlite3_open(blob.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE vlm_vss_video_vectors_index SET idx = x'49784d7000000000'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (const auto& [pack, message] : std::vector<std::pair<std::string, std::string>>{
           {columns, "does not have the store's frame columns"}, {blob, "vector index of vlm_vss_video_vectors"}}) {
    ::vlm::ImportPackResponse resp;
    go::Error err = Import(pack, "", "", false, &resp);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 999) << err.Text();
    EXPECT_NE(zrpc::errors::ErrMsg(err).find(message), std::string::npos) << err.Text();
    EXPECT_EQ(Shards(), "0:0 tables:0");
  }
}

}  // namespace
}  // namespace engine::vectorstore
