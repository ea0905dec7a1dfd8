// Edge cases of the oversized split, the unpunctuated split and the short-sentence merge that
// the reference comparison does not pin down.
#include <gtest/gtest.h>

#include <stdexcept>

#include "reranker/semantic_asr_splitter/sentence_splitting.h"
#include "reranker/semantic_asr_splitter/short_merge.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;

struct Word {
  const char* text;
  int64_t start, end;
  const char* speaker = nullptr;
  bool fallback = false;
};

std::vector<CorrectToken> tokens_of(const std::vector<Word>& words) {
  std::vector<CorrectToken> tokens;
  for (size_t i = 0; i < words.size(); ++i) {
    CorrectToken t;
    t.id = "t" + std::to_string(i);
    t.text = words[i].text;
    t.start_ms = words[i].start;
    t.end_ms = words[i].end;
    if (words[i].speaker) t.speaker = words[i].speaker;
    t.fallback_boundary = words[i].fallback;
    t.order = i;
    tokens.push_back(t);
  }
  return tokens;
}

Piece all_of(const std::vector<CorrectToken>& tokens) {
  Piece p;
  for (size_t i = 0; i < tokens.size(); ++i) p.push_back(i);
  return p;
}

struct Splitter {
  testing::FakeEmbedding fake;
  EmbeddingCache cache{[this](const std::vector<std::string>& t) { return fake(t); }, nullptr};
  json log = json::array();
  SemanticAsrSplitterConfig config;

  std::vector<std::string> oversized(const std::vector<CorrectToken>& tokens) {
    std::vector<SentenceUnit> units = {make_sentence(tokens, all_of(tokens), 0)};
    std::vector<std::string> texts;
    for (const SentenceUnit& u : split_oversized_sentences(units, tokens, config, cache, log, nullptr, nullptr))
      texts.push_back(u.text);
    return texts;
  }
};

TEST(OversizedSplit, LimitsPreservedSentencesAndSingleTokens) {
  Splitter s;
  // Exactly the limit stays whole; one millisecond more is cut.
  EXPECT_EQ(s.oversized(tokens_of({{"cook pasta,", 0, 7000}, {"team goal", 7000, 15000}})).size(), 1u);
  EXPECT_EQ(s.oversized(tokens_of({{"cook pasta,", 0, 7000}, {"team goal", 7000, 15001}})).size(), 2u);
  // One token has nowhere to cut.
  EXPECT_EQ(s.oversized(tokens_of({{"long", 0, 40000}})).size(), 1u);
  // A complete sentence up to 24 s without a large gap stays whole; a 2501 ms gap undoes that.
  EXPECT_EQ(s.oversized(tokens_of({{"cook pasta,", 0, 8000}, {"then team goal.", 10500, 20000}})).size(), 1u);
  EXPECT_EQ(s.oversized(tokens_of({{"cook pasta,", 0, 8000}, {"then team goal.", 10501, 20000}})).size(), 2u);
}

TEST(OversizedSplit, CandidateSourcesAndCounts) {
  Splitter s;
  // Allowed punctuation on both sides of the target: two candidates scored.
  s.oversized(tokens_of({{"cook pasta", 0, 6000}, {"sauce oven,", 6000, 16000}, {"team goal,", 16000, 22000}, {"ball match", 22000, 28000}}));
  ASSERT_EQ(s.log.size(), 2u);
  EXPECT_EQ(s.log[0]["candidate_source"], "nearest_allowed_punctuation");
  EXPECT_EQ(s.log[0]["candidate_count"], 2);
  EXPECT_EQ(s.log[0]["cut_after_token_id"], "t1");  // the topic change has the larger jump

  // Closing quotes after a comma still allow the cut; a lone quote does not.
  EXPECT_TRUE(ends_with_allowed_punctuation("pasta,\u201d"));
  EXPECT_FALSE(ends_with_allowed_punctuation("\""));
  EXPECT_TRUE(ends_with_allowed_punctuation("好。"));
  EXPECT_FALSE(ends_with_allowed_punctuation("3.5"));

  // No punctuation: a large gap wins even next to a short side; a semicolon token never cuts.
  Splitter g;
  g.oversized(tokens_of({{"cook", 0, 1000}, {"pasta", 3600, 9000}, {"sauce", 9000, 17000}}));
  ASSERT_FALSE(g.log.empty());
  EXPECT_EQ(g.log[0]["candidate_source"], "large_gap_fallback");
  EXPECT_EQ(g.log[0]["cut_after_token_id"], "t0");
  Splitter semi;
  semi.oversized(tokens_of({{"cook;", 0, 1000}, {"pasta", 3600, 9000}, {"sauce", 9000, 17000}}));
  ASSERT_FALSE(semi.log.empty());
  EXPECT_EQ(semi.log[0]["candidate_source"], "semantic_fallback");
  EXPECT_EQ(semi.log[0]["cut_after_token_id"], "t1");

  // Speaker changes and source segment ends come before pauses; one candidate when the
  // configured count is below 2.
  Splitter b;
  b.config.split_max_candidates = 0;
  b.oversized(tokens_of({{"cook", 0, 5000, "A"}, {"pasta", 5100, 10000, "A"}, {"sauce", 10000, 15000, "B"}, {"oven", 15000, 20000, "B"}}));
  ASSERT_FALSE(b.log.empty());
  EXPECT_EQ(b.log[0]["candidate_source"], "source_asr_boundary");
  EXPECT_EQ(b.log[0]["candidate_count"], 1);
  EXPECT_EQ(b.log[0]["cut_after_token_id"], "t1");
}

TEST(UnpunctuatedSplit, SafeCandidatesQualitiesAndOverlaps) {
  Splitter s;
  s.config.enable_unpunctuated_fallback_v2 = true;
  // An overlapping word is never a candidate, nor is a plain position safe; a speaker change is
  // raised to quality 0.9; a large gap has quality 1.
  const auto tokens = tokens_of({{"cook", 0, 5000, "A"},
                                 {"pasta", 5000, 6500, "A"},
                                 {"sauce", 6000, 11000, "A"},
                                 {"team", 11000, 16000, "B"},
                                 {"goal", 19000, 24000, "B"}});
  std::vector<std::string> pieces = s.oversized(tokens);
  ASSERT_FALSE(s.log.empty());
  const json& head = s.log[0];
  EXPECT_EQ(head["event"], "unpunctuated_global_candidates");
  EXPECT_EQ(head["overlap_rejected_count"], 1);
  EXPECT_EQ(head["raw_candidate_count"], 3);
  EXPECT_EQ(head["safe_candidate_count"], 2);
  EXPECT_EQ(s.log[1]["candidate_source"], "speaker_change");
  EXPECT_GE(s.log[1]["quality"].get<double>(), 0.9);
  EXPECT_EQ(s.log[2]["candidate_source"], "large_gap");
  EXPECT_EQ(s.log[2]["quality"], 1.0);
  // Cutting at both or only at the speaker change cost the same: the fewer pieces win.
  EXPECT_EQ(pieces, (std::vector<std::string>{"cook pasta sauce", "team goal"}));

  // Two segment ends 1000 ms apart: the left loses 0.21 of its quality.
  Splitter a;
  a.config.enable_unpunctuated_fallback_v2 = true;
  a.oversized(tokens_of({{"cook", 0, 6000}, {"pasta", 6000, 12000, nullptr, true}, {"sauce", 12000, 13000, nullptr, true},
                         {"oven", 13000, 19000}}));
  ASSERT_GE(a.log.size(), 2u);
  EXPECT_EQ(a.log[1]["right_anchor_duration_ms"], 1000);
  EXPECT_NEAR(a.log[1]["short_right_penalty"].get<double>(), 0.21, 1e-12);

  // No safe position: the candidates are logged and the piece comes back whole.
  Splitter none;
  none.config.enable_unpunctuated_fallback_v2 = true;
  EXPECT_EQ(none.oversized(tokens_of({{"cook", 0, 6000}, {"pasta", 6000, 12000}, {"sauce", 12000, 18000}})).size(), 1u);
  ASSERT_EQ(none.log.size(), 1u);
  EXPECT_EQ(none.log[0]["safe_candidate_count"], 0);
}

TEST(ShortMerge, ThresholdBothShortAndLimits) {
  SemanticAsrSplitterConfig config;
  // Units whose neighbour similarities are 0.1 .. 0.5: the threshold at quantile 0.35 is 0.24.
  std::vector<std::vector<float>> vectors;
  std::vector<SentenceUnit> units;
  const double sims[] = {0.1, 0.2, 0.3, 0.4, 0.5};
  // Vectors in 2-D at angles whose consecutive cosines are the similarities above.
  double angle = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) angle += std::acos(sims[i - 1]);
    vectors.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
    SentenceUnit u;
    u.index = i;
    u.start_ms = i * 20000;
    u.end_ms = u.start_ms + 8000;  // long units: nothing merges
    u.text = "unit" + std::to_string(i);
    u.token_indices = {static_cast<size_t>(i)};
    units.push_back(u);
  }
  json log = json::array();
  EXPECT_EQ(merge_short_sentences(units, vectors, config, log).size(), 6u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NEAR(log[0]["similarity_threshold"].get<double>(), 0.24, 1e-6);

  // Two short, dissimilar units merge (both short); a sentence end inside the joined text stops it.
  const auto two = [](const char* a, const char* b, int64_t second_end) {
    std::vector<SentenceUnit> u(2);
    u[0] = {0, 0, 3000, a, {0}, std::nullopt};
    u[1] = {1, 3100, second_end, b, {1}, std::nullopt};
    return u;
  };
  const std::vector<std::vector<float>> far = {{1, 0}, {0, 1}};
  json l2 = json::array();
  EXPECT_EQ(merge_short_sentences(two("we cook", "the team", 6000), far, config, l2).size(), 1u);
  EXPECT_EQ(l2[1]["left_sentence_ids"], json::array({0, 0}));
  json l3 = json::array();
  EXPECT_EQ(merge_short_sentences(two("we cook.", "the team", 6000), far, config, l3).size(), 2u);
  json l4 = json::array();
  EXPECT_EQ(merge_short_sentences(two("we cook", "the team.", 6000), far, config, l4).size(), 1u);
  // Beyond 15 s only with an ultra-short side and within 18 s.
  json l5 = json::array();
  EXPECT_EQ(merge_short_sentences(two("a", "b", 17000), {{1, 0}, {1, 0}}, config, l5).size(), 2u);
  std::vector<SentenceUnit> ultra(2);
  ultra[0] = {0, 0, 2000, "a", {0}, std::nullopt};
  ultra[1] = {1, 2100, 17900, "b", {1}, std::nullopt};
  json l6 = json::array();
  EXPECT_EQ(merge_short_sentences(ultra, {{1, 0}, {1, 0}}, config, l6).size(), 1u);
  ultra[1].end_ms = 18100;
  json l7 = json::array();
  EXPECT_EQ(merge_short_sentences(ultra, {{1, 0}, {1, 0}}, config, l7).size(), 2u);
  // Different embedding lengths inside one span are refused.
  std::vector<SentenceUnit> three(3);
  three[0] = {0, 0, 1000, "a", {0}, std::nullopt};
  three[1] = {1, 1000, 2000, "b", {1}, std::nullopt};
  three[2] = {2, 2000, 3000, "c", {2}, std::nullopt};
  json l8 = json::array();
  EXPECT_THROW(merge_short_sentences(three, {{1, 0}, {1, 0}, {1, 0, 0}}, config, l8), std::runtime_error);
}

}  // namespace
}  // namespace semantic_asr_splitter
