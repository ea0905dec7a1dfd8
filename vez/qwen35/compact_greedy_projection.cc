#include "vez/qwen35/compact_greedy_projection.h"

#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mlx/fast.h"
#include "vez/nn/kernels.h"

namespace vez::qwen35::detail {
namespace {

namespace mx = mlx::core;
namespace fast = mlx::core::fast;

constexpr int kThreadgroupSize = 256;

// One lane's candidate.
struct Candidate {
  float value = -std::numeric_limits<float>::infinity();
  int64_t index = -1;
};

// Whether `other` replaces `mine`: a real index with a greater value, or an equal value and a
// smaller index (or mine is empty). NaN compares false both ways and never replaces.
bool Takes(const Candidate& mine, const Candidate& other) {
  if (other.index < 0) return false;
  return other.value > mine.value || (other.value == mine.value && (mine.index < 0 || mine.index > other.index));
}

// The threadgroup's tree reduction over strides 128, 64, ..., 1.
Candidate Reduce(std::vector<Candidate>& lanes) {
  for (int stride = kThreadgroupSize / 2; stride > 0; stride /= 2)
    for (int lane = 0; lane < stride; ++lane)
      if (Takes(lanes[lane], lanes[lane + stride])) lanes[lane] = lanes[lane + stride];
  return lanes[0];
}

void Stage1(fast::KernelCall& call) {
  const int num_blocks = call.template_int("NumBlocks");
  const nn::kernels::FloatReader h = nn::kernels::Reader(call.input("hidden"));
  const nn::kernels::FloatReader w = nn::kernels::Reader(call.input("weight"));
  const int64_t H = call.input("H").data<int32_t>()[0];
  const int64_t V = call.input("V").data<int32_t>()[0];
  float* best_values = call.output("block_best_logits_out").data<float>();
  int64_t* best_ids = call.output("block_best_token_ids_out").data<int64_t>();
  const int64_t rows = static_cast<int64_t>(std::get<1>(call.grid)) / num_blocks;
  // Threadgroup (row, block) for every row of one block at a time, so the block's 256 table rows
  // are read from memory once for all hidden rows.
#pragma omp parallel for schedule(dynamic, 4)
  for (int64_t block = 0; block < num_blocks; ++block) {
    std::vector<Candidate> lanes(kThreadgroupSize);
    for (int64_t row = 0; row < rows; ++row) {
      for (int lane = 0; lane < kThreadgroupSize; ++lane) {
        const int64_t t = block * kThreadgroupSize + lane;
        if (t >= V) {
          lanes[lane] = Candidate{};
          continue;
        }
        float acc = 0.0f;
        for (int64_t k = 0; k < H; ++k) acc += h(row * H + k) * w(t * H + k);
        lanes[lane] = {acc, t};
      }
      const Candidate best = Reduce(lanes);
      best_values[row * num_blocks + block] = best.value;
      best_ids[row * num_blocks + block] = best.index;
    }
  }
}

void Stage2(fast::KernelCall& call) {
  const float* values = call.input("block_best_logits").data<float>();
  const int64_t* ids = call.input("block_best_token_ids").data<int64_t>();
  const int64_t num_blocks = call.input("NumBlocks").data<int32_t>()[0];
  int64_t* out = call.output("token_ids_out").data<int64_t>();
  const int64_t rows = static_cast<int64_t>(std::get<1>(call.grid));
#pragma omp parallel for schedule(static)
  for (int64_t row = 0; row < rows; ++row) {
    std::vector<Candidate> lanes(kThreadgroupSize);
    for (int lane = 0; lane < kThreadgroupSize; ++lane)
      for (int64_t b = lane; b < num_blocks; b += kThreadgroupSize) {
        const Candidate c{values[row * num_blocks + b], ids[row * num_blocks + b]};
        if (Takes(lanes[lane], c)) lanes[lane] = c;
      }
    out[row] = Reduce(lanes).index;
  }
}

std::pair<fast::CustomKernelFunction, fast::CustomKernelFunction> Kernels() {
  static std::once_flag once;
  static fast::CustomKernelFunction stage1, stage2;
  std::call_once(once, [] {
    fast::register_kernel("qwen35_mtp_compact_greedy_projection_stage1", Stage1);
    fast::register_kernel("qwen35_mtp_compact_greedy_projection_stage2", Stage2);
    stage1 = nn::kernels::Make("qwen35_mtp_compact_greedy_projection_stage1", {"hidden", "weight", "H", "V"},
                               {"block_best_logits_out", "block_best_token_ids_out"});
    stage2 = nn::kernels::Make("qwen35_mtp_compact_greedy_projection_stage2",
                               {"block_best_logits", "block_best_token_ids", "NumBlocks"}, {"token_ids_out"});
  });
  return {stage1, stage2};
}

}  // namespace

bool CanUseCompactGreedyProjection(const mx::array& hidden, const mx::array& weight) {
  if (!nn::kernels::GpuKernelsUsable()) return false;
  const bool hidden_shape = hidden.ndim() == 2 || (hidden.ndim() == 3 && hidden.shape(1) == 1);
  if (!hidden_shape || weight.ndim() != 2 || hidden.dtype() != weight.dtype()) return false;
  const mx::Dtype t = hidden.dtype();
  if (t != mx::float16 && t != mx::float32 && t != mx::bfloat16) return false;
  return hidden.shape(-1) == weight.shape(1);
}

mx::array CompactGreedyProject(const mx::array& hidden, const mx::array& weight) {
  const int rows = hidden.shape(0);
  const int V = weight.shape(0), H = weight.shape(1);
  const int num_blocks = (V + kThreadgroupSize - 1) / kThreadgroupSize;
  const auto [stage1, stage2] = Kernels();
  const std::vector<mx::array> blocks =
      stage1({hidden, weight, mx::array(H, mx::int32), mx::array(V, mx::int32)},
             {{rows, num_blocks}, {rows, num_blocks}}, {mx::float32, mx::int64},
             {kThreadgroupSize, rows * num_blocks, 1}, {kThreadgroupSize, 1, 1},
             {{"ThreadgroupSize", kThreadgroupSize}, {"NumBlocks", num_blocks}, {"InT", hidden.dtype()}}, std::nullopt,
             false, {});
  if (blocks.size() != 2) throw std::runtime_error("CompactGreedyProject stage1 returned unexpected output count");
  const std::vector<mx::array> ids =
      stage2({blocks[0], blocks[1], mx::array(num_blocks, mx::int32)}, {{rows, 1}}, {mx::int64},
             {kThreadgroupSize, rows, 1}, {kThreadgroupSize, 1, 1}, {{"ThreadgroupSize", kThreadgroupSize}},
             std::nullopt, false, {});
  if (ids.size() != 1) throw std::runtime_error("CompactGreedyProject stage2 returned unexpected output count");
  return ids[0];
}

}  // namespace vez::qwen35::detail
