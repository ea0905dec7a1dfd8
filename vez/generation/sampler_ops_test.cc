// The sampler operations' argument checks, the bounds they enforce on caller lists, and the
// named kernels against their array fallbacks on the same inputs and noise.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "mlx/mlx.h"
#include "vez/generation/generation_testing.h"
#include "vez/generation/candidate_filters.h"
#include "vez/generation/fused_sample_and_stop.h"
#include "vez/generation/sampler_ops.h"

namespace {

namespace mx = mlx::core;
using vez::generation::testing::ErrorOf;
using vez::generation::testing::Ints;
namespace ops = vez::generation::sampler_ops;
namespace ex = vez::generation::experimental;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SamplerOps, RefuseMalformedArgumentsWithTheirMessages) {
  const mx::array x = mx::zeros({2, 6});
  const mx::array v2 = mx::zeros({2}), v3 = mx::zeros({3});
  const mx::array ids = mx::zeros({2, 3}, mx::int32);
  const ex::StopTokenBatch stop{mx::zeros({2, 1}, mx::int32), mx::zeros({2}, mx::int32)};
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { ops::ApplyTemperature(mx::zeros({6}), v2); }, "logits must be rank-2 [batch, width]"},
      {[&] { ops::ApplyTemperature(x, v3); }, "temperatures batch dimension mismatch"},
      {[&] { ops::ApplyTemperature(x, mx::zeros({2, 1})); }, "temperatures must be rank-1"},
      {[&] { ops::ApplyDensePenalties(x, mx::zeros({2, 5}), mx::zeros({2, 5}), v2, v2, v2); },
       "ApplyDensePenalties width mismatch"},
      {[&] { ops::ApplyHistoryPenalties(x, ids, v3, v2, v2, v2); }, "history_lengths batch dimension mismatch"},
      {[&] { ops::ApplyHistoryPenalties(x, mx::zeros({3, 2}), v2, v2, v2, v2); },
       "logits and recent_token_ids batch dimension mismatch"},
      {[&] { ops::SelectGreedyTokenIdsWithStop(x, {mx::zeros({3, 2}), v2}); }, "stop_token_ids batch dimension mismatch"},
      {[&] { ops::SelectGumbelTokenIdsFromNoise(x, v2, mx::zeros({2, 5})); },
       "SelectGumbelTokenIdsFromNoise shape mismatch"},
      {[&] { ops::ComputeTokenRanks(x, ids); }, "ComputeTokenRanks token_ids must have shape [batch, 1]"},
      {[&] { ops::ComputeSelectedTokenLogprobs(x, mx::zeros({3, 1}, mx::int32)); },
       "ComputeSelectedTokenLogprobs batch dimension mismatch"},
      {[&] { ops::TakeTopKShortlistUniformExact(x, 6); }, "top_k must be in (0, vocab_size)"},
      {[&] { ops::TakeTopKShortlistUniformPivotExact(x, 0); }, "top_k must be in (0, vocab_size)"},
      {[&] { ops::TakeTopKShortlistUniformExact(mx::zeros({0, 6}), 2); },
       "TakeTopKShortlistUniformExact requires at least one row"},
      {[&] { ops::TakeTopKShortlistExact(mx::zeros({0, 6}), mx::zeros({0}, mx::int32)); },
       "TakeTopKShortlistExact requires at least one row"},
      {[&] { ops::TakeTopKShortlistUniformPivotExact(mx::zeros({0, 6}), 2); },
       "TakeTopKShortlistUniformPivotExact requires at least one row"},
      {[&] { ops::ApplyTopPToSortedShortlistExact(x, v2, v3, v2); }, "outside_mass batch dimension mismatch"},
      {[&] { ops::ApplyMinP(x, mx::zeros({2, 2})); }, "min_ps must be rank-1"},
      {[&] { vez::generation::ApplyTopK(x, 6); }, "Sampling top_k must be in (0, vocab_size)"},
      {[&] { vez::generation::ApplyTopK(mx::zeros({6}), 2); }, "logprobs must be rank-2 [batch, vocab]"},
      {[&] { vez::generation::ApplyMinP(x, 1.5, 1); }, "Sampling min_p must be in [0, 1]"},
      {[&] { vez::generation::ApplyMinP(x, 0.5, 0); }, "Sampling min_tokens_to_keep must be positive"},
      {[&] { ops::ApplyPaddedLogitBias(x, {ids, v2}, {ids, mx::zeros({2, 4}), v2}, {ids, v2}, v2, v2); },
       "logit_bias token/bias width mismatch"},
      {[&] { ops::ApplyPaddedLogitBias(x, {mx::zeros({3, 3}), v3}, {ids, ids, v2}, {ids, v2}, v2, v2); },
       "allowed_token_ids batch dimension mismatch"},
      {[&] {
         ops::ApplyPaddedLogitBias(x, {mx::array({1LL << 31, 0LL}, {2, 1}, mx::int64), mx::array({1, 1})},
                                   {ids, ids, v2}, {ids, v2}, v2, v2);
       },
       "Token id exceeds int32 range"},
      {[&] { ex::SelectFusedSampledTokenIdsWithStopFromNoise(x, v2, x, {mx::zeros({3, 1}), v2}); },
       "stop_token_ids batch dimension mismatch"},
      {[&] { ex::SelectFusedSampledTokenIdsWithStopFromNoise(x, v2, x, {mx::zeros({2}), v2}); },
       "stop_token_ids.token_ids must be rank-2 [batch, width]"},
      {[&] { ex::SelectFusedSampledTokenIdsWithStopFromNoise(x, v3, x, stop); },
       "SelectFusedSampledTokenIdsWithStopFromNoise shape mismatch"},
      {[&] { ex::SelectFusedShortlistSampledTokenIdsWithStopFromNoise(x, ids, v2, x, stop); },
       "SelectFusedShortlistSampledTokenIdsWithStopFromNoise shape mismatch"},
      {[&] {
         ex::SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise(x, mx::zeros({2, 6}, mx::int32), v2, x, v2,
                                                                          v3, v2, v2, stop);
       },
       "SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise shape mismatch"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

// Bad-word lists are read within their arrays: offsets outside [0, T], counts past the offsets
// and forbidden ids outside [0, V) are refused; a history length above the width counts as the
// width.
TEST(SamplerOps, BadWordListsAreBoundsChecked) {
  const mx::array logits = mx::zeros({1, 10});
  const mx::array words({4, 6, 8}, {1, 3}, mx::int64);
  const mx::array history({1, 4}, {1, 2}, mx::int64);
  auto run = [&](const mx::array& w, const mx::array& offsets, int64_t count, int64_t length) {
    return ops::ApplyBadWordsMask(logits, w, offsets, mx::array({count}, mx::int64), history,
                                  mx::array({length}, mx::int64));
  };
  EXPECT_EQ(ErrorOf([&] { run(words, mx::array({0, 2, 9}, {1, 3}, mx::int64), 2, 2); }),
            "ApplyBadWordsMask offset out of range");
  EXPECT_EQ(ErrorOf([&] { run(words, mx::array({0, -1, 3}, {1, 3}, mx::int64), 2, 2); }),
            "ApplyBadWordsMask offset out of range");
  EXPECT_EQ(ErrorOf([&] { run(words, mx::array({0, 2, 3}, {1, 3}, mx::int64), 3, 2); }),
            "ApplyBadWordsMask num_bad_words exceeds the offsets' width");
  EXPECT_EQ(ErrorOf([&] { run(mx::array({4, 60, 8}, {1, 3}, mx::int64), mx::array({0, 2, 3}, {1, 3}, mx::int64), 2, 2); }),
            "ApplyBadWordsMask token id out of range");
  // [4, 6] after history [1, 4] (length 7 counts as 2) forbids 6; [8] always forbids 8.
  const auto out = run(words, mx::array({0, 2, 3}, {1, 3}, mx::int64), 2, 7).to_vector<float>();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], (i == 6 || i == 8) ? -kInf : 0.0f) << i;
}

// Per-row lists whose length exceeds their width, or that hold ids outside [0, V), are read
// within their arrays on every road.
TEST(SamplerOps, PaddedListsAreClampedToTheirWidth) {
  const mx::array logits({5.0f, 1.0f, 2.0f, 3.0f}, {1, 4});
  const auto greedy = ops::SelectGreedyTokenIdsWithStop(logits, {mx::array({7, 0}, {1, 2}), mx::array({9})});
  EXPECT_EQ(greedy.should_stop.to_vector<bool>(), (std::vector<bool>{true}));
  const ex::StopTokenBatch stop{mx::array({-1, 0}, {1, 2}), mx::array({50})};
  const auto fused = ex::SelectFusedSampledTokenIdsWithStopFromNoise(logits, mx::zeros({1}), mx::zeros({1, 4}), stop);
  EXPECT_EQ(mx::astype(fused.should_stop, mx::int32).item<int>(), 1);
  const mx::array none = mx::zeros({1, 0}, mx::int32);
  const auto biased = ops::ApplyPaddedLogitBias(logits, {mx::array({1, -3, 4}, {1, 3}), mx::array({8})},
                                                {none, mx::zeros({1, 0}), mx::array({0})},
                                                {mx::array({1}, {1, 1}), mx::array({4})}, mx::array({0}),
                                                mx::array({1}))
                          .to_vector<float>();
  EXPECT_EQ(biased, (std::vector<float>{-kInf, -kInf, -kInf, -kInf}));
}

// The named kernels and their array fallbacks, on the same inputs and noise, choose the same
// ids; rows hold ties, NaN, infinities and rows without a finite entry.
TEST(SamplerOps, KernelsMatchTheirFallbacks) {
  const float nan = std::nanf("");
  const std::vector<float> v = {1.0f, 3.0f, 3.0f, nan,  -kInf, 0.5f,  2.0f,  -1.0f,   // tie, NaN
                                nan,  nan,  nan,  nan,  nan,   nan,   nan,   nan,     // all NaN
                                -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf,  // none finite
                                0.2f, kInf, 0.1f, 4.0f, nan,   -2.0f, 4.0f,  1.5f,
                                -0.3f, 0.7f, -1.1f, 2.2f, 0.0f,  1.9f,  -3.0f, 0.4f};
  const mx::array logits(v.begin(), {5, 8});
  const mx::array noise = mx::random::gumbel({5, 8}, mx::float32, mx::random::key(11));
  const mx::array temps({0.0f, 1.0f, 0.7f, 1.0f, 0.4f});
  const mx::array stops({3, 1, 0, 0, 2, 5, 0, 0, 7, 0}, {5, 2});
  const mx::array counts({2, 1, 1, 2, 5});
  auto both = [](auto&& f) {
    mx::set_gpu_available(true);
    auto kernel = f();
    mx::set_gpu_available(false);
    auto fallback = f();
    mx::set_gpu_available(true);
    return std::make_pair(kernel, fallback);
  };
  auto ints = [](const mx::array& a) { return mx::astype(a, mx::int32).to_vector<int32_t>(); };
  const auto gumbel = both([&] { return ops::SelectGumbelTokenIdsFromNoise(logits, temps, noise); });
  EXPECT_EQ(ints(gumbel.first), ints(gumbel.second));
  EXPECT_EQ(ints(gumbel.first)[1], 0);  // all NaN
  EXPECT_EQ(ints(gumbel.first)[2], 0);  // all -inf
  const auto full = both([&] { return ex::SelectFusedSampledTokenIdsWithStopFromNoise(logits, temps, noise, {stops, counts}); });
  EXPECT_EQ(ints(full.first.token_ids), ints(full.second.token_ids));
  EXPECT_EQ(ints(full.first.should_stop), ints(full.second.should_stop));
  EXPECT_EQ(full.first.should_stop.dtype(), mx::int32);
  EXPECT_EQ(full.second.should_stop.dtype(), mx::bool_);
  for (int k : {1, 2, 3, 5}) {
    const auto uniform = both([&] { return ops::TakeTopKShortlistUniformExact(logits, k); });
    EXPECT_EQ(ints(uniform.first.token_ids), ints(uniform.second.token_ids)) << k;
    const auto rows = both([&] { return ops::TakeTopKShortlistExact(logits, mx::array({k, 0, k, 2, k})); });
    EXPECT_EQ(ints(rows.first.token_ids), ints(rows.second.token_ids)) << k;
    EXPECT_TRUE(mx::array_equal(rows.first.logits, rows.second.logits, true)) << k;
  }
  const auto min_p = both([&] { return ops::ApplyMinP(logits, mx::array({0.1f, 0.5f, 0.3f, 0.2f, 0.0f})); });
  EXPECT_TRUE(mx::array_equal(min_p.first, min_p.second, true));
  const mx::array recent({1, 1, 6, -1, 9, 0, 3, 3, 3, 7}, {5, 2});
  const auto pen = both([&] {
    return ops::ApplyHistoryPenalties(logits, recent, mx::array({2, 1, 2, 0, 2}), mx::array({1.3f, 2.0f, 0.0f, 1.0f, 0.7f}),
                                      mx::array({0.5f, 0.0f, 0.1f, 0.2f, 0.0f}), mx::array({0.25f, 0.0f, 0.0f, 1.0f, 0.3f}));
  });
  EXPECT_TRUE(mx::allclose(pen.first, pen.second, 1e-6, 1e-6, true));
}

// The drawing forms split a given key once and repeat for the same key; without a key they draw
// from the global random state and hand back no key.
TEST(SamplerOps, DrawsRepeatForTheSameKey) {
  const mx::array logits = mx::random::normal({4, 300}, mx::float32, mx::random::key(3));
  const mx::array temps = mx::full({4}, 0.8f);
  const mx::array key = mx::random::key(21);
  const auto a = ops::SampleGumbelTokenIds(logits, temps, key);
  const auto b = ops::SampleGumbelTokenIds(logits, temps, key);
  ASSERT_TRUE(a.next_key && b.next_key);
  EXPECT_TRUE(mx::array_equal(a.token_ids, b.token_ids));
  EXPECT_TRUE(mx::array_equal(*a.next_key, *b.next_key));
  EXPECT_FALSE(mx::array_equal(*a.next_key, key));
  EXPECT_FALSE(ops::SampleGumbelTokenIds(logits, temps).next_key.has_value());

  const ex::StopTokenBatch stop{mx::zeros({4, 0}, mx::int32), mx::zeros({4}, mx::int32)};
  const auto f1 = ex::SampleFusedTokenIdsWithStop(logits, temps, stop, key);
  const auto f2 = ex::SampleFusedTokenIdsWithStop(logits, temps, stop, key);
  EXPECT_TRUE(mx::array_equal(f1.token_ids, f2.token_ids));
  EXPECT_EQ(Ints(f1.should_stop), (std::vector<int32_t>{0, 0, 0, 0}));  // no stop ids
  const mx::array ids = mx::broadcast_to(mx::array({40, 41, 42}, {1, 3}), {4, 3});
  const auto s1 = ex::SampleFusedShortlistTokenIdsWithStop(mx::slice(logits, {0, 0}, {4, 3}), ids, temps, stop, key);
  const auto s2 = ex::SampleFusedShortlistTokenIdsWithStop(mx::slice(logits, {0, 0}, {4, 3}), ids, temps, stop, key);
  EXPECT_TRUE(mx::array_equal(s1.token_ids, s2.token_ids));
  for (int32_t id : Ints(s1.token_ids)) EXPECT_TRUE(id >= 40 && id <= 42);
  EXPECT_FALSE(ex::SampleFusedShortlistTokenIdsWithStop(mx::slice(logits, {0, 0}, {4, 3}), ids, temps, stop)
                   .next_key.has_value());
}

}  // namespace
