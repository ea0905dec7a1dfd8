#include "vez/qwen35/positions.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace vez::qwen35 {
namespace {

namespace mx = mlx::core;

std::vector<int64_t> ToInt64Vector(const mx::array& a) {
  mx::array values = a.dtype() == mx::int64 ? a : mx::astype(a, mx::int64);
  values = mx::flatten(values);  // row-major, whatever the strides
  mx::eval(values);
  return values.to_vector<int64_t>();
}

std::vector<std::array<int64_t, 3>> ParseGridThw(const std::optional<mx::array>& grid) {
  std::vector<std::array<int64_t, 3>> rows;
  if (!grid) return rows;
  if (grid->ndim() != 2 || grid->shape(1) != 3) throw std::runtime_error("Qwen3.5 grid_thw must be rank-2 with shape [n, 3]");
  const std::vector<int64_t> v = ToInt64Vector(*grid);
  for (size_t i = 0; i + 2 < v.size(); i += 3) rows.push_back({v[i], v[i + 1], v[i + 2]});
  return rows;
}

// The three component lists of one row, and the largest position laid out so far.
struct RowLayout {
  std::array<std::vector<int64_t>, 3> components;
  int64_t cursor = -1;

  void BuildTextSegment(int64_t n) {
    for (int64_t k = 0; k < n; ++k)
      for (auto& c : components) c.push_back(cursor + 1 + k);
    cursor += n;
  }
};

mx::array BuildPositionArray(std::vector<int64_t> values, int batch, int seq) {
  return mx::array(values.begin(), {3, batch, seq}, mx::int64);
}

mx::array BuildRopeDeltaArray(std::vector<int64_t> values, int batch) {
  return mx::array(values.begin(), {batch, 1}, mx::int64);
}

}  // namespace

mx::array BuildTextPositionIds3D(uint64_t batch, uint64_t seq, uint64_t offset, mx::Dtype dtype) {
  mx::array row = mx::arange(0, static_cast<int>(seq), mx::int32);
  if (offset != 0) row = mx::add(row, mx::array(static_cast<int32_t>(offset), mx::int32));
  row = mx::broadcast_to(mx::reshape(row, {1, 1, static_cast<int>(seq)}),
                         {3, static_cast<int>(batch), static_cast<int>(seq)});
  return dtype == mx::int32 ? row : mx::astype(row, dtype);
}

Qwen35PrefillPositionPlan BuildQwen35PrefillPositionPlan(const Qwen35Config& config, const mx::array& input_ids,
                                                         std::optional<mx::array> image_grid_thw,
                                                         std::optional<mx::array> video_grid_thw,
                                                         std::optional<mx::array> attention_mask) {
  if (input_ids.ndim() != 2) throw std::runtime_error("Qwen3.5 input_ids must be rank-2 [batch, seq]");
  if (input_ids.dtype() != mx::int32 && input_ids.dtype() != mx::int64)
    throw std::runtime_error("Qwen3.5 input_ids must use int32 or int64 dtype");
  const int batch = input_ids.shape(0), seq = input_ids.shape(1);
  std::optional<std::vector<int64_t>> mask;
  if (attention_mask) {
    if (attention_mask->ndim() != 2) throw std::runtime_error("Qwen3.5 attention_mask must be rank-2 [batch, seq]");
    if (attention_mask->shape() != input_ids.shape()) throw std::runtime_error("Qwen3.5 attention_mask shape mismatch");
    mask = ToInt64Vector(*attention_mask);
  }
  const auto images = ParseGridThw(image_grid_thw);
  const auto videos = ParseGridThw(video_grid_thw);
  const size_t n = static_cast<size_t>(batch) * static_cast<size_t>(seq);
  auto real = [&](size_t at) { return !mask || (*mask)[at] != 0; };

  if (images.empty() && videos.empty()) {
    if (!mask) return {BuildTextPositionIds3D(batch, seq, 0, mx::int64), mx::zeros({batch, 1}, mx::int64)};
    std::vector<int64_t> positions(3 * n, 1), deltas(batch);
    for (int r = 0; r < batch; ++r) {
      int64_t next = 0, largest = 0;
      for (int j = 0; j < seq; ++j) {
        const size_t at = static_cast<size_t>(r) * seq + j;
        if (!real(at)) continue;
        for (int a = 0; a < 3; ++a) positions[a * n + at] = next;
        largest = next++;
      }
      deltas[r] = largest + 1 - seq;
    }
    return {BuildPositionArray(std::move(positions), batch, seq), BuildRopeDeltaArray(std::move(deltas), batch)};
  }

  const std::vector<int64_t> ids = ToInt64Vector(input_ids);
  const int64_t merge = static_cast<int64_t>(config.vision_config.spatial_merge_size);
  std::vector<int64_t> positions(3 * n, 1), deltas(batch);
  size_t image_index = 0, video_index = 0;
  for (int r = 0; r < batch; ++r) {
    std::vector<int64_t> tokens(seq);
    for (int j = 0; j < seq; ++j) {
      const size_t at = static_cast<size_t>(r) * seq + j;
      tokens[j] = real(at) ? ids[at] : 0;
    }
    int64_t image_count = 0, video_count = 0;
    for (int k = 0; k + 1 < seq; ++k) {
      if (tokens[k] != config.vision_start_token_id) continue;
      if (tokens[k + 1] == config.image_token_id) {
        ++image_count;
      } else if (tokens[k + 1] == config.video_token_id) {
        ++video_count;
      }
    }
    RowLayout row;
    int64_t st = 0;
    const int64_t none = static_cast<int64_t>(seq) + 1;
    auto find = [&](int64_t token, int64_t remaining) {
      if (remaining <= 0) return none;
      for (int64_t j = st; j < seq; ++j)
        if (tokens[j] == token) return j;
      return none;
    };
    for (int64_t item = 0, items = image_count + video_count; item < items; ++item) {
      const int64_t image_at = find(config.image_token_id, image_count);
      const int64_t video_at = find(config.video_token_id, video_count);
      if (image_at == none && video_at == none) break;
      std::array<int64_t, 3> thw;
      int64_t ed;
      if (image_at < video_at) {
        if (image_index >= images.size()) throw std::runtime_error("Qwen3.5 image_grid_thw is shorter than image item count");
        thw = images[image_index++];
        --image_count;
        ed = image_at;
      } else {
        if (video_index >= videos.size()) throw std::runtime_error("Qwen3.5 video_grid_thw is shorter than video item count");
        thw = videos[video_index++];
        --video_count;
        ed = video_at;
      }
      row.BuildTextSegment(ed - st);
      const int64_t t = thw[0];
      const int64_t h = merge == 0 ? 0 : thw[1] / merge;
      const int64_t w = merge == 0 ? 0 : thw[2] / merge;
      if (t < 1 || h < 1 || w < 1) throw std::runtime_error("Qwen3.5 multimodal grid dimensions must be positive");
      const int64_t base = row.cursor + 1;
      for (int64_t i = 0; i < t; ++i)
        for (int64_t j = 0; j < h; ++j)
          for (int64_t k = 0; k < w; ++k) {
            row.components[0].push_back(base + i);
            row.components[1].push_back(base + j);
            row.components[2].push_back(base + k);
          }
      row.cursor = base + std::max({t - 1, h - 1, w - 1});
      st = ed + t * h * w;
    }
    if (st < seq) row.BuildTextSegment(seq - st);
    for (const auto& c : row.components)
      if (c.size() != static_cast<size_t>(seq))
        throw std::runtime_error("Qwen3.5 multimodal position planner produced mismatched sequence length");
    for (int j = 0; j < seq; ++j) {
      const size_t at = static_cast<size_t>(r) * seq + j;
      if (!real(at)) continue;
      for (int a = 0; a < 3; ++a) positions[a * n + at] = row.components[a][j];
    }
    deltas[r] = row.cursor + 1 - seq;
  }
  return {BuildPositionArray(std::move(positions), batch, seq), BuildRopeDeltaArray(std::move(deltas), batch)};
}

mx::array BuildQwen35DecodePositionIds3D(uint64_t batch, uint64_t seq, uint64_t start_position,
                                         const mx::array& rope_deltas, mx::Dtype dtype) {
  if (seq == 0) throw std::runtime_error("Qwen3.5 decode position_ids require sequence_length > 0");
  const std::vector<int64_t> deltas = ToInt64Vector(rope_deltas);
  if (deltas.empty()) throw std::runtime_error("Qwen3.5 decode position_ids require non-empty rope_deltas");
  if (rope_deltas.ndim() == 2 && rope_deltas.shape(1) <= 0)
    throw std::runtime_error("Qwen3.5 decode rope_deltas second dim must be > 0");
  if (rope_deltas.ndim() > 2) throw std::runtime_error("Qwen3.5 decode rope_deltas must have rank <= 2");
  auto delta = [&](uint64_t i) -> int64_t {
    if (rope_deltas.ndim() == 0) return deltas[0];
    if (rope_deltas.ndim() == 1) return deltas[std::min<uint64_t>(i, deltas.size() - 1)];
    const uint64_t rows = static_cast<uint64_t>(rope_deltas.shape(0));
    return deltas[std::min<uint64_t>(i, rows - 1) * static_cast<uint64_t>(rope_deltas.shape(1))];
  };
  const size_t n = batch * seq;
  std::vector<int64_t> positions(3 * n);
  for (uint64_t i = 0; i < batch; ++i)
    for (uint64_t j = 0; j < seq; ++j)
      for (int a = 0; a < 3; ++a)
        positions[a * n + i * seq + j] = static_cast<int64_t>(start_position) + delta(i) + static_cast<int64_t>(j);
  mx::array out = BuildPositionArray(std::move(positions), static_cast<int>(batch), static_cast<int>(seq));
  return dtype == mx::int64 ? out : mx::astype(out, dtype);
}

Qwen35SequenceAssembler::Qwen35SequenceAssembler(Qwen35Config config)
    : config_(std::move(config)), injector_({config_.image_token_id, config_.video_token_id}) {}

void Qwen35SequenceAssembler::ValidateSequenceInputs(const mx::array& input_ids, const mx::array& input_embeddings) const {
  if (input_ids.ndim() != 2) throw std::runtime_error("Qwen35SequenceAssembler input_ids must be rank-2");
  if (input_embeddings.ndim() != 3) throw std::runtime_error("Qwen35SequenceAssembler input_embeddings must be rank-3");
  if (input_embeddings.shape(0) != input_ids.shape(0) || input_embeddings.shape(1) != input_ids.shape(1))
    throw std::runtime_error("Qwen35SequenceAssembler input_ids and input_embeddings shape mismatch");
  if (static_cast<uint64_t>(input_embeddings.shape(2)) != config_.text_config.hidden_size)
    throw std::runtime_error("Qwen35SequenceAssembler input_embeddings hidden size mismatch");
}

Qwen35SequenceAssemblyOutput Qwen35SequenceAssembler::AssemblePrefill(const mx::array& input_ids,
                                                                      const mx::array& input_embeddings,
                                                                      std::optional<mx::array> visual_embeddings,
                                                                      std::optional<mx::array> image_grid_thw,
                                                                      std::optional<mx::array> video_grid_thw,
                                                                      std::optional<mx::array> attention_mask) const {
  ValidateSequenceInputs(input_ids, input_embeddings);
  if (visual_embeddings.has_value() != (image_grid_thw.has_value() || video_grid_thw.has_value()))
    throw std::runtime_error(
        "Qwen35SequenceAssembler visual_embeddings and visual grids must either both be set or both be absent");
  mx::array embeddings = input_embeddings;
  mx::array visual_mask = mx::zeros({input_ids.shape(0), input_ids.shape(1)}, mx::bool_);
  if (visual_embeddings) {
    multimodal::InjectedEmbeddings injected = injector_.Inject(input_ids, input_embeddings, *visual_embeddings);
    embeddings = injected.embeddings;
    visual_mask = injected.special_token_mask;
  }
  Qwen35PrefillPositionPlan plan = BuildQwen35PrefillPositionPlan(config_, input_ids, std::move(image_grid_thw),
                                                                  std::move(video_grid_thw), std::move(attention_mask));
  return {embeddings, visual_mask, plan.position_ids, plan.rope_deltas};
}

Qwen35SequenceAssemblyOutput Qwen35SequenceAssembler::AssembleDecode(const mx::array& input_ids,
                                                                     const mx::array& input_embeddings,
                                                                     uint64_t start_position,
                                                                     const mx::array& rope_deltas) const {
  ValidateSequenceInputs(input_ids, input_embeddings);
  const uint64_t batch = static_cast<uint64_t>(input_ids.shape(0)), seq = static_cast<uint64_t>(input_ids.shape(1));
  return {input_embeddings, mx::zeros({input_ids.shape(0), input_ids.shape(1)}, mx::bool_),
          BuildQwen35DecodePositionIds3D(batch, seq, start_position, rope_deltas, mx::int64), rope_deltas};
}

}  // namespace vez::qwen35
