// The linear-chain CRF that turns the token head's label scores into labels for one chain of
// tokens: the best path (Viterbi) and every token's label marginals (forward-backward), under
// optional hard constraints on the first label and on label-to-label moves. Plain floats on the
// CPU, arithmetic in double precision.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vez::nn {

// Hard constraints: 0 forbids, any other byte allows; an empty list allows everything.
struct LinearChainCrfConstraints {
  std::vector<uint8_t> allowed_starts;       // 0 or L entries
  std::vector<uint8_t> allowed_transitions;  // 0 or L·L entries, row = previous label
};

struct LinearChainCrfParameters {
  uint64_t label_count = 0;
  std::vector<float> start_transitions;  // L
  std::vector<float> transitions;        // L·L, entry i·L + j: label i then label j
  std::vector<float> end_transitions;    // L
  std::vector<uint8_t> allowed_starts;
  std::vector<uint8_t> allowed_transitions;
};

struct LinearChainCrfDecodeResult {
  std::vector<uint64_t> best_path;  // one label per token
  std::vector<float> marginals;     // token count · L, row-major by token
};

// Immutable once built; several threads may decode at once.
class LinearChainCrf {
 public:
  // Throws std::invalid_argument when the parameters do not fit together or are not finite.
  explicit LinearChainCrf(LinearChainCrfParameters parameters);

  // emissions: token_count · L scores, token-major. Throws std::invalid_argument on a bad shape
  // or non-finite scores, std::runtime_error when the constraints admit no path. Ties go to the
  // lowest label.
  LinearChainCrfDecodeResult Decode(std::span<const float> emissions, uint64_t token_count) const;

  const LinearChainCrfParameters& parameters() const { return parameters_; }

 private:
  LinearChainCrfParameters parameters_;
};

}  // namespace vez::nn
