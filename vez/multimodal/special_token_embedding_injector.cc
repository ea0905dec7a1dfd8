#include "vez/multimodal/special_token_embedding_injector.h"

#include <algorithm>
#include <stdexcept>

#include "mlx/mlx.h"

namespace vez::multimodal {
namespace mx = mlx::core;

namespace {
mx::array SliceTokens(const mx::array& x, int start, int end) {
  return mx::slice(x, {0, start, 0}, {x.shape(0), end, x.shape(2)});
}
}  // namespace

SpecialTokenEmbeddingInjector::SpecialTokenEmbeddingInjector(std::vector<int64_t> special_token_ids)
    : special_token_ids_(std::move(special_token_ids)) {
  if (special_token_ids_.empty()) {
    throw std::runtime_error("SpecialTokenEmbeddingInjector requires at least one special token id");
  }
}

bool SpecialTokenEmbeddingInjector::IsSpecialToken(int64_t id) const {
  return std::find(special_token_ids_.begin(), special_token_ids_.end(), id) != special_token_ids_.end();
}

InjectedEmbeddings SpecialTokenEmbeddingInjector::Inject(const mx::array& ids, const mx::array& embeds,
                                                         const mx::array& injected) const {
  if (ids.ndim() != 2) throw std::runtime_error("SpecialTokenEmbeddingInjector input_ids must be rank-2");
  if (embeds.ndim() != 3) throw std::runtime_error("SpecialTokenEmbeddingInjector input_embeddings must be rank-3");
  if (injected.ndim() != 2) throw std::runtime_error("SpecialTokenEmbeddingInjector injected_embeddings must be rank-2");
  if (ids.dtype() != mx::int32 && ids.dtype() != mx::int64) {
    throw std::runtime_error("SpecialTokenEmbeddingInjector input_ids must use int32 or int64 dtype");
  }
  if (ids.shape(0) != embeds.shape(0) || ids.shape(1) != embeds.shape(1)) {
    throw std::runtime_error("SpecialTokenEmbeddingInjector input_ids and input_embeddings shape mismatch");
  }
  if (embeds.shape(2) != injected.shape(1)) {
    throw std::runtime_error("SpecialTokenEmbeddingInjector injected_embeddings hidden size mismatch");
  }
  const int b_count = ids.shape(0), t_count = ids.shape(1), h = embeds.shape(2);
  mx::array ids64 = ids.dtype() == mx::int32 ? mx::astype(ids, mx::int64) : ids;
  mx::eval(ids64);
  const std::vector<int64_t> host = ids64.to_vector<int64_t>();
  std::vector<int32_t> flags(host.size());
  int64_t count = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    flags[i] = IsSpecialToken(host[i]) ? 1 : 0;
    count += flags[i];
  }
  if (count != injected.shape(0)) {
    throw std::runtime_error("SpecialTokenEmbeddingInjector special-token count does not match injected embeddings");
  }
  const mx::array mask = mx::astype(mx::array(flags.begin(), {b_count, t_count}, mx::int32), mx::bool_);

  // One run of placeholders per row, all at the same column and of the same length?
  int start = -1, width = -1;
  bool block = b_count > 0 && t_count > 0 && count > 0;
  for (int b = 0; block && b < b_count; ++b) {
    const int32_t* row = flags.data() + static_cast<size_t>(b) * t_count;
    int s = -1, e = -1;
    for (int t = 0; t < t_count; ++t) {
      if (!row[t]) continue;
      if (s < 0) {
        s = t;
      } else if (e != t) {
        block = false;  // a second run after a gap
        break;
      }
      e = t + 1;
    }
    if (!block || s < 0) {
      block = false;
      break;
    }
    if (b == 0) {
      start = s;
      width = e - s;
    } else if (s != start || e - s != width) {
      block = false;
    }
  }
  if (block && static_cast<int64_t>(width) * b_count == count) {
    mx::array rows = mx::reshape(injected, {b_count, width, h});
    if (rows.dtype() != embeds.dtype()) rows = mx::astype(rows, embeds.dtype());
    std::vector<mx::array> parts;
    if (start > 0) parts.push_back(SliceTokens(embeds, 0, start));
    parts.push_back(rows);
    if (start + width != t_count) parts.push_back(SliceTokens(embeds, start + width, t_count));
    mx::array out = parts.size() == 1 ? parts[0] : mx::concatenate(parts, 1);
    return {out, mask};
  }
  std::vector<mx::array> batch_rows;
  int k = 0;
  for (int b = 0; b < b_count; ++b) {
    const mx::array row_embeds = mx::take(embeds, b, 0);
    std::vector<mx::array> tokens;
    for (int t = 0; t < t_count; ++t) {
      if (flags[static_cast<size_t>(b) * t_count + t]) {
        tokens.push_back(mx::take(injected, k++, 0));
      } else {
        tokens.push_back(mx::take(row_embeds, t, 0));
      }
    }
    batch_rows.push_back(mx::stack(tokens, 0));
  }
  mx::array out = mx::stack(batch_rows, 0);
  if (out.dtype() != embeds.dtype()) out = mx::astype(out, embeds.dtype());
  return {out, mask};
}

}  // namespace vez::multimodal
