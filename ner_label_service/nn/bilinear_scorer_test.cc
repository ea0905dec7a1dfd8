// The relation scorer against numpy scores from tests/models/mmbert.py, and the loader's checks
// of the scorer entry and its tensors.
#include "ner_label_service/nn/bilinear_scorer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ner_label_service/test_fixtures.h"
#include "vez/core/json.h"

namespace vez::nn {
namespace {

namespace mx = mlx::core;
using mmbert::testing::ErrorOf;

class BilinearScorerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new mmbert::testing::FixtureCache("scorer", "scorer.vez"); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static BilinearScorer Load(const std::string& name) {
    return BilinearScorer(weights::LoadNamedBilinearScorer(fixture_->cache, name, "mmbert/config.json"));
  }
  static mmbert::testing::FixtureCache* fixture_;
};

mmbert::testing::FixtureCache* BilinearScorerTest::fixture_ = nullptr;

TEST_F(BilinearScorerTest, ScoresEqualNumpyAndTheSymmetricLabelIsSymmetric) {
  const mx::array mentions = *fixture_->cache.LoadDenseArray("mentions");
  for (const char* name : {"default", "renamed"}) {
    SCOPED_TRACE(name);
    const BilinearScorer scorer = Load(name);
    const mx::array scores = scorer.ComputeScores(mentions);
    ASSERT_EQ(scores.shape(), (mx::Shape{4, 4, 3}));
    EXPECT_EQ(scores.dtype(), mx::float32);
    const std::vector<float> got = scores.to_vector<float>();
    const std::vector<float> want = fixture_->cache.LoadDenseArray(std::string("scores.") + name)->to_vector<float>();
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-4) << k;
  }
  const BilinearScorer scorer = Load("default");
  EXPECT_EQ(scorer.config().symmetric_label_id, 1);
  EXPECT_EQ(scorer.config().tail_count(), 2);
  const std::vector<float> s = scorer.ComputeScores(mentions).to_vector<float>();
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) EXPECT_FLOAT_EQ(s[(a * 4 + b) * 3 + 1], s[(b * 4 + a) * 3 + 1]);
  }
  // One mention; the wrong rank or width.
  EXPECT_EQ(scorer.ComputeScores(mx::slice(mentions, {0, 0}, {1, 32})).shape(), (mx::Shape{1, 1, 3}));
  EXPECT_EQ(ErrorOf([&] { scorer.ComputeScores(mx::zeros({4, 32, 1})); }), "mention_embeddings must be rank 2 [M, H]");
  EXPECT_EQ(ErrorOf([&] {
              scorer.ComputeScores(mx::zeros({4, 31}));
            }),
            "mention_embeddings hidden size mismatch: expected 32, got 31");
  // A bfloat16 head holding a NaN loads; it is not scanned.
  EXPECT_EQ(Load("brain").ComputeScores(mentions).dtype(), mx::float32);
}

TEST_F(BilinearScorerTest, LoaderRefusalsInOrder) {
  const weights::AffineQuantizedCache& cache = fixture_->cache;
  const std::string blob = "mmbert/config.json";
  const std::pair<std::function<void()>, std::string> calls[] = {
      {[&] { weights::LoadNamedBilinearScorer(cache, "", blob); }, "Bilinear decoder name must not be empty"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "default", ""); }, "Bilinear config blob name must not be empty"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "default", "none.json"); },
       "Bilinear config not found in VEZ: none.json"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "default", "plain.json"); },
       "plain.json missing bilinear_scorers object"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "absent", blob); }, "bilinear_scorers.absent not found in config"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "affine", blob); },
       "Bilinear tensor must be dense, but is affine: affine.head"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "missing", blob); },
       "Bilinear tensor is missing from the VEZ dense table: nowhere"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "half", blob); },
       "Bilinear tensor must have dtype float32 or bfloat16: half.bias"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "nan", blob); },
       "Bilinear tensor contains non-finite value at index 277: nan.tail"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "wide", blob); },
       "Bilinear tensor has unexpected rank: other.head (expected 1, got 3)"},
      {[&] { weights::LoadNamedBilinearScorer(cache, "taller", blob); },
       "Bilinear tensor has unexpected shape at dimension 1: bilinear.head_weight"},
  };
  for (const auto& [call, message] : calls) EXPECT_EQ(ErrorOf(call), message);

  // The scorer entry.
  const std::pair<const char*, std::string> entries[] = {
      {"not_object", "bilinear_scorers.not_object must be an object"},
      {"no_labels", "bilinear scorer config missing labels array"},
      {"label_kind", "labels must contain strings"},
      {"no_map", "bilinear scorer config requires tail_weight_index_by_label_id object"},
      {"map_value", "tail_weight_index_by_label_id values must be integers"},
      {"map_key", "tail_weight_index_by_label_id must map non-negative integer IDs"},
      {"map_negative", "tail_weight_index_by_label_id must map non-negative integer IDs"},
      {"map_word", "tail_weight_index_by_label_id must map non-negative integer IDs"},
      {"empty_labels", "Bilinear scorer config has no labels"},
      {"zero_size", "Bilinear scorer config has invalid mention_hidden_size"},
      {"zero_projection", "Bilinear scorer config has invalid projection_size"},
      {"symmetric_high", "Bilinear scorer config has invalid symmetric_label_id"},
      {"map_size", "Bilinear tail-weight mapping has an unexpected size"},
      {"map_repeat", "Bilinear tail-weight mapping must be a complete permutation"},
      {"map_symmetric", "Bilinear symmetric label must not have a tail weight index"},
      // Sizes: mention_hidden_size wins over input_size, and one of the wrong kind is ignored
      // without falling back, leaving 768; both then fail on the 32-wide head tensor.
      {"input_size", "Bilinear tensor has unexpected shape at dimension 1: bilinear.head_weight"},
      {"string_size", "Bilinear tensor has unexpected shape at dimension 1: bilinear.head_weight"},
  };
  for (const auto& [name, message] : entries) {
    EXPECT_EQ(ErrorOf([&] { weights::LoadNamedBilinearScorer(cache, name, blob); }), message) << name;
  }
  EXPECT_EQ(Load("both_sizes").config().mention_hidden_size, 32);
}

}  // namespace
}  // namespace vez::nn
