// The aligner end to end: a made-up ten-minute video checked by hand, keyframe adsorption's
// window and tie rules, progress, the result's keys and the mapping of errors.
#include <gtest/gtest.h>

#include <fstream>

#include "reranker/moment_alignment/moment_alignment.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"
#include "support/test_support.h"

namespace moment_alignment {
namespace {

using nlohmann::json;
using semantic_asr_splitter::testing::FakeEmbedding;

json ten_minute_video(bool with_embeddings) {
  zelkor::testing::TempDir dir;
  const auto made = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {MOMENT_FIXTURE_SCRIPT, dir.file("v.json")});
  EXPECT_EQ(made.status, 0) << made.err;
  std::ifstream in(dir.file("v.json"));
  json request = json::parse(in);
  if (with_embeddings)
    for (json& e : request["visual_events"]) e["description_embedding"] = FakeEmbedding::vector_for(e["description"]);
  return request;
}

json align(const json& request, FakeEmbedding& fake, MomentGenerationConfig config = {},
           const AlignmentProgress& progress = nullptr, const Cancelled& cancelled = nullptr) {
  return align_moment_generation(request, config, cancelled, [&](const std::vector<std::string>& t) { return fake(t); },
                                 progress);
}

const json* find_segment(const json& result, const std::function<bool(const json&)>& pred) {
  for (const json& s : result["segments"])
    if (pred(s)) return &s;
  return nullptr;
}

TEST(MomentAlignment, TenMinuteVideo) {
  json request = ten_minute_video(true);
  request["options"] = {{"include_audit", true}};
  FakeEmbedding fake;
  const json result = align(request, fake);
  const json& audit = result["audit"];
  // Checked by hand: each silent stretch (60-90 s, 300-330 s, 570-600 s) is one visual-only
  // moment holding its six keyframes, their shared description as content.
  const std::pair<int64_t, const char*> silences[] = {{60000, "a cook makes pasta with garlic in the kitchen"},
                                                      {300000, "a band plays a song with a guitar on the beach"},
                                                      {570000, "a train waits at the station with a map"}};
  for (const auto& [start, description] : silences) {
    const json* s = find_segment(result, [&](const json& seg) { return seg["start_ms"] == start; });
    ASSERT_NE(s, nullptr) << start;
    EXPECT_EQ((*s)["segment_type"], "visual_only");
    EXPECT_EQ((*s)["tag"], "visual");
    EXPECT_EQ((*s)["end_ms"], start + 30000);
    EXPECT_EQ((*s)["keyframes"].size(), 6u);
    EXPECT_EQ((*s)["content"], description);
    EXPECT_FALSE(s->contains("transcript"));
  }
  // The two short sentences around the change of picture at 119.3 s were merged into one speech
  // segment, then cut at the pause between them (117.757 s to 119.6 s).
  const json* before = find_segment(result, [](const json& seg) { return seg["end_ms"] == 118678; });
  const json* after = find_segment(result, [](const json& seg) { return seg["start_ms"] == 118678; });
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  const std::string parent = (*before)["segment_id"].get<std::string>();
  EXPECT_EQ(parent.substr(parent.size() - 4), "_s00");
  EXPECT_EQ((*after)["segment_id"], parent.substr(0, parent.size() - 4) + "_s01");
  EXPECT_EQ((*after)["keyframes"][0], (json{{"keyframe_id", "kf_change"}, {"timestamp_ms", 119300},
                                             {"description", "the team scores a goal in the stadium"}, {"relation", "observed"}}));
  EXPECT_EQ((*before)["transcript"], (*before)["content"]);
  EXPECT_EQ(audit["v1_2_visual_state_and_split"]["visual_split_points"], 1);
  // Every keyframe lands somewhere; the silent ones were the orphans.
  EXPECT_EQ(audit["output"]["unused_keyframe_ids"], json::array());
  EXPECT_EQ(audit["output"]["unique_keyframes_used"], 121);
  EXPECT_EQ(audit["v1_1_multidimensional_adsorption"]["orphan_visual_events"], 18);
  EXPECT_EQ(audit["v1_3_silence_island_recovery"]["recovered_orphan_visual_events"], 18);
  EXPECT_EQ(audit["input"]["correct_tokens"], result["asr_segmentation"]["input_correct_tokens"]);
  EXPECT_TRUE(audit.contains("asr_split_final_v3"));
  EXPECT_EQ(result["pipeline_version"], "correct_asr_split_final_v3_moment_generation_v1.0.0");
  // Moments are in time order and speech never covers a silent stretch.
  int64_t last_start = -1;
  for (const json& seg : result["segments"]) {
    EXPECT_GE(seg["start_ms"].get<int64_t>(), last_start);
    last_start = seg["start_ms"];
    if (seg["segment_type"] == "speech")
      for (const auto& [start, d] : silences)
        EXPECT_FALSE(seg["start_ms"] < start + 30000 && seg["end_ms"] > start) << seg["segment_id"];
  }
}

json two_sentences() {
  return json{{"items", {{{"text", "We cook pasta."}, {"start_ms", 0}, {"end_ms", 6000}},
                         {{"text", "The team scored."}, {"start_ms", 10000}, {"end_ms", 16000}}}}};
}

json small_request(json events) {
  return {{"schema_version", "1.0"},
          {"asset", {{"asset_id", 42}, {"file_name", "clip.mp4"}, {"duration_ms", 60000}}},
          {"correct_transcription", two_sentences()},
          {"visual_events", std::move(events)}};
}

json frame(const char* id, int64_t t) {
  return {{"keyframe_id", id}, {"timestamp_ms", t}, {"clip_start_ms", t}, {"clip_end_ms", t}, {"description", "a view"}};
}

TEST(MomentAlignment, KeyframesAttachWithinTheWindowByTheTieRules) {
  // Speech at 0-6 s and 10-16 s, window 2 s.
  FakeEmbedding fake;
  json request = small_request(json::array({frame("both", 8000), frame("right", 8001), frame("orphan", 30000)}));
  request["options"] = {{"include_audit", true}};
  const json result = align(request, fake);
  const json& a = result["audit"]["v1_1_multidimensional_adsorption"];
  EXPECT_EQ(a["candidate_multi"], 1);   // 8000 is exactly the window after the first and before the second
  EXPECT_EQ(a["candidate_single"], 1);  // 8001 is beyond the first
  EXPECT_EQ(a["candidate_zero"], 1);
  EXPECT_EQ(a["assigned_inside_raw_asr"], 0);
  const json& segments = result["segments"];
  // Equal edge and midpoint distances and no clip overlap: the earlier segment wins.
  EXPECT_EQ(segments[0]["keyframes"][0]["keyframe_id"], "both");
  EXPECT_EQ(segments[1]["keyframes"][0]["keyframe_id"], "right");
  EXPECT_EQ(result["asset"]["asset_id"], "42");

  // Without the audit the result has exactly five keys.
  request["options"] = json::object();
  const json plain = align(request, fake);
  std::vector<std::string> keys;
  for (auto& [k, v] : plain.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"asr_segmentation", "asset", "pipeline_version", "schema_version", "segments"}));
}

TEST(MomentAlignment, ProgressIsRescaledAndErrorsMapped) {
  FakeEmbedding fake;
  std::vector<std::pair<double, double>> progress;
  align(small_request(json::array()), fake, {}, [&](double a, double b) { progress.emplace_back(a, b); });
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress.front(), std::make_pair(0.0, 0.0));
  EXPECT_EQ(progress[progress.size() - 5], std::make_pair(80.0, 80.0));  // the split's own (100, 100), scaled
  EXPECT_EQ(progress.back(), std::make_pair(95.0, 95.0));
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);

  const auto error_of = [&](const json& request, const Cancelled& cancelled = nullptr) -> std::pair<std::string, std::string> {
    try {
      align(request, fake, {}, nullptr, cancelled);
    } catch (const AlignmentError& e) {
      return {e.code, e.what()};
    }
    return {"", ""};
  };
  json public_segments = small_request(json::array());
  public_segments["asr_segments"] = nullptr;
  EXPECT_EQ(error_of(public_segments).first, "INVALID_PAYLOAD");
  json no_snapshot = small_request(json::array());
  no_snapshot.erase("correct_transcription");
  EXPECT_EQ(error_of(no_snapshot).second,
            "INVALID_PAYLOAD: correct_transcription is required; pass semantic_service Correct word-level output, or [] "
            "for a video without speech");
  json null_snapshot = small_request(json::array());
  null_snapshot["correct_transcription"] = nullptr;
  EXPECT_EQ(error_of(null_snapshot).second,
            "INVALID_PAYLOAD: invalid Correct transcription: correct_transcription is null; use [] for no speech");
  json bad_events = small_request(nullptr);
  EXPECT_EQ(error_of(bad_events).second, "INVALID_PAYLOAD: visual_events must be an array; use [] for a video without keyframes");
  // The asset id is read only after the split correction ran.
  json bad_id = small_request(json::array());
  bad_id["asset"]["asset_id"] = 1.5;
  EXPECT_EQ(error_of(bad_id).second, "INVALID_PAYLOAD: asset.asset_id must be a non-empty string or integer");
  EXPECT_GT(fake.calls, 0);

  // Cancelled during the split correction, whatever it threw.
  FakeEmbedding cancelling;
  cancelling.cancel_after_calls = 1;
  cancelling.fault = FakeEmbedding::Fault::kWrongCount;
  try {
    align(small_request(json::array()), cancelling, {}, nullptr, [&] { return cancelling.cancel_flag.load(); });
    FAIL();
  } catch (const AlignmentError& e) {
    EXPECT_STREQ(e.what(), "RUNTIME_CANCELLED: ASR semantic splitting was cancelled");
  }
  FakeEmbedding failing;
  failing.fault = FakeEmbedding::Fault::kThrow;
  try {
    align(small_request(json::array()), failing);
    FAIL();
  } catch (const AlignmentError& e) {
    EXPECT_STREQ(e.what(), "ASR_SPLIT_FAILED: embedding backend failed");
  }
}

}  // namespace
}  // namespace moment_alignment
