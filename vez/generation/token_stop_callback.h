// Stopping a row on what it has generated: a forbidden token suffix, or a short pattern that
// repeats. The callback keeps no state and is called with the whole generated sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vez::generation {

struct GeneratedTokenRepetitionConfig {
  uint64_t min_pattern_tokens = 0;
  uint64_t max_pattern_tokens = 0;
  uint64_t min_repetitions = 0;
  uint64_t min_repeated_tokens = 0;  // fewest tokens the copies must cover together
};

struct GeneratedTokenStopConfig {
  std::vector<std::vector<int64_t>> forbidden_suffixes;
  std::optional<GeneratedTokenRepetitionConfig> repetition;
};

enum class GeneratedTokenStopReason : int32_t { kNone = 0, kForbiddenSuffix = 1, kRepetition = 2 };

struct GeneratedTokenStopDecision {
  GeneratedTokenStopReason reason = GeneratedTokenStopReason::kNone;
  uint64_t pattern_tokens = 0;  // suffix length, or the repeating pattern's length
  uint64_t repetitions = 0;     // 1 for a suffix; the required copies for a repetition
};

using GeneratedTokenStopCallback = std::function<GeneratedTokenStopDecision(std::span<const int64_t>)>;

// The callback, or an empty function when there is nothing to check. Throws
// std::invalid_argument for an empty suffix or inconsistent repetition settings.
GeneratedTokenStopCallback MakeGeneratedTokenStopCallback(const GeneratedTokenStopConfig& config);

}  // namespace vez::generation
