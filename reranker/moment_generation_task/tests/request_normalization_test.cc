// Normalising moment generation requests: every accepted form, the rejections in their order,
// files named by the request, and the duration reconciliation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "reranker/moment_generation_task/moment_generation_task.h"
#include "support/test_support.h"

namespace {

using moment_alignment::AlignmentError;
using nlohmann::json;

std::string error_of(const json& payload, uint64_t max_bytes = 64ull << 20) {
  try {
    normalize_moment_generation_request(payload, max_bytes);
  } catch (const AlignmentError& e) {
    return e.what();
  }
  return "(no error)";
}

const json kSnapshot = {{"items", {{{"text", "hi"}, {"start_ms", 0}, {"end_ms", 10}}}}};
const json kAsset = {{"asset_id", "a"}, {"file_name", "f.mp4"}, {"duration_ms", 10000}};

json keyframes_request() {
  return {{"asset", kAsset},
          {"correct_transcription", kSnapshot},
          {"keyframes", {{"frame_timestamp", {0, 5000}}, {"clip_timestamp", {{0, 5000}, {5000, 10000}}}}},
          {"vlm", json::array({"a kitchen", "a stadium"})}};
}

TEST(MomentRequestNormalization, EveryAcceptedFormGivesTheSameRequest) {
  zelkor::testing::TempDir dir;
  const json want = normalize_moment_generation_request(keyframes_request());
  EXPECT_EQ(want["visual_events"],
            json::parse(R"([{"clip_end_ms":5000,"clip_start_ms":0,"description":"a kitchen","keyframe_id":"keyframe_0_0","timestamp_ms":0},
                            {"clip_end_ms":10000,"clip_start_ms":5000,"description":"a stadium","keyframe_id":"keyframe_1_5000","timestamp_ms":5000}])"));

  zelkor::testing::WriteFile(dir.file("snapshot.json"), json{{"payload", kSnapshot.dump()}}.dump());
  zelkor::testing::WriteFile(dir.file("vlm.json"), json{{"results", {{"descriptions", {"a kitchen", "a stadium"}}}}}.dump());
  std::vector<json> forms;
  json from_files = keyframes_request();
  from_files["correct_transcription"] = dir.file("snapshot.json");
  from_files["vlm"] = dir.file("vlm.json");
  forms.push_back(from_files);
  json aliases = keyframes_request();
  aliases.erase("correct_transcription");
  aliases["ASR_Correction"] = kSnapshot;
  aliases["video2clips"] = json{{"payload", json{{"result", aliases["keyframes"]}}.dump()}};
  aliases.erase("keyframes");
  aliases["vlm_output"] = json{{"descriptions", {{{"text", "a stadium"}, {"frame_timestamp", 5000}},
                                                 {{"description", "a kitchen"}, {"timestamp_ms", 0}}}}};
  aliases.erase("vlm");
  forms.push_back(aliases);
  json separate_times = keyframes_request();
  separate_times["vlm"] = {{"description", {{{"text", "a stadium"}, {"frame_timestamp", 1}}, "a kitchen"}},
                           {"timestamps", {5000, 0}}};
  forms.push_back(separate_times);
  for (const json& form : forms) {
    json got = normalize_moment_generation_request(form);
    EXPECT_EQ(got["visual_events"], want["visual_events"]) << form.dump();
    EXPECT_EQ(got["correct_transcription"], kSnapshot);
  }
  // Direct visual events pass through; an empty snapshot array is stored as it is.
  json direct = {{"correct_transcription", json::array()}, {"visual_events", json::array({{{"keyframe_id", "k"}}})}};
  EXPECT_EQ(normalize_moment_generation_request(direct), direct);
  // Ids: integers and trimmed strings.
  json ids = keyframes_request();
  ids["keyframes"]["keyframe_ids"] = {7, " x "};
  const json with_ids = normalize_moment_generation_request(ids);
  EXPECT_EQ(with_ids["visual_events"][0]["keyframe_id"], "7");
  EXPECT_EQ(with_ids["visual_events"][1]["keyframe_id"], "x");
}

TEST(MomentRequestNormalization, RejectionsInTheirOrder) {
  struct Case {
    std::function<void(json&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](json& r) { r = json::array(); }, "payload must be a JSON object"},
      {[](json& r) { r["ASR_Correction"] = kSnapshot; }, "provide exactly one of correct_transcription or ASR_Correction"},
      {[](json& r) { r["correct_transcription"] = nullptr; },
       "correct_transcription must be the completed Correct snapshot containing items[]; do not pass one streaming payload.result delta"},
      {[](json& r) {
         json v = kSnapshot;
         for (int i = 0; i < 8; ++i) v = json{{"payload", v}};
         r["correct_transcription"] = v;
       },
       "correct_transcription payload nesting is too deep"},
      {[](json& r) { r["correct_transcription"] = json{{"payload", "{nope"}}; }, "correct_transcription contains an invalid JSON payload: "},
      {[](json& r) { r["visual_events"] = nullptr; }, "visual_events must be an array when it is supplied directly"},
      {[](json& r) { r["visual_events"] = json::array({1}); },
       "visual_events cannot be combined with keyframes/video2clips; use the new keyframe + VLM input only"},
      {[](json& r) { r.erase("keyframes"); }, "visual_events is required, or provide keyframes from video2clips together with vlm"},
      {[](json& r) { r["keyframes"] = "x"; }, "keyframes must be a JSON object"},
      {[](json& r) { r["keyframes"]["frame_timestamp"] = 5; }, "keyframes.frame_timestamp must be an array of millisecond timestamps"},
      {[](json& r) { r["keyframes"]["clip_timestamp"] = {{0, 5000}}; },
       "keyframes.frame_timestamp and keyframes.clip_timestamp must have the same length"},
      {[](json& r) { r["keyframes"]["keyframe_ids"] = {"a"}; }, "keyframes.keyframe_ids must match keyframes.frame_timestamp in length"},
      {[](json& r) { r.erase("vlm"); }, "vlm is required when using non-empty keyframes input"},
      {[](json& r) { r["vlm"] = 5; }, "vlm must be an object, array, or JSON file path"},
      {[](json& r) { r["vlm"] = json::object(); }, "vlm must contain descriptions, description, or results"},
      {[](json& r) { r["vlm"] = {"a"}; }, "VLM description count must equal keyframes.frame_timestamp count"},
      {[](json& r) { r["vlm"] = {{"descriptions", {{{"text", "a"}, {"frame_timestamp", 0}}, "b"}}}; },
       "VLM descriptions must either all include frame_timestamp or all use keyframe order"},
      {[](json& r) { r["vlm"] = {{"descriptions", {"a", "b"}}, {"frame_timestamp", {0, 0}}}; }, "vlm.frame_timestamp contains duplicates"},
      {[](json& r) { r["vlm"] = {{"descriptions", {"a", "b"}}, {"frame_timestamp", {0, 7}}}; },
       "keyframes[1].frame_timestamp has no matching VLM description"},
      {[](json& r) { r["vlm"] = {"a", " "}; }, "vlm[1] must not be empty"},
      {[](json& r) { r["keyframes"]["frame_timestamp"] = {0, 1500.5}; }, "keyframes[1].frame_timestamp must be a finite integer millisecond value"},
      {[](json& r) { r["keyframes"]["frame_timestamp"] = {0, "5000"}; }, "keyframes[1].frame_timestamp must be an integer millisecond value"},
      {[](json& r) { r["keyframes"]["clip_timestamp"][1] = {5000}; }, "keyframes[1].clip_timestamp must be [start_ms, end_ms]"},
      {[](json& r) { r["keyframes"]["clip_timestamp"][1] = {6000, 7000}; },
       "keyframes[1] must satisfy clip_start_ms <= frame_timestamp <= clip_end_ms"},
      {[](json& r) { r["keyframes"]["keyframe_ids"] = {"a", 12.0}; }, "keyframes[1].keyframe_id must be a non-empty string or integer"},
  };
  for (const Case& c : cases) {
    json request = keyframes_request();
    c.change(request);
    const std::string got = error_of(request);
    EXPECT_EQ(got.substr(0, 17 + c.want.size()), "INVALID_PAYLOAD: " + c.want) << request.dump();
  }
  json with_null = keyframes_request();
  with_null["ASR_Correction"] = nullptr;
  EXPECT_EQ(error_of(with_null), "(no error)");
}

TEST(MomentRequestNormalization, FilesNamedByTheRequest) {
  zelkor::testing::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  zelkor::testing::WriteFile(dir.file("empty.json"), "");
  zelkor::testing::WriteFile(dir.file("bad.json"), "{");
  zelkor::testing::WriteFile(dir.file("big.json"), json{{"items", json::array()}, {"pad", std::string(2000, 'x')}}.dump());
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing.json"), "file is not a readable regular file: "},
      {dir.path(), "file is not a readable regular file: "},
      {fifo, "file is not a readable regular file: "},  // never blocks on the pipe
      {dir.file("empty.json"), "file contains invalid JSON: "},
      {dir.file("bad.json"), "file contains invalid JSON: "},
      {dir.file("big.json"), "file is too large: "},
  };
  for (const auto& [path, message] : cases) {
    json request = keyframes_request();
    request["correct_transcription"] = path;
    EXPECT_EQ(error_of(request, 1024).substr(0, 17 + 22 + message.size() + path.size()),
              "INVALID_PAYLOAD: correct_transcription " + message + path)
        << path;
  }
}

TEST(MomentRequestNormalization, DurationReachesTheFinalClipEnd) {
  const auto reconciled = [](std::vector<std::array<int64_t, 3>> events, int64_t declared) {
    json r = {{"asset", {{"duration_ms", declared}}}, {"keyframes", {{"frame_timestamp", json::array()}, {"clip_timestamp", json::array()}}},
              {"vlm", json::array()}};
    for (size_t i = 0; i < events.size(); ++i) {
      r["keyframes"]["frame_timestamp"].push_back(events[i][0]);
      r["keyframes"]["clip_timestamp"].push_back({events[i][1], events[i][2]});
      r["vlm"].push_back("frame " + std::to_string(i));
    }
    return normalize_moment_generation_request(r)["asset"]["duration_ms"].get<int64_t>();
  };
  EXPECT_EQ(reconciled({{0, 0, 5000}, {5000, 5000, 10000}, {10000, 10000, 10400}}, 10000), 10400);
  EXPECT_EQ(reconciled({{0, 0, 5000}, {5000, 5000, 10200}, {10000, 10000, 10400}}, 10000), 10000);
  // A zero-length clip past the end is left out of the choice, then must lie within the new end.
  EXPECT_EQ(reconciled({{0, 0, 5000}, {9000, 9000, 10300}, {10300, 10300, 10300}}, 10000), 10300);
  EXPECT_EQ(reconciled({{0, 0, 5000}, {10000, 10000, 10400}}, 12000), 12000);
}

}  // namespace
