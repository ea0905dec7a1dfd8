// Random numbers from explicit keys (counter-based Threefry-2x32), or from a process-wide key
// when none is given. A key is a uint32 array of shape [2]. The same key always gives the same
// values; the global key is advanced under a lock, so calls without a key are safe from any
// number of threads (each call consumes a fresh sub-key).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "mlx/ops.h"

namespace mlx::core::random {

using KeyOpt = std::optional<array>;

// The key for a seed.
array key(uint64_t seed);
// Resets the global key from a seed.
void seed(uint64_t seed);
// `num` independent keys made from `key`: shape [num, 2].
array split(const array& key, int num, StreamOrDevice s = {});
std::pair<array, array> split(const array& key, StreamOrDevice s = {});
// Raw random bits: uint32 elements (width 4), uint16 (2) or uint8 (1).
array bits(const Shape& shape, int width = 4, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});

// Uniform in [low, high) (low and high broadcast against shape).
array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype = float32,
              const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
array uniform(const Shape& shape, Dtype dtype, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
array uniform(const Shape& shape, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
template <typename T, typename U>
array uniform(T low, U high, const Shape& shape, Dtype dtype = float32, const KeyOpt& key = std::nullopt,
              StreamOrDevice s = {}) {
  return uniform(array(low), array(high), shape, dtype, key, s);
}

// Normal with mean loc and standard deviation scale.
array normal(const Shape& shape, Dtype dtype, float loc, float scale, const KeyOpt& key = std::nullopt,
             StreamOrDevice s = {});
array normal(const Shape& shape, Dtype dtype, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
array normal(const Shape& shape, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});

// Integers in [low, high).
array randint(const array& low, const array& high, const Shape& shape, Dtype dtype = int32,
              const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
template <typename T, typename U>
array randint(T low, U high, const Shape& shape, Dtype dtype = int32, const KeyOpt& key = std::nullopt,
              StreamOrDevice s = {}) {
  return randint(array(low), array(high), shape, dtype, key, s);
}

// true with probability p.
array bernoulli(const array& p, const Shape& shape, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
array bernoulli(const array& p, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});

// Standard Gumbel samples.
array gumbel(const Shape& shape, Dtype dtype = float32, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});

// The elements at flat positions `indices` (any integer dtype; the result takes their shape) of
// uniform(low, high, shape, dtype, key) and of gumbel(shape, dtype, key), computed without the
// others: equal to taking them from the whole draw. Positions outside the shape throw
// std::out_of_range.
array uniform_at(float low, float high, const Shape& shape, const array& indices, Dtype dtype = float32,
                 const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
array gumbel_at(const Shape& shape, const array& indices, Dtype dtype = float32, const KeyOpt& key = std::nullopt,
                StreamOrDevice s = {});

// Samples indices (uint32) from the unnormalised log-probabilities along axis: one per row,
// `num_samples` per row (a new last axis), or of a given shape (which must broadcast with the
// logits' shape without axis).
array categorical(const array& logits, int axis = -1, const KeyOpt& key = std::nullopt, StreamOrDevice s = {});
array categorical(const array& logits, int axis, int num_samples, const KeyOpt& key = std::nullopt,
                  StreamOrDevice s = {});
array categorical(const array& logits, int axis, const Shape& shape, const KeyOpt& key = std::nullopt,
                  StreamOrDevice s = {});

}  // namespace mlx::core::random
