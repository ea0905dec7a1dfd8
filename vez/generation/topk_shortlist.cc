// Exact top-k shortlists: every row's best entries, sorted, with a fixed tie-break on the
// kernel roads. The ordinary roads select by partition; NaN is never selected on either (a
// NaN slot becomes padding), so both roads agree on rows with NaN.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "vez/generation/generation_internal.h"

namespace vez::generation::sampler_ops {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int kMaxKernelK = 64;
constexpr int kTileSize = 4096;

// NaN entries of a selected shortlist become padding (-1, -inf). The ordinary roads order NaN
// after every number, so these are the entries a row needed beyond its numbers.
TopKShortlist PadNaN(const mx::array& ids, const mx::array& values) {
  const mx::array nan = mx::isnan(values);
  return {mx::where(nan, mx::array(-1, mx::int32), mx::astype(ids, mx::int32)),
          mx::where(nan, mx::array(kNegInf, values.dtype()), values)};
}

void CheckUniformK(const mx::array& logits, uint64_t k) {
  RequireRank2(logits, "logits");
  if (k == 0 || k >= static_cast<uint64_t>(logits.shape(1))) {
    throw std::runtime_error("top_k must be in (0, vocab_size)");
  }
}

// The k largest of every row by partition, sorted descending.
TopKShortlist UniformOrdinary(const mx::array& logits, uint64_t k) {
  CheckUniformK(logits, k);
  const int batch = logits.shape(0), width = static_cast<int>(k);
  const mx::array order = mx::argpartition(mx::negative(logits), width - 1, -1);
  const mx::array indices = mx::slice(order, {0, 0}, {batch, width});
  // Ordered by id first, then stably by value, so equal values keep the smaller id first.
  const mx::array by_id = mx::take_along_axis(indices, mx::argsort(indices, -1), -1);
  const mx::array values = mx::take_along_axis(logits, by_id, -1);
  const mx::array sorted = mx::argsort(mx::negative(values), -1);
  return PadNaN(mx::take_along_axis(by_id, sorted, -1), mx::take_along_axis(values, sorted, -1));
}

using KernelFn = mx::fast::CustomKernelFunction;

TopKShortlist RunUniformKernel(const KernelFn& kernel, const mx::array& logits, int k, TemplateArgs args,
                               const char* count_message) {
  const int batch = logits.shape(0);
  const auto out = kernel({logits, ScalarInput(logits.shape(1))}, {{batch, k}, {batch, k}}, {logits.dtype(), mx::int32},
                          {64, batch, 1}, {64, 1, 1}, std::move(args), std::nullopt, false, {});
  if (out.size() != 2) throw std::runtime_error(count_message);
  return {mx::astype(out[1], mx::int32), out[0]};
}

}  // namespace

TopKShortlist TakeTopKShortlistExact(const mx::array& logits, const mx::array& top_ks) {
  ValidateBatchParameters(logits, top_ks, "top_ks");
  RequireRows(logits, "TakeTopKShortlistExact");
  const auto ks = MaterializeInt64(top_ks);
  const int batch = logits.shape(0), vocab = logits.shape(1);
  const int64_t largest = *std::max_element(ks.begin(), ks.end());
  if (std::min<int64_t>(std::max<int64_t>(largest, 0), vocab) == 0)
    return {mx::zeros({batch, 0}, mx::int32), mx::zeros({batch, 0}, logits.dtype())};

  if (KernelDeviceAvailable() && IsKernelFloat(logits.dtype()) && largest >= 1 && largest <= kMaxKernelK) {
    const auto ks32 = MaterializeInt32(top_ks);
    const int max_k = *std::max_element(ks32.begin(), ks32.end());
    const int blocks = (vocab + kTileSize - 1) / kTileSize;
    const mx::array top_ks32 = mx::astype(top_ks, mx::int32);
    static const auto stage1 = MakeSamplerKernel("sampler_topk_shortlist_stage1", {"logits", "top_ks", "V", "NumBlocks"},
                                                 {"block_top_logits_out", "block_top_token_ids_out"});
    static const auto stage2 =
        MakeSamplerKernel("sampler_topk_shortlist_stage2", {"block_top_logits", "block_top_token_ids", "top_ks", "NumBlocks"},
                          {"topk_logits_out", "topk_token_ids_out"});
    const auto blocks_out = stage1(
        {logits, top_ks32, ScalarInput(vocab), ScalarInput(blocks)}, {{batch * blocks, max_k}, {batch * blocks, max_k}},
        {logits.dtype(), mx::int32}, {64, batch * blocks, 1}, {64, 1, 1},
        TemplateArgs{{"ThreadgroupSize", 64}, {"TileSize", kTileSize}, {"MaxK", max_k}, {"InT", logits.dtype()}},
        std::nullopt, false, {});
    if (blocks_out.size() != 2) throw std::runtime_error("TakeTopKShortlistExact metal stage1 returned unexpected output count");
    const auto out = stage2({blocks_out[0], blocks_out[1], top_ks32, ScalarInput(blocks)}, {{batch, max_k}, {batch, max_k}},
                            {logits.dtype(), mx::int32}, {64, batch, 1}, {64, 1, 1},
                            TemplateArgs{{"ThreadgroupSize", 64}, {"MaxK", max_k}, {"InT", logits.dtype()}},
                            std::nullopt, false, {});
    if (out.size() != 2) throw std::runtime_error("TakeTopKShortlistExact metal stage2 returned unexpected output count");
    return {out[1], out[0]};
  }

  const int64_t K = largest;
  // Host road, row by row: the row's k largest by partition, ordered on the host by value
  // (larger first) and then id; NaN entries are left as padding.
  std::vector<mx::array> id_rows, value_rows;
  for (int r = 0; r < batch; ++r) {
    const int64_t k = std::clamp<int64_t>(ks[r], 0, vocab);
    std::vector<int64_t> ids(K, -1);
    std::vector<float> values(K, kNegInf);
    if (k > 0) {
      const mx::array row = SliceRow(logits, r);
      const mx::array order = mx::slice(mx::argpartition(mx::negative(row), static_cast<int>(k) - 1, -1), {0, 0},
                                        {1, static_cast<int>(k)});
      const auto idx = MaterializeInt64(order);
      const auto val = MaterializeFloat(mx::take_along_axis(row, order, -1));
      std::vector<int64_t> slots(k);
      std::iota(slots.begin(), slots.end(), 0);
      std::sort(slots.begin(), slots.end(), [&](int64_t a, int64_t b) {
        const bool a_nan = std::isnan(val[a]), b_nan = std::isnan(val[b]);
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && val[a] != val[b]) return val[a] > val[b];
        return idx[a] < idx[b];
      });
      for (int64_t i = 0; i < k; ++i) {
        if (std::isnan(val[slots[i]])) break;
        ids[i] = idx[slots[i]];
        values[i] = val[slots[i]];
      }
    }
    id_rows.push_back(MakeRowTokenIds(ids));
    value_rows.push_back(mx::astype(MakeRowFloatValues(values), logits.dtype()));
  }
  return {ConcatenateRows(id_rows, batch), ConcatenateRows(value_rows, batch)};
}

TopKShortlist TakeTopKShortlistUniformExact(const mx::array& logits, uint64_t k) {
  CheckUniformK(logits, k);
  RequireRows(logits, "TakeTopKShortlistUniformExact");
  if (KernelDeviceAvailable() && IsKernelFloat(logits.dtype()) && k <= kMaxKernelK) {
    static const auto kernel =
        MakeSamplerKernel("sampler_topk_uniform_shortlist", {"logits", "V"}, {"topk_logits_out", "topk_token_ids_out"});
    const int width = static_cast<int>(k);
    return RunUniformKernel(kernel, logits, width,
                            TemplateArgs{{"ThreadgroupSize", 64}, {"TopK", width}, {"InT", logits.dtype()}},
                            "TakeTopKShortlistUniformExact metal kernel returned unexpected output count");
  }
  return UniformOrdinary(logits, k);
}

TopKShortlist TakeTopKShortlistUniformPivotExact(const mx::array& logits, uint64_t k) {
  CheckUniformK(logits, k);
  RequireRows(logits, "TakeTopKShortlistUniformPivotExact");
  if (KernelDeviceAvailable() && IsKernelFloat(logits.dtype()) && k <= kMaxKernelK) {
    static const auto kernel =
        MakeSamplerKernel("sampler_topk_pivot_shortlist", {"logits", "V"}, {"topk_logits_out", "topk_token_ids_out"});
    const int width = static_cast<int>(k);
    return RunUniformKernel(
        kernel, logits, width,
        TemplateArgs{{"ThreadgroupSize", 64}, {"TopK", width}, {"SearchIterations", 16}, {"InT", logits.dtype()}},
        "TakeTopKShortlistUniformPivotExact metal kernel returned unexpected output count");
  }
  return UniformOrdinary(logits, k);
}

mx::array ScatterShortlist(const TopKShortlist& shortlist, int vocab) {
  // Padding slots (id -1) write into a spare last column, which is then dropped.
  const int batch = shortlist.token_ids.shape(0);
  const mx::array ids = mx::astype(shortlist.token_ids, mx::int32);
  const mx::array slots = mx::where(mx::less(ids, mx::array(0, mx::int32)), mx::array(vocab, mx::int32), ids);
  const mx::array base = mx::full({batch, vocab + 1}, kNegInf, shortlist.logits.dtype());
  return mx::slice(mx::put_along_axis(base, slots, shortlist.logits, -1), {0, 0}, {batch, vocab});
}

}  // namespace vez::generation::sampler_ops
