// Sampling configuration checks, the sampling state, its recent-token window and its key.
#include <limits>
#include <stdexcept>

#include "vez/generation/generation_internal.h"

namespace vez::generation {

void ValidateSamplingConfig(const SamplingConfig& config) {
  if (config.temperature < 0) throw std::runtime_error("Sampling temperature must be non-negative");
  if (!(config.top_p >= 0 && config.top_p <= 1)) throw std::runtime_error("Sampling top_p must be in [0, 1]");
  if (!(config.min_p >= 0 && config.min_p <= 1)) throw std::runtime_error("Sampling min_p must be in [0, 1]");
  if (config.min_tokens_to_keep == 0) throw std::runtime_error("Sampling min_tokens_to_keep must be positive");
  if (config.repetition_penalty < 0) throw std::runtime_error("Sampling repetition_penalty must be non-negative");
}

bool FusedSamplerEnabled(const SamplingConfig& config) {
  const auto v = static_cast<int32_t>(config.metal_sampler);
  return config.precision == SamplingPrecision::kExact && v >= 1 && v <= 4;
}

DrawKeys SplitDrawKey(const std::optional<mx::array>& key, std::optional<mx::Stream> stream) {
  if (!key) return {};
  auto [next, draw] = mx::random::split(*key, On(stream));
  return {next, draw};
}

std::optional<mx::array> SplitSampleKey(SamplingState& state, std::optional<mx::Stream> stream) {
  if (!state.key) return std::nullopt;
  DrawKeys keys = SplitDrawKey(state.key, stream);
  state.key = keys.next;
  return keys.draw;
}

mx::array EnsureTokenIds2d(const mx::array& token_ids, std::optional<mx::Stream> stream) {
  mx::array ids = mx::astype(token_ids, mx::int32, On(stream));
  if (ids.ndim() == 1) ids = mx::reshape(ids, {ids.shape(0), 1}, On(stream));
  return ids;
}

mx::array SliceTailTokens(const mx::array& history, uint64_t window, std::optional<mx::Stream> stream) {
  if (history.ndim() != 2) throw std::runtime_error("Sampling token history must be rank-2 [batch, seq]");
  const uint64_t seq = static_cast<uint64_t>(history.shape(1));
  if (window == 0 || seq <= window) return history;
  return mx::slice(history, {0, static_cast<int>(seq - window)}, {history.shape(0), static_cast<int>(seq)},
                   On(stream));
}

mx::array ResolveRecentTokenLengths(const mx::array& recent_tokens, const std::optional<mx::array>& lengths,
                                    std::optional<mx::Stream> stream) {
  if (!lengths) {
    if (recent_tokens.ndim() != 2) throw std::runtime_error("recent_tokens must be rank-2 [batch, seq]");
    return mx::full({recent_tokens.shape(0)}, recent_tokens.shape(1), mx::int32, On(stream));
  }
  if (lengths->ndim() != 1) throw std::runtime_error("Sampling recent_token_lengths must be rank-1 [batch]");
  if (lengths->shape(0) != recent_tokens.shape(0)) {
    throw std::runtime_error("Sampling recent_token_lengths batch dimension mismatch");
  }
  return mx::astype(*lengths, mx::int32, On(stream));
}

SamplingState MakeSamplingState(const SamplingConfig& config, const std::optional<mx::array>& token_history,
                                const std::optional<mx::array>& history_lengths) {
  ValidateSamplingConfig(config);
  SamplingState state;
  if (config.seed) state.key = mx::random::key(*config.seed);
  if (token_history && config.recent_token_window > 0) {
    state.recent_tokens = SliceTailTokens(EnsureTokenIds2d(*token_history), config.recent_token_window);
    if (history_lengths) {
      const mx::array lengths = ResolveRecentTokenLengths(*state.recent_tokens, *history_lengths);
      state.recent_token_lengths = mx::minimum(lengths, mx::array(state.recent_tokens->shape(1), mx::int32));
    }
  }
  if (token_history && token_history->ndim() == 2 && FusedSamplerEnabled(config) &&
      !config.stop_token_ids.empty()) {
    const int batch = token_history->shape(0);
    const int n = static_cast<int>(config.stop_token_ids.size());
    std::vector<int32_t> ids;
    ids.reserve(static_cast<size_t>(batch) * n);
    for (int64_t id : config.stop_token_ids) {
      if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("Sampling stop token id exceeds int32 range");
      }
    }
    for (int b = 0; b < batch; ++b) {
      for (int64_t id : config.stop_token_ids) ids.push_back(static_cast<int32_t>(id));
    }
    state.stop_token_ids = mx::array(ids.begin(), {batch, n}, mx::int32);
    state.stop_token_counts = mx::full({batch}, n, mx::int32);
  }
  return state;
}

void AppendRecentTokens(SamplingState& state, const mx::array& token_ids, uint64_t window,
                        std::optional<mx::Stream> stream) {
  const mx::array tokens = EnsureTokenIds2d(token_ids, stream);
  if (window == 0) {
    state.recent_tokens.reset();
    state.recent_token_lengths.reset();
    return;
  }
  const bool had_window = state.recent_tokens.has_value();
  const mx::array joined = (!had_window || state.recent_tokens->size() == 0)
                               ? tokens
                               : mx::concatenate({*state.recent_tokens, tokens}, 1, On(stream));
  const mx::array updated = SliceTailTokens(joined, window, stream);
  if (updated.ndim() != 2) throw std::runtime_error("Sampling updated_recent_tokens must be rank-2 [batch, seq]");
  const int width = updated.shape(1);
  std::optional<mx::array> lengths;
  if (width != 0) {
    const mx::array previous = had_window
                                   ? ResolveRecentTokenLengths(*state.recent_tokens, state.recent_token_lengths, stream)
                                   : mx::zeros({updated.shape(0)}, mx::int32, On(stream));
    lengths = mx::minimum(mx::add(previous, mx::array(1, mx::int32), On(stream)), mx::array(width, mx::int32));
  }
  state.recent_tokens = updated;
  state.recent_token_lengths = lengths;
}

mx::array DrawUniform01(SamplingState& state, uint64_t n, std::optional<mx::Stream> stream) {
  const std::optional<mx::array> key = SplitSampleKey(state, stream);
  return mx::random::uniform({static_cast<int>(n), 1}, mx::float32, key, On(stream));
}

}  // namespace vez::generation
