#include "ner_label_service/modernbert/block_local_attention.h"

#include <stdexcept>

#include "ner_label_service/modernbert/model.h"

namespace vez::modernbert {
namespace {

namespace mx = mlx::core;

// The key windows of every block over `padded` ([..., halo_length, F] with the halo already on
// both sides): [..., num_blocks, window, F]. A window is at most two blocks long (half_window ≤
// block / 2), so block n's window is the start of blocks n and n + 1 side by side.
mx::array BlockWindows(const mx::array& padded, const LocalAttentionGeometry& g) {
  const int blocks = static_cast<int>(g.num_blocks);
  const int block = static_cast<int>(g.block);
  const int extra = static_cast<int>((g.num_blocks + 1) * g.block - g.halo_length);
  const int axis = static_cast<int>(padded.ndim()) - 2;
  std::vector<std::pair<int, int>> widths(padded.ndim(), {0, 0});
  widths[axis] = {0, extra};
  mx::array chunks = mx::pad(padded, widths, mx::array(0, padded.dtype()));
  mx::Shape shape = chunks.shape();
  shape[axis] = blocks + 1;
  shape.insert(shape.begin() + axis + 1, block);
  chunks = mx::reshape(chunks, shape);  // [..., blocks + 1, block, F]
  mx::Shape begin(chunks.ndim(), 0);
  mx::Shape end = chunks.shape();
  end[axis] = blocks;
  const mx::array first = mx::slice(chunks, begin, end);
  begin[axis] = 1;
  end[axis] = blocks + 1;
  const mx::array second = mx::slice(chunks, begin, end);
  mx::array both = mx::concatenate({first, second}, axis + 1);  // [..., blocks, 2·block, F]
  mx::Shape wbegin(both.ndim(), 0);
  mx::Shape wend = both.shape();
  wend[axis + 1] = static_cast<int>(g.window);
  return mx::slice(both, wbegin, wend);
}

}  // namespace

LocalAttentionGeometry MakeLocalAttentionGeometry(uint64_t length, uint64_t local_attention) {
  if (local_attention == 0) throw std::runtime_error("ModernBERT local_attention must be positive");
  if (length == 0) throw std::runtime_error("ModernBERT local attention requires a non-empty sequence");
  LocalAttentionGeometry g;
  g.block = local_attention;
  g.half_window = local_attention / 2;
  g.window = g.block + 2 * g.half_window;
  g.num_blocks = (length + g.block - 1) / g.block;
  g.padded_length = g.num_blocks * g.block;
  g.right_padding = g.padded_length - length;
  g.halo_length = g.padded_length + 2 * g.half_window;
  return g;
}

mx::array BuildBlockLocalAttentionBias(const std::optional<mx::array>& attention_mask, int batch, int length,
                                       uint64_t local_attention, mx::Dtype dtype) {
  const LocalAttentionGeometry g = MakeLocalAttentionGeometry(static_cast<uint64_t>(length), local_attention);
  mx::array keep = mx::full({batch, length}, true);
  if (attention_mask) {
    if (attention_mask->ndim() != 2 || attention_mask->shape(0) != batch || attention_mask->shape(1) != length) {
      throw std::runtime_error("ModernBERT local attention_mask must match [batch, sequence]");
    }
    keep = mx::astype(*attention_mask, mx::bool_);
  }
  const int half = static_cast<int>(g.half_window);
  keep = mx::pad(keep, {{0, 0}, {half, static_cast<int>(g.right_padding) + half}}, mx::array(false));
  // [B, blocks, window, 1] → [B·blocks, 1, 1, window].
  const mx::array windows = mx::reshape(BlockWindows(mx::expand_dims(keep, -1), g),
                                        {batch * static_cast<int>(g.num_blocks), 1, 1, static_cast<int>(g.window)});
  const mx::array q = mx::reshape(mx::arange(0, static_cast<int>(g.block), 1, mx::int32), {-1, 1});
  const mx::array k = mx::reshape(mx::arange(0, static_cast<int>(g.window), 1, mx::int32), {1, -1});
  const mx::array band = mx::reshape(mx::logical_and(mx::greater_equal(k, q), mx::less_equal(k, q + 2 * half)),
                                     {1, 1, static_cast<int>(g.block), static_cast<int>(g.window)});
  return mx::where(mx::logical_and(band, windows), mx::array(0.0f, dtype), mx::array(MaskedBiasValue(dtype), dtype));
}

mx::array BlockLocalScaledDotProductAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                              int batch, int length, const mx::array& block_bias,
                                              uint64_t local_attention, float scale) {
  const int heads = queries.shape().at(1);
  const int dims = queries.shape().at(3);
  const LocalAttentionGeometry g = MakeLocalAttentionGeometry(static_cast<uint64_t>(length), local_attention);
  const int blocks = static_cast<int>(g.num_blocks);
  const int block = static_cast<int>(g.block);
  const int window = static_cast<int>(g.window);
  const int half = static_cast<int>(g.half_window);
  const int right = static_cast<int>(g.right_padding);
  if (block_bias.ndim() != 4 || block_bias.dtype() != queries.dtype() ||
      block_bias.shape() != mx::Shape{batch * blocks, 1, block, window}) {
    throw std::runtime_error("ModernBERT block attention bias shape or dtype mismatch");
  }
  mx::array q = queries;
  if (right != 0) q = mx::pad(q, {{0, 0}, {0, 0}, {0, right}, {0, 0}}, mx::array(0, q.dtype()));
  q = mx::reshape(mx::transpose(mx::reshape(q, {batch, heads, blocks, block, dims}), {0, 2, 1, 3, 4}),
                  {batch * blocks, heads, block, dims});
  const auto windows = [&](const mx::array& x) {
    const mx::array padded = mx::pad(x, {{0, 0}, {0, 0}, {half, right + half}, {0, 0}}, mx::array(0, x.dtype()));
    return mx::reshape(mx::transpose(BlockWindows(padded, g), {0, 2, 1, 3, 4}), {batch * blocks, heads, window, dims});
  };
  mx::array out = mx::fast::scaled_dot_product_attention(q, windows(keys), windows(values), scale, "", block_bias);
  out = mx::reshape(mx::transpose(mx::reshape(out, {batch, blocks, heads, block, dims}), {0, 2, 1, 3, 4}),
                    {batch, heads, blocks * block, dims});
  return mx::slice(out, {0, 0, 0, 0}, {batch, heads, length, dims});
}

}  // namespace vez::modernbert
