// Generated-token stop callback.
#include "vez/generation/token_stop_callback.h"

#include <algorithm>
#include <stdexcept>

namespace vez::generation {

namespace {

GeneratedTokenStopDecision Decide(const std::vector<std::vector<int64_t>>& suffixes,
                                  const std::optional<GeneratedTokenRepetitionConfig>& repetition,
                                  std::span<const int64_t> ids) {
  const uint64_t n = ids.size();
  uint64_t best = 0;
  for (const auto& suffix : suffixes) {
    const uint64_t len = suffix.size();
    if (len <= best || len > n) continue;
    if (std::equal(suffix.begin(), suffix.end(), ids.end() - static_cast<std::ptrdiff_t>(len))) best = len;
  }
  if (best > 0) return {GeneratedTokenStopReason::kForbiddenSuffix, best, 1};
  if (!repetition) return {};
  const auto& r = *repetition;
  const uint64_t longest = std::min(n / r.min_repetitions, r.max_pattern_tokens);
  for (uint64_t p = r.min_pattern_tokens; p <= longest; ++p) {
    const uint64_t copies = std::max(r.min_repetitions, (r.min_repeated_tokens + p - 1) / p);
    if (n / p < copies) continue;
    bool repeats = true;
    for (uint64_t i = n - (copies - 1) * p; i < n && repeats; ++i) repeats = ids[i] == ids[i - p];
    if (repeats) return {GeneratedTokenStopReason::kRepetition, p, copies};
  }
  return {};
}

}  // namespace

GeneratedTokenStopCallback MakeGeneratedTokenStopCallback(const GeneratedTokenStopConfig& config) {
  for (const auto& suffix : config.forbidden_suffixes) {
    if (suffix.empty()) throw std::invalid_argument("generated token forbidden suffix must not be empty");
  }
  if (config.forbidden_suffixes.empty() && !config.repetition) return {};
  if (const auto& r = config.repetition) {
    if (r->min_pattern_tokens == 0) {
      throw std::invalid_argument("generated token repetition min_pattern_tokens must be positive");
    }
    if (r->max_pattern_tokens < r->min_pattern_tokens) {
      throw std::invalid_argument("generated token repetition max_pattern_tokens must be at least min_pattern_tokens");
    }
    if (r->min_repetitions < 2) {
      throw std::invalid_argument("generated token repetition min_repetitions must be at least two");
    }
  }
  return [suffixes = config.forbidden_suffixes, repetition = config.repetition](std::span<const int64_t> ids) {
    return Decide(suffixes, repetition, ids);
  };
}

}  // namespace vez::generation
