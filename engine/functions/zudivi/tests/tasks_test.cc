// The task builders against the real router and vorn_echo copies: each sends its payload keys
// (read back from the envelopes the copies record) and decodes canned replies. Builders whose
// payload a caller can extend carry the canned replies in their options; the others get them
// from the copy's script (replies chosen by a text the payload contains).
#include <gtest/gtest.h>

#include <functional>

#include "engine/functions/zudivi/chat.h"
#include "engine/functions/zudivi/embedding.h"
#include "engine/functions/zudivi/lora.h"
#include "engine/functions/zudivi/nlp.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/functions/zudivi/speech.h"
#include "engine/functions/zudivi/tests/cluster.h"
#include "engine/functions/zudivi/video.h"

namespace engine::zudivi {
namespace {

using namespace std::chrono_literals;
using testing::Cluster;
using testing::LogCapture;

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutableSettings() = Settings();
    MutableSettings().pool_base = 2;
    cluster_ = std::make_unique<Cluster>();
  }
  void Script(const std::string& copy, const json& script) {
    zelkor::testing::WriteFile(cluster_->dir() + "/" + copy + "data/script.json", script.dump());
  }
  // The payload of the envelope whose payload text contains `marker`, without the echo's keys.
  json Sent(const std::string& copy, const std::string& marker) {
    json env = cluster_->WaitEnvelope(copy, [&](const json& e) { return e["payload"].dump().find(marker) != std::string::npos; });
    if (env.is_null()) return env;
    json p = env["payload"];
    for (const char* k : {"mode", "replies", "hold_ms"}) p.erase(k);
    return p;
  }
  template <typename T>
  static StreamCallback<T> Collect(std::vector<StreamData<T>>* out) {
    return [out](const StreamData<T>& c) {
      out->push_back(c);
      return go::Error();
    };
  }

  LogCapture log_;
  std::unique_ptr<Cluster> cluster_;
};

json Canned(json options, json replies) {
  options["mode"] = "replies";
  options["replies"] = std::move(replies);
  return options;
}

TEST_F(TasksTest, StreamedBuildersSendTheirKeys) {
  const json labels = json::array({{{"start", 0}, {"end", 500}, {"speakerID", 1}}});
  const json done = json::array({{{"progress", 100}}});
  const struct {
    const char* copy;
    std::function<go::Error(const json&)> run;
    json options;
    json fixed;
  } cases[] = {
      {"a10", [](const json& o) { std::vector<StreamData<TranscriptionList>> c; return Transcribe(go::Context(), o, Collect(&c)); },
       {{"audio_path", "/m/asr.wav"}, {"language", "en"}, {"start", 0}, {"end", 900}, {"speaker_labels", labels}},
       {{"task_type", "asr_offline"}}},
      {"a10", [](const json& o) { std::vector<StreamData<SpeakerList>> c; return DetectSpeaker(go::Context(), o, Collect(&c)); },
       {{"audio_path", "/m/spk.wav"}, {"start", 0}, {"end", 0}}, {{"task_type", "speaker"}}},
      {"a10", [](const json& o) { std::vector<StreamData<SpeakerEmbeddingList>> c; return Diarization(go::Context(), o, Collect(&c)); },
       {{"audio_path", "/m/emb.wav"}, {"speaker_segments", labels}, {"start", 0}, {"end", 0}}, {{"task_type", "embedding"}}},
      {"a10", [](const json& o) { std::vector<StreamData<FaceDetectResult>> c; return FaceDetect(go::Context(), o, Collect(&c)); },
       {{"filename", "/m/face.png"}}, {{"task_types", {"face_detect"}}}},
      {"a10", [](const json& o) { std::vector<StreamData<FaceAnalysisResult>> c; return VideoAnalyser(go::Context(), o, Collect(&c)); },
       {{"filename", "/m/va.mp4"}, {"task_types", {"face", "video_clips"}}, {"asset", {{"duration", 5000}, {"duration_unit", "ms"}}}},
       json::object()},
      {"a10", [](const json& o) { std::vector<StreamData<ShotLabelClip>> c; return ShotLabel(go::Context(), o, Collect(&c)); },
       {{"filename", "/m/shot.mp4"}, {"shot_label", {{"clip_timestamp", {{0, 1000}}}}}}, {{"task_types", {"shot_label"}}}},
      {"l2", [](const json& o) { std::vector<StreamData<MomentSegment>> c; return MomentGeneration(go::Context(), o, Collect(&c)); },
       {{"asset", {{"asset_id", "moment-a"}, {"file_name", "f"}, {"duration_ms", 9}}}, {"ASR_Correction", "/c.json"},
        {"keyframes", {{"result", {{"frame_timestamp", {1}}, {"clip_timestamp", {{0, 1}}}, {"keyframe_ids", {"k"}}}}}}},
       {{"schema_version", "1.0"}, {"task", "moment_generation"}}},
  };
  for (const auto& c : cases) {
    const std::string marker = c.options.dump().substr(0, 40);
    ASSERT_FALSE(c.run(Canned(c.options, done))) << marker;
    json want = c.fixed;
    for (auto it = c.options.begin(); it != c.options.end(); ++it) want[it.key()] = *it;
    EXPECT_EQ(Sent(c.copy, c.options.begin().value().dump()), want) << marker;
  }
}

TEST_F(TasksTest, TranscriptionChunksDecode) {
  const json sentence = {{"start", 1}, {"end", 2}, {"text", "hi"}, {"language", "en"}, {"speakerID", 3},
                         {"segments", {{{"start", 1}, {"end", 2}, {"text", "hi"}}}}, {"finished", true}, {"extra", 1}};
  std::vector<StreamData<TranscriptionList>> chunks;
  ASSERT_FALSE(Transcribe(go::Context(),
                          Canned({{"audio_path", "/m/x.wav"}},
                                 {{{"progress", 0}, {"result", json::array()}}, {{"progress", 60}, {"result", {sentence}}},
                                  {{"progress", 90}, {"result", {sentence}}, {"inputToken", 1}}}),
                          Collect(&chunks)));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_TRUE(StreamDataDelivered(chunks[0]));  // the admission reply's empty list counts
  const Transcription& t = (*chunks[2].Result)[0];
  EXPECT_EQ(t.FormattedString, "hi");
  EXPECT_EQ(t.SpeakerID, 3);
  EXPECT_EQ(t.Segments.size(), 1u);
  EXPECT_TRUE(t.Finished);
  EXPECT_TRUE(chunks[2].IsFinal);
}

TEST_F(TasksTest, LiveRecognitionSession) {
  std::vector<StreamData<TranscriptionList>> chunks;
  std::mutex mu;
  std::unique_ptr<StreamAsr> session;
  const json start = Canned({{"language", "en"}, {"hold_ms", 2000}},
                            {{{"result", {{{"text", "partial"}, {"finished", false}}}}}, {{"result", json::array()}}});
  ASSERT_FALSE(StartStreamAsr(go::Context(), start, [&](const StreamData<TranscriptionList>& c) {
    std::lock_guard<std::mutex> lock(mu);
    chunks.push_back(c);
    return go::Error();
  }, &session));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id().size(), 32u);
  EXPECT_FALSE(session->PushData(go::Context(), "abc", false));
  EXPECT_FALSE(session->PushData(go::Context(), "", true));
  auto [cancelled, cancel] = go::WithCancel(go::Context());
  cancel();
  EXPECT_FALSE(session->Stop(cancelled));  // the end request is sent even for a cancelled caller
  const std::string& id = session->session_id();
  EXPECT_EQ(Sent("a10", "asr_streaming_start"),
            json({{"task_type", "asr_streaming_start"}, {"streaming_mode", 1}, {"session_id", id}, {"language", "en"}}));
  EXPECT_EQ(Sent("a10", "\"YWJj\""), json({{"task_type", "asr_streaming_push"}, {"session_id", id}, {"audio", "YWJj"},
                                            {"is_finish", false}, {"chunk_id", 0}}));
  EXPECT_EQ(Sent("a10", "\"is_finish\":true"), json({{"task_type", "asr_streaming_push"}, {"session_id", id}, {"audio", ""},
                                                      {"is_finish", true}, {"chunk_id", 1}}));
  EXPECT_EQ(Sent("a10", "asr_streaming_end"), json({{"task_type", "asr_streaming_end"}, {"session_id", id}}));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ((*chunks[0].Result)[0].FormattedString, "partial");

  std::unique_ptr<StreamAsr> none;
  EXPECT_EQ(StartStreamAsr(cancelled, start, [](const auto&) { return go::Error(); }, &none), go::Canceled());
  EXPECT_FALSE(none);
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64("a"), "YQ==");
}

TEST_F(TasksTest, ExtractSubtitleFoldsTheReplyKeys) {
  EXPECT_EQ(ExtractSubtitle(go::Context(), "   ", [](const ExtractSubtitleData&) { return go::Error(); }).Text(),
            "filename is required");
  EXPECT_EQ(ExtractSubtitle(go::Context(), "/v/a.mp4", nullptr).Text(), "extract_subtitle receiver is required");
  const json result = {{"task_type", "extract_subtitle"}, {"clip_index", 1}, {"text", "hi"}, {"has_subtitle", true},
                       {"subtitles", {{{"text", "hi"}, {"confidence", 0.9}, {"bbox", {{1.0, 2.0}}}, {"start_ms", 10}, {"end_ms", 20},
                                       {"lines", {{{"text", "hi"}}}}}}}};
  Script("a10", {{"sub.mp4", {{{"filename", " /v/sub.mp4"}, {"seq", 1}, {"progress", 30}, {"is_final", false}, {"result", result},
                              {"timing", {{"ocr", 0.5}}}, {"inputToken", 2}},
                             {{"seq", 2}, {"progress", 40}, {"is_final", false}, {"result", result}}}}});
  std::vector<ExtractSubtitleData> got;
  ASSERT_FALSE(ExtractSubtitle(go::Context(), " /v/sub.mp4", [&](const ExtractSubtitleData& d) {
    got.push_back(d);
    return go::Error();
  }));
  EXPECT_EQ(Sent("a10", "sub.mp4"), json({{"filename", " /v/sub.mp4"}, {"task_types", {"extract_subtitle"}}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Filename, " /v/sub.mp4");
  EXPECT_EQ(got[0].Progress, 30);
  EXPECT_EQ(got[0].InputToken, 2);
  EXPECT_DOUBLE_EQ(got[0].Timing.at("ocr"), 0.5);
  EXPECT_EQ(got[0].Result.Subtitles->at(0).Lines.size(), 1u);
  EXPECT_EQ(got[0].Result.Subtitles->at(0).StartMS, 10);
  EXPECT_TRUE(got[1].IsFinal);
  EXPECT_EQ(got[1].Progress, 100);
}

TEST_F(TasksTest, EmbeddingBatchesAndTheirChecks) {
  auto items = [](int n, bool empty_at = false, int at = -1) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"embedding", empty_at && i == at ? json::array() : json{0.5, 1.0}}});
    return list;
  };
  Script("l2", {{"\"t00\"", {{{"results", {items(20)}}, {"inputToken", 2}, {"outputToken", 1}}}},
                {"\"t20\"", {{{"results", {items(20)}}, {"inputToken", 2}, {"outputToken", 1}}}},
                {"\"t40\"", {{{"results", {items(5)}}, {"inputToken", 2}, {"outputToken", 1}}}},
                {"\"m00\"", {{{"results", {items(19)}}, {"inputToken", 7}}}},
                {"\"e20\"", {{{"results", {items(20, true, 3)}}}}},
                {"\"e00\"", {{{"results", {items(20)}}}}},
                {"one.png", {{{"results", {{{"embedding", {1, 2}}}}}, {"inputToken", 4}, {"outputToken", 1}}}},
                {"none.png", {{{"results", json::array()}, {"inputToken", 3}}}},
                {"i00.png", {{{"results", {items(16, true, 0)}}}}},
                {"i16.png", {{{"results", {items(1)}}}}}});
  auto names = [](const char* prefix, int n, const char* suffix = "") {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::string(i < 10 ? "0" : "") + std::to_string(i) + suffix);
    return v;
  };
  std::vector<Vector> vectors;
  int64_t in = 0, out = 0;
  ASSERT_FALSE(SendEmbeddingsWithUsage(go::Context(), names("t", 45), true, &vectors, &in, &out));
  EXPECT_EQ(vectors.size(), 45u);
  EXPECT_EQ(in, 6);
  EXPECT_EQ(out, 3);
  json third = Sent("l2", "\"t40\"");
  EXPECT_EQ(third["prompt"], "query");
  EXPECT_EQ(third["task"], "embedding");
  EXPECT_EQ(third["input"].size(), 5u);

  EXPECT_EQ(SendEmbeddingsWithUsage(go::Context(), names("m", 20), false, &vectors, &in, &out).Text(),
            "code: 1200, message: embedding count 19 != request 20");
  EXPECT_EQ(in, 7);
  EXPECT_TRUE(vectors.empty());
  EXPECT_FALSE(Sent("l2", "\"m00\"").contains("prompt"));
  EXPECT_EQ(SendEmbeddingsWithUsage(go::Context(), names("e", 40), false, &vectors, &in, &out).Text(),
            "code: 1200, message: text embedding 23 is empty");

  Vector v;
  ASSERT_FALSE(SendImageEmbedding(go::Context(), "/img/one.png", &v, &in, &out));
  EXPECT_EQ(v, (Vector{1, 2}));
  EXPECT_EQ(Sent("l2", "one.png"), json({{"task", "image-embedding"}, {"image", "/img/one.png"}}));
  EXPECT_EQ(SendImageEmbedding(go::Context(), "/img/none.png", &v, &in, &out).Text(), "code: 1200, message: invalid embedding");
  EXPECT_EQ(in, 3);
  ASSERT_FALSE(SendImageEmbeddings(go::Context(), names("i", 17, ".png"), &vectors, &in, &out));
  EXPECT_EQ(vectors.size(), 17u);
  EXPECT_TRUE(vectors[0].empty());  // an empty image vector is no error
  EXPECT_EQ(Sent("l2", "i16.png")["images"].size(), 1u);
  ASSERT_FALSE(SendEmbeddingsWithUsage(go::Context(), {}, false, &vectors, &in, &out));
  EXPECT_TRUE(vectors.empty());
}

TEST_F(TasksTest, LoraRequests) {
  Script("l2", {{"lora-single", {{{"results", {"title"}}, {"inputToken", 5}, {"outputToken", 2}}}},
                {"lora-empty", {{{"results", json::array()}}}},
                {"p1x", {{{"results", {"a", "b"}}, {"inputToken", 1}}}},
                {"ner-text", {{{"progress", 50}, {"result", "e1"}}, {{"result", "e2"}}}},
                {"batch-", {{{"progress", 50}, {"result", "x"}}, {{"progress", 50}, {"result", "x"}}, {{"result", "y"}}}},
                {"a-tr", {{{"result", {"A"}}, {"indices", {0}}}, {{"result", json::array()}}}}});
  LoraSimpleResult r;
  ASSERT_FALSE(SendLoraWithUsage(go::Context(), "summary_title", {{"input", "lora-single"}, {"filename", "f"}}, &r));
  EXPECT_EQ(r.Value, "title");
  EXPECT_EQ(r.InputToken, 5);
  EXPECT_EQ(Sent("l2", "lora-single"), json({{"apply_lora_prompt", true}, {"inputs", {{"input", "lora-single"}, {"filename", "f"}}},
                                             {"lora_id", "summary_title"}, {"prompts", {"lora-single"}}}));
  ASSERT_FALSE(SendLoraWithUsage(go::Context(), "summary_title", {{"input", "lora-empty"}}, &r));
  EXPECT_EQ(r.Value, "");
  EXPECT_EQ(log_.Count("no results"), 1);

  std::vector<std::string> results;
  int64_t in = 0, out = 0;
  ASSERT_FALSE(SendLoraMultiWithUsage(go::Context(), "summarize_kv", {"p1x", "p2x"}, &results, &in, &out));
  EXPECT_EQ(results, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Sent("l2", "p1x")["inputs"], json({{{"input", "p1x"}}, {{"input", "p2x"}}}));

  std::vector<StreamData<std::string>> chunks;
  ASSERT_FALSE(SendLoraStream<std::string>(go::Context(), "ner", {{"input", "ner-text"}}, Collect(&chunks)));
  EXPECT_EQ(cluster_->WaitEnvelope("l2", [](const json& e) { return e["payload"].dump().find("ner-text") != std::string::npos; })["service_id"], 11);
  EXPECT_EQ(chunks.back().Result, "e2");

  std::vector<json> requests;
  for (int i = 0; i < 4; ++i) requests.push_back({{"input", "batch-" + std::to_string(i)}});
  auto queue = SendLoraBatch<std::string>(go::Context(), "summary_title", requests, 2);
  double total = 0;
  int finals = 0;
  while (auto item = queue->Next()) {
    EXPECT_FALSE(item->Err);
    total += item->Delta;
    finals += item->IsFinal;
  }
  EXPECT_DOUBLE_EQ(total, 100.0);
  EXPECT_EQ(finals, 4);
  EXPECT_FALSE(SendLoraBatch<std::string>(go::Context(), "x", {}, 2)->Next());

  std::vector<StreamData<TranslationList>> tr;
  ASSERT_FALSE(StreamTranslation(go::Context(), {"a-tr", "b-tr"}, "de", Collect(&tr)));
  EXPECT_EQ(Sent("l2", "a-tr"), json({{"content", {"a-tr", "b-tr"}}, {"lora_id", "translation"}, {"task_type", "translation"},
                                      {"translateLanguage", "de"}}));
  EXPECT_EQ(tr[0].Indices, std::vector<int64_t>{0});
  EXPECT_TRUE(StreamDataDelivered(tr[1]));
}

TEST_F(TasksTest, ChatSessions) {
  Script("l2", {{"s-open", {{{"result", {{"session_name", "s-open"}, {"created", true}, {"current_bucket", 2048},
                                         {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}}}},
                {"s-bad", {{{"session_name", "s-bad"}, {"messages", {{{"role", "user"}, {"content", 5}}}}}}},
                {"session_list", {{{"results", {{{{"session_name", "a"}}}}}}}},
                {"turn-hello", {{{"progress", 0}, {"text_delta", "he"}, {"stream_event", "delta"}},
                                {{"result", "hello"}, {"used_tokens", 9}}}}});
  SessionInfo info;
  ASSERT_FALSE(OpenChatSession(go::Context(), "s-open", "sum", "full", false, std::nullopt, std::nullopt, &info));
  EXPECT_TRUE(info.Created);
  ASSERT_EQ(info.Messages.size(), 1u);
  EXPECT_EQ(EncodeMessageContent(info.Messages[0].Content), R"([{"type":"text","text":"hi","image_url":null}])");
  EXPECT_EQ(Sent("l2", "s-open"), json({{"chat_action", "session_open"}, {"session_name", "s-open"}, {"reset", false},
                                        {"prompt_id", "default_chat"}, {"video_summary", "sum"}, {"fullcontent", "full"},
                                        {"bucket", 2048}}));
  EXPECT_EQ(GetChatSessionInfo(go::Context(), "s-bad", true, &info).Text(),
            "code: 1200, message: failed to unmarshal sync result");
  std::vector<SessionInfo> sessions;
  ASSERT_FALSE(ListChatSessions(go::Context(), &sessions));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].SessionName, "a");
  std::vector<StreamData<std::string>> chunks;
  ASSERT_FALSE(TurnChatSession(go::Context(), "t1", {{"user_input", "turn-hello"}, {"temperature", Float32(0.7f)}}, Collect(&chunks)));
  EXPECT_EQ(Sent("l2", "turn-hello"),
            json({{"chat_action", "chat_turn"}, {"session_name", "t1"}, {"user_input", "turn-hello"}, {"temperature", 0.7}}));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(StreamDataDelivered(chunks[0]));  // text only under "text_delta" does not count
  EXPECT_EQ(chunks[0].Extra["text_delta"], "he");
  EXPECT_EQ(chunks[1].Extra["used_tokens"], 9);
  MessageContent number;
  EXPECT_THROW(DecodeJSON(json(5), &number), DecodeError);
}

TEST_F(TasksTest, NLPRequests) {
  Script("l2", {{"kw-int", {{{"result", json::object()}}, {{"result", {{"zh", {{"en", {{"brief", "b"}}}}}}}}}},
                {"x-corr", {{{"result", {{{"sentence", {{{"speakerID", 2}, {"transcription", {{{"start", 1}, {"formattedString", "f"}}}}}}}}}}}}},
                {"en-sum", {{{"result", "text"}, {"inputToken", 10}, {"outputToken", 3}}}},
                {"only-results", {{{"results", {"text"}}}}},
                {"cut-me", {{{"result", {{{"id", 1}, {"text", "t"}, {"type", "scene"}}}}}}}});
  std::vector<StreamData<QueryIntention>> intent;
  ASSERT_FALSE(QueryIntentionStream(go::Context(), "  kw-int  ", false, Collect(&intent)));
  json env = cluster_->WaitEnvelope("l2", [](const json& e) { return e["payload"].dump().find("kw-int") != std::string::npos; });
  EXPECT_EQ(env["payload"].dump(), R"({"b_service_id":4,"is_hybrid":false,"text":"kw-int"})");
  EXPECT_EQ(env["transaction_id"].get<std::string>().rfind("[PRIORITY_REQUEST]", 0), 0u);
  EXPECT_TRUE(StreamDataDelivered(intent[0]));  // {} counts
  EXPECT_EQ(intent[1].Result->at("zh").En.Brief, "b");

  std::vector<StreamData<CorrectParagraphs>> corr;
  ASSERT_FALSE(StreamSendSemantic<CorrectParagraphs>(go::Context(), "correct", {{"json_file", "/x-corr.json"}}, Collect(&corr)));
  EXPECT_EQ(Sent("l2", "x-corr").dump(), R"({"b_service_id":5,"data":{"json_file":"/x-corr.json"},"task_type":"correct"})");
  EXPECT_EQ(corr[0].Result->at(0).Sentence.at(0).SpeakerID, 2);

  std::vector<StreamData<ScriptCutSegments>> cuts;
  ASSERT_FALSE(SendBServiceStream<ScriptCutSegments>(go::Context(), 6, {{"text", "cut-me"}, {"similarity_threshold", Float32(0.8f)}},
                                                     Collect(&cuts)));
  EXPECT_EQ(Sent("l2", "cut-me").dump(), R"({"b_service_id":6,"similarity_threshold":0.8,"text":"cut-me"})");
  EXPECT_EQ(cuts[0].Result->at(0).Type, "scene");

  SemanticResult summary;
  ASSERT_FALSE(SendSemanticWithUsage(go::Context(), "summary", {{"paragraph", json::array()}, {"templateID", 1}, {"language", "en-sum"}},
                                     &summary));
  EXPECT_EQ(summary.Result, "text");
  EXPECT_EQ(summary.InputToken, 10);
  EXPECT_EQ(summary.OutputToken, 3);
  EXPECT_EQ(SendSemanticWithUsage(go::Context(), "summary", {{"language", "only-results"}}, &summary).Text(),
            "code: 1200, message: failed to unmarshal sync result");
}

}  // namespace
}  // namespace engine::zudivi
