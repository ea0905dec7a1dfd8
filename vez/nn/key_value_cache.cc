#include "vez/nn/key_value_cache.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/env_switches.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {
uint64_t RoundUp256(uint64_t n) { return (n + 255) & ~uint64_t{255}; }
}  // namespace

KeyValueCache::StorageDtypePolicy KeyValueCache::StorageDtypePolicyFromEnv() {
  const std::string v = env::Value("MLX_CPP_INFERENCE_KV_CACHE_DTYPE");
  if (v.empty() || v == "input" || v == "native") return StorageDtypePolicy::Input;
  if (v == "f32" || v == "fp32" || v == "float32") return StorageDtypePolicy::Float32;
  if (v == "bf16" || v == "bfloat16") return StorageDtypePolicy::Bfloat16;
  if (v == "f16" || v == "fp16" || v == "float16") return StorageDtypePolicy::Float16;
  throw std::runtime_error("Unsupported MLX_CPP_INFERENCE_KV_CACHE_DTYPE value: " + v);
}

KeyValueCache::StorageDtypePolicy KeyValueCache::StorageDtypePolicySetting() {
  static const StorageDtypePolicy policy = StorageDtypePolicyFromEnv();
  return policy;
}

mx::array KeyValueCache::MaybeCastForStorage(const mx::array& a) {
  switch (StorageDtypePolicySetting()) {
    case StorageDtypePolicy::Input: return a;
    case StorageDtypePolicy::Float32: return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32);
    case StorageDtypePolicy::Bfloat16: return a.dtype() == mx::bfloat16 ? a : mx::astype(a, mx::bfloat16);
    case StorageDtypePolicy::Float16: return a.dtype() == mx::float16 ? a : mx::astype(a, mx::float16);
  }
  return a;
}

void KeyValueCache::RequireRank4(const mx::array& a, const char* name) {
  if (a.ndim() != 4) throw std::runtime_error(std::string(name) + " must be rank-4 [batch, heads, seq, dim]");
}

mx::Shape KeyValueCache::StorageShape(const mx::array& a, uint64_t positions) {
  return {a.shape(0), a.shape(1), static_cast<int32_t>(positions), a.shape(3)};
}

mx::Shape KeyValueCache::ActiveStopShape(const mx::array& a, uint64_t positions) { return StorageShape(a, positions); }

std::pair<mx::array, mx::array> KeyValueCache::UpdateAndFetch(const mx::array& new_keys, const mx::array& new_values) {
  RequireRank4(new_keys, "keys");
  RequireRank4(new_values, "values");
  for (int axis = 0; axis < 3; ++axis) {
    if (new_keys.shape(axis) != new_values.shape(axis)) throw std::runtime_error("KeyValueCache key/value shape mismatch");
  }
  mx::array k = MaybeCastForStorage(new_keys);
  mx::array v = MaybeCastForStorage(new_values);
  if (keys) {
    for (int axis : {0, 1, 3}) {
      if (keys->shape(axis) != k.shape(axis)) throw std::runtime_error("KeyValueCache new keys do not match cached key shape");
    }
    for (int axis : {0, 1, 3}) {
      if (values->shape(axis) != v.shape(axis)) {
        throw std::runtime_error("KeyValueCache new values do not match cached value shape");
      }
    }
    if (keys->dtype() != k.dtype()) throw std::runtime_error("KeyValueCache new keys dtype mismatch");
    if (values->dtype() != v.dtype()) throw std::runtime_error("KeyValueCache new values dtype mismatch");
    const uint64_t start = offset;
    const uint64_t end = start + static_cast<uint64_t>(static_cast<int32_t>(k.shape(2)));
    EnsureCapacity(end);
    const mx::Shape begin{0, 0, static_cast<int32_t>(start), 0};
    // The storage is handed over so the update is written in place unless someone still holds it.
    mx::Shape key_stop = ActiveStopShape(*keys, end), value_stop = ActiveStopShape(*values, end);
    keys = mx::slice_update(std::move(*keys), k, begin, key_stop);
    values = mx::slice_update(std::move(*values), v, begin, value_stop);
    offset = end;
  } else {
    const uint64_t n = static_cast<uint64_t>(k.shape(2));
    offset = n;
    capacity = RoundUp256(n);
    if (capacity == n) {
      keys = k;
      values = v;
    } else {
      mx::array key_storage = mx::zeros(StorageShape(k, capacity), k.dtype());
      mx::array value_storage = mx::zeros(StorageShape(v, capacity), v.dtype());
      const mx::Shape key_stop = ActiveStopShape(key_storage, n), value_stop = ActiveStopShape(value_storage, n);
      keys = mx::slice_update(std::move(key_storage), k, {0, 0, 0, 0}, key_stop);
      values = mx::slice_update(std::move(value_storage), v, {0, 0, 0, 0}, value_stop);
    }
  }
  return Fetch();
}

std::pair<mx::array, mx::array> KeyValueCache::Fetch() const {
  if (!keys || !values) throw std::runtime_error("KeyValueCache is empty");
  return {ActiveSlice(*keys), ActiveSlice(*values)};
}

mx::array KeyValueCache::ActiveSlice(const mx::array& storage) const {
  if (offset == capacity) return storage;
  return mx::slice(storage, {0, 0, 0, 0}, ActiveStopShape(storage, offset));
}

void KeyValueCache::EnsureCapacity(uint64_t needed) {
  if (capacity >= needed) return;
  if (!keys || !values) throw std::runtime_error("KeyValueCache cannot reserve storage before initialization");
  const uint64_t new_capacity = RoundUp256(needed);
  mx::array new_keys = mx::zeros(StorageShape(*keys, new_capacity), keys->dtype());
  mx::array new_values = mx::zeros(StorageShape(*values, new_capacity), values->dtype());
  if (offset > 0) {
    const mx::Shape key_stop = ActiveStopShape(new_keys, offset), value_stop = ActiveStopShape(new_values, offset);
    new_keys = mx::slice_update(std::move(new_keys), ActiveSlice(*keys), {0, 0, 0, 0}, key_stop);
    new_values = mx::slice_update(std::move(new_values), ActiveSlice(*values), {0, 0, 0, 0}, value_stop);
  }
  keys = std::move(new_keys);
  values = std::move(new_values);
  capacity = new_capacity;
}

void KeyValueCache::Truncate(uint64_t length) {
  if (length > offset) throw std::runtime_error("KeyValueCache cannot truncate beyond current offset");
  if (length == offset) return;
  if (length == 0) {
    keys.reset();
    values.reset();
    offset = 0;
    capacity = 0;
    return;
  }
  if (keys) {
    offset = length;
    return;
  }
  throw std::runtime_error("KeyValueCache cannot truncate an empty cache to non-zero length");
}

void KeyValueCache::AppendArraysForEval(std::vector<mx::array*>& out) {
  if (keys) out.push_back(&*keys);
  if (values) out.push_back(&*values);
}

}  // namespace vez::nn
