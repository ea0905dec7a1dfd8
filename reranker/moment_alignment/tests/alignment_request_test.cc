// The alignment request: options over the configuration, and the request reader's records,
// warnings and messages.
#include <gtest/gtest.h>

#include "reranker/moment_alignment/alignment_request.h"

namespace moment_alignment {
namespace {

using nlohmann::json;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AlignmentError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(AlignmentOptions, OverridesBoundsAndMessages) {
  const MomentGenerationConfig base;
  struct Case {
    json options;
    std::string want;
  };
  const Case cases[] = {
      {json{{"alignment_window_ms", 1.5}}, "INVALID_PAYLOAD: options.alignment_window_ms must be an integer"},
      {json{{"include_audit", 1}}, "INVALID_PAYLOAD: include_audit must be boolean"},
      {json{{"include_audit", nullptr}}, "INVALID_PAYLOAD: include_audit must be boolean"},
      {json{{"zzz", 1}, {"bogus", 2}}, "INVALID_PAYLOAD: unknown options field: bogus"},
      {json{{"visual_merge_cos_threshold", 1.5}}, "INVALID_PAYLOAD: cosine thresholds must be within [-1, 1]"},
      {json{{"visual_split_cos_threshold", "0.5"}}, "INVALID_PAYLOAD: options.visual_split_cos_threshold must be numeric"},
      {json{{"silence_gap_ms", -1}}, "INVALID_PAYLOAD: all millisecond options must be non-negative"},
      {json{{"max_inherit_ms", 18446744073709551615u}}, "INVALID_PAYLOAD: all millisecond options must be non-negative"},
      {json{{"visual_merge_cos_threshold", -1}, {"visual_split_cos_threshold", 1}}, "(no error)"},
      {json::array(), "INVALID_PAYLOAD: options must be an object"},
      {nullptr, "INVALID_PAYLOAD: options must be an object"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { parse_options(json{{"options", c.options}}, base); }), c.want) << c.options.dump();

  const MomentGenerationConfig c = parse_options(
      json{{"options", {{"alignment_window_ms", 10}, {"enable_unpunctuated_fallback_v2", true}, {"include_audit", true}}}}, base);
  EXPECT_EQ(c.alignment_window_ms, 10);
  EXPECT_TRUE(c.splitter.enable_unpunctuated_fallback_v2);
  EXPECT_TRUE(c.include_audit);
  EXPECT_EQ(c.max_inherit_ms, 30000);
  MomentGenerationConfig bad;
  bad.splitter.unpunctuated_context_max_chars = 0;
  EXPECT_EQ(error_of([&] { parse_options(json::object(), bad); }),
            "INVALID_PAYLOAD: unpunctuated fallback context options must be positive");
}

json request_with(json asset, json segments, json events) {
  return {{"schema_version", "1.0"}, {"asset", asset}, {"asr_segments", segments}, {"visual_events", events},
          {"correct_transcription", json::array()}};
}

const json kAsset = {{"asset_id", 7}, {"file_name", " a.mp4 "}, {"duration_ms", 60000}};

json segment(const char* id, int64_t start, int64_t end, const char* text = "hello there.") {
  return {{"segment_id", id}, {"start_ms", start}, {"end_ms", end}, {"transcript", text}};
}

json keyframe(const char* id, int64_t t, int64_t s, int64_t e, json embedding = nullptr) {
  json k = {{"keyframe_id", id}, {"timestamp_ms", t}, {"clip_start_ms", s}, {"clip_end_ms", e}, {"description", "a cat"}};
  if (!embedding.is_null()) k["description_embedding"] = embedding;
  return k;
}

TEST(AlignmentRequest, RecordsSortingAndWarnings) {
  json units = json::array({{{"start_ms", 5000}, {"end_ms", 6000}, {"text", "b."}},
                            {{"start_ms", 900}, {"end_ms", 1000}, {"text", "a"}, {"safe_boundary_after", true}}});
  json seg_b = segment("b", 1000, 5500);
  seg_b["audio_units"] = units;
  const json request = request_with(kAsset, json::array({seg_b, segment("a", 0, 2000), segment("c", 5500, 7000)}),
                                    json::array({keyframe("k2", 3000, 2000, 4000, {3, 4}), keyframe("k1", 100, 0, 200)}));
  const ParsedInput p = parse_request(request, {});
  EXPECT_EQ(p.asset_id, "7");
  EXPECT_EQ(p.file_name, "a.mp4");
  ASSERT_EQ(p.asr_segments.size(), 3u);
  EXPECT_EQ(p.asr_segments[0].segment_id, "a");
  EXPECT_EQ(p.asr_segments[0].audio_units.size(), 1u);
  EXPECT_EQ(p.asr_segments[0].audio_units[0].unit_id, "a_u0");
  EXPECT_TRUE(p.asr_segments[0].audio_units[0].sentence_terminal);
  const auto& b = p.asr_segments[1];
  EXPECT_EQ(b.audio_units[0].unit_id, "b_u1");  // sorted by time, named by input position
  EXPECT_FALSE(b.audio_units[0].sentence_terminal);
  EXPECT_TRUE(b.audio_units[0].safe_boundary_after);
  EXPECT_TRUE(b.audio_units[1].sentence_terminal);
  EXPECT_EQ(p.visual_events[0].keyframe_id, "k1");
  EXPECT_EQ(p.visual_events[1].description_embedding, (std::vector<double>{0.6, 0.8}));
  EXPECT_EQ(p.warnings, (std::vector<std::string>{"asr_segments[0].audio_units[0] extends outside its parent ASR segment",
                                                  "asr_segments[0].audio_units[1] extends outside its parent ASR segment",
                                                  "ASR segments overlap: a and b"}));
  // Without any embedding the conservative-mode warning comes last, and visual_embedding is not read.
  json plain = request_with(kAsset, json::array(), json::array({keyframe("k", 10, 0, 20)}));
  plain["visual_embedding"] = "junk";
  EXPECT_EQ(parse_request(plain, {}).warnings.back(),
            "no VLM description embeddings were provided; visual semantic split and merge are conservative");
}

TEST(AlignmentRequest, FaultsAreReportedInOrderWithTheirPaths) {
  struct Case {
    json request;
    std::string want;
  };
  json no_schema = request_with(kAsset, json::array(), json::array());
  no_schema.erase("schema_version");
  json numeric_schema = no_schema;
  numeric_schema["schema_version"] = 1.0;
  json padded = request_with(kAsset, json::array(), json::array());
  padded["schema_version"] = "1.0  ";
  padded["task"] = "  moment_generation ";
  json other_task = padded;
  other_task["task"] = "summary";
  json units_null = request_with(kAsset, json::array({segment("a", 0, 10)}), json::array());
  units_null["asr_segments"][0]["audio_units"] = nullptr;
  json dim = request_with(kAsset, json::array(), json::array({keyframe("k", 10, 0, 20, {1, 0})}));
  dim["visual_embedding"] = {{"dimension", 3}};
  const Case cases[] = {
      {json::array(), "payload must be a JSON object"},
      {no_schema, "schema_version must be \"1.0\""},
      {numeric_schema, "schema_version must be a string"},
      {padded, "(no error)"},
      {other_task, "task must be moment_generation"},
      {request_with({{"asset_id", ""}, {"record_id", 9}, {"file_name", "f"}, {"duration_ms", 1}}, json::array(), json::array()), "(no error)"},
      {request_with({{"asset_id", 1.5}, {"file_name", "f"}, {"duration_ms", 1}}, json::array(), json::array()),
       "asset.asset_id must be a non-empty string or integer"},
      {request_with({{"asset_id", "x"}, {"filename", "  "}, {"duration_ms", 1}}, json::array(), json::array()),
       "asset.file_name is required and cannot be blank"},
      {request_with({{"asset_id", "x"}, {"file_name", "f"}, {"duration_ms", 0}}, json::array(), json::array()),
       "asset.duration_ms must be positive"},
      {request_with({{"asset_id", "x"}, {"file_name", "f"}, {"duration_ms", 10.0}}, json::array(), json::array()),
       "asset.duration_ms must be an integer number of milliseconds"},
      {request_with({{"asset_id", "x"}, {"file_name", "f"}, {"duration_ms", nullptr}}, json::array(), json::array()),
       "asset.duration_ms must be an integer number of milliseconds"},
      {request_with({{"asset_id", "x"}, {"file_name", "f"}, {"duration_ms", 18446744073709551615u}}, json::array(), json::array()),
       "asset.duration_ms is outside int64 range"},
      {request_with(kAsset, nullptr, json::array()), "asr_segments must be an array; use [] for a video without speech"},
      {request_with(kAsset, json::array({segment("a", 0, 10), segment("a", 20, 30)}), json::array()), "duplicate ASR segment_id: a"},
      {request_with(kAsset, json::array({segment("a", 10, 10)}), json::array()),
       "asr_segments[0] must satisfy 0 <= start_ms < end_ms <= asset.duration_ms"},
      {request_with(kAsset, json::array({segment("a", 0, 10, "  ")}), json::array()),
       "asr_segments[0].transcript is required and cannot be blank"},
      {units_null, "asr_segments[0].audio_units must be an array"},
      {request_with(kAsset, json::array(), nullptr), "visual_events must be an array; use [] when no keyframes are available"},
      {request_with(kAsset, json::array(), json::array({keyframe("k", 10, 0, 20), keyframe("k", 15, 0, 20)})),
       "duplicate visual keyframe_id: k"},
      {request_with(kAsset, json::array(), json::array({keyframe("k", 30, 0, 20)})),
       "visual_events[0].timestamp_ms must fall inside its represented clip interval"},
      {request_with(kAsset, json::array(), json::array({keyframe("k", 30, 0, 70000)})),
       "visual_events[0] has an invalid timestamp or represented clip interval"},
      {request_with(kAsset, json::array(), json::array({keyframe("k", 10, 0, 20, {0, 0})})),
       "visual_events[0].description_embedding has zero norm"},
      {request_with(kAsset, json::array(), json::array({keyframe("k", 10, 0, 20, {true})})),
       "visual_events[0].description_embedding contains a non-number"},
      {request_with(kAsset, json::array(), json::array({keyframe("k", 10, 0, 20, json::array())})),
       "visual_events[0].description_embedding must be a non-empty numeric array"},
      {request_with(kAsset, json::array(), json::array({keyframe("k", 10, 0, 20, {1, 0}), keyframe("j", 10, 0, 20),
                                                        keyframe("i", 10, 0, 20, {1, 0, 0})})),
       "all description_embedding vectors must have the same dimension"},
      {dim, "visual_embedding.dimension does not match description_embedding vectors"},
  };
  for (const Case& c : cases) {
    const std::string want = c.want == "(no error)" ? c.want : "INVALID_PAYLOAD: " + c.want;
    EXPECT_EQ(error_of([&] { parse_request(c.request, {}); }), want) << c.request.dump();
  }
}

TEST(AlignmentRequest, TerminalPunctuation) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {{"done.\u201D)", true}, {"好。", true},   {"really?!", true}, {"wait\u2026", false},
                        {"a;", false},          {"", false},     {" \"  ", false},   {"x.) ", true},
                        {"time:", false},       {"。", true},     {"？", true}};
  for (const Case& c : cases) EXPECT_EQ(has_terminal_punctuation(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace moment_alignment
