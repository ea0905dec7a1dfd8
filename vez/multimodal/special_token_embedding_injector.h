// Puts vision features into a prompt's embeddings: every position whose token id is a special
// (placeholder) id takes the next row of the injected features, in reading order. One placeholder
// block per row at the same place in every row is a reshape and a concatenation; other layouts
// are assembled position by position.
#pragma once

#include <cstdint>
#include <vector>

#include "mlx/array.h"

namespace vez::multimodal {

struct InjectedEmbeddings {
  mlx::core::array embeddings;         // [B, T, H], the input embeddings' type
  mlx::core::array special_token_mask;  // [B, T] bool
};

class SpecialTokenEmbeddingInjector {
 public:
  explicit SpecialTokenEmbeddingInjector(std::vector<int64_t> special_token_ids);
  bool IsSpecialToken(int64_t id) const;
  // ids [B, T] (int32 or int64), embeddings [B, T, H], injected [N, H] with N the number of
  // special positions. Evaluates the ids on the calling thread.
  InjectedEmbeddings Inject(const mlx::core::array& input_ids, const mlx::core::array& input_embeddings,
                            const mlx::core::array& injected_embeddings) const;

 private:
  std::vector<int64_t> special_token_ids_;
};

}  // namespace vez::multimodal
