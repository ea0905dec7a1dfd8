// Workload classes from heavy-lane policies and workflow contexts.
#include "center/genpb/workload_class.h"

#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <optional>
#include <string>

namespace norvik::center {
namespace {

template <typename Message>
Message Parse(const std::string& text) {
  Message m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

JsonPayload Context(const std::string& json) {
  JsonPayload p;
  p.set_json(json);
  return p;
}

TEST(ClassifyWorkload, FollowsRulesAndUndecidedContexts) {
  struct Case {
    const char* name;
    std::string policy;                // HeavyLanePolicy in text format
    std::optional<std::string> json;   // nullopt: no context payload at all
    WorkloadClass want;
  };
  const std::string video = "match_any { has_video: true } ";
  const std::string big = "match_any { min_size_bytes: 1000 } ";
  const std::string unknown_heavy = "unknown_is_heavy: true ";
  const Case cases[] = {
      // Contexts that cannot decide follow unknown_is_heavy, whatever the rules.
      {"no payload", video + unknown_heavy, std::nullopt, WORKLOAD_CLASS_HEAVY},
      {"no payload, unknown normal", video, std::nullopt, WORKLOAD_CLASS_NORMAL},
      {"empty text", video + unknown_heavy, "", WORKLOAD_CLASS_HEAVY},
      {"not JSON", video + unknown_heavy, "{has_video:", WORKLOAD_CLASS_HEAVY},
      {"array", video + unknown_heavy, R"([{"has_video":true}])", WORKLOAD_CLASS_HEAVY},
      {"null", video + unknown_heavy, "null", WORKLOAD_CLASS_HEAVY},
      {"string", video, R"("x")", WORKLOAD_CLASS_NORMAL},
      {"rule without conditions on undecidable context", "match_any {}", "7",
       WORKLOAD_CLASS_NORMAL},
      // Decided rules.
      {"video matches", video, R"({"has_video":true})", WORKLOAD_CLASS_HEAVY},
      {"video mismatch", video + unknown_heavy, R"({"has_video":false})",
       WORKLOAD_CLASS_NORMAL},
      {"has_video false wanted", "match_any { has_video: false }", R"({"has_video":false})",
       WORKLOAD_CLASS_HEAVY},
      {"no rules", unknown_heavy, R"({"has_video":true})", WORKLOAD_CLASS_NORMAL},
      {"rule without conditions", "match_any {}", "{}", WORKLOAD_CLASS_HEAVY},
      // Only has_audio set, context lacks it: undecided, so unknown_is_heavy decides.
      {"missing key, unknown heavy", "match_any { has_audio: true } unknown_is_heavy: true",
       R"({"has_video":true})", WORKLOAD_CLASS_HEAVY},
      {"missing key, unknown normal", "match_any { has_audio: true }", R"({"has_video":true})",
       WORKLOAD_CLASS_NORMAL},
      {"wrong type is undecided", "match_any { has_audio: true } unknown_is_heavy: true",
       R"({"has_audio":"true"})", WORKLOAD_CLASS_HEAVY},
      // Sizes: the first of "file_size_bytes" and "size" that is a number counts.
      {"size at threshold", big, R"({"size":1000})", WORKLOAD_CLASS_HEAVY},
      {"size below", big + unknown_heavy, R"({"size":999})", WORKLOAD_CLASS_NORMAL},
      {"file_size_bytes first", big, R"({"file_size_bytes":10,"size":5000})",
       WORKLOAD_CLASS_NORMAL},
      {"non-number file_size_bytes skipped", big, R"({"file_size_bytes":"9999","size":5000})",
       WORKLOAD_CLASS_HEAVY},
      {"fractional size", big, R"({"size":999.5})", WORKLOAD_CLASS_NORMAL},
      {"no size, unknown heavy", big + unknown_heavy, R"({"size":null})", WORKLOAD_CLASS_HEAVY},
      // Duration is compared in the context's own milliseconds.
      {"duration at threshold", "match_any { min_duration_ms: 60000 }", R"({"duration":60000})",
       WORKLOAD_CLASS_HEAVY},
      {"duration below", "match_any { min_duration_ms: 60000 } unknown_is_heavy: true",
       R"({"duration":59999.9})", WORKLOAD_CLASS_NORMAL},
      // All conditions of a rule must hold.
      {"all conditions hold",
       "match_any { has_audio: true has_video: true min_size_bytes: 10 min_duration_ms: 10 }",
       R"({"has_audio":true,"has_video":true,"size":10,"duration":10})", WORKLOAD_CLASS_HEAVY},
      {"later condition fails", "match_any { has_audio: true min_duration_ms: 10 }",
       R"({"has_audio":true,"duration":9})", WORKLOAD_CLASS_NORMAL},
      // An undecided condition keeps its mark even when a later one fails.
      {"undecided then failing", "match_any { has_audio: true min_size_bytes: 10 } "
       "unknown_is_heavy: true", R"({"size":1})", WORKLOAD_CLASS_HEAVY},
      {"undecided then holding is no match",
       "match_any { has_audio: true min_size_bytes: 10 }", R"({"size":100})",
       WORKLOAD_CLASS_NORMAL},
      // The first matching rule wins over an earlier undecided one.
      {"undecided rule, then matching rule",
       "match_any { has_audio: true } match_any { has_video: true }",
       R"({"has_video":true})", WORKLOAD_CLASS_HEAVY},
      {"decided mismatch everywhere",
       "match_any { has_audio: true } match_any { has_video: true } unknown_is_heavy: true",
       R"({"has_audio":false,"has_video":false})", WORKLOAD_CLASS_NORMAL},
  };
  for (const auto& c : cases) {
    const auto policy = Parse<HeavyLanePolicy>(c.policy);
    const JsonPayload payload = Context(c.json.value_or(""));
    EXPECT_EQ(ClassifyWorkload(&policy, c.json ? &payload : nullptr), c.want) << c.name;
  }
}

TEST(ClassifyWorkload, NoPolicyIsUnspecified) {
  const JsonPayload payload = Context(R"({"has_video":true})");
  EXPECT_EQ(ClassifyWorkload(nullptr, &payload), WORKLOAD_CLASS_UNSPECIFIED);
  EXPECT_EQ(ClassifyWorkload(nullptr, nullptr), WORKLOAD_CLASS_UNSPECIFIED);
}

TEST(WorkflowWorkloadClass, FirstHeavyPolicyElseFirstPolicy) {
  const auto tmpl = Parse<WorkflowTemplate>(R"(
      nodes { node_id: "extract" }
      nodes { node_id: "asr" heavy_lane { match_any { has_audio: true } } }
      nodes { node_id: "vlm" heavy_lane { match_any { has_video: true } } }
      nodes { node_id: "ocr" heavy_lane { match_any { has_video: true } } })");
  const JsonPayload video = Context(R"({"has_audio":false,"has_video":true})");
  const JsonPayload audio = Context(R"({"has_audio":true,"has_video":true})");
  const JsonPayload neither = Context(R"({"has_audio":false,"has_video":false})");

  auto got = WorkflowWorkloadClass(&tmpl, &video);
  EXPECT_EQ(got.workload_class, WORKLOAD_CLASS_HEAVY);
  EXPECT_EQ(got.policy, &tmpl.nodes(2).heavy_lane());

  got = WorkflowWorkloadClass(&tmpl, &audio);
  EXPECT_EQ(got.workload_class, WORKLOAD_CLASS_HEAVY);
  EXPECT_EQ(got.policy, &tmpl.nodes(1).heavy_lane());

  got = WorkflowWorkloadClass(&tmpl, &neither);
  EXPECT_EQ(got.workload_class, WORKLOAD_CLASS_NORMAL);
  EXPECT_EQ(got.policy, &tmpl.nodes(1).heavy_lane());

  const auto plain = Parse<WorkflowTemplate>(R"(nodes { node_id: "a" } nodes { node_id: "b" })");
  got = WorkflowWorkloadClass(&plain, &video);
  EXPECT_EQ(got.workload_class, WORKLOAD_CLASS_UNSPECIFIED);
  EXPECT_EQ(got.policy, nullptr);
  EXPECT_EQ(WorkflowWorkloadClass(nullptr, &video).workload_class, WORKLOAD_CLASS_UNSPECIFIED);
}

}  // namespace
}  // namespace norvik::center
