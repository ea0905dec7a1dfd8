// The split correction end to end: against an independent Python reference on the same
// snapshots and vectors, and its driver rules (empty input, audit, boundary scores, progress,
// cancellation, provider failures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "reranker/semantic_asr_splitter/split_correction.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"
#include "support/test_support.h"

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;
using testing::FakeEmbedding;

json read_json(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Equal JSON, numbers within 1e-9 (the reference sums in the same order, so they agree far
// closer; the slack only absorbs printing).
void expect_same(const json& got, const json& want, const std::string& where) {
  if (got.is_number() && want.is_number()) {
    EXPECT_NEAR(got.get<double>(), want.get<double>(), 1e-9) << where;
    return;
  }
  ASSERT_EQ(got.type(), want.type()) << where << ": " << got.dump() << " vs " << want.dump();
  if (got.is_object()) {
    std::vector<std::string> gk, wk;
    for (auto& [k, v] : got.items()) gk.push_back(k);
    for (auto& [k, v] : want.items()) wk.push_back(k);
    ASSERT_EQ(gk, wk) << where;
    for (auto& [k, v] : got.items()) expect_same(v, want[k], where + "." + k);
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where << ": " << got.dump().substr(0, 2000) << "\nvs\n"
                                       << want.dump().substr(0, 2000);
    for (size_t i = 0; i < got.size(); ++i) expect_same(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

struct SplitRun {
  SemanticAsrSplitResult result;
  FakeEmbedding fake;
};

void run_splitter(SplitRun& run, const json& snapshot, int64_t duration, SemanticAsrSplitterConfig config,
                  bool include_audit = true, bool score_boundaries = false) {
  run.result = split_correct_transcription(
      snapshot, duration, config, [&](const std::vector<std::string>& t) { return run.fake(t); }, include_audit,
      nullptr, nullptr, score_boundaries);
}

// The kinds of cut the comparisons went through, so the fixtures are known to reach them.
std::set<std::string> covered;

void compare_with_reference(const json& snapshot, int64_t duration, bool fallback_v2, const std::string& name) {
  SCOPED_TRACE(name + (fallback_v2 ? " (unpunctuated fallback)" : ""));
  SemanticAsrSplitterConfig config;
  config.enable_unpunctuated_fallback_v2 = fallback_v2;
  SplitRun run;
  run_splitter(run, snapshot, duration, config, /*include_audit=*/true, /*score_boundaries=*/true);

  zelkor::testing::TempDir dir;
  const std::string input = dir.file("input.json");
  zelkor::testing::WriteFile(input, json{{"snapshot", snapshot},
                                         {"duration_ms", duration},
                                         {"fallback_v2", fallback_v2},
                                         {"score_boundaries", true},
                                         {"vectors", run.fake.vectors_json()}}
                                        .dump());
  const auto ref = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {SPLITTER_REFERENCE, input});
  ASSERT_EQ(ref.status, 0) << ref.err;
  const json want = json::parse(ref.out);
  expect_same(run.result.segments, want["segments"], "segments");
  expect_same(run.result.summary, want["summary"], "summary");
  for (const char* key : {"oversized_sentence_splits", "short_sentence_merges", "boundary_scores"})
    expect_same(run.result.audit[key], want["audit"][key], key);
  for (const json& e : run.result.audit["oversized_sentence_splits"])
    covered.insert(e.value("event", e.value("candidate_source", "")));
}

TEST(SplitCorrection, AgreesWithTheReferenceOnTheFixtures) {
  for (const char* name : {"paragraphs_speakers.json", "mixed_cjk.json", "unpunctuated_run.json"}) {
    const json fixture = read_json(std::string(SPLITTER_FIXTURES) + "/" + name);
    for (bool v2 : {false, true}) compare_with_reference(fixture["snapshot"], fixture["duration_ms"], v2, name);
  }
  for (const char* kind : {"nearest_allowed_punctuation", "unpunctuated_global_candidates", "unpunctuated_safe_candidate",
                           "unpunctuated_global_cut"})
    EXPECT_TRUE(covered.count(kind)) << kind;
}

json long_snapshot(const zelkor::testing::TempDir& dir, const char* minutes, bool punctuated) {
  const std::string path = dir.file("long.json");
  std::vector<std::string> args = {std::string(SPLITTER_FIXTURES) + "/../make_snapshot.py", minutes, path};
  if (!punctuated) args.push_back("--unpunctuated");
  const auto made = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, args);
  EXPECT_EQ(made.status, 0) << made.err;
  return read_json(path);
}

TEST(SplitCorrection, AgreesWithTheReferenceOnTenMinutes) {
  zelkor::testing::TempDir dir;
  for (bool punctuated : {true, false}) {
    const json snapshot = long_snapshot(dir, "10", punctuated);
    for (bool v2 : {false, true}) compare_with_reference(snapshot, 700000, v2, punctuated ? "10 min" : "10 min, no punctuation");
  }
}

TEST(SplitCorrection, TenMinutesCutAtTopicsAndKeepEveryToken) {
  zelkor::testing::TempDir dir;
  const json snapshot = long_snapshot(dir, "10", true);
  SplitRun run;
  run_splitter(run, snapshot, 700000, {});
  const json& segments = run.result.segments;
  size_t words = 0;
  for (const json& p : snapshot["paragraphs"])
    for (const json& s : p["sentence"]) words += s["transcription"]["segment"].size();
  size_t units = 0;
  int64_t last_end = -1;
  std::set<std::string> topic_starts;
  for (const json& segment : segments) {
    units += segment["audio_units"].size();
    EXPECT_GE(segment["start_ms"].get<int64_t>(), last_end);  // in time order, no overlap
    last_end = segment["end_ms"];
    EXPECT_LE(segment["end_ms"].get<int64_t>() - segment["start_ms"].get<int64_t>(), 18000);
    topic_starts.insert(segment["audio_units"][0].value("paragraph_id", ""));
  }
  EXPECT_EQ(units, words);
  // Topics change at paragraphs, after a 3 s pause. Checked by hand: a segment crosses a topic
  // change only where two short sentences (each under 5 s) meet there, which the merge joins
  // whatever their similarity; every sentence of such a segment is short.
  for (const json& segment : segments) {
    const json& units_of = segment["audio_units"];
    if (units_of.front()["paragraph_id"] == units_of.back()["paragraph_id"]) continue;
    int64_t sentence_start = units_of[0]["start_ms"];
    for (size_t i = 0; i < units_of.size(); ++i) {
      if (!units_of[i]["safe_boundary_after"].get<bool>()) continue;
      EXPECT_LT(units_of[i]["end_ms"].get<int64_t>() - sentence_start, 5000) << segment["segment_id"];
      if (i + 1 < units_of.size()) sentence_start = units_of[i + 1]["start_ms"];
    }
  }
  EXPECT_EQ(topic_starts.size(), snapshot["paragraphs"].size());
}

TEST(SplitCorrection, EmptyAndDroppedSnapshotsNeverEmbed) {
  for (const json& snapshot : {json::array(), json{{"items", json::array()}},
                               json::array({{{"text", "late"}, {"start", 5000}, {"end", 6000}}})}) {
    SplitRun run;
    std::vector<std::pair<double, double>> progress;
    run.result = split_correct_transcription(
        snapshot, 1000, {}, [&](const std::vector<std::string>& t) { return run.fake(t); }, true, nullptr,
        [&](double a, double b) { progress.emplace_back(a, b); }, true);
    EXPECT_EQ(run.fake.calls, 0);
    EXPECT_TRUE(run.result.segments.empty());
    EXPECT_EQ(run.result.summary["skipped_correct_tokens"], snapshot.is_array() && !snapshot.empty() ? 1 : 0);
    EXPECT_EQ(run.result.summary["output_segments"], 0);
    EXPECT_EQ(run.result.audit, (json{{"parameters", semantic_asr_splitter_config_json({})}}));
    EXPECT_EQ(progress, (std::vector<std::pair<double, double>>{{100, 100}}));
  }
}

json flat(std::initializer_list<std::tuple<const char*, int64_t, int64_t>> words) {
  json out = json::array();
  for (const auto& [text, start, end] : words) out.push_back({{"text", text}, {"start", start}, {"end", end}});
  return out;
}

TEST(SplitCorrection, SegmentsAuditAndBoundaryScores) {
  const json two = flat({{"We cook pasta.", 0, 6000}, {"The team scored a goal.", 6400, 12000}, {"Rain again.", 12000, 20000}});
  SplitRun plain;
  run_splitter(plain, two, 100000, {}, false, false);
  EXPECT_TRUE(plain.result.audit.is_null());
  EXPECT_EQ(plain.fake.texts.size(), 3u);  // unit texts only
  for (const json& s : plain.result.segments) EXPECT_FALSE(s.contains("boundary_score"));

  SplitRun scored;
  run_splitter(scored, two, 100000, {}, false, true);
  EXPECT_TRUE(scored.result.audit.is_null());
  const json& segments = scored.result.segments;
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_TRUE(segments[0].contains("boundary_score"));
  EXPECT_TRUE(segments[1].contains("boundary_score"));
  EXPECT_FALSE(segments[2].contains("boundary_score"));
  EXPECT_EQ(segments[0]["segment_id"], "asr_split_000000");
  EXPECT_EQ(segments[0]["audio_units"][0],
            (json{{"unit_id", "correct_000000"}, {"start_ms", 0}, {"end_ms", 6000}, {"text", "We cook pasta."},
                  {"sentence_terminal", true}, {"safe_boundary_after", true}, {"source", "correct_word_timeline"}}));

  SplitRun audited;
  run_splitter(audited, two, 100000, {}, true, false);
  const json& scores = audited.result.audit["boundary_scores"];
  ASSERT_EQ(scores.size(), 2u);
  // 400 ms of pause: half of the 0.08 bonus; none where the next unit starts as this one ends.
  EXPECT_NEAR(scores[0]["gap_bonus"].get<double>(), 0.04, 1e-12);
  EXPECT_EQ(scores[1]["gap_ms"], 0);
  EXPECT_EQ(scores[1]["gap_bonus"], 0.0);
  EXPECT_EQ(audited.result.summary["sentence_units"], 3);

  // A span whose words all have no duration is not emitted, and its number is skipped.
  const json zero = flat({{"Hi.", 0, 0}, {"We cook pasta and then taste the sauce.", 60000, 70000}});
  SplitRun z;
  run_splitter(z, zero, 100000, {}, false, false);
  ASSERT_EQ(z.result.segments.size(), 1u);
  EXPECT_EQ(z.result.segments[0]["segment_id"], "asr_split_000001");
  EXPECT_EQ(z.result.summary["skipped_nonpositive_asr_segments"], 1);
}

TEST(SplitCorrection, InvalidUtf8InWordsIsWalkedBytewise) {
  // Truncated and stray sequences at the ends of words, where every text walk looks last.
  json words = json::array();
  const char* texts[] = {"cook\xE4", "\xF0pasta", "\x80\xBF", "sauce\xE4\xB8", "team.", "goal\xC3"};
  for (int i = 0; i < 6; ++i) words.push_back({{"text", texts[i]}, {"start", i * 4000}, {"end", i * 4000 + 3900}});
  for (bool v2 : {false, true}) {
    SemanticAsrSplitterConfig config;
    config.enable_unpunctuated_fallback_v2 = v2;
    SplitRun run;
    run_splitter(run, words, 100000, config, true, true);
    size_t units = 0;
    for (const json& segment : run.result.segments) units += segment["audio_units"].size();
    EXPECT_EQ(units, 6u);
  }
}

TEST(SplitCorrection, ProgressRisesToTheEnd) {
  zelkor::testing::TempDir dir;
  const json snapshot = long_snapshot(dir, "3", true);
  SplitRun run;
  std::vector<std::pair<double, double>> progress;
  run.result = split_correct_transcription(
      snapshot, 400000, {}, [&](const std::vector<std::string>& t) { return run.fake(t); }, false, nullptr,
      [&](double a, double b) { progress.emplace_back(a, b); }, false);
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress.front(), std::make_pair(0.0, 0.0));
  EXPECT_EQ(progress.back(), std::make_pair(100.0, 100.0));
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::make_pair(20.0, 60.0)), progress.end());
}

TEST(SplitCorrection, CancellationAndProviderFailuresEndTheCall) {
  zelkor::testing::TempDir dir;
  const json snapshot = long_snapshot(dir, "3", true);
  // Cancelled during the embedding stage (after the first provider call answered).
  FakeEmbedding fake;
  fake.cancel_after_calls = 1;
  try {
    split_correct_transcription(
        snapshot, 400000, {}, [&](const std::vector<std::string>& t) { return fake(t); }, true,
        [&] { return fake.cancel_flag.load(); }, nullptr, true);
    FAIL() << "no cancellation";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ASR semantic splitting was cancelled");
  }
  // Cancelled before anything ran.
  const EmbeddingProvider provider = [&](const std::vector<std::string>& t) { return fake(t); };
  EXPECT_THROW(split_correct_transcription(snapshot, 400000, {}, provider, false, [] { return true; }, nullptr, false),
               std::runtime_error);

  using Fault = FakeEmbedding::Fault;
  for (Fault fault : {Fault::kWrongCount, Fault::kMixedLengths, Fault::kNaN, Fault::kZeroVector, Fault::kThrow}) {
    FakeEmbedding bad;
    bad.fault = fault;
    EXPECT_THROW(split_correct_transcription(
                     snapshot, 400000, {}, [&](const std::vector<std::string>& t) { return bad(t); }, false, nullptr,
                     nullptr, false),
                 std::runtime_error);
  }
  EXPECT_THROW(split_correct_transcription(json::object(), 1000, {}, provider, false, nullptr, nullptr, false),
               std::invalid_argument);
}

}  // namespace
}  // namespace semantic_asr_splitter
