// The backbone's core forward against numpy: a prefill, the same prompt decoded token by token
// over one cache (both layer kinds), left-padded rows, the last-output path, a profile that
// skips layers, and the refusals that leave the cache unchanged.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "vez/gdn_state/adapter.h"
#include "vez/nn/lora_registry.h"
#include "vez/qwen35/test_fixtures.h"
#include "vez/qwen35/text_backbone.h"

namespace vez::qwen35 {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::Fixture;
using testing::MaxRelativeError;

using testing::Columns;
const auto& R = testing::BackboneRef;
const auto& Tiny = testing::TinyBackbone;

TEST(TextBackboneForwardTest, PrefillDecodeAndLastOutputEqualNumpy) {
  const TextBackbone& b = Tiny();
  const mx::array ids = R("prompt.ids");
  TextBackboneCache cache = b.MakeCache();
  const TextBackboneOutput prefill = b.ForwardTokens(ids, cache);
  EXPECT_EQ(prefill.output.shape(), (mx::Shape{2, 7, 64}));
  EXPECT_LE(MaxRelativeError(prefill.hidden_states, R("prompt.hidden")), 1e-4f);
  EXPECT_LE(MaxRelativeError(prefill.output, R("prompt.output")), 1e-4f);
  EXPECT_EQ(cache.offset, 7u);
  EXPECT_FALSE(cache.attention_mask);

  // Token by token over one cache: a prefill of 3, then single-token steps.
  TextBackboneCache stepped = b.MakeCache();
  EXPECT_LE(MaxRelativeError(b.ForwardTokens(Columns(ids, 0, 3), stepped).output, Columns(R("prompt.output"), 0, 3)),
            1e-4f);
  for (int t = 3; t < 7; ++t) {
    SCOPED_TRACE(t);
    const TextBackboneOutput step = b.ForwardTokens(Columns(ids, t, t + 1), stepped);
    EXPECT_LE(MaxRelativeError(step.output, Columns(R("prompt.output"), t, t + 1)), 1e-4f);
  }
  EXPECT_EQ(stepped.offset, 7u);
  EXPECT_EQ(std::get<FullAttentionLayerCache>(stepped.layers[3]).kv.offset, 7u);

  // The last layer is full attention: the whole sequence comes back.
  const TextBackboneOutput last = b.ForwardTokensLastOutput(ids);
  EXPECT_EQ(last.output.shape(), (mx::Shape{2, 7, 64}));
  EXPECT_LE(MaxRelativeError(last.output, R("prompt.output")), 1e-4f);
}

TEST(TextBackboneForwardTest, LeftPaddedRowsEqualTheirUnpaddedRuns) {
  const TextBackbone& b = Tiny();
  TextBackboneCache cache = b.MakeCache();
  const mx::array mask = R("padded.mask");
  const TextBackboneOutput out = b.ForwardTokens(R("padded.ids"), cache, std::nullopt, mask);
  EXPECT_LE(MaxRelativeError(mx::take(out.output, 0, 0), mx::take(R("prompt.output"), 0, 0)), 1e-4f);
  EXPECT_LE(MaxRelativeError(mx::slice(out.output, {1, 3, 0}, {2, 7, 64}), mx::expand_dims(R("padded.row1"), 0)), 1e-4f);
  ASSERT_TRUE(cache.attention_mask);
  EXPECT_EQ(cache.attention_mask->shape(), (mx::Shape{2, 7}));
  // The next step without a mask extends the stored one with ones of its dtype; a float mask is
  // cast to it.
  const mx::array next = mx::zeros({2, 1}, mx::int64);
  b.ForwardTokens(next, cache);
  EXPECT_EQ(cache.attention_mask->shape(), (mx::Shape{2, 8}));
  EXPECT_EQ(cache.attention_mask->dtype(), mx::int32);
  b.ForwardTokens(next, cache, std::nullopt, mx::ones({2, 1}, mx::float32));
  EXPECT_EQ(cache.attention_mask->dtype(), mx::int32);
  EXPECT_EQ(mx::sum(*cache.attention_mask).item<int>(), 2 * 9 - 3);
}

TEST(TextBackboneForwardTest, AProfileRunsOnlyItsLayers) {
  TextBackbone b = Tiny();
  nn::LoraAdapterSet profile;
  profile.layer_activation = nn::LoraLayerActivationConfig{1, "qwen35", 4, {0, 2}, "p"};
  b.SetLora(&profile);  // also makes it this thread's active set
  const mx::array ids = R("prompt.ids");
  TextBackboneCache cache = b.MakeCache();
  EXPECT_EQ(cache.layer_ids, (std::vector<uint64_t>{0, 2}));
  EXPECT_LE(MaxRelativeError(b.ForwardTokens(ids, cache).output, R("profile02.output")), 1e-4f);
  // A gated-delta last layer computes the last row only.
  const TextBackboneOutput last = b.ForwardTokensLastOutput(ids);
  EXPECT_EQ(last.output.shape(), (mx::Shape{2, 64}));
  EXPECT_LE(MaxRelativeError(last.output, mx::take(R("profile02.output"), 6, 1)), 1e-4f);
  // Captured layer outputs, one per active layer.
  std::vector<mx::array> outputs;
  TextBackboneCache fresh = b.MakeCache();
  b.ForwardEmbeddingsImpl(b.token_embedding.Forward(ids), fresh, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, nullptr, &outputs);
  EXPECT_EQ(outputs.size(), 2u);

  // A cache made under the profile refuses to run once the set is unbound.
  b.SetLora(nullptr);
  EXPECT_EQ(ErrorOf([&] { b.ForwardTokens(ids, cache); }),
            "TextBackboneCache cannot be reused after switching the active LoRA adapter");
  nn::ClearThreadLocalActiveLoraAdapter();
  ClearThreadLocalTextBackboneExecutionPlans();
}

TEST(TextBackboneForwardTest, ThreadsWithDifferentLoraSetsEachEqualTheirSingleRuns) {
  TextBackbone b = Tiny();
  const mx::array ids = R("prompt.ids");
  auto delta = [](int out, int in, uint64_t seed) {
    return nn::LoraLinearDelta{mx::random::normal({2, in}, mx::float32, 0.0f, 0.3f, mx::random::key(seed)),
                               mx::random::normal({out, 2}, mx::float32, 0.0f, 0.3f, mx::random::key(seed + 1)),
                               {}, {}, {}, 1.0f, 0, "test"};
  };
  nn::LoraAdapterSet first, second;
  first.AddLinearDeltas("model.language_model.layers.0.mlp.gate_proj.weight", {delta(96, 64, 1)});
  second.AddLinearDeltas("model.language_model.layers.3.self_attn.o_proj.weight", {delta(64, 128, 3)});
  const std::vector<const nn::LoraAdapterSet*> sets{&first, &second};

  std::vector<mx::array> single;
  for (const nn::LoraAdapterSet* set : sets) {
    b.SetLora(set);
    single.push_back(b.ForwardTokens(ids).output);
    mx::eval(single.back());
    // Each set changes the result.
    EXPECT_GT(MaxRelativeError(single.back(), R("prompt.output")), 1e-3f);
  }
  b.SetLora(nullptr);
  EXPECT_GT(MaxRelativeError(single[0], single[1]), 1e-3f);

  std::vector<std::optional<mx::array>> concurrent(2);
  std::latch bound(2);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      b.SetLora(sets[t]);
      bound.arrive_and_wait();
      for (int round = 0; round < 3; ++round) {
        concurrent[t] = b.ForwardTokens(ids).output;
        mx::eval(*concurrent[t]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < 2; ++t) EXPECT_LE(MaxRelativeError(*concurrent[t], single[t]), 1e-6f) << t;
  // This thread still runs the base model.
  EXPECT_LE(MaxRelativeError(b.ForwardTokens(ids).output, R("prompt.output")), 1e-4f);
  nn::ClearThreadLocalActiveLoraAdapter();
}

TEST(TextBackboneForwardTest, RefusalsLeaveTheCacheUnchanged) {
  const TextBackbone& b = Tiny();
  const mx::array ids = R("prompt.ids");
  TextBackboneCache cache = b.MakeCache();
  b.ForwardTokens(Columns(ids, 0, 2), cache);
  const mx::array emb = b.token_embedding.Forward(Columns(ids, 2, 4));
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { b.ForwardEmbeddings(mx::zeros({2, 64}), cache); }, "TextBackbone input_embeddings must be rank-3 [batch, seq, hidden]"},
      {[&] { b.ForwardEmbeddings(mx::zeros({2, 1, 32}), cache); },
       "TextBackbone input_embeddings hidden size does not match model hidden size"},
      {[&] { b.ForwardEmbeddings(mx::zeros({2, 0, 64}), cache); }, "TextBackbone input sequence length must be non-empty"},
      {[&] { b.ForwardEmbeddingsImpl(emb, cache, std::nullopt, std::nullopt, std::nullopt, 2, nullptr, nullptr); },
       "TextBackbone output row index is out of range"},
      {[&] {
         std::vector<mx::array> outputs;
         b.ForwardEmbeddingsImpl(emb, cache, std::nullopt, std::nullopt, std::nullopt, 1, nullptr, &outputs);
       },
       "TextBackbone output-row path cannot also capture full layer outputs"},
      {[&] { b.ForwardEmbeddings(emb, cache, std::nullopt, mx::ones({2, 3})); }, "TextBackbone attention_mask shape mismatch"},
      {[&] { b.ForwardEmbeddings(emb, cache, std::nullopt, mx::ones({4})); },
       "TextBackbone attention_mask must be rank-2 [batch, seq]"},
      {[&] {
         b.ForwardEmbeddingsImpl(emb, cache, mx::zeros({2, 2}, mx::int32), std::nullopt, mx::zeros({2}, mx::int32),
                                 std::nullopt, nullptr, nullptr);
       },
       "TextBackbone cannot use explicit position_ids and fast RoPE offset together"},
      {[&] { b.ForwardEmbeddings(emb, cache, mx::zeros({2, 2, 2}, mx::int32)); },
       "Qwen3.5 rank-3 position_ids must have leading dim == 3"},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(ErrorOf(call), message);
    EXPECT_EQ(cache.offset, 2u);
    EXPECT_EQ(std::get<FullAttentionLayerCache>(cache.layers[3]).kv.offset, 2u);
    EXPECT_FALSE(cache.attention_mask);
  }
  // The cache still continues the prompt.
  EXPECT_LE(MaxRelativeError(b.ForwardEmbeddings(emb, cache).output, Columns(R("prompt.output"), 2, 4)), 1e-4f);

  // Offsets past the fused rope's range are refused unless positions are given.
  TextBackboneCache far = b.MakeCache();
  far.offset = uint64_t{1} << 31;
  std::get<FullAttentionLayerCache>(far.layers[3]).kv.offset = far.offset;
  EXPECT_EQ(ErrorOf([&] { b.ForwardEmbeddings(emb, far); }), "TextBackbone fast RoPE offset exceeds int range");
  // A cache whose attention layer fell behind.
  TextBackboneCache behind = b.MakeCache();
  behind.offset = 1;
  EXPECT_EQ(ErrorOf([&] { b.ForwardEmbeddings(emb, behind); }), "TextBackbone full-attention cache offset mismatch");
  TextBackboneCache wrong = b.MakeCache();
  std::swap(wrong.layers[0], wrong.layers[3]);
  EXPECT_EQ(ErrorOf([&] { b.ForwardEmbeddings(emb, wrong); }),
            "TextBackboneCache layer kind mismatch for gated-delta layer");
  wrong.layers.pop_back();
  EXPECT_EQ(ErrorOf([&] { b.ForwardEmbeddings(emb, wrong); }), "TextBackboneCache layer count does not match model");
}

TEST(TextBackboneForwardTest, GdnStateAdapterStartsTheFirstForwardOfACache) {
  TextBackbone b = Tiny();
  // A site on a full-attention layer is refused and nothing is registered.
  const auto misplaced = gdn_state::LoadGdnStateAdapter(Fixture("gdn_layer3"), {});
  EXPECT_EQ(ErrorOf([&] { b.SetGdnState(misplaced); }),
            "GDN-state site does not target a gated-delta layer: layer.3.linear_attn.recurrent_state");
  EXPECT_EQ(b.active_gdn_state_adapter(), nullptr);

  const auto adapter = gdn_state::LoadGdnStateAdapter(Fixture("gdn"), {});
  b.SetGdnState(adapter);
  EXPECT_EQ(b.active_gdn_state_adapter(), adapter.get());
  const mx::array ids = R("prompt.ids");
  TextBackboneCache cache = b.MakeCache();
  EXPECT_EQ(cache.gdn_state_adapter, adapter.get());
  EXPECT_LE(MaxRelativeError(b.ForwardTokens(Columns(ids, 0, 5), cache).output, Columns(R("gdn.output"), 0, 5)), 1e-4f);
  // Later steps continue from the cache, not from the adapter's states.
  EXPECT_LE(MaxRelativeError(b.ForwardTokens(Columns(ids, 5, 7), cache).output, Columns(R("gdn.output"), 5, 7)), 1e-4f);

  // A profile that disables a site's layer cannot be bound while the adapter is in effect, and
  // the plan stays as it was.
  nn::LoraAdapterSet profile;
  profile.layer_activation = nn::LoraLayerActivationConfig{1, "qwen35", 4, {0, 2, 3}, "p"};
  EXPECT_EQ(ErrorOf([&] { b.SetLora(&profile); }),
            "GDN-state site targets a layer disabled by active LoRA: layer.1.linear_attn.recurrent_state");
  EXPECT_EQ(b.active_layer_ids(), (std::vector<uint64_t>{0, 1, 2, 3}));

  // Hiding the adapter on this thread, or overriding it, makes the cache unusable.
  const std::string switched = "TextBackboneCache cannot be reused after switching the active GDN-state adapter";
  {
    ScopedTextBackboneAdapterOverrides none(false, nullptr, true, nullptr);
    EXPECT_EQ(b.active_gdn_state_adapter(), nullptr);
    EXPECT_EQ(ErrorOf([&] { b.ForwardTokens(Columns(ids, 0, 1), cache); }), switched);
    // A fresh cache runs without the states.
    EXPECT_LE(MaxRelativeError(b.ForwardTokens(ids).output, R("prompt.output")), 1e-4f);
  }
  EXPECT_EQ(b.active_gdn_state_adapter(), adapter.get());
  b.SetActiveGdnStateForCurrentThread(nullptr);
  EXPECT_EQ(ErrorOf([&] { b.ForwardTokens(Columns(ids, 0, 1), cache); }), switched);
  EXPECT_EQ(cache.offset, 7u);
  ClearThreadLocalTextBackboneExecutionPlans();
  EXPECT_EQ(b.active_gdn_state_adapter(), adapter.get());
}

}  // namespace
}  // namespace vez::qwen35
