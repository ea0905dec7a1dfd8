// The CRF decoder against path enumeration in tests/models/mmbert.py, its ties, constraints and
// refusals, and the loader of named decoders from a .vez cache.
#include "ner_label_service/nn/linear_chain_crf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ner_label_service/test_fixtures.h"
#include "ner_label_service/weights/named_crf.h"

namespace vez::nn {
namespace {

using mmbert::testing::ErrorOf;
using nlohmann::json;

class LinearChainCrfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new mmbert::testing::FixtureCache("crf", "crf.vez"); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static mmbert::testing::FixtureCache* fixture_;
};

mmbert::testing::FixtureCache* LinearChainCrfTest::fixture_ = nullptr;

LinearChainCrfParameters Uniform(uint64_t labels) {
  return {labels,
          std::vector<float>(labels, 0.0f),
          std::vector<float>(labels * labels, 0.0f),
          std::vector<float>(labels, 0.0f),
          {},
          {}};
}

TEST_F(LinearChainCrfTest, PathsAndMarginalsEqualEnumeration) {
  const LinearChainCrfParameters stored = weights::LoadNamedLinearChainCrf(fixture_->cache, "default", 5);
  const json cases = json::parse(zelkor::testing::ReadFile(fixture_->dir->file("crf_cases.json")))["cases"];
  ASSERT_EQ(cases.size(), 7u);
  for (const json& c : cases) {
    LinearChainCrfParameters p = stored;
    p.allowed_starts = c["allowed_starts"].get<std::vector<uint8_t>>();
    p.allowed_transitions = c["allowed_transitions"].get<std::vector<uint8_t>>();
    const LinearChainCrf crf(std::move(p));
    const std::vector<float> emissions = c["emissions"];
    const LinearChainCrfDecodeResult r = crf.Decode(emissions, c["tokens"]);
    EXPECT_EQ(r.best_path, c["best_path"].get<std::vector<uint64_t>>()) << c["tokens"];
    const std::vector<double> want = c["marginals"];
    ASSERT_EQ(r.marginals.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(r.marginals[k], want[k], 1e-6) << k;
  }
  // A mask of all ones is the same as none.
  LinearChainCrfParameters ones = stored;
  ones.allowed_starts.assign(5, 1);
  ones.allowed_transitions.assign(25, 7);
  const std::vector<float> emissions = cases[3]["emissions"];
  EXPECT_EQ(LinearChainCrf(ones).Decode(emissions, 6).marginals, LinearChainCrf(stored).Decode(emissions, 6).marginals);
}

TEST_F(LinearChainCrfTest, TiesConstraintsAndRefusals) {
  // Equal scores: all label 0, every marginal 1/L. One label: all 0 with marginal 1.
  LinearChainCrfDecodeResult r = LinearChainCrf(Uniform(4)).Decode(std::vector<float>(12, 0.5f), 3);
  EXPECT_EQ(r.best_path, (std::vector<uint64_t>{0, 0, 0}));
  for (float m : r.marginals) EXPECT_FLOAT_EQ(m, 0.25f);
  r = LinearChainCrf(Uniform(1)).Decode(std::vector<float>(3, -2.0f), 3);
  EXPECT_EQ(r.best_path, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(r.marginals, std::vector<float>(3, 1.0f));

  // A forbidden move never follows and has no probability: 1 → 1 forbidden, label 1 favoured.
  LinearChainCrfParameters p = Uniform(2);
  p.allowed_transitions = {1, 1, 1, 0};
  r = LinearChainCrf(p).Decode(std::vector<float>{0, 3, 0, 3, 0, 3}, 3);
  EXPECT_EQ(r.best_path, (std::vector<uint64_t>{1, 0, 1}));
  // No path: every start forbidden, or a token no label can reach.
  p = Uniform(2);
  p.allowed_starts = {0, 0};
  EXPECT_EQ(ErrorOf([&] { LinearChainCrf(p).Decode(std::vector<float>(2, 0.0f), 1); }),
            "LinearChainCrf constraints admit no complete path");
  p = Uniform(2);
  p.allowed_transitions = {0, 0, 0, 0};
  const LinearChainCrf blocked(p);
  EXPECT_EQ(ErrorOf([&] { blocked.Decode(std::vector<float>(4, 0.0f), 2); }),
            "LinearChainCrf constraints admit no complete path");
  EXPECT_EQ(blocked.Decode(std::vector<float>(2, 0.0f), 1).best_path.size(), 1u);  // still usable

  struct Case {
    LinearChainCrfParameters params;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Case> cases = {
      {Uniform(0), "LinearChainCrf label_count must be greater than zero"},
      {{4294967296ull, {}, {}, {}, {}, {}}, "LinearChainCrf label_count is too large"},
      {{2, {0}, {0, 0, 0, 0}, {0, 0}, {}, {}}, "LinearChainCrf start_transitions size does not match label_count"},
      {{2, {0, 0}, {0, 0, 0}, {0, 0}, {}, {}}, "LinearChainCrf transitions size does not match label_count squared"},
      {{2, {0, 0}, {0, 0, 0, 0}, {0}, {}, {}}, "LinearChainCrf end_transitions size does not match label_count"},
      {{2, {0, 0}, {0, 0, 0, 0}, {0, 0}, {1}, {}}, "LinearChainCrf constraint mask shape mismatch"},
      {{2, {0, 0}, {0, 0, 0, 0}, {0, 0}, {}, {1, 1, 1}}, "LinearChainCrf constraint mask shape mismatch"},
      {{2, {0, 0}, {0, 0, INFINITY, 0}, {0, nan}, {}, {}}, "transitions contains a non-finite value at index 2"},
      {{2, {0, 0}, {0, 0, 0, 0}, {0, nan}, {}, {}}, "end_transitions contains a non-finite value at index 1"},
  };
  for (Case& c : cases) EXPECT_EQ(ErrorOf([&] { LinearChainCrf(std::move(c.params)); }), c.message);

  const LinearChainCrf crf(Uniform(3));
  std::vector<float> emissions(9, 0.0f);
  EXPECT_EQ(ErrorOf([&] { crf.Decode(emissions, 0); }), "LinearChainCrf token_count must be greater than zero");
  EXPECT_EQ(ErrorOf([&] { crf.Decode(emissions, std::numeric_limits<uint64_t>::max() / 2); }),
            "LinearChainCrf emissions shape is too large");
  EXPECT_EQ(ErrorOf([&] { crf.Decode(std::vector<float>(10, 0.0f), 3); }),
            "LinearChainCrf emissions size does not match token_count * label_count");
  emissions[5] = nan;
  EXPECT_EQ(ErrorOf([&] { crf.Decode(emissions, 3); }), "emissions contains a non-finite value at index 5");
}

TEST_F(LinearChainCrfTest, NamedLoaderRefusesStoredFaults) {
  const weights::AffineQuantizedCache& cache = fixture_->cache;
  EXPECT_EQ(weights::LoadNamedLinearChainCrf(cache, "default", 5).transitions.size(), 25u);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { weights::LoadNamedLinearChainCrf(cache, "", 5); }, "Named CRF decoder name must not be empty"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "default", 0); },
       "Named CRF expected_label_count must be greater than zero"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "default", 4294967296ull); },
       "Named CRF expected_label_count is too large"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "absent", 5); },
       "Named CRF tensor is missing from the VEZ dense table: crf_decoders.absent.start_transitions"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "affine", 5); },
       "Named CRF tensor must be dense, but is affine: crf_decoders.affine.start_transitions"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "half", 5); },
       "Named CRF tensor must have dtype float32: crf_decoders.half.start_transitions"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "rank", 5); },
       "Named CRF tensor has an unexpected rank: crf_decoders.rank.start_transitions"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "wide", 5); },
       "Named CRF tensor has an unexpected shape: crf_decoders.wide.transitions"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "default", 4); },
       "Named CRF tensor has an unexpected shape: crf_decoders.default.start_transitions"},
      {[&] { weights::LoadNamedLinearChainCrf(cache, "nan", 5); },
       "Named CRF tensor contains a non-finite value at index 7: crf_decoders.nan.transitions"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

}  // namespace
}  // namespace vez::nn
