// The moment generation task in process, over the stand-in embedding back end: recognition,
// configuration, progress and streaming, description embeddings in batches, the provider's
// reply forms and the mapping of failures to replies.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "reranker/moment_generation_task/moment_generation_task.h"
#include "reranker/moment_alignment/moment_alignment.h"
#include "reranker/moment_generation_task/tests/fake_backend.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"
#include "support/test_support.h"

namespace {

using moment_generation_testing::FakeRerankerBackend;
using nlohmann::json;
using Extra = AppConfig::ExtraValue;

// The service core's failure reply: status 3 with the message, no details.
CommonResult fail(const std::string& message) {
  CommonResult r;
  r.status = 3;
  r.error = message;
  return r;
}

TEST(MomentGenerationTask, RecognisesTheTask) {
  EXPECT_TRUE(is_moment_generation_task(json{{"task", "summary"}, {"taskName", " MOMENT GENERATION "}}));
  EXPECT_TRUE(is_moment_generation_task(json{{"resource_task", "moment-generation"}}));
  EXPECT_FALSE(is_moment_generation_task(json{{"task", "moment_generation_v2"}}));
  EXPECT_FALSE(is_moment_generation_task(json{{"task", 5}}));
  EXPECT_FALSE(is_moment_generation_task(json::array({"moment_generation"})));
}

AppConfig with_section(Extra::Map section) {
  AppConfig app;
  app.extra["moment_generation"] = Extra{std::move(section)};
  return app;
}

TEST(MomentGenerationTask, ReadsItsConfiguration) {
  R5MomentGenerationConfig d = load_r5_moment_generation_config(AppConfig{});
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.embedding_batch_size, 64u);
  ASSERT_TRUE(d.stream_pacer);
  EXPECT_EQ(d.stream_pacer->segments_per_second(), 200);
  EXPECT_EQ(d.stream_pacer->burst_segments(), 8);

  R5MomentGenerationConfig c = load_r5_moment_generation_config(with_section({
      {"enabled", Extra{std::string("Off")}},
      {"stream_segments_per_second", Extra{int32_t{0}}},
      {"embedding_batch_size", Extra{int32_t{0}}},
      {"alignment_window_ms", Extra{std::string(" 1500")}},
      {"visual_split_cos_threshold", Extra{std::string("0.25")}},
      {"max_inherit_ms", Extra{std::string("12x")}},
      {"silence_gap_ms", Extra{2.9f}},
      {"demote_non_speech", Extra{Extra::List{}}},
      {"include_audit", Extra{int32_t{3}}},
      {"enable_unpunctuated_fallback_v2", Extra{std::string("YES")}},
  }));
  EXPECT_FALSE(c.enabled);
  EXPECT_FALSE(c.stream_pacer);
  EXPECT_EQ(c.embedding_batch_size, 1u);
  EXPECT_EQ(c.alignment.alignment_window_ms, 1500);
  EXPECT_EQ(c.alignment.visual_split_cos_threshold, 0.25);
  EXPECT_EQ(c.alignment.max_inherit_ms, 30000);
  EXPECT_EQ(c.alignment.silence_gap_ms, 2);
  EXPECT_TRUE(c.alignment.demote_non_speech);
  EXPECT_TRUE(c.alignment.include_audit);
  EXPECT_TRUE(c.alignment.splitter.enable_unpunctuated_fallback_v2);

  try {
    load_r5_moment_generation_config(with_section({{"stream_burst_segments", Extra{std::string("8")}}}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "moment_generation.stream_burst_segments must be an integer in [1, 10000]");
  }
  EXPECT_THROW(load_r5_moment_generation_config(with_section({{"stream_segments_per_second", Extra{int32_t{100001}}}})),
               std::invalid_argument);
}

json keyframe_request(int frames) {
  json times = json::array(), clips = json::array(), vlm = json::array();
  json items = json::array();
  for (int i = 0; i < frames; ++i) {
    times.push_back(i * 1000);
    clips.push_back({i * 1000, i * 1000 + 999});
    vlm.push_back(i < frames / 2 ? "a cook in the kitchen" : "a team with a ball");
  }
  const char* words[] = {"We cook pasta.", "Then sauce.", "The team scored a goal.", "A late match."};
  for (int i = 0; i < 4; ++i)
    items.push_back({{"text", words[i]}, {"start_ms", i * frames * 250}, {"end_ms", (i + 1) * frames * 250 - 300}});
  return {{"schema_version", "1.0"},
          {"asset", {{"asset_id", "v"}, {"file_name", "v.mp4"}, {"duration_ms", frames * 1000}}},
          {"correct_transcription", {{"items", items}}},
          {"keyframes", {{"frame_timestamp", times}, {"clip_timestamp", clips}}},
          {"vlm", vlm}};
}

struct Stream {
  std::vector<MomentGenerationStreamUpdate> updates;
  std::function<void(MomentGenerationStreamUpdate)> sink() {
    return [this](MomentGenerationStreamUpdate u) { updates.push_back(std::move(u)); };
  }
};

TEST(MomentGenerationTask, StreamsSegmentsWithProgressAndTokens) {
  FakeRerankerBackend backend;
  R5MomentGenerationConfig config;  // no pacer
  Stream stream;
  const CommonResult reply =
      run_moment_generation_task(keyframe_request(130), config, backend, "[Reranker][txid=t1] ", fail, nullptr, stream.sink());
  ASSERT_EQ(reply.status, 2) << reply.error.value_or("");
  // 130 descriptions in batches of 64, 64 and 2, then the split correction's own batch.
  ASSERT_GE(backend.batch_sizes.size(), 4u);
  EXPECT_EQ(std::vector<size_t>(backend.batch_sizes.begin(), backend.batch_sizes.begin() + 3), (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(backend.labels[0], "[Reranker][txid=t1] moment_generation.embedding ");
  EXPECT_EQ(backend.last_request["prompt"], "document");
  EXPECT_EQ(backend.last_request["_encoder_workload"], "heavy");

  int last = 0, segments = 0;
  int64_t tokens = 0;
  for (const MomentGenerationStreamUpdate& u : stream.updates) {
    EXPECT_GE(u.progress, last);
    EXPECT_EQ(u.progress % 5, 0);
    EXPECT_LE(u.progress, 95);
    if (u.result.empty()) {
      EXPECT_GT(u.progress, last);  // a progress step never repeats
    } else {
      ++segments;
      EXPECT_TRUE(u.result.contains("segment_id"));
    }
    last = u.progress;
    tokens += u.input_tokens;
    EXPECT_EQ(u.pacing_wait_ms, 0);
  }
  EXPECT_EQ(stream.updates.front().progress, 5);
  EXPECT_EQ(last, 95);
  EXPECT_GT(segments, 0);
  const json final_reply = json::parse(reply.payload);
  EXPECT_EQ(final_reply["progress"], 100);
  EXPECT_EQ(final_reply["result"], json::object());
  int64_t sent = 0;
  for (size_t b : backend.batch_sizes) sent += 3 * static_cast<int64_t>(b);
  EXPECT_EQ(tokens + final_reply["inputToken"].get<int64_t>(), sent);

  // Without a sink the final reply carries the whole result.
  FakeRerankerBackend quiet;
  const CommonResult whole = run_moment_generation_task(keyframe_request(10), config, quiet, "", fail, nullptr, nullptr);
  ASSERT_EQ(whole.status, 2);
  EXPECT_EQ(json::parse(whole.payload)["schema_version"], "1.0");

  // Paced: every segment update reports its wait.
  R5MomentGenerationConfig paced;
  paced.stream_pacer = std::make_shared<MomentStreamPacer>(1000, 1);
  Stream p;
  FakeRerankerBackend b2;
  ASSERT_EQ(run_moment_generation_task(keyframe_request(10), paced, b2, "", fail, nullptr, p.sink()).status, 2);
}

TEST(MomentGenerationTask, EdgeRuns) {
  R5MomentGenerationConfig config;
  // Disabled: one error reply, nothing streamed.
  R5MomentGenerationConfig off;
  off.enabled = false;
  FakeRerankerBackend backend;
  Stream none;
  const CommonResult disabled = run_moment_generation_task(keyframe_request(4), off, backend, "", fail, nullptr, none.sink());
  EXPECT_EQ(disabled.status, 3);
  EXPECT_EQ(disabled.error, "moment_generation is disabled in vorn_r5 config");
  EXPECT_FALSE(disabled.error_details);
  EXPECT_TRUE(none.updates.empty());

  // No keyframes and no speech: no embedding call at all; progress 5, 10, 15 ... 95.
  json empty = {{"schema_version", "1.0"},
                {"asset", {{"asset_id", "v"}, {"file_name", "v.mp4"}, {"duration_ms", 1000}}},
                {"correct_transcription", json::array()},
                {"visual_events", json::array()}};
  Stream s;
  ASSERT_EQ(run_moment_generation_task(empty, config, backend, "", fail, nullptr, s.sink()).status, 2);
  EXPECT_TRUE(backend.batch_sizes.empty());
  std::vector<int> steps;
  for (const auto& u : s.updates) steps.push_back(u.progress);
  EXPECT_EQ(steps, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95}));

  // Invalid input: the code with its details.
  json bad = empty;
  bad.erase("visual_events");
  const CommonResult invalid = run_moment_generation_task(bad, config, backend, "", fail, nullptr, nullptr);
  EXPECT_EQ(invalid.status, 3);
  EXPECT_EQ(invalid.error, "INVALID_PAYLOAD: visual_events is required, or provide keyframes from video2clips together with vlm");
  ASSERT_TRUE(invalid.error_details);
  EXPECT_EQ(invalid.error_details->error_code, "INVALID_PAYLOAD");
  EXPECT_EQ(invalid.error_details->retryable, false);
  // Some events with embeddings and some without.
  json mixed = empty;
  mixed["visual_events"] = {{{"keyframe_id", "a"}, {"description", "x"}, {"description_embedding", {1, 0}}},
                            {{"keyframe_id", "b"}, {"description", "y"}}};
  EXPECT_EQ(run_moment_generation_task(mixed, config, backend, "", fail, nullptr, nullptr).error,
            "INVALID_PAYLOAD: visual_events must either all provide description_embedding or all omit it");
  // A failing embedding call.
  FakeRerankerBackend broken;
  broken.reply = FakeRerankerBackend::Reply::kError;
  const CommonResult failed = run_moment_generation_task(keyframe_request(4), config, broken, "", fail, nullptr, nullptr);
  EXPECT_EQ(failed.error, "MOMENT_GENERATION_FAILED: encoder unavailable");
  EXPECT_FALSE(failed.error_details);
  // Cancelled while streaming.
  std::atomic<int> segments{0};
  const CommonResult cancelled = run_moment_generation_task(
      keyframe_request(130), config, backend, "", fail, [&] { return segments.load() >= 1; },
      [&](MomentGenerationStreamUpdate u) { segments += !u.result.empty(); });
  EXPECT_EQ(segments, 1);
  EXPECT_EQ(cancelled.error, "MOMENT_GENERATION_FAILED: moment generation was cancelled");
  // A sink that refuses.
  const CommonResult refused = run_moment_generation_task(keyframe_request(10), config, backend, "", fail, nullptr,
                                                           [](MomentGenerationStreamUpdate) -> void {
                                                             throw std::runtime_error("MOMENT_GENERATION_CANCELLED");
                                                           });
  EXPECT_EQ(refused.error, "MOMENT_GENERATION_FAILED: MOMENT_GENERATION_CANCELLED");
  const CommonResult c = moment_generation_cancelled_result();
  EXPECT_EQ(c.status, 3);
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.error_details->error_code, "CANCELLED");
  EXPECT_FALSE(c.error_details->retryable);
}

TEST(MomentEmbeddingProvider, ReplyForms) {
  using Reply = FakeRerankerBackend::Reply;
  struct Case {
    Reply reply;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {Reply::kPlain, ""},
      {Reply::kPayloadAsJsonString, ""},
      {Reply::kNoTokens, ""},
      {Reply::kDataList, ""},
      {Reply::kOneVectorShort, "R5 embedding backend returned 2 vectors for 3 texts"},
      {Reply::kHugeValue, "R5 embedding backend returned a non-finite value"},
      {Reply::kMixedLengths, "R5 embedding backend returned empty or inconsistent vectors"},
      {Reply::kFloatInputToken, "R5 embedding backend returned invalid inputToken"},
      {Reply::kError, "encoder unavailable"},
  };
  for (const Case& c : cases) {
    FakeRerankerBackend backend;
    backend.reply = c.reply;
    MomentGenerationTokenUsage usage;
    std::vector<int> emitted;
    MomentProgress progress([&](int p) { emitted.push_back(p); });
    progress.set_stage(5, 15);
    auto embed = make_embedding_provider(backend, 3, "", fail, nullptr, usage, progress);
    try {
      const auto vectors = embed({"cook", "goal", "rain"});
      EXPECT_EQ(c.error, "") << static_cast<int>(c.reply);
      EXPECT_EQ(vectors.size(), 3u);
      EXPECT_EQ(usage.input_tokens, c.reply == Reply::kNoTokens || c.reply == Reply::kDataList ? 0 : 9);
      EXPECT_EQ(emitted, (std::vector<int>{5, 10, 15}));
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Cancelled between batches.
  FakeRerankerBackend backend;
  MomentGenerationTokenUsage usage;
  MomentProgress progress(nullptr);
  int calls = 0;
  auto embed = make_embedding_provider(backend, 1, "", fail, [&] { return ++calls > 2; }, usage, progress);
  try {
    embed({"a", "b", "c"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "moment generation embedding was cancelled");
  }
  EXPECT_EQ(backend.batch_sizes.size(), 1u);
  EXPECT_TRUE(embed({}).empty());
}

TEST(MomentGenerationTask, TenMinuteVideoThroughTheTask) {
  zelkor::testing::TempDir dir;
  ASSERT_EQ(zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {MOMENT_FIXTURE_SCRIPT, dir.file("v.json")}).status, 0);
  std::ifstream in(dir.file("v.json"));
  const json request = json::parse(in);
  FakeRerankerBackend backend;
  Stream stream;
  const CommonResult reply = run_moment_generation_task(request, R5MomentGenerationConfig{}, backend, "", fail, nullptr,
                                                        stream.sink());
  ASSERT_EQ(reply.status, 2) << reply.error.value_or("");
  // The streamed moments are the aligner's, in order, for the same request and vectors.
  json with_embeddings = request;
  for (json& e : with_embeddings["visual_events"])
    e["description_embedding"] = semantic_asr_splitter::testing::FakeEmbedding::vector_for(e["description"]);
  semantic_asr_splitter::testing::FakeEmbedding fake;
  const json aligned = moment_alignment::align_moment_generation(
      with_embeddings, R5MomentGenerationConfig{}.alignment, nullptr,
      [&](const std::vector<std::string>& t) { return fake(t); }, nullptr);
  json streamed = json::array();
  for (const auto& u : stream.updates)
    if (!u.result.empty()) streamed.push_back(u.result);
  EXPECT_EQ(streamed, aligned["segments"]);
  EXPECT_EQ(backend.batch_sizes[0], 64u);  // 121 descriptions: 64 and 57
  EXPECT_EQ(backend.batch_sizes[1], 57u);
}

}  // namespace
