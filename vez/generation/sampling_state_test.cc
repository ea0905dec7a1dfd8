// The sampling configuration's checks, the state's window, stop batch and key.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "mlx/mlx.h"
#include "vez/generation/generation_testing.h"
#include "vez/generation/sampling_state.h"
#include "vez/generation/sampling_step.h"

namespace {

namespace mx = mlx::core;
using vez::generation::testing::ErrorOf;
using vez::generation::testing::Ints;
using namespace vez::generation;

TEST(SamplingConfig, IsValidatedInOrder) {
  EXPECT_EQ(ErrorOf([] { MakeSamplingState(SamplingConfig{}); }), "");
  struct Case {
    void (*edit)(SamplingConfig&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](SamplingConfig& c) { c.top_p = 1; c.min_p = 1; }, ""},
      {[](SamplingConfig& c) { c.temperature = -0.1; c.top_p = 2; }, "Sampling temperature must be non-negative"},
      {[](SamplingConfig& c) { c.top_p = 1.0000001; }, "Sampling top_p must be in [0, 1]"},
      {[](SamplingConfig& c) { c.top_p = -0.5; }, "Sampling top_p must be in [0, 1]"},
      {[](SamplingConfig& c) { c.top_p = std::nan(""); }, "Sampling top_p must be in [0, 1]"},
      {[](SamplingConfig& c) { c.min_p = 1.5; }, "Sampling min_p must be in [0, 1]"},
      {[](SamplingConfig& c) { c.min_tokens_to_keep = 0; }, "Sampling min_tokens_to_keep must be positive"},
      {[](SamplingConfig& c) { c.repetition_penalty = -1; }, "Sampling repetition_penalty must be non-negative"},
  };
  for (const Case& c : cases) {
    SamplingConfig config;
    c.edit(config);
    EXPECT_EQ(ErrorOf([&] { MakeSamplingState(config); }), c.message);
    SamplingState state;
    if (!c.message.empty()) {
      EXPECT_EQ(ErrorOf([&] { SampleFromLogits(mx::zeros({1, 4}), state, config, 0); }), c.message);
    }
  }
}

TEST(SamplingState, KeepsTheWindowTailItsLengthsAndTheStopBatch) {
  SamplingConfig config;
  config.stop_token_ids = {7, 151645};
  std::vector<int64_t> history(2 * 30);
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<int64_t>(i);
  const mx::array h(history.begin(), {2, 30}, mx::int64);
  SamplingState state = MakeSamplingState(config, h, mx::array({25, 3}));
  EXPECT_EQ(state.recent_tokens->shape(), (mx::Shape{2, 20}));
  EXPECT_EQ(Ints(mx::slice(*state.recent_tokens, {0, 0}, {1, 1})), (std::vector<int32_t>{10}));
  EXPECT_EQ(Ints(*state.recent_token_lengths), (std::vector<int32_t>{20, 3}));
  EXPECT_EQ(Ints(*state.stop_token_ids), (std::vector<int32_t>{7, 151645, 7, 151645}));
  EXPECT_EQ(Ints(*state.stop_token_counts), (std::vector<int32_t>{2, 2}));
  EXPECT_FALSE(state.key.has_value());

  // A 1-D history becomes one token per row and never builds a stop batch; kNone and kFast
  // build none either.
  const SamplingState flat = MakeSamplingState(config, mx::array({4, 5, 6}));
  EXPECT_EQ(flat.recent_tokens->shape(), (mx::Shape{3, 1}));
  EXPECT_FALSE(flat.stop_token_ids || flat.stop_token_counts);
  for (auto edit : {+[](SamplingConfig& c) { c.metal_sampler = MetalSamplerVariant::kNone; },
                    +[](SamplingConfig& c) { c.precision = SamplingPrecision::kFast; },
                    +[](SamplingConfig& c) { c.metal_sampler = static_cast<MetalSamplerVariant>(9); }}) {
    SamplingConfig other = config;
    edit(other);
    EXPECT_FALSE(MakeSamplingState(other, h).stop_token_ids.has_value());
  }
  config.stop_token_ids = {2147483648LL};
  EXPECT_EQ(ErrorOf([&] { MakeSamplingState(config, h); }), "Sampling stop token id exceeds int32 range");
  EXPECT_EQ(ErrorOf([&] { MakeSamplingState(config); }), "");  // no history: no stop batch to build
}

TEST(SamplingState, AppendGrowsTheLengthByOnePerCall) {
  SamplingState state;
  AppendRecentTokens(state, mx::array({1, 2}), 3);  // no window yet: the ids, length 1
  EXPECT_EQ(state.recent_tokens->shape(), (mx::Shape{2, 1}));
  EXPECT_EQ(Ints(*state.recent_token_lengths), (std::vector<int32_t>{1, 1}));
  for (int step = 0; step < 4; ++step) AppendRecentTokens(state, mx::array({10 + step, 20 + step}, {2, 1}), 3);
  EXPECT_EQ(Ints(*state.recent_tokens), (std::vector<int32_t>{11, 12, 13, 21, 22, 23}));
  EXPECT_EQ(Ints(*state.recent_token_lengths), (std::vector<int32_t>{3, 3}));

  SamplingState partial;
  partial.recent_tokens = mx::array({0, 0, 0, 5, 6}, {1, 5});
  partial.recent_token_lengths = mx::array({2});
  AppendRecentTokens(partial, mx::array({7}), 5);
  EXPECT_EQ(partial.recent_tokens->shape(), (mx::Shape{1, 5}));
  EXPECT_EQ(Ints(*partial.recent_token_lengths), (std::vector<int32_t>{3}));

  AppendRecentTokens(partial, mx::array({8}), 0);
  EXPECT_FALSE(partial.recent_tokens || partial.recent_token_lengths);

  SamplingState bad;
  bad.recent_tokens = mx::zeros({1, 2}, mx::int32);
  bad.recent_token_lengths = mx::zeros({2}, mx::int32);
  EXPECT_EQ(ErrorOf([&] { AppendRecentTokens(bad, mx::array({1}), 4); }),
            "Sampling recent_token_lengths batch dimension mismatch");
  EXPECT_EQ(bad.recent_tokens->shape(), (mx::Shape{1, 2}));  // unchanged after the failure
}

TEST(SamplingState, SeededKeysRepeatAndUnseededDrawsShareTheGlobalKey) {
  SamplingConfig config;
  config.seed = 42;
  SamplingState a = MakeSamplingState(config), b = MakeSamplingState(config);
  const mx::array ua = DrawUniform01(a, 4), ub = DrawUniform01(b, 4);
  EXPECT_EQ(ua.shape(), (mx::Shape{4, 1}));
  EXPECT_TRUE(mx::array_equal(ua, ub));
  EXPECT_FALSE(mx::array_equal(DrawUniform01(a, 4), ua));  // the key moved on
  for (float u : ua.to_vector<float>()) EXPECT_TRUE(u >= 0 && u < 1);

  // Eight threads sample from unseeded states at once: every token is a valid, kept one.
  SamplingConfig sampled;
  sampled.temperature = 1.0;
  sampled.top_k = 3;
  std::vector<float> row(50, -5.0f);
  row[4] = row[9] = row[31] = 2.0f;
  const mx::array logits = mx::broadcast_to(mx::array(row.begin(), {1, 50}), {16, 50});
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      SamplingState state = MakeSamplingState(sampled, mx::zeros({16, 1}, mx::int32));
      for (int step = 0; step < 20; ++step) {
        for (int32_t id : Ints(SampleFromLogits(logits, state, sampled, 0).token_ids)) {
          if (id != 4 && id != 9 && id != 31) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
