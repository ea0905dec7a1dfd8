#include "ner_label_service/nn/bilinear_scorer.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vez::nn {

namespace mx = mlx::core;

struct BilinearScorer::Impl {
  weights::BilinearScorerParameters p;
};

BilinearScorer::BilinearScorer(weights::BilinearScorerParameters parameters)
    : impl_(std::make_unique<Impl>(Impl{std::move(parameters)})) {}
BilinearScorer::~BilinearScorer() = default;
BilinearScorer::BilinearScorer(BilinearScorer&&) noexcept = default;
BilinearScorer& BilinearScorer::operator=(BilinearScorer&&) noexcept = default;

const weights::BilinearScorerConfig& BilinearScorer::config() const { return impl_->p.config; }

mx::array BilinearScorer::ComputeScores(const mx::array& x) const {
  const weights::BilinearScorerParameters& p = impl_->p;
  const weights::BilinearScorerConfig& c = p.config;
  if (x.ndim() != 2) throw std::runtime_error("mention_embeddings must be rank 2 [M, H]");
  if (x.shape(1) != c.mention_hidden_size) {
    throw std::runtime_error("mention_embeddings hidden size mismatch: expected " +
                             std::to_string(c.mention_hidden_size) + ", got " + std::to_string(x.shape(1)));
  }
  const mx::array scale(1.0f / std::sqrt(static_cast<float>(c.projection_size)), mx::float32);
  const auto slice = [](const mx::array& w, int i) {
    return mx::squeeze(mx::slice(w, {i, 0, 0}, {i + 1, w.shape(1), w.shape(2)}), 0);
  };
  std::vector<mx::array> per_label;
  for (int32_t i = 0; i < c.label_count; ++i) {
    const mx::array hp = mx::matmul(x, slice(p.head_weight, i));
    const mx::array tp =
        i == c.symmetric_label_id ? hp : mx::matmul(x, slice(p.tail_weight, c.tail_weight_index_by_label_id.at(i)));
    const mx::array bias = mx::slice(p.bias, {i}, {i + 1});
    per_label.push_back(mx::add(mx::multiply(mx::matmul(hp, mx::transpose(tp)), scale), bias));
  }
  mx::array scores = mx::stack(per_label, -1);
  mx::eval(scores);
  return scores;
}

}  // namespace vez::nn
