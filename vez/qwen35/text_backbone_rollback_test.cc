// Cache rollback: every accepted prefix of a recorded step leaves the cache as an unrolled run of
// those tokens (states, offsets, next step against numpy), the mask is cut back, and the buffer's
// range and binding checks refuse before anything changes.
#include <gtest/gtest.h>

#include "vez/gdn_state/adapter.h"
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

TEST(TextBackboneRollbackTest, EveryAcceptedPrefixEqualsAnUnrolledRun) {
  const TextBackbone& b = Tiny();
  const mx::array ids = R("prompt.ids");
  TextBackboneCache cache = b.MakeCache();
  b.ForwardTokens(Columns(ids, 0, 2), cache);
  TextBackboneCacheRollbackBuffer buffer = b.MakeCacheRollbackBuffer(cache, 4);
  EXPECT_EQ(buffer.base_offset, 2u);
  EXPECT_EQ(buffer.active_advance, 4u);
  const TextBackboneOutput step = b.ForwardTokensWithCacheRollback(Columns(ids, 2, 6), cache, buffer);
  EXPECT_LE(MaxRelativeError(step.output, Columns(R("prompt.output"), 2, 6)), 1e-4f);
  EXPECT_EQ(cache.offset, 6u);

  for (uint64_t k = 0; k <= 4; ++k) {
    SCOPED_TRACE(k);
    TextBackboneCache restored = cache;
    b.RestoreCacheRollbackPrefix(restored, buffer, k);
    TextBackboneCache unrolled = b.MakeCache();
    b.ForwardTokens(Columns(ids, 0, 2 + static_cast<int>(k)), unrolled);
    EXPECT_EQ(restored.offset, 2 + k);
    for (size_t i = 0; i < restored.layers.size(); ++i) {
      if (const auto* kv = std::get_if<FullAttentionLayerCache>(&restored.layers[i])) {
        EXPECT_EQ(kv->kv.offset, 2 + k);
        continue;
      }
      const auto& got = std::get<LinearAttentionLayerCache>(restored.layers[i]);
      const auto& want = std::get<LinearAttentionLayerCache>(unrolled.layers[i]);
      ASSERT_TRUE(got.recurrent_state && got.conv_state);
      EXPECT_LE(MaxRelativeError(*got.recurrent_state, *want.recurrent_state), 1e-5f) << i;
      EXPECT_LE(MaxRelativeError(*got.conv_state, *want.conv_state), 1e-5f) << i;
    }
    // The next token continues the prompt on both.
    const int next = 2 + static_cast<int>(k);
    const mx::array expected = Columns(R("prompt.output"), next, next + 1);
    EXPECT_LE(MaxRelativeError(b.ForwardTokens(Columns(ids, next, next + 1), restored).output, expected), 1e-4f);
    EXPECT_LE(MaxRelativeError(b.ForwardTokens(Columns(ids, next, next + 1), unrolled).output, expected), 1e-4f);
  }

  // The range and binding checks, none of which touches the cache.
  EXPECT_EQ(ErrorOf([&] { b.RestoreCacheRollbackPrefix(cache, buffer, 5); }),
            "TextBackbone rollback accepted token count out of range");
  EXPECT_EQ(cache.offset, 6u);
  EXPECT_EQ(ErrorOf([&] { b.PrepareCacheRollbackBuffer(buffer, cache, 5); }),
            "TextBackbone rollback buffer active advance exceeds capacity");
  // Recorded at offset 2; the cache has moved on.
  EXPECT_EQ(ErrorOf([&] { b.ForwardTokensWithCacheRollback(Columns(ids, 6, 7), cache, buffer); }),
            "TextBackbone rollback buffer base offset mismatch");
  TextBackboneCache fresh = b.MakeCache();
  TextBackboneCacheRollbackBuffer small = b.MakeCacheRollbackBuffer(fresh, 4);
  b.PrepareCacheRollbackBuffer(small, fresh, 2);
  EXPECT_EQ(ErrorOf([&] { b.ForwardTokensWithCacheRollback(Columns(ids, 0, 3), fresh, small); }),
            "TextBackbone rollback buffer active length mismatch");
  EXPECT_EQ(ErrorOf([&] { b.ForwardTokensWithCacheRollback(Columns(ids, 0, 5), fresh, small); }),
            "TextBackbone rollback buffer is smaller than decode length");
  EXPECT_EQ(fresh.offset, 0u);
}

TEST(TextBackboneRollbackTest, MaskIsCutBackAndAdapterSwitchesAreRefused) {
  TextBackbone b = Tiny();
  const mx::array ids = R("padded.ids"), mask = R("padded.mask");
  TextBackboneCache cache = b.MakeCache();
  b.ForwardTokens(Columns(ids, 0, 4), cache, std::nullopt, Columns(mask, 0, 4));
  TextBackboneCacheRollbackBuffer buffer = b.MakeCacheRollbackBuffer(cache, 3);
  b.ForwardTokensWithCacheRollback(Columns(ids, 4, 7), cache, buffer);
  ASSERT_TRUE(cache.attention_mask);
  EXPECT_EQ(cache.attention_mask->shape(), (mx::Shape{2, 7}));
  for (const uint64_t k : {0u, 2u}) {
    TextBackboneCache restored = cache;
    b.RestoreCacheRollbackPrefix(restored, buffer, k);
    ASSERT_TRUE(restored.attention_mask);
    EXPECT_TRUE(mx::array_equal(*restored.attention_mask, Columns(mask, 0, 4 + static_cast<int>(k))));
  }

  // Switching the GDN-state adapter between the step and the restore.
  const auto adapter = gdn_state::LoadGdnStateAdapter(Fixture("gdn"), {});
  b.SetActiveGdnStateForCurrentThread(adapter.get());
  EXPECT_EQ(ErrorOf([&] { b.RestoreCacheRollbackPrefix(cache, buffer, 1); }),
            "TextBackboneCache cannot be reused after switching the active GDN-state adapter");
  EXPECT_EQ(cache.offset, 7u);
  ClearThreadLocalTextBackboneExecutionPlans();
}

}  // namespace
}  // namespace vez::qwen35
