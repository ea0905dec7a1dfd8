// Scores every ordered pair of entity mentions for every relation label: the head mention's
// embedding projected by the label's head matrix, dotted with the tail mention's projected by its
// tail matrix, scaled by 1/√P, plus the label's bias. The symmetric label uses its head matrix on
// both sides.
#pragma once

#include <memory>

#include "mlx/mlx.h"
#include "ner_label_service/weights/named_bilinear_scorer.h"

namespace vez::nn {

// Immutable once built; several threads may score at once.
class BilinearScorer {
 public:
  explicit BilinearScorer(weights::BilinearScorerParameters parameters);
  ~BilinearScorer();
  BilinearScorer(BilinearScorer&&) noexcept;
  BilinearScorer& operator=(BilinearScorer&&) noexcept;

  // mention_embeddings [M, H] → evaluated float32 scores [M, M, label_count]; entry (a, b, i)
  // scores label i with mention a as head and b as tail. Throws std::runtime_error on a bad shape.
  mlx::core::array ComputeScores(const mlx::core::array& mention_embeddings) const;
  const weights::BilinearScorerConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vez::nn
