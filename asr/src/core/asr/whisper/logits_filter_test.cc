// Logits filtering and token choice on a 20-token vocabulary: text 0–4 (1 is the blank), the
// special tokens 5–12 and timestamps 13–19.
#include "asr/src/core/asr/whisper/logits_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "mlx/ops.h"

namespace asr::whisper {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int64_t kEot = 5;
constexpr int64_t kTs = 13;
constexpr size_t kV = 20;

const WhisperTokenizer& Tok() {
  static const WhisperTokenizer tok = [] {
    WhisperTokenizer t = WhisperTokenizer::FromText("{}", "{}", kV, "");
    t.blank_id = 1;
    t.end_of_text_id = kEot;
    t.start_of_transcript_id = 6;
    t.transcribe_id = 7;
    t.translate_id = 8;
    t.start_of_prev_id = 9;
    t.start_of_lm_id = 10;
    t.no_speech_id = 11;
    t.no_timestamps_id = 12;
    t.timestamp_begin_id = kTs;
    return t;
  }();
  return tok;
}

// The ids whose filtered logit is still finite.
std::vector<int64_t> Allowed(const FilteredLogits& f) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < f.logits.size(); ++i) {
    if (std::isfinite(f.logits[i])) out.push_back(static_cast<int64_t>(i));
  }
  return out;
}

// Text and end of text at `text`, everything else at `other`.
std::vector<float> Logits(float text, float other) {
  std::vector<float> l(kV, other);
  for (int64_t i = 0; i <= kEot; ++i) l[static_cast<size_t>(i)] = text;
  return l;
}

TEST(LogitsFilterTest, BlankStartSpecialTokensAndTimestampsOff) {
  TranscribeOptions o;
  EXPECT_EQ(Allowed(FilterLogits(Logits(0, 0), Tok(), o, {}, kTs, 0, nullptr)), (std::vector<int64_t>{0, 2, 3, 4}));
  EXPECT_EQ(Allowed(FilterLogits(Logits(0, 0), Tok(), o, {2}, kTs, 0, nullptr)),
            (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  o.suppress_blank = false;
  EXPECT_EQ(Allowed(FilterLogits(Logits(0, 0), Tok(), o, {}, kTs, 0, nullptr)),
            (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(LogitsFilterTest, TimestampGrammar) {
  const std::vector<int64_t> text_and_eot{0, 1, 2, 3, 4, 5};
  struct Case {
    std::vector<int64_t> ids;
    int64_t lowest;
    int64_t max_initial_ms;
    std::vector<int64_t> allowed;
  };
  const Case cases[] = {
      // A lone timestamp or a closing pair: no timestamp may follow.
      {{14}, 14, 0, text_and_eot},
      {{2, 14, 15}, 15, 0, text_and_eot},
      // An opening timestamp after text: a timestamp not below the lowest allowed, or the end.
      {{2, 15}, 15, 0, {5, 15, 16, 17, 18, 19}},
      // After text anything, timestamps from the lowest allowed on.
      {{2, 3}, 16, 0, {0, 1, 2, 3, 4, 5, 16, 17, 18, 19}},
      // First step: 30 ms rounds to 2 steps, so 0.00 to 0.04 s stay allowed; 0 turns the rule off.
      {{}, kTs, 30, {0, 2, 3, 4, 13, 14, 15}},
      {{}, kTs, 0, {0, 2, 3, 4, 13, 14, 15, 16, 17, 18, 19}},
  };
  for (const Case& c : cases) {
    TranscribeOptions o;
    o.timestamps = true;
    o.max_initial_timestamp_ms = c.max_initial_ms;
    std::vector<int64_t> allowed = Allowed(FilterLogits(Logits(10, 0), Tok(), o, c.ids, c.lowest, 0, nullptr));
    EXPECT_EQ(allowed, c.allowed) << "ids " << ::testing::PrintToString(c.ids);
  }
}

TEST(LogitsFilterTest, TimestampMassClosesTextEvenAgainstTheProcessor) {
  TranscribeOptions o;
  o.timestamps = true;
  o.max_initial_timestamp_ms = 0;
  o.logits_processor = [](std::vector<float>& logits, const std::vector<int64_t>&) { logits[2] = 100.0f; };
  const FilteredLogits f = FilterLogits(Logits(0, 3), Tok(), o, {3}, kTs, 0, nullptr);
  EXPECT_EQ(Allowed(f), (std::vector<int64_t>{13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(f.logprobs[2], -kInf);
  EXPECT_EQ(f.logprobs[kEot], -kInf);
  // The processor saw the text still open, so the timestamps were normalised against it.
  float mass = 0;
  for (size_t i = kTs; i < kV; ++i) mass += std::exp(f.logprobs[i]);
  EXPECT_LT(mass, 0.01f);
  EXPECT_TRUE(f.unbiased_logprobs.empty() && f.bonus_deltas.empty() && f.pending_bonuses.empty());
  // Text slightly ahead of the whole timestamp mass (3 + ln 7 < 5): the rule does not fire.
  o.logits_processor = nullptr;
  EXPECT_EQ(Allowed(FilterLogits(Logits(5, 3), Tok(), o, {3}, kTs, 0, nullptr)).size(), 13u);
}

TEST(LogitsFilterTest, HotwordBiasKeepsTheUnbiasedDistribution) {
  TranscribeOptions o;
  const auto graph = std::make_shared<const CompiledContextGraph>(CompiledContextGraph::Compile({{0, {2, 3}}}, 1, 64));
  o.context_graph = graph;
  o.context_scorer.start_factor = 1.0f;
  std::vector<float> logits{1, 0, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const FilteredLogits f = FilterLogits(logits, Tok(), o, {4}, kTs, 0, nullptr);
  ASSERT_EQ(f.unbiased_logprobs.size(), kV);
  ASSERT_EQ(f.bonus_deltas.size(), kV);
  EXPECT_GT(f.logprobs[2], f.unbiased_logprobs[2]);

  const TokenChoice c = ProcessLogits(logits, Tok(), o, {4}, kTs, nullptr);
  EXPECT_EQ(c.id, 2);  // the bias overtakes token 0
  EXPECT_EQ(c.selection_logprob, f.logprobs[2]);
  EXPECT_EQ(c.logprob, f.unbiased_logprobs[2]);
  EXPECT_FLOAT_EQ(c.probability, std::exp(f.unbiased_logprobs[2]));
  EXPECT_EQ(c.bonus_delta, f.bonus_deltas[2]);
  EXPECT_EQ(c.pending_bonus, f.pending_bonuses[2]);

  // Without bias the reported and selection log-probabilities agree and carry no bonus.
  const TokenChoice plain = ProcessLogits(logits, Tok(), TranscribeOptions{}, {4}, kTs, nullptr);
  EXPECT_EQ(plain.id, 0);
  EXPECT_EQ(plain.logprob, plain.selection_logprob);
  EXPECT_EQ(plain.bonus_delta, 0.0f);
  EXPECT_EQ(plain.pending_bonus, 0.0f);
}

TEST(LogitsFilterTest, ChoiceStatistics) {
  const std::vector<float> lp{-1.0f, -1.0f, -kInf, -2.0f, -9.0f, -9.0f, -9.0f, -9.0f, -9.0f, -9.0f,
                              -9.0f, -9.0f, -9.0f, -3.0f, -4.0f, -kInf, -kInf, -kInf, -kInf, -kInf};
  const TokenChoice top = ChoiceForToken(lp, 0, &Tok());
  EXPECT_EQ(top.top_id, 0);
  EXPECT_EQ(top.second_id, 1);
  EXPECT_EQ(top.rank, 1);
  EXPECT_EQ(top.margin, 0.0f);
  const TokenChoice tied = ChoiceForToken(lp, 1, &Tok());
  EXPECT_EQ(tied.rank, 1);
  EXPECT_EQ(tied.margin, 0.0f);
  const TokenChoice third = ChoiceForToken(lp, 3, &Tok());
  EXPECT_EQ(third.rank, 3);
  EXPECT_EQ(third.margin, -1.0f);
  // Timestamp statistics: the best timestamp's share of the timestamp mass.
  const double mass = std::exp(-3.0) + std::exp(-4.0);
  EXPECT_EQ(third.timestamp_id, 13);
  EXPECT_NEAR(third.timestamp_mass, mass, 1e-6);
  EXPECT_NEAR(third.timestamp_probability, std::exp(-3.0) / mass, 1e-6);
  const TokenChoice ts = ChoiceForToken(lp, 14, &Tok());
  EXPECT_EQ(ts.timestamp_id, 14);
  EXPECT_FLOAT_EQ(ts.timestamp_probability, std::exp(-4.0f));
  const TokenChoice no_tok = ChoiceForToken(lp, 3, nullptr);
  EXPECT_EQ(no_tok.timestamp_id, 0);
  EXPECT_EQ(no_tok.timestamp_mass, 0.0f);

  std::vector<float> one(kV, -kInf);
  one[4] = 0.0f;
  const TokenChoice alone = ChoiceForToken(one, 4, nullptr);
  EXPECT_EQ(alone.margin, kInf);
  EXPECT_EQ(alone.second_id, -1);
  EXPECT_EQ(alone.second_logprob, -100.0f);

  const auto many = ChoicesForTokens(lp, {3, 0, 3}, &Tok());
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[0].id, 3);
  EXPECT_EQ(many[1].id, 0);
  EXPECT_EQ(many[2].rank, many[0].rank);
}

TEST(LogitsFilterTest, DistributionsAndErrors) {
  const std::vector<float> l{1.0f, -kInf, 2.0f, kInf, std::nanf("")};
  struct Case {
    float t;
    float scale;
  };
  for (const Case& c : {Case{1.0000005f, 1}, Case{0, 1}, Case{-1, 1}, Case{0.5f, 2}}) {
    const auto s = TemperatureScaledLogits(l, c.t);
    EXPECT_EQ(s[0], c.scale) << c.t;
    EXPECT_EQ(s[2], 2 * c.scale) << c.t;
    EXPECT_EQ(s[1], -kInf);
    EXPECT_EQ(s[3], kInf);
    EXPECT_TRUE(std::isnan(s[4]));
  }
  const auto lp = LogProbsFromLogits({0.0f, -kInf, std::nanf(""), 0.0f});
  EXPECT_FLOAT_EQ(lp[0], std::log(0.5f));
  EXPECT_EQ(lp[1], -kInf);
  EXPECT_EQ(lp[2], -kInf);
  EXPECT_FLOAT_EQ(lp[3], std::log(0.5f));
  EXPECT_EQ(LogProbsFromLogits({-kInf, -kInf}), (std::vector<float>{-kInf, -kInf}));

  const TokenChoice stats = TokenStatsFromLogits({0.0f, 0.0f}, 1);
  EXPECT_FLOAT_EQ(stats.probability, 0.5f);
  EXPECT_EQ(stats.top_id, -1);
  EXPECT_EQ(ArgmaxChoiceRestricted({3.0f, 5.0f, 5.0f}, {9, 2, 1}).id, 2);

  auto message = [](auto&& f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { TokenStatsFromLogits({0.0f}, 1); }), "Token id is out of logits range");
  EXPECT_EQ(message([] { ChoiceForToken({0.0f}, -1, nullptr); }), "Token id is out of logprobs range");
  EXPECT_EQ(message([] { ArgmaxChoiceFromLogitsAndLogprobs({}, {}, nullptr); }), "Cannot argmax empty logits");
  EXPECT_EQ(message([] { ArgmaxChoiceRestricted({0.0f}, {}); }), "Cannot detect language without language tokens");
  EXPECT_EQ(message([] { LastLogitsVector(mlx::core::zeros({2, 1, 3})); }), "Expected logits [1,T,V]");
  EXPECT_EQ(message([] { LastLogitsRows(mlx::core::zeros({2, 3}), nullptr); }), "Expected logits [A,T,V]");
  // NaN never wins the arg-max.
  EXPECT_EQ(ArgmaxChoiceFromLogitsAndLogprobs({std::nanf(""), 1.0f, 2.0f}, {0.0f, 0.0f, 0.0f}, nullptr).id, 2);
}

TEST(LogitsFilterTest, DrawsAreReproducible) {
  // One draw takes two engine outputs, also over a single weight.
  std::mt19937 a(7);
  std::mt19937 b(7);
  EXPECT_EQ(DrawDiscrete({1.0}, a), 0u);
  b.discard(2);
  EXPECT_EQ(a(), b());
  // The index is the number of running sums at most u.
  std::mt19937 c(11);
  std::mt19937 d(11);
  const double lo = d();
  const double hi = d();
  const double u = (lo + hi * 4294967296.0) * 0x1p-64;
  EXPECT_EQ(DrawDiscrete({1.0, 1.0, 2.0}, c), static_cast<size_t>((0.25 <= u) + (0.5 <= u)));

  TranscribeOptions o;
  std::mt19937 e1(3);
  std::mt19937 e2(3);
  const auto once = ProcessLogitsSampleK(Logits(0, 0), Tok(), o, {2}, kTs, 0, e1, false, nullptr);
  ASSERT_EQ(once.size(), 1u);
  const auto first = ProcessLogitsSampleK(Logits(0, 0), Tok(), o, {2}, kTs, 8, e1, false, nullptr);
  const auto fast = ProcessLogitsSampleK(Logits(0, 0), Tok(), o, {2}, kTs, 0, e2, true, nullptr);
  const auto again = ProcessLogitsSampleK(Logits(0, 0), Tok(), o, {2}, kTs, 8, e2, true, nullptr);
  EXPECT_EQ(fast[0].id, once[0].id);
  EXPECT_EQ(fast[0].rank, 0);
  ASSERT_EQ(first.size(), 8u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].id, again[i].id);
    EXPECT_LE(first[i].id, kEot);  // only text and the end of text are allowed
    EXPECT_EQ(first[i].rank, 1);   // all allowed tokens are tied
  }
  std::mt19937 s1(5);
  std::mt19937 s2(5);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ProcessLogitsSample(Logits(0, 0), Tok(), o, {2}, kTs, 0.7f, s1, nullptr).id,
              ProcessLogitsSample(Logits(0, 0), Tok(), o, {2}, kTs, 0.7f, s2, nullptr).id);
  }
}

TEST(LogitsFilterTest, TopKOrdersByValueThenId) {
  TranscribeOptions o;
  std::vector<float> l = Logits(0, 0);
  l[3] = 1.0f;
  const auto all = ProcessLogitsTopK(l, Tok(), o, {2}, kTs, 100, false, nullptr);
  ASSERT_EQ(all.size(), kV);
  std::vector<int64_t> ids;
  for (const auto& c : all) ids.push_back(c.id);
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 7), (std::vector<int64_t>{3, 0, 1, 2, 4, 5, 6}));
  EXPECT_EQ(all[2].rank, 2);  // counted: tied with the entry before it
  const auto fast = ProcessLogitsTopK(l, Tok(), o, {2}, kTs, 3, true, nullptr);
  ASSERT_EQ(fast.size(), 3u);
  EXPECT_EQ(fast[2].id, 1);
  EXPECT_EQ(fast[2].rank, 3);  // the position in the list
  EXPECT_EQ(ProcessLogitsTopK(l, Tok(), o, {2}, kTs, 0, false, nullptr).size(), 1u);
  EXPECT_TRUE(ProcessLogitsTopK({}, Tok(), o, {2}, kTs, 4, false, nullptr).empty());
}

TEST(LogitsFilterTest, LogitsHelpers) {
  namespace mx = mlx::core;
  const mx::array logits = mx::reshape(mx::arange(0, 24, mx::float16), {2, 3, 4});
  LogitsMaterializeProfile profile;
  const auto rows = LastLogitsRows(logits, &profile);
  EXPECT_EQ(rows, (std::vector<std::vector<float>>{{8, 9, 10, 11}, {20, 21, 22, 23}}));
  EXPECT_EQ(profile.calls, 1u);
  EXPECT_EQ(profile.values, 8u);
  EXPECT_EQ(LastLogitsVector(mx::slice(logits, {1, 0, 0}, {2, 3, 4})), (std::vector<float>{20, 21, 22, 23}));
  const mx::array tokens = MakeTokens({5, 7});
  EXPECT_EQ(tokens.shape(), (mx::Shape{1, 2}));
  EXPECT_EQ(tokens.dtype(), mx::int32);
  EXPECT_EQ(MakeSingleStepTokenBatch({5, 7, 9}).shape(), (mx::Shape{3, 1}));
}

}  // namespace
}  // namespace asr::whisper
