// What the files of vez/generation share and do not publish: argument checks, host read-back
// helpers, the named-kernel plumbing, and the internal steps of the sampling configuration,
// the filters and the sampling step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mlx/fast.h"
#include "mlx/mlx.h"
#include "vez/generation/sampler_ops.h"
#include "vez/generation/sampling_state.h"

namespace vez::generation {

namespace mx = mlx::core;

inline mx::StreamOrDevice On(const std::optional<mx::Stream>& stream) {
  if (stream) return *stream;
  return {};
}

// ---- sampling configuration and state ----

// A key split for one draw: `next` continues the sequence, `draw` keys this draw. Both absent
// without a key (the draw then uses the global random state).
struct DrawKeys {
  std::optional<mx::array> next;
  std::optional<mx::array> draw;
};
DrawKeys SplitDrawKey(const std::optional<mx::array>& key, std::optional<mx::Stream> stream = std::nullopt);

void ValidateSamplingConfig(const SamplingConfig& config);
// The draw key of one draw: the state's key is split, the first half kept. Absent without a key.
std::optional<mx::array> SplitSampleKey(SamplingState& state, std::optional<mx::Stream> stream = std::nullopt);
// int32; a rank-1 array of n ids becomes [n, 1].
mx::array EnsureTokenIds2d(const mx::array& token_ids, std::optional<mx::Stream> stream = std::nullopt);
mx::array SliceTailTokens(const mx::array& history, uint64_t window, std::optional<mx::Stream> stream = std::nullopt);
mx::array ResolveRecentTokenLengths(const mx::array& recent_tokens, const std::optional<mx::array>& lengths,
                                    std::optional<mx::Stream> stream = std::nullopt);
// The exact road may use the fused kernels (precision kExact, variant 1 to 4).
bool FusedSamplerEnabled(const SamplingConfig& config);
inline bool TopPInEffect(double top_p) { return top_p > 0 && top_p < 1; }
inline bool MinPInEffect(double min_p) { return min_p != 0; }

// ---- checks of the filters and the step ("[batch, vocab]") ----

void RequireRank2(const mx::array& a, const std::string& name);
void ValidateTopKAgainstLogits(const mx::array& logits, uint64_t top_k);

// ---- candidate filters ----

struct TopKCandidates {
  mx::array indices;  // uint32 [B, k], partition order
  mx::array values;   // [B, k]
};

TopKCandidates TakeTopKCandidates(const mx::array& values, uint64_t k);
mx::array ApplyTopPWithinTopK(const mx::array& values, const mx::array& probabilities, const mx::array& outside,
                              double top_p);
mx::array ApplyTopKConstrainedFilters(const mx::array& processed, const SamplingConfig& config);
mx::array ApplyConfiguredMinP(const mx::array& values, const SamplingConfig& config, uint64_t keep,
                              std::optional<mx::Stream> stream = std::nullopt);
mx::array RowHasFiniteCandidate(const mx::array& values, std::optional<mx::Stream> stream = std::nullopt);
mx::array EnsureFullVocabHasFiniteCandidate(const mx::array& filtered, const mx::array& fallback,
                                            std::optional<mx::Stream> stream = std::nullopt);
std::pair<mx::array, mx::array> EnsureShortlistHasFiniteCandidate(const mx::array& ids, const mx::array& values,
                                                                  const mx::array& fallback,
                                                                  std::optional<mx::Stream> stream = std::nullopt);
// Top-p over the whole vocabulary applied to a sorted shortlist of log-probabilities, the
// outside mass taken as 1 minus the shortlist's mass.
mx::array ApplyShortlistTopP(const mx::array& sorted_values, double top_p, uint64_t top_k);
sampler_ops::TopKShortlist TakeSortedTopKShortlistFusedExact(const mx::array& processed, const SamplingConfig& config);
sampler_ops::TopKShortlist TakeFilteredTopKShortlistFusedExact(const mx::array& processed,
                                                               const SamplingConfig& config);

// ---- the sampling step ----

mx::array LastTokenLogits2d(const mx::array& logits, std::optional<mx::Stream> stream = std::nullopt);
mx::array ApplyConfiguredHistoryPenalties(const mx::array& logits, const SamplingState& state,
                                          const SamplingConfig& config, std::optional<mx::Stream> stream = std::nullopt);
// Row log-probabilities: logits minus their log-sum-exp over the last axis.
mx::array LogProbabilities(const mx::array& logits, std::optional<mx::Stream> stream = std::nullopt);

}  // namespace vez::generation

namespace vez::generation::sampler_ops {

namespace mx = mlx::core;

// ---- argument checks ("[batch, width]") ----

void RequireRank2(const mx::array& a, const std::string& name);
void RequireRank1(const mx::array& a, const std::string& name);
void RequireSameBatchSize(const mx::array& logits, const mx::array& other, const std::string& name);
void ValidateBatchParameters(const mx::array& logits, const mx::array& parameters, const std::string& name);
void ValidatePaddedTokenList(const PaddedTokenList& list, int batch, const std::string& name);
// Shortlist operations need at least one row.
void RequireRows(const mx::array& logits, const std::string& operation);

// ---- host read-back ----

std::vector<int64_t> MaterializeInt64(const mx::array& a);
std::vector<int32_t> MaterializeInt32(const mx::array& a);
std::vector<float> MaterializeFloat(const mx::array& a);
mx::array SliceRow(const mx::array& matrix, int row);
mx::array ConcatenateRows(const std::vector<mx::array>& rows, int batch);
mx::array MakeRowTokenIds(const std::vector<int64_t>& ids);
mx::array MakeRowFloatValues(const std::vector<float>& values);
// int32, rank-1 [n] reshaped to [n, 1], then required to be rank 2 (name "token_ids").
mx::array EnsureTokenIds2d(const mx::array& token_ids);

// A row's valid entries of a padded list: the length clamped to [0, width].
inline int64_t ClampLength(int64_t length, int64_t width) { return std::max<int64_t>(0, std::min(length, width)); }

// ---- named kernels ----

// Whether the kernel road is open: the default device is a reported GPU.
bool KernelDeviceAvailable();
bool IsKernelFloat(mx::Dtype dtype);
// The named kernel, with the library's CPU bodies registered on first use.
mx::fast::CustomKernelFunction MakeSamplerKernel(const std::string& name, const std::vector<std::string>& input_names,
                                                 const std::vector<std::string>& output_names);
// A [B, vocab] array of -inf with each real shortlist entry (id >= 0) written at its id.
mx::array ScatterShortlist(const TopKShortlist& shortlist, int vocab);
// A 0-d int32 scalar input.
inline mx::array ScalarInput(int value) { return mx::array(value, mx::int32); }
using TemplateArgs = std::vector<std::pair<std::string, mx::fast::TemplateArg>>;

}  // namespace vez::generation::sampler_ops
