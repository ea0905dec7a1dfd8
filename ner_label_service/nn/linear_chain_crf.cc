#include "ner_label_service/nn/linear_chain_crf.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vez::nn {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr uint64_t kMaxLabels = 4294967296ull;

void RequireFinite(std::span<const float> values, const std::string& name) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw std::invalid_argument(name + " contains a non-finite value at index " + std::to_string(i));
    }
  }
}

double LogSumExp(const double* x, size_t n, size_t stride = 1) {
  double m = kNegInf;
  for (size_t k = 0; k < n; ++k) m = std::max(m, x[k * stride]);
  if (m == kNegInf) return kNegInf;
  double sum = 0;
  for (size_t k = 0; k < n; ++k) sum += std::exp(x[k * stride] - m);
  return m + std::log(sum);
}

}  // namespace

LinearChainCrf::LinearChainCrf(LinearChainCrfParameters p) : parameters_(std::move(p)) {
  const LinearChainCrfParameters& q = parameters_;
  const uint64_t L = q.label_count;
  if (L == 0) throw std::invalid_argument("LinearChainCrf label_count must be greater than zero");
  if (L >= kMaxLabels) throw std::invalid_argument("LinearChainCrf label_count is too large");
  if (q.start_transitions.size() != L) {
    throw std::invalid_argument("LinearChainCrf start_transitions size does not match label_count");
  }
  if (q.transitions.size() != L * L) {
    throw std::invalid_argument("LinearChainCrf transitions size does not match label_count squared");
  }
  if (q.end_transitions.size() != L) {
    throw std::invalid_argument("LinearChainCrf end_transitions size does not match label_count");
  }
  if ((!q.allowed_starts.empty() && q.allowed_starts.size() != L) ||
      (!q.allowed_transitions.empty() && q.allowed_transitions.size() != L * L)) {
    throw std::invalid_argument("LinearChainCrf constraint mask shape mismatch");
  }
  RequireFinite(q.start_transitions, "start_transitions");
  RequireFinite(q.transitions, "transitions");
  RequireFinite(q.end_transitions, "end_transitions");
}

LinearChainCrfDecodeResult LinearChainCrf::Decode(std::span<const float> emissions, uint64_t token_count) const {
  const LinearChainCrfParameters& p = parameters_;
  const size_t L = p.label_count;
  const size_t T = token_count;
  if (T == 0) throw std::invalid_argument("LinearChainCrf token_count must be greater than zero");
  if (T > std::numeric_limits<uint64_t>::max() / L) {
    throw std::invalid_argument("LinearChainCrf emissions shape is too large");
  }
  if (emissions.size() != T * L) {
    throw std::invalid_argument("LinearChainCrf emissions size does not match token_count * label_count");
  }
  RequireFinite(emissions, "emissions");

  // Scores with forbidden starts and moves at −inf, which the sums carry as exact zeros.
  std::vector<double> start(L), moves(L * L);
  for (size_t j = 0; j < L; ++j) {
    start[j] = !p.allowed_starts.empty() && p.allowed_starts[j] == 0 ? kNegInf : p.start_transitions[j];
  }
  for (size_t k = 0; k < L * L; ++k) {
    moves[k] = !p.allowed_transitions.empty() && p.allowed_transitions[k] == 0 ? kNegInf : p.transitions[k];
  }
  const auto e = [&](size_t t, size_t j) { return static_cast<double>(emissions[t * L + j]); };

  // Viterbi; only a strictly better score replaces the choice, so ties go to the lowest label.
  LinearChainCrfDecodeResult result;
  std::vector<double> score(L), next(L);
  std::vector<uint32_t> back(T * L, 0);
  for (size_t j = 0; j < L; ++j) score[j] = start[j] + e(0, j);
  for (size_t t = 1; t < T; ++t) {
    for (size_t j = 0; j < L; ++j) {
      double best = score[0] + moves[j];
      uint32_t arg = 0;
      for (size_t i = 1; i < L; ++i) {
        const double v = score[i] + moves[i * L + j];
        if (v > best) {
          best = v;
          arg = static_cast<uint32_t>(i);
        }
      }
      next[j] = best + e(t, j);
      back[t * L + j] = arg;
    }
    score.swap(next);
  }
  double best = score[0] + p.end_transitions[0];
  uint64_t arg = 0;
  for (size_t j = 1; j < L; ++j) {
    const double v = score[j] + p.end_transitions[j];
    if (v > best) {
      best = v;
      arg = j;
    }
  }
  if (!std::isfinite(best)) throw std::runtime_error("LinearChainCrf constraints admit no complete path");
  result.best_path.assign(T, 0);
  result.best_path[T - 1] = arg;
  for (size_t t = T - 1; t >= 1; --t) result.best_path[t - 1] = back[t * L + result.best_path[t]];

  // Forward-backward in log space.
  std::vector<double> alpha(T * L), beta(T * L), terms(L);
  for (size_t j = 0; j < L; ++j) alpha[j] = start[j] + e(0, j);
  for (size_t t = 1; t < T; ++t) {
    for (size_t j = 0; j < L; ++j) {
      for (size_t i = 0; i < L; ++i) terms[i] = alpha[(t - 1) * L + i] + moves[i * L + j];
      alpha[t * L + j] = LogSumExp(terms.data(), L) + e(t, j);
    }
  }
  for (size_t j = 0; j < L; ++j) terms[j] = alpha[(T - 1) * L + j] + p.end_transitions[j];
  const double log_z = LogSumExp(terms.data(), L);
  for (size_t j = 0; j < L; ++j) beta[(T - 1) * L + j] = p.end_transitions[j];
  for (size_t t = T - 1; t-- > 0;) {
    for (size_t i = 0; i < L; ++i) {
      for (size_t j = 0; j < L; ++j) terms[j] = beta[(t + 1) * L + j] + moves[i * L + j] + e(t + 1, j);
      beta[t * L + i] = LogSumExp(terms.data(), L);
    }
  }
  result.marginals.resize(T * L);
  for (size_t k = 0; k < T * L; ++k) {
    const double prob = std::exp(alpha[k] + beta[k] - log_z);
    if (!std::isfinite(prob)) throw std::runtime_error("LinearChainCrf produced a non-finite marginal");
    result.marginals[k] = static_cast<float>(prob);
  }
  return result;
}

}  // namespace vez::nn
