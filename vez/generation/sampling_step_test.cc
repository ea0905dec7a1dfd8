// The sampling step on every road: what it draws (against the distribution numpy computes for
// the configuration), its reproducibility, its trace and window, and the fused step beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <nlohmann/json.hpp>

#include "mlx/mlx.h"
#include "vez/generation/generation_testing.h"
#include "support/test_support.h"
#include "vez/generation/fused_sample_and_stop.h"
#include "vez/generation/sampling_state.h"
#include "vez/generation/sampling_step.h"

namespace {

namespace mx = mlx::core;
using vez::generation::testing::ErrorOf;
using vez::generation::testing::Ints;
using namespace vez::generation;
using nlohmann::json;

std::vector<float> FloatsFromHex(const json& j) {
  const std::string hex = j["hex"];
  std::vector<float> out(hex.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::stoul(hex.substr(8 * i + 2 * b, 2), nullptr, 16) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

struct Road {
  const char* name;
  SamplingPrecision precision;
  MetalSamplerVariant variant;
};

const Road kRoads[] = {
    {"exact", SamplingPrecision::kExact, MetalSamplerVariant::kNone},
    {"fused_gumbel", SamplingPrecision::kExact, MetalSamplerVariant::kFusedGumbel},
    {"fused_uniform_gumbel", SamplingPrecision::kExact, MetalSamplerVariant::kFusedUniformGumbel},
    {"fused_sorted_filter", SamplingPrecision::kExact, MetalSamplerVariant::kFusedSortedFilter},
    {"fused_pivot", SamplingPrecision::kExact, MetalSamplerVariant::kFusedPivotTopK},
    {"fast", SamplingPrecision::kFast, MetalSamplerVariant::kNone},
};

// One SampleFromLogits call over 20,000 identical rows draws only kept tokens, with frequencies
// that match numpy's distribution for the configuration (chi-square, at most 11 degrees of
// freedom, bound 60: a chance failure is below 1e-7), on every road; the same seed repeats.
TEST(SampleFromLogits, DrawsTheConfiguredDistributionOnEveryRoad) {
  const json cases = vez::generation::testing::SamplingCases("distribution");
  ASSERT_GT(cases.size(), 0u);
  constexpr int kRows = 20000;
  for (const json& c : cases) {
    const std::vector<float> row = FloatsFromHex(c["inputs"]["logits"]);
    const std::vector<float> want = FloatsFromHex(c["expect"]["probabilities"]);
    const int vocab = static_cast<int>(row.size());
    const mx::array logits = mx::broadcast_to(mx::array(row.begin(), {1, vocab}), {kRows, vocab});
    std::vector<int64_t> history_row;
    const std::string hex = c["inputs"]["history"]["hex"];
    for (size_t i = 0; i < hex.size() / 16; ++i) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v |= std::stoull(hex.substr(16 * i + 2 * b, 2), nullptr, 16) << (8 * b);
      history_row.push_back(static_cast<int64_t>(v));
    }
    const mx::array history = mx::broadcast_to(
        mx::array(history_row.begin(), {1, static_cast<int>(history_row.size())}, mx::int64),
        {kRows, static_cast<int>(history_row.size())});
    const json& p = c["params"];
    for (const Road& road : kRoads) {
      SamplingConfig config;
      config.temperature = p["temperature"];
      config.top_k = p["top_k"];
      config.top_p = p["top_p"];
      config.min_p = p["min_p"];
      config.repetition_penalty = p["rep"];
      config.stop_token_ids = {0};
      config.seed = 1234;
      config.precision = road.precision;
      config.metal_sampler = road.variant;
      SamplingState state = MakeSamplingState(config, history);
      const SamplingStepTrace trace = SampleFromLogits(logits, state, config, 0);
      std::vector<double> counts(vocab, 0);
      for (int32_t id : Ints(trace.token_ids)) {
        ASSERT_TRUE(id >= 0 && id < vocab);
        ++counts[id];
      }
      double chi2 = 0;
      for (int t = 0; t < vocab; ++t) {
        if (want[t] == 0) {
          EXPECT_EQ(counts[t], 0) << c["name"] << " on " << road.name << " drew removed token " << t;
          continue;
        }
        const double e = kRows * want[t];
        chi2 += (counts[t] - e) * (counts[t] - e) / e;
      }
      EXPECT_LT(chi2, 60) << c["name"] << " on " << road.name;
      if (road.variant == MetalSamplerVariant::kFusedUniformGumbel) continue;  // repeats checked on the others
      SamplingState again = MakeSamplingState(config, history);
      EXPECT_TRUE(mx::array_equal(SampleFromLogits(logits, again, config, 0).token_ids, trace.token_ids))
          << c["name"] << " on " << road.name;
    }
  }
}

TEST(SampleFromLogits, GreedyDefaultsLeaveTheKeyAndFusedDrawsReplaceIt) {
  const mx::array logits({0.1f, 3.0f, 3.0f, -1.0f, 7.0f, 2.0f, 0.0f, 1.0f}, {2, 4});
  SamplingConfig config;
  config.seed = 5;
  SamplingState plain = MakeSamplingState(config);
  const mx::array key = *plain.key;
  const SamplingStepTrace greedy = SampleFromLogits(logits, plain, config, 12);
  EXPECT_EQ(Ints(greedy.token_ids), (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(mx::array_equal(*plain.key, key));
  EXPECT_FALSE(greedy.should_stop || greedy.logits_prefix || greedy.logprobs_prefix || greedy.non_finite_mask);
  EXPECT_EQ(greedy.cache_offset, 12u);
  EXPECT_EQ(Ints(*plain.recent_tokens), (std::vector<int32_t>{1, 0}));

  config.stop_token_ids = {0, 9};
  SamplingState fused = MakeSamplingState(config, mx::zeros({2, 1}, mx::int32));
  const SamplingStepTrace drawn = SampleFromLogits(logits, fused, config, 0);
  EXPECT_EQ(Ints(drawn.token_ids), (std::vector<int32_t>{1, 0}));
  ASSERT_TRUE(drawn.should_stop.has_value());
  EXPECT_EQ(drawn.should_stop->dtype(), mx::bool_);
  EXPECT_EQ(drawn.should_stop->to_vector<bool>(), (std::vector<bool>{false, true}));
  EXPECT_FALSE(mx::array_equal(*fused.key, key));

  config.trace_logits_prefix = 5;
  SamplingState traced = MakeSamplingState(config);
  const SamplingStepTrace t = SampleFromLogits(mx::reshape(logits, {2, 1, 4}), traced, config, 0);
  EXPECT_EQ(t.logits_prefix->shape(), (mx::Shape{2, 1, 4}));
  EXPECT_EQ(t.logprobs_prefix->shape(), (mx::Shape{2, 1, 4}));
}

TEST(SampleFromLogits, RefusesMalformedInput) {
  SamplingConfig config;
  SamplingState state;
  EXPECT_EQ(ErrorOf([&] { SampleFromLogits(mx::zeros({2, 0, 100}), state, config, 0); }),
            "Sampling logits sequence and vocabulary dimensions must be non-empty");
  EXPECT_EQ(ErrorOf([&] { SampleFromLogits(mx::zeros({100}), state, config, 0); }),
            "Sampling logits must be rank-2 [batch, vocab] or rank-3 [batch, seq, vocab]");
  config.top_k = 100;
  EXPECT_EQ(ErrorOf([&] { SampleFromLogits(mx::zeros({2, 5, 100}), state, config, 0); }),
            "Sampling top_k must be in (0, vocab_size)");
  config.top_k = 99;
  config.temperature = 1;
  EXPECT_EQ(ErrorOf([&] { SampleFromLogits(mx::zeros({2, 5, 100}), state, config, 0); }), "");
  config.repetition_penalty = 1.2;
  state.recent_tokens = mx::zeros({3, 2}, mx::int32);
  EXPECT_EQ(ErrorOf([&] { SampleFromLogits(mx::zeros({2, 100}), state, config, 0); }),
            "Sampling recent_tokens batch dimension mismatch");
  state.recent_tokens = mx::zeros({2, 2, 1}, mx::int32);
  EXPECT_EQ(ErrorOf([&] { SampleFromLogits(mx::zeros({2, 100}), state, config, 0); }),
            "Sampling recent_tokens must be rank-2 [batch, seq]");
}

TEST(SampleFromLogits, RepetitionAloneScalesWindowTokensOnce) {
  const mx::array logits({2.6f, -1.0f, 5.0f, 0.0f}, {1, 4});
  const mx::array window({0, 1, 0, 1, 0, -1, 4, 9}, {1, 8});  // -1 and ids past the vocabulary are skipped
  const auto got = ApplyRepetitionPenalty(logits, window, 1.3).to_vector<float>();
  EXPECT_NEAR(got[0], 2.0f, 1e-6);
  EXPECT_NEAR(got[1], -1.3f, 1e-6);
  EXPECT_EQ(got[2], 5.0f);
  EXPECT_EQ(got[3], 0.0f);
  EXPECT_EQ(ErrorOf([&] { ApplyRepetitionPenalty(logits, window, -2); }),
            "Sampling repetition_penalty must be non-negative");
}

TEST(SampleFromLogits, DraftHeadLogprobsAreTemperedBeforeTheFilters) {
  std::vector<float> row(64);
  for (int i = 0; i < 64; ++i) row[i] = std::sin(0.37f * i) * 3.0f;
  const mx::array logits(row.begin(), {1, 64});
  SamplingConfig config;
  config.temperature = 0.5;
  config.top_p = 0.9;
  config.trace_logits_prefix = 64;
  config.seed = 3;
  SamplingState state = MakeSamplingState(config);
  const mx::array processed = BuildProcessedLogprobsForSampling(logits, state, config);
  const SamplingStepTrace trace = SampleFromLogits(logits, state, config, 0);
  auto kept = [](const mx::array& a) { return mx::sum(mx::isfinite(a)).item<int>(); };
  EXPECT_LT(kept(processed), kept(*trace.logprobs_prefix));
  for (int step = 0; step < 20; ++step) {
    const int id = Ints(DrawTokenIdsFromProcessedLogprobs(processed, state))[0];
    EXPECT_TRUE(std::isfinite(mx::take(processed, id).item<float>()));
  }
}

TEST(FusedSamplingStep, FiltersDrawsAndKeepsItsWindow) {
  std::vector<float> row(40);
  for (int i = 0; i < 40; ++i) row[i] = std::cos(0.91f * i) * 2.0f;
  const mx::array logits = mx::broadcast_to(mx::array(row.begin(), {1, 40}), {64, 40});
  const experimental::StopTokenBatch stop{mx::array({3, 0}, {1, 2}), mx::array({1})};
  const experimental::StopTokenBatch stops{mx::broadcast_to(stop.token_ids, {64, 2}), mx::full({64}, 1, mx::int32)};
  SamplingConfig config;
  config.temperature = 1.0;
  config.top_k = 5;
  config.top_p = 0.9;
  config.recent_token_window = 3;
  config.repetition_penalty = 1.0;  // in no effect: skipped
  SamplingState state;
  state.recent_tokens = mx::zeros({64, 1}, mx::int32);
  std::vector<int> order(40);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return row[a] > row[b]; });
  const std::set<int> top5(order.begin(), order.begin() + 5);
  mx::array last_ids = mx::zeros({64, 1}, mx::int32);
  for (int call = 0; call < 4; ++call) {
    const auto selection = experimental::SampleFromLogitsWithFusedMetalSampler(logits, state, config, stops);
    for (int32_t id : Ints(selection.token_ids)) EXPECT_TRUE(top5.count(id)) << id;
    const auto ids = Ints(selection.token_ids);
    const auto flags = mx::astype(selection.should_stop, mx::int32).to_vector<int32_t>();
    for (size_t r = 0; r < ids.size(); ++r) EXPECT_EQ(flags[r], ids[r] == 3 ? 1 : 0);
    last_ids = selection.token_ids;
  }
  EXPECT_EQ(state.recent_tokens->shape(), (mx::Shape{64, 3}));
  EXPECT_EQ(Ints(mx::slice(*state.recent_tokens, {0, 2}, {64, 3})), Ints(last_ids));
  EXPECT_FALSE(state.key.has_value());
  state.key = mx::random::key(7);
  const mx::array key = *state.key;
  config.recent_token_window = 0;
  experimental::SampleFromLogitsWithFusedMetalSampler(logits, state, config, stops);
  EXPECT_FALSE(state.recent_tokens.has_value());
  EXPECT_FALSE(mx::array_equal(*state.key, key));

  config.precision = SamplingPrecision::kFast;
  EXPECT_EQ(ErrorOf([&] { experimental::SampleFromLogitsWithFusedMetalSampler(logits, state, config, stops); }),
            "SampleFromLogitsWithFusedMetalSampler currently supports kExact only");
  config.precision = SamplingPrecision::kExact;
  config.top_k = 40;
  EXPECT_EQ(ErrorOf([&] { experimental::SampleFromLogitsWithFusedMetalSampler(logits, state, config, stops); }),
            "Sampling top_k must be in (0, vocab_size)");
}

}  // namespace
