// The factorized CPU bank against its definition, and the lookup pipeline's one outstanding
// request, failures surfacing at Consume, and destruction before and during a lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vez/ple/cpu_lookup.h"
#include "vez/ple/test_fixtures.h"

namespace vez::ple {
namespace {
using testing::ErrorOf;

std::shared_ptr<const FactorizedCpuBank> TinyBank() {
  return std::make_shared<const FactorizedCpuBank>(2, 1, 2, 2, std::vector<float>{1, 2, 3, 4},
                                                   std::vector<float>{1, 0, 0, 1});
}

// A random bank with P not a multiple of the vector width, and the ids to look up.
std::shared_ptr<const FactorizedCpuBank> RandomBank(uint64_t v, uint64_t s, uint64_t r, uint64_t p) {
  std::mt19937 gen(7);
  std::normal_distribution<float> normal;
  std::vector<float> tokens(v * r), sites(s * r * p);
  for (float& x : tokens) x = normal(gen);
  for (float& x : sites) x = normal(gen);
  return std::make_shared<const FactorizedCpuBank>(v, s, r, p, std::move(tokens), std::move(sites));
}

TEST(FactorizedCpuBankTest, LookupsFollowTheDefinitionBitForBit) {
  const auto tiny = TinyBank();
  const std::vector<int64_t> ids{1, 0};
  EXPECT_EQ(tiny->LookupSite(ids, 0), (std::vector<float>{3, 4, 1, 2}));
  EXPECT_TRUE(tiny->LookupSite({}, 0).empty());

  // Ascending r, one fused multiply-add per term from +0.0, whatever the vector width.
  const auto bank = RandomBank(50, 3, 5, 37);
  const std::vector<int64_t> many{0, 49, 7, 7, 23};
  const std::vector<float> all = bank->LookupAllSites(many);
  ASSERT_EQ(all.size(), 3u * 5u * 37u);
  for (uint64_t s = 0; s < 3; ++s) {
    const std::vector<float> one = bank->LookupSite(many, s);
    EXPECT_EQ(std::vector<float>(all.begin() + s * 5 * 37, all.begin() + (s + 1) * 5 * 37), one) << "site " << s;
    for (size_t i = 0; i < many.size(); ++i) {
      for (uint64_t k = 0; k < 37; ++k) {
        float acc = 0.0f;
        for (uint64_t r = 0; r < 5; ++r) {
          acc = std::fma(bank->token_factors()[many[i] * 5 + r], bank->site_factors()[(s * 5 + r) * 37 + k], acc);
        }
        ASSERT_EQ(one[i * 37 + k], acc) << "site " << s << " row " << i << " column " << k;
      }
    }
  }
}

TEST(FactorizedCpuBankTest, RefusesBadDimensionsSitesAndIds) {
  const auto tiny = TinyBank();
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { tiny->LookupSite(std::vector<int64_t>{0, -1}, 0); }, "PLE token ID -1 is outside [0, 2)"},
      {[&] { tiny->LookupSite(std::vector<int64_t>{2}, 0); }, "PLE token ID 2 is outside [0, 2)"},
      {[&] { tiny->LookupAllSites(std::vector<int64_t>{5}); }, "PLE token ID 5 is outside [0, 2)"},
      {[&] { tiny->LookupSite({}, 1); }, "PLE site index 1 is outside [0, 1)"},
      {[] { FactorizedCpuBank(0, 1, 1, 1, {}, {1}); }, "FactorizedCpuBank dimensions must all be positive"},
      {[] { FactorizedCpuBank(2, 1, 1, 1, {1}, {1}); }, "FactorizedCpuBank token_factors element count mismatch"},
      {[] { FactorizedCpuBank(1, 1, 1, 2, {1}, {1}); }, "FactorizedCpuBank site_factors element count mismatch"},
      {[] { FactorizedCpuBank(1ull << 40, 1, 1ull << 40, 1, {}, {}); }, "token factor size overflows size_t"},
      {[] { FactorizedCpuBank(1, 1ull << 22, 1ull << 21, 1ull << 21, {}, {}); }, "site factor size overflows size_t"},
      {[] { CpuLookupPipeline(nullptr); }, "CpuLookupPipeline requires a non-null bank"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

TEST(CpuLookupPipelineTest, OneOutstandingLookupAndFailuresAtConsume) {
  CpuLookupPipeline pipeline(TinyBank());
  EXPECT_EQ(ErrorOf([&] { pipeline.Consume(nullptr); }), "CpuLookupPipeline has no submitted lookup to consume");
  EXPECT_EQ(ErrorOf([&] { pipeline.Submit(std::vector<int64_t>{0}, 1); }), "CpuLookupPipeline site index is out of range");
  pipeline.Submit(std::vector<int64_t>{1, 0}, 0);
  EXPECT_EQ(ErrorOf([&] { pipeline.SubmitAll(std::vector<int64_t>{0}); }),
            "CpuLookupPipeline accepts exactly one outstanding lookup");
  int waits = 0;
  EXPECT_EQ(pipeline.Consume([&] { ++waits; }), (std::vector<float>{3, 4, 1, 2}));
  // A failed lookup is reported once, and the pipeline takes the next request.
  pipeline.SubmitAll(std::vector<int64_t>{1, 9});
  EXPECT_EQ(ErrorOf([&] { pipeline.Consume([&] { ++waits; }); }), "CPU PLE lookup failed: PLE token ID 9 is outside [0, 2)");
  EXPECT_EQ(ErrorOf([&] { pipeline.Consume(nullptr); }), "CpuLookupPipeline has no submitted lookup to consume");
  pipeline.SubmitAll(std::vector<int64_t>{0});
  EXPECT_EQ(pipeline.Consume(nullptr), (std::vector<float>{1, 2}));
  EXPECT_FALSE(pipeline.ready());
  const CpuLookupSnapshot s = pipeline.snapshot();
  EXPECT_EQ(s.submitted, 3u);
  EXPECT_EQ(s.completed, 2u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.consumed_ready + s.consumed_after_wait, 3u);
  // The hook runs exactly when Consume had to wait (not counted for the hookless call).
  EXPECT_LE(static_cast<uint64_t>(waits), s.consumed_after_wait);
  EXPECT_EQ(s.result_bytes, 6u * 4u);
  EXPECT_EQ(s.staged_batches + s.staged_bytes + s.staging_ns, 0u);
}

// Large lookups, consumed at once: the hook runs exactly for the waits; and pipelines destroyed
// right after a submission (picked up or not, finished or running) stop cleanly.
TEST(CpuLookupPipelineTest, WaitsRunTheHookAndDestructionStopsTheWorker) {
  const auto bank = RandomBank(1000, 4, 16, 64);
  std::vector<int64_t> ids(20000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i * 7919 % 1000);
  const std::vector<float> expected = bank->LookupAllSites(ids);
  CpuLookupPipeline pipeline(bank);
  int hooks = 0;
  for (int round = 0; round < 4; ++round) {
    pipeline.SubmitAll(ids);
    EXPECT_EQ(pipeline.Consume([&] { ++hooks; }), expected);
  }
  EXPECT_EQ(static_cast<uint64_t>(hooks), pipeline.snapshot().consumed_after_wait);
  for (int round = 0; round < 10; ++round) {
    CpuLookupPipeline doomed(bank);
    doomed.SubmitAll(ids);
    if (round % 2 == 1) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace vez::ple
