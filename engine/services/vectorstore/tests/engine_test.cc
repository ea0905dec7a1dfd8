// The stores through a real data-bridge engine: brel --databridge over vorn_echo copies, so
// every model call crosses zudivi and the real router. The echo copies answer embedding tasks
// from "embeddings.json" and the video and vision-language tasks from "script.json" in the
// data folder of each copy ("<appdata>/zudivi_services/<program>"). Media are made by ffmpeg at test time.
//
// Covered: the video road (GetSegments, Add with a retried "!!!" reply, description and segment
// image embeddings, then queries and text search find the frames), the text-search cache and
// the image store's offset paging, AddImageClip, an engine without --databridge forwarding
// queries and writes, and the image backfill.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "clip.grpc.pb.h"
#include "engine/brel/tests/echo_bundle.h"
#include "engine/config/config.h"
#include "engine/config/conn.h"
#include "engine/proxy/proxy.h"
#include "support/library_db.h"
#include "support/test_support.h"
#include "vlm.grpc.pb.h"
#include "zrpc/errors/errors.h"

namespace engine::vectorstore {
namespace {

namespace fs = std::filesystem;
namespace zt = zelkor::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<float> Axis(int k) {
  std::vector<float> v(1024, 0.f);
  v[k] = 1.f;
  return v;
}

// Reads every message of a server stream; the final status in *status.
template <typename Resp, typename Reader>
std::vector<Resp> ReadAll(Reader& reader, grpc::Status* status) {
  std::vector<Resp> out;
  Resp msg;
  while (reader->Read(&msg)) out.push_back(msg);
  *status = reader->Finish();
  return out;
}

class EngineStores : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(dir_.file("media"));
    socket_ = dir_.file("e.sock");
  }
  void TearDown() override {
    config::Uninit();
    config::GlobalConf() = config::Server();
    for (auto* engine : {&engine_, &second_}) {
      if (*engine) {
        (*engine)->Signal(SIGTERM);
        (*engine)->Wait(30s);
      }
    }
  }

  // The data-bridge engine on socket_, serving itself as the data-bridge address.
  void StartEngine(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"--host", socket_, "--server", socket_, "--appdata", data_, "--analysis-mode", "local",
                                    "--databridge"};
    all.insert(all.end(), args.begin(), args.end());
    engine_ = bundle_.Launch(all, env);
    ASSERT_TRUE(engine_->WaitForStdout("to start grpc server", 60s)) << engine_->AllOutput();
    config::UpdateDBServer(socket_);
    config::GlobalConf().generic.Host = socket_;
  }
  void StopEngine() {
    engine_->Signal(SIGTERM);
    EXPECT_EQ(engine_->Wait(30s), 0) << engine_->AllOutput();
    engine_->JoinReaders();
  }

  // A file of the echo copies' data folders; the embedding service is vorn_r5, the
  // vision-language model vorn_l2.
  void WriteJSON(const std::string& name, const json& value) {
    for (const char* program : {"vorn_r5", "vorn_l2"}) {
      const std::string folder = data_ + "/zudivi_services/" + program;
      fs::create_directories(folder);
      zt::WriteFile(folder + "/" + name, value.dump());
    }
  }

  std::string MakeVideo(const std::string& name) {
    const std::string path = dir_.file("media/" + name);
    auto r = zt::Run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10",
                                         "-pix_fmt", "yuv420p", "-y", "file:" + path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }
  std::string MakeStill(const std::string& name, const std::string& color) {
    const std::string path = dir_.file("media/" + name);
    auto r = zt::Run("/usr/bin/ffmpeg",
                     {"-v", "error", "-f", "lavfi", "-i", "color=" + color + ":s=64x64", "-frames:v", "1", "-y", "file:" + path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  std::unique_ptr<::vlm::Vlm::Stub> VlmStub(const std::string& socket) {
    return ::vlm::Vlm::NewStub(grpc::CreateChannel("unix://" + socket, grpc::InsecureChannelCredentials()));
  }

  ::vlm::SearchTextResponse::Data QueryText(int axis) {
    ::vlm::QueryClipsRequest req;
    auto v = Axis(axis);
    req.mutable_data()->mutable_embedding()->Assign(v.begin(), v.end());
    req.mutable_data()->set_threshold(0.5f);
    ::vlm::SearchTextResponse resp;
    EXPECT_FALSE(proxy::vlm::QueryClips(ctx_, &req, &resp));
    return resp.data();
  }
  ::clip::SearchTextResponse::Data QueryImages(int axis) {
    ::clip::QueryClipsRequest req;
    auto v = Axis(axis);
    req.mutable_data()->mutable_embedding()->Assign(v.begin(), v.end());
    req.mutable_data()->set_threshold(0.5f);
    ::clip::SearchTextResponse resp;
    EXPECT_FALSE(proxy::clip::QueryClips(ctx_, &req, &resp));
    return resp.data();
  }
  void SetImageStatus(const std::string& hash, const std::string& asset) {
    ::clip::UpdateImageClipsStatusRequest req;
    req.mutable_data()->set_filehashcode(hash);
    req.mutable_data()->set_assetpath(asset);
    req.mutable_data()->set_status(2);
    zrpc::common::EmptyResponse empty;
    ASSERT_FALSE(proxy::clip::UpdateImageClipsStatus(ctx_, &req, &empty));
  }

  // The backfill's state row, empty while there is none.
  std::string BackfillState() {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((data_ + "/sqlite/cross.upgrade.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT state || ' ' || total_frames || ' ' || processed_frames || ' ' || skipped_frames "
                             "FROM image_backfill_state",
                             -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }
  std::string WaitForBackfill(const std::string& prefix) {
    std::string state;
    for (int i = 0; i < 600 && state.rfind(prefix, 0) != 0; ++i) {
      std::this_thread::sleep_for(100ms);
      state = BackfillState();
    }
    return state;
  }

  zt::TempDir dir_;
  testing::EchoBundle bundle_{dir_.path()};
  std::string data_ = dir_.file("data");
  std::string socket_;
  std::unique_ptr<zt::Process> engine_, second_;
  go::Context ctx_;
};

TEST_F(EngineStores, TheVideoRoadEndsInFramesThatQueriesAndTextSearchFind) {
  const std::string video = MakeVideo("v.mp4");
  const json red = Axis(20), blue = Axis(21), other = Axis(22);
  WriteJSON("embeddings.json", {{"vectors", {{"a red frame", red}, {"a blue frame", blue},
                                             {"*frame_500/0000.jpg", red}, {"*frame_1500/0000.jpg", other}}}});
  WriteJSON("script.json",
            {{"video_clips", json::array({{{"progress", 40}, {"result", {{"clip_timestamp", json::array()}}}},
                                          {{"result", {{"clip_timestamp", {{0, 1000}, {1000, 2000}}},
                                                       {"frame_timestamp", {500, 1500}}}}}})},
             {"\"image_urls\"", json::array({{{"results", {"a red frame", "!!!!!!"}}, {"inputToken", 3}, {"outputToken", 5}}})},
             {"\"image_url\"", json::array({{{"results", {"a blue frame"}}, {"inputToken", 1}, {"outputToken", 2}}})}});
  StartEngine();
  auto stub = VlmStub(socket_);
  grpc::Status status;

  // Scenes and key frames; the empty progress chunk is held back.
  ::vlm::GetSegmentsRequest segments_req;
  segments_req.mutable_data()->set_videourl(video);
  grpc::ClientContext c1;
  auto segments_reader = stub->GetSegments(&c1, segments_req);
  auto segments = ReadAll<::vlm::GetSegmentsResponse>(segments_reader, &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << engine_->AllOutput();
  ASSERT_EQ(segments.size(), 1u);
  const auto& found = segments[0].data();
  EXPECT_TRUE(found.isfinal());
  ASSERT_EQ(found.segments_size(), 2) << segments[0].ShortDebugString();
  EXPECT_EQ(found.segments(1).start(), 1000);
  EXPECT_EQ(std::vector<int32_t>(found.frames().begin(), found.frames().end()), (std::vector<int32_t>{500, 1500}));

  // Descriptions: the "!!!" reply is asked again for its frame alone.
  ::vlm::AddRequest add;
  add.mutable_data()->set_videourl(video);
  add.mutable_data()->set_filehashcode("hv");
  add.mutable_data()->set_assetpath(video);
  *add.mutable_data()->mutable_frames() = found.frames();
  *add.mutable_data()->mutable_segments() = found.segments();
  grpc::ClientContext c2;
  auto add_reader = stub->Add(&c2, add);
  auto described = ReadAll<::vlm::AddResponse>(add_reader, &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << engine_->AllOutput();
  ASSERT_GE(described.size(), 2u);
  EXPECT_TRUE(described.back().data().isfinal());
  EXPECT_EQ(described.back().data().progress(), 100);
  std::vector<::vlm::AddResponse::Paragraph> paragraphs;
  int input = 0;
  for (const auto& m : described) {
    paragraphs.insert(paragraphs.end(), m.data().paragraph().begin(), m.data().paragraph().end());
    input += m.data().inputtoken();
  }
  ASSERT_EQ(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[0].content(), "a red frame");
  EXPECT_EQ(paragraphs[1].content(), "a blue frame");
  EXPECT_EQ(paragraphs[1].start(), 1000);
  EXPECT_EQ(input, 4);

  // Text embeddings of the descriptions, searchable once the set is complete.
  ::vlm::AddDescriptionEmbeddingsRequest describe;
  describe.mutable_data()->set_filehashcode("hv");
  describe.mutable_data()->set_assetpath(video);
  for (const auto& p : paragraphs) *describe.mutable_data()->add_descriptions() = p;
  grpc::ClientContext c3;
  auto describe_reader = stub->AddDescriptionEmbeddings(&c3, describe);
  auto stored = ReadAll<::vlm::AddDescriptionEmbeddingsResponse>(describe_reader, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().data().progress(), 100);
  EXPECT_EQ(stored.back().data().clipid_size(), 2);

  // Image embeddings of the same frames.
  ::vlm::AddSegmentImageEmbeddingsRequest images;
  images.mutable_data()->set_videourl(video);
  images.mutable_data()->set_filehashcode("hv");
  images.mutable_data()->set_assetpath(video);
  *images.mutable_data()->mutable_frames() = found.frames();
  *images.mutable_data()->mutable_segments() = found.segments();
  grpc::ClientContext c4;
  auto images_reader = stub->AddSegmentImageEmbeddings(&c4, images);
  auto imaged = ReadAll<::vlm::AddSegmentImageEmbeddingsResponse>(images_reader, &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << engine_->AllOutput();
  ASSERT_FALSE(imaged.empty());
  EXPECT_EQ(imaged.back().data().progress(), 100);

  auto text = QueryText(21);
  ASSERT_EQ(text.clip_size(), 1);
  EXPECT_EQ(text.clip(0).start(), 1000);
  EXPECT_EQ(text.clip(0).contenttype(), "Description");
  auto image = QueryImages(20);
  ASSERT_EQ(image.clip_size(), 1);
  EXPECT_EQ(image.clip(0).start(), 0);
  EXPECT_EQ(image.clip(0).end(), 1000);

  // Text search: the description and the image frame; a repeat is served from the cache.
  ::vlm::SearchTextRequest search;
  search.mutable_data()->set_text(" a red frame ");
  search.mutable_data()->mutable_pagination()->set_pagesize(10);
  ::vlm::SearchTextResponse first, again, changed;
  grpc::ClientContext c5, c6, c7;
  ASSERT_TRUE(stub->SearchText(&c5, search, &first).ok());
  ASSERT_EQ(first.data().clip_size(), 2) << first.ShortDebugString();
  EXPECT_EQ(first.data().clip(0).contenttype(), "Description");
  EXPECT_EQ(first.data().clip(1).contenttype(), "Embedding");
  EXPECT_GT(first.data().inputtoken(), 0);
  ASSERT_TRUE(stub->SearchText(&c6, search, &again).ok());
  EXPECT_EQ(again.data().clip_size(), 2);
  EXPECT_EQ(again.data().inputtoken(), 0);
  search.mutable_data()->mutable_clippagination()->set_pagesize(5);
  ASSERT_TRUE(stub->SearchText(&c7, search, &changed).ok());
  EXPECT_GT(changed.data().inputtoken(), 0);
}

TEST_F(EngineStores, TextSearchFallsBackToTheLibraryFullTextIndexWhenEmbeddingFails) {
  // A library database whose full-text records carry their clip columns.
  const std::string library = dir_.file("library.db");
  zt::LibraryDb db(library, zt::LibraryDb::Index::kNone);
  db.Exec("CREATE VIRTUAL TABLE index_record_fts USING fts5(start UNINDEXED, end UNINDEXED, contentType UNINDEXED, "
          "type UNINDEXED, pos UNINDEXED, content, recordId UNINDEXED, tokenize='porter unicode61');"
          "CREATE TABLE asset(id INTEGER PRIMARY KEY, md5 TEXT, deleted_at DATETIME);"
          "INSERT INTO asset VALUES (1, 'h1', NULL), (2, 'h2', NULL), (3, 'h3', '2024-01-01');"
          "INSERT INTO index_record_fts VALUES (100, 200, 'Description', 7, 1, 'a sunset over the sea', 1),"
          "(300, 400, 'Description', 7, 2, 'sunset sunset sunset at the sea', 2),"
          "(500, 600, 'Description', 7, 3, 'a sunset of a deleted asset', 3),"
          "(700, 800, 'Description', 7, 4, 'a sunrise', 1);");
  WriteJSON("embeddings.json", {{"fail", {{"embedding", {{"times", -1}, {"message", "embedding model failed"}}}}}});
  StartEngine({}, {"--clientdata", library});
  ::vlm::SearchTextRequest search;
  search.mutable_data()->set_text("sunset, sea!");
  search.mutable_data()->mutable_pagination()->set_pagetoken("t0");
  ::vlm::SearchTextResponse resp;
  auto stub = VlmStub(socket_);
  grpc::ClientContext c;
  ASSERT_TRUE(stub->SearchText(&c, search, &resp).ok()) << engine_->AllOutput();
  const auto& d = resp.data();
  ASSERT_EQ(d.clip_size(), 2) << d.ShortDebugString();
  EXPECT_EQ(d.clip(0).filehashcode(), "h2");  // the better bm25 first
  EXPECT_EQ(d.clip(0).score(), 1.f);
  EXPECT_EQ(d.clip(1).score(), 0.f);
  EXPECT_EQ(d.clip(1).start(), 100);
  EXPECT_EQ(d.clip(1).createdat(), 0);
  EXPECT_EQ(d.clip(1).sourcetype(), ::vlm::VLM);
  EXPECT_EQ(d.pagination().nextpagetoken(), "");
  // Punctuation alone is no query: no clips and no error.
  search.mutable_data()->set_text("?!");
  grpc::ClientContext c2;
  ASSERT_TRUE(stub->SearchText(&c2, search, &resp).ok());
  EXPECT_EQ(resp.data().clip_size(), 0);
}

TEST_F(EngineStores, ImageTextSearchPagesByOffsetAndAddImageClipEmbedsOneImage) {
  const std::string still = MakeStill("s.png", "red");
  json vectors = {{"paging", Axis(30)}, {still, Axis(3)}};
  WriteJSON("embeddings.json", {{"vectors", vectors}});
  StartEngine();

  ::clip::AddImageClipRequest one;
  one.mutable_data()->set_imageurl(still);
  one.mutable_data()->set_filehashcode("hs");
  one.mutable_data()->set_assetpath(still);
  one.mutable_data()->set_end(40);
  zrpc::common::EmptyResponse empty;
  ASSERT_FALSE(proxy::clip::AddImageClip(ctx_, &one, &empty));
  SetImageStatus("hs", still);
  auto page = QueryImages(3);
  ASSERT_EQ(page.clip_size(), 1);
  EXPECT_EQ(page.clip(0).filehashcode(), "hs");
  one.mutable_data()->clear_imageurl();
  go::Error err = proxy::clip::AddImageClip(ctx_, &one, &empty);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1000);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "image url is empty");

  // Three frames near "paging", read two at a time.
  std::vector<proxy::clip::ClipVisualClip> clips;
  for (int i = 0; i < 3; ++i) {
    std::vector<float> v = Axis(30);
    v[30] = 1.f - 0.1f * i;
    v[40 + i] = std::sqrt(1 - v[30] * v[30]);
    clips.push_back({i * 1000, i * 1000 + 40, v, 0});
  }
  std::vector<std::string> ids;
  ASSERT_FALSE(proxy::clip::AddClipsEx(ctx_, "hp", "/lib/p.mp4", clips, &ids));
  SetImageStatus("hp", "/lib/p.mp4");
  ::clip::SearchTextRequest search;
  search.mutable_data()->set_text("paging");
  search.mutable_data()->mutable_pagination()->set_pagesize(2);
  ::clip::SearchTextResponse first, second, beyond;
  ASSERT_FALSE(proxy::clip::SearchText(ctx_, &search, &first));
  ASSERT_EQ(first.data().clip_size(), 2);
  EXPECT_EQ(first.data().clip(0).start(), 0);
  search.mutable_data()->mutable_pagination()->set_pagetoken(first.data().pagination().nextpagetoken());
  ASSERT_FALSE(proxy::clip::SearchText(ctx_, &search, &second));
  ASSERT_EQ(second.data().clip_size(), 1);
  EXPECT_EQ(second.data().clip(0).start(), 2000);
  EXPECT_EQ(second.data().inputtoken(), 0);  // from the cache
  search.mutable_data()->mutable_pagination()->set_pagetoken(second.data().pagination().nextpagetoken());
  ASSERT_FALSE(proxy::clip::SearchText(ctx_, &search, &beyond));
  EXPECT_EQ(beyond.data().clip_size(), 0);
  EXPECT_EQ(beyond.data().pagination().nextpagetoken(), second.data().pagination().nextpagetoken());
  search.mutable_data()->clear_text();
  EXPECT_EQ(zrpc::errors::ErrMsg(proxy::clip::SearchText(ctx_, &search, &beyond)), "text is empty!");
}

TEST_F(EngineStores, ContentTypeGroupsAreEmbeddedAfterTheWordFilterAndDescriptionsAreValidated) {
  WriteJSON("embeddings.json", {{"vectors", {{"two words", Axis(11)}, {"中文测试", Axis(12)}}}});
  StartEngine();
  auto stub = VlmStub(socket_);
  ::vlm::AddClipsByContentTypeRequest req;
  req.mutable_data()->set_filehashcode("hn");
  req.mutable_data()->set_assetpath("/lib/n.mp4");
  req.mutable_data()->set_sourcetype(::vlm::NER);
  auto* group = req.mutable_data()->add_content();
  group->set_contenttype("Person");
  group->set_confidence(0.5f);
  for (const char* text : {"one", "two words", "中文测试", "中文测"}) {
    auto* clip = group->add_clips();
    clip->set_start(group->clips_size() * 1000);
    clip->set_end(group->clips_size() * 1000 + 500);
    clip->set_content(text);
  }
  grpc::ClientContext c1;
  auto reader = stub->AddClipsByContentType(&c1, req);
  grpc::Status status;
  auto progress = ReadAll<::vlm::AddClipsByContentTypeResponse>(reader, &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << engine_->AllOutput();
  // The batches follow the pipeline's backlog; the two kept texts of four end at 2 * 95 / 4.
  ASSERT_GE(progress.size(), 2u);
  int tokens = 0;
  for (const auto& m : progress) tokens += m.data().inputtoken();
  EXPECT_EQ(tokens, 2);
  EXPECT_EQ(progress[progress.size() - 2].data().progress(), 2 * 95 / 4);
  EXPECT_EQ(progress.back().data().progress(), 100);
  for (int axis : {11, 12}) {
    auto page = QueryText(axis);
    ASSERT_EQ(page.clip_size(), 1) << axis;
    EXPECT_EQ(page.clip(0).contenttype(), "Person");
    EXPECT_EQ(page.clip(0).sourcetype(), ::vlm::NER);
  }

  // Descriptions are validated before any model call.
  ::vlm::AddDescriptionEmbeddingsRequest describe;
  describe.mutable_data()->set_filehashcode("hd");
  describe.mutable_data()->set_assetpath(" ");
  auto* p = describe.mutable_data()->add_descriptions();
  p->set_content("x");
  p->set_end(10);
  for (const auto& [asset, start, message] : std::vector<std::tuple<std::string, int, std::string>>{
           {" ", 0, "file hash code and asset path are required"}, {"/a.mp4", 10, "description 0 is invalid"}}) {
    describe.mutable_data()->set_assetpath(asset);
    p->set_start(start);
    grpc::ClientContext c;
    auto r = stub->AddDescriptionEmbeddings(&c, describe);
    ReadAll<::vlm::AddDescriptionEmbeddingsResponse>(r, &status);
    EXPECT_EQ(static_cast<int>(status.error_code()), 1000);
    EXPECT_EQ(status.error_message(), message);
  }
}

TEST_F(EngineStores, AnEngineWithoutDataBridgeForwardsStoreCalls) {
  StartEngine();
  std::vector<std::string> ids;
  ASSERT_FALSE(proxy::vlm::AddClipsEx(ctx_, "hf", "/lib/f.mp4", 2, {{0, 40, Axis(5), "Description", 1, ::vlm::VLM, 0}},
                                      ::vlm::VLM, &ids));
  const std::string other = dir_.file("o.sock");
  second_ = bundle_.Launch({"--host", other, "--server", socket_, "--appdata", dir_.file("data2"), "--analysis-mode", "local"});
  ASSERT_TRUE(second_->WaitForStdout("to start grpc server", 60s)) << second_->AllOutput();

  // The same query through either engine gives the same answer.
  auto direct = QueryText(5);
  config::UpdateDBServer(other);
  auto forwarded = QueryText(5);
  ASSERT_EQ(direct.clip_size(), 1);
  EXPECT_EQ(forwarded.SerializeAsString(), direct.SerializeAsString());
  // Writes too land in the data-bridge engine's store.
  ASSERT_FALSE(proxy::vlm::AddClipsEx(ctx_, "hg", "/lib/g.mp4", 2, {{0, 40, Axis(6), "Description", 1, ::vlm::VLM, 0}},
                                      ::vlm::VLM, &ids));
  config::UpdateDBServer(socket_);
  EXPECT_EQ(QueryText(6).clip_size(), 1);
  EXPECT_FALSE(fs::exists(dir_.file("data2/sqlite/text.db")));
}

TEST_F(EngineStores, TheImageBackfillIndexesDescribedMediaWithoutImageFrames) {
  StartEngine();
  EXPECT_EQ(WaitForBackfill("not_needed"), "not_needed 0 0 0");
  const std::string a = MakeVideo("a.mp4"), d = MakeVideo("d.mp4"), e = MakeVideo("e.mp4");
  auto describe = [&](const std::string& hash, const std::string& asset) {
    std::vector<std::string> ids;
    ASSERT_FALSE(proxy::vlm::AddClipsEx(ctx_, hash, asset, 2,
                                        {{0, 1000, Axis(1), "Description", 1, ::vlm::VLM, 0},
                                         {1000, 2001, Axis(2), "Description", 1, ::vlm::VLM, 0}},
                                        ::vlm::VLM, &ids));
  };
  describe("ha", a);
  describe("hb", dir_.file("media/gone.mp4"));
  describe("hc", "/lib/c.mp4");
  std::vector<std::string> ids;
  ASSERT_FALSE(proxy::clip::AddClipsEx(ctx_, "hc", "/lib/c.mp4", {{0, 40, Axis(9), 0}}, &ids));
  StopEngine();

  StartEngine();
  EXPECT_EQ(WaitForBackfill("completed"), "completed 6 4 2") << engine_->AllOutput();

  // The embedding service away for a while: the segment waits rather than being skipped.
  describe("hd", d);
  StopEngine();
  WriteJSON("embeddings.json", {{"fail", {{"image-embedding", {{"times", 2}, {"message", "embedding service unavailable"}}}}}});
  StartEngine({"ZELKOR_IMAGE_BACKFILL_RETRY_MS=200"});
  EXPECT_EQ(WaitForBackfill("completed"), "completed 8 6 2") << engine_->AllOutput();
  EXPECT_TRUE(engine_->WaitForStdout("image backfill: embedding service unavailable, retrying in 200ms", 1s));

  // Away for good: a shutdown leaves the state running.
  describe("he", e);
  StopEngine();
  WriteJSON("embeddings.json", {{"fail", {{"image-embedding", {{"times", -1}, {"message", "embedding service unavailable"}}}}}});
  StartEngine({"ZELKOR_IMAGE_BACKFILL_RETRY_MS=200"});
  ASSERT_TRUE(engine_->WaitForStdout("retrying in 200ms", 60s)) << engine_->AllOutput();
  StopEngine();
  EXPECT_EQ(BackfillState(), "running 10 6 2");
}

}  // namespace
}  // namespace engine::vectorstore
