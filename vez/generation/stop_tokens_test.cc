// Greedy selection, stop matching, the non-finite guard and the generated-token stop callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mlx/mlx.h"
#include "vez/generation/generation_testing.h"
#include "vez/generation/stop_tokens.h"
#include "vez/generation/token_stop_callback.h"

namespace {

namespace mx = mlx::core;
using vez::generation::testing::ErrorOf;
using vez::generation::testing::Ints;
using namespace vez::generation;
using ::testing::HasSubstr;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(StopTokenMatcher, AnswersWhetherEveryIdIsAStopIdOnBothForms) {
  struct Case {
    std::vector<int64_t> stops;
    mx::array ids;
    bool want;
  };
  const std::vector<Case> cases = {
      {{7}, mx::array({5, 7}), false},
      {{7}, mx::array({7, 7}), true},
      {{7}, mx::zeros({0}, mx::int32), false},
      {{}, mx::array({7}), false},
      {{}, mx::zeros({2, 3, 4}, mx::float32), false},  // no stop ids: any input, even a malformed one
      {{-1, 3}, mx::array({-1}, mx::int32), true},     // -1 after sign extension
      {{-1}, mx::array({static_cast<int64_t>(-1)}, mx::int64), true},
      {{2, 9}, mx::array({9, 2, 9, 2}, {2, 2}, mx::int64), true},
      {{2147483647, -2147483648LL}, mx::array({2147483647}), true},
  };
  for (const Case& c : cases) {
    const StopTokenMatcher matcher(c.stops);
    EXPECT_EQ(matcher.ShouldStop(c.ids), c.want);
    EXPECT_EQ(ShouldStopOnCurrentTokenIds(c.ids, c.stops), c.want);
    const mx::array lazy = matcher.BuildShouldStopArray(c.ids);
    EXPECT_EQ(lazy.shape(), (mx::Shape{1, 1}));
    EXPECT_EQ(lazy.item<bool>(), c.want);
  }
  EXPECT_EQ(ErrorOf([] { StopTokenMatcher({5, 2147483648LL}); }), "Stop token id exceeds int32 range");
  EXPECT_EQ(ErrorOf([] { ShouldStopOnCurrentTokenIds(mx::array({1}), {-2147483649LL}); }),
            "Stop token id exceeds int32 range");
  EXPECT_FALSE(StopTokenMatcher({}).stop_token_array().has_value());
}

TEST(GreedySelection, TakesTheLastPositionAndTheLowestOfEqualMaxima) {
  std::vector<float> v(2 * 3 * 10, 0.0f);
  v[0 * 30 + 2 * 10 + 8] = 4;  // row 0, last position: maxima at 3 and 8
  v[0 * 30 + 2 * 10 + 3] = 4;
  v[0 * 30 + 0 * 10 + 1] = 9;  // an earlier position is ignored
  v[1 * 30 + 2 * 10 + 6] = 1;
  const mx::array logits(v.begin(), {2, 3, 10}, mx::float32);
  EXPECT_EQ(SliceLastTokenLogits(logits).shape(), (mx::Shape{2, 1, 10}));
  const mx::array ids = SelectGreedyTokenIds(logits);
  EXPECT_EQ(ids.shape(), (mx::Shape{2, 1}));
  EXPECT_EQ(ids.dtype(), mx::int32);
  EXPECT_EQ(Ints(ids), (std::vector<int32_t>{3, 6}));
  const mx::array flat = mx::zeros({2, 10});
  EXPECT_EQ(SliceLastTokenLogits(flat).id(), flat.id());  // rank 2 is returned itself
  EXPECT_EQ(SelectGreedyTokenIds(flat).shape(), (mx::Shape{2, 1}));

  EXPECT_EQ(SliceLastTokenLogitsPrefix(logits, 4).shape(), (mx::Shape{2, 1, 4}));
  EXPECT_EQ(SliceLastTokenLogitsPrefix(flat, 20).shape(), (mx::Shape{2, 1, 10}));
  const GreedyStepTrace trace = BuildGreedyStepTrace(logits, 17, 0);
  EXPECT_FALSE(trace.logits_prefix || trace.should_stop || trace.non_finite_mask);
  EXPECT_EQ(trace.cache_offset, 17u);
  EXPECT_EQ(BuildGreedyStepTrace(logits, 0, 4).logits_prefix->shape(), (mx::Shape{2, 1, 4}));

  const std::string rank = "Greedy sampling logits must be rank-2 [batch, vocab] or rank-3 [batch, seq, vocab]";
  EXPECT_EQ(ErrorOf([] { SliceLastTokenLogits(mx::zeros({1, 0, 10})); }),
            "Greedy sampling logits sequence dimension must be non-empty");
  EXPECT_EQ(ErrorOf([] { SliceLastTokenLogits(mx::zeros({1, 10, 0})); }),
            "Greedy sampling logits vocabulary dimension must be non-empty");
  EXPECT_EQ(ErrorOf([] { SelectGreedyTokenIds(mx::zeros({1, 0})); }),
            "Greedy sampling logits vocabulary dimension must be non-empty");
  EXPECT_EQ(ErrorOf([] { SliceLastTokenLogits(mx::zeros({1, 1, 1, 4})); }), rank);
  EXPECT_EQ(ErrorOf([] { SliceLastTokenLogits(mx::zeros({4})); }), rank);
  EXPECT_EQ(SliceLastTokenLogits(mx::zeros({0, 4})).shape(), (mx::Shape{0, 4}));
}

TEST(NonFiniteGuard, ForcesTheStopTokenOnRowsWhoseChosenLogitIsNotFinite) {
  const float nan = std::nanf("");
  const mx::array logits({1.0f, nan, 2.0f, -kInf, 0.5f, 3.0f, kInf, 0.0f, 1.0f}, {3, 3});
  const mx::array chosen({1, 0, 0}, {3, 1}, mx::int32);
  const mx::array mask = BuildSelectedTokenNonFiniteMask(logits, chosen);
  EXPECT_EQ(mask.shape(), (mx::Shape{3, 1}));
  EXPECT_EQ(mask.to_vector<bool>(), (std::vector<bool>{true, true, true}));
  const mx::array finite_mask = BuildSelectedTokenNonFiniteMask(logits, mx::array({0, 2, 2}, mx::int32));  // rank 1
  EXPECT_EQ(finite_mask.to_vector<bool>(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(Ints(ForceTokenIdsOnMask(chosen, mx::array({true, false, true}, {3, 1}), 151645)),
            (std::vector<int32_t>{151645, 0, 151645}));
  EXPECT_EQ(Ints(ForceTokenIdsOnMask(chosen, finite_mask, 7)), (std::vector<int32_t>{1, 0, 0}));

  // A greedy step over a row whose arg-max is NaN: the guard the generators run replaces it.
  const mx::array ids = SelectGreedyTokenIds(logits);
  const mx::array guard = BuildSelectedTokenNonFiniteMask(logits, ids);
  EXPECT_EQ(guard.to_vector<bool>(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Ints(ForceTokenIdsOnMask(ids, guard, 2)), (std::vector<int32_t>{2, 2, 2}));

  EXPECT_EQ(ErrorOf([&] { BuildSelectedTokenNonFiniteMask(logits, mx::zeros({3, 2}, mx::int32)); }),
            "Selected token ids must have shape [batch, 1]");
  EXPECT_EQ(ErrorOf([&] { BuildSelectedTokenNonFiniteMask(logits, mx::zeros({2}, mx::int32)); }),
            "Selected token ids must have shape [batch, 1]");
  EXPECT_EQ(ErrorOf([&] { ForceTokenIdsOnMask(chosen, guard, 1LL << 31); }),
            "Non-finite-logits stop token id exceeds int32 range");
}

TEST(GeneratedTokenIds, StartEmptyAndJoinPieces) {
  const mx::array empty = BuildEmptyGeneratedTokenIds(2);
  EXPECT_EQ(empty.shape(), (mx::Shape{2, 0}));
  EXPECT_EQ(empty.dtype(), mx::int32);
  EXPECT_EQ(ConcatenateGeneratedTokenIds({}, 2).shape(), (mx::Shape{2, 0}));
  const mx::array one = mx::zeros({2, 1}, mx::int64);
  EXPECT_EQ(ConcatenateGeneratedTokenIds({one}, 2).id(), one.id());
  EXPECT_EQ(ConcatenateGeneratedTokenIds({mx::zeros({2, 1}, mx::int32), mx::ones({2, 3}, mx::int32)}, 2).shape(),
            (mx::Shape{2, 4}));
}

TEST(GeneratedTokenStop, FindsForbiddenSuffixesAndRepeatingPatterns) {
  using R = GeneratedTokenStopReason;
  const GeneratedTokenRepetitionConfig rep{1, 4, 3, 0};
  struct Case {
    GeneratedTokenStopConfig config;
    std::vector<int64_t> ids;
    GeneratedTokenStopDecision want;
  };
  const std::vector<Case> cases = {
      {{{{7, 8}, {8}}, std::nullopt}, {1, 7, 8}, {R::kForbiddenSuffix, 2, 1}},
      {{{{8}, {7, 8}}, std::nullopt}, {1, 7, 8}, {R::kForbiddenSuffix, 2, 1}},  // the longest wins
      {{{{7, 8}, {8}}, std::nullopt}, {1, 9, 8}, {R::kForbiddenSuffix, 1, 1}},
      {{{{1, 7, 8}}, std::nullopt}, {7, 8}, {}},  // longer than the ids
      {{{}, rep}, {5, 1, 2, 1, 2, 1, 2}, {R::kRepetition, 2, 3}},
      {{{}, rep}, {9, 9, 9}, {R::kRepetition, 1, 3}},
      {{{}, rep}, {9, 9}, {}},
      {{{}, GeneratedTokenRepetitionConfig{1, 4, 3, 6}}, {9, 9, 9}, {}},       // six copies needed for p = 1
      {{{}, GeneratedTokenRepetitionConfig{1, 4, 3, 6}}, {9, 9, 9, 9, 9, 9}, {R::kRepetition, 1, 6}},
      {{{{9}}, rep}, {9, 9, 9}, {R::kForbiddenSuffix, 1, 1}},  // a suffix is reported first
      {{{}, rep}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto callback = MakeGeneratedTokenStopCallback(c.config);
    ASSERT_TRUE(callback);
    const GeneratedTokenStopDecision d = callback(c.ids);
    EXPECT_EQ(d.reason, c.want.reason);
    EXPECT_EQ(d.pattern_tokens, c.want.pattern_tokens);
    EXPECT_EQ(d.repetitions, c.want.repetitions);
  }
  EXPECT_FALSE(MakeGeneratedTokenStopCallback({}));

  const auto refused = [](const GeneratedTokenStopConfig& config) {
    try {
      MakeGeneratedTokenStopCallback(config);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refused({{{1}, {}}, std::nullopt}), "generated token forbidden suffix must not be empty");
  EXPECT_EQ(refused({{}, GeneratedTokenRepetitionConfig{0, 2, 2, 0}}),
            "generated token repetition min_pattern_tokens must be positive");
  EXPECT_EQ(refused({{}, GeneratedTokenRepetitionConfig{3, 2, 2, 0}}),
            "generated token repetition max_pattern_tokens must be at least min_pattern_tokens");
  EXPECT_EQ(refused({{}, GeneratedTokenRepetitionConfig{1, 2, 1, 0}}),
            "generated token repetition min_repetitions must be at least two");
}

}  // namespace
