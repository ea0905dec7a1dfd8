// The keys and values one full-attention layer has produced for one batch of sequences, so a
// decode step attends over every earlier position without recomputing it. Storage grows in steps
// of 256 positions; the valid prefix is [0, offset). The owner calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mlx/array.h"

namespace vez::nn {

struct KeyValueCache {
  enum class StorageDtypePolicy { Input, Float32, Bfloat16, Float16 };

  std::optional<mlx::core::array> keys;    // [batch, kv_heads, capacity, key_dim]
  std::optional<mlx::core::array> values;  // [batch, kv_heads, capacity, value_dim]
  uint64_t offset = 0;
  uint64_t capacity = 0;

  // Appends rank-4 keys and values after `offset` and returns the whole valid prefix. Checks run
  // before anything changes.
  std::pair<mlx::core::array, mlx::core::array> UpdateAndFetch(const mlx::core::array& new_keys,
                                                               const mlx::core::array& new_values);
  std::pair<mlx::core::array, mlx::core::array> Fetch() const;
  // Shortens the valid prefix (storage kept), or empties the cache when length is 0.
  void Truncate(uint64_t length);
  // The key storage, then the value storage (full capacity), each when set.
  void AppendArraysForEval(std::vector<mlx::core::array*>& out);
  mlx::core::array ActiveSlice(const mlx::core::array& storage) const;
  void EnsureCapacity(uint64_t needed);

  static mlx::core::array MaybeCastForStorage(const mlx::core::array& a);
  static void RequireRank4(const mlx::core::array& a, const char* name);
  static mlx::core::Shape StorageShape(const mlx::core::array& a, uint64_t positions);
  static mlx::core::Shape ActiveStopShape(const mlx::core::array& a, uint64_t positions);
  // MLX_CPP_INFERENCE_KV_CACHE_DTYPE: unset, "", "input", "native", "f32", "fp32", "float32",
  // "bf16", "bfloat16", "f16", "fp16", "float16".
  static StorageDtypePolicy StorageDtypePolicyFromEnv();
  static StorageDtypePolicy StorageDtypePolicySetting();
};

}  // namespace vez::nn
