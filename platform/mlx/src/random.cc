// Threefry-2x32 (20 rounds) keyed generators and the distributions built on its bits.
#include "mlx/random.h"

#include <chrono>
#include <limits>
#include <string>
#include <cmath>
#include <mutex>

#include "kernels.h"

namespace mlx::core::random {

namespace {

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

std::pair<uint32_t, uint32_t> threefry(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1) {
  static constexpr int kRot[2][4] = {{13, 15, 26, 6}, {17, 29, 16, 24}};
  const uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
  uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
  for (int block = 0; block < 5; ++block) {
    for (int r = 0; r < 4; ++r) {
      x0 += x1;
      x1 = rotl(x1, kRot[block % 2][r]);
      x1 ^= x0;
    }
    x0 += ks[(block + 1) % 3];
    x1 += ks[(block + 2) % 3] + static_cast<uint32_t>(block + 1);
  }
  return {x0, x1};
}

std::pair<uint32_t, uint32_t> key_words(const array& key) {
  if (key.dtype() != uint32 || key.shape() != Shape{2}) {
    throw std::invalid_argument("[random] Expected a key of shape (2) and dtype uint32.");
  }
  const std::vector<uint32_t> k = key.to_vector<uint32_t>();
  return {k[0], k[1]};
}

// n 32-bit words from a key.
std::vector<uint32_t> words(const array& key, size_t n) {
  const auto [k0, k1] = key_words(key);
  std::vector<uint32_t> out(n);
  const int64_t half = static_cast<int64_t>((n + 1) / 2);
#pragma omp parallel for schedule(static) if (half > (1 << 16))
  for (int64_t i = 0; i < half; ++i) {
    const auto [a, b] = threefry(k0, k1, static_cast<uint32_t>(i), static_cast<uint32_t>(i + half));
    out[i] = a;
    if (static_cast<size_t>(i + half) < n) out[i + half] = b;
  }
  return out;
}

struct GlobalKey {
  std::mutex mu;
  array key = random::key(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
};

GlobalKey& global() {
  static GlobalKey* g = new GlobalKey();
  return *g;
}

// The given key, or a fresh sub-key of the global key.
array resolve(const KeyOpt& key) {
  if (key) return *key;
  GlobalKey& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto [next, sub] = random::split(g.key);
  g.key = next;
  return sub;
}

// Uniform floats in [0, 1) with 24 random bits each.
std::vector<float> unit_floats(const array& key, size_t n) {
  std::vector<uint32_t> w = words(key, n);
  std::vector<float> out(n);
  const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static) if (count > (1 << 16))
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(w[i] >> 8) * 0x1p-24f;
  return out;
}

// Word i of words(key, n), computed alone.
uint32_t word_at(uint32_t k0, uint32_t k1, size_t n, int64_t i) {
  const int64_t half = static_cast<int64_t>((n + 1) / 2);
  if (i < half) return threefry(k0, k1, static_cast<uint32_t>(i), static_cast<uint32_t>(i + half)).first;
  return threefry(k0, k1, static_cast<uint32_t>(i - half), static_cast<uint32_t>(i)).second;
}

// A unit float u placed in [l, h) and rounded to T, never reaching h.
template <typename T>
T uniform_value(double l, double h, float u) {
  T v = detail::convert<T>(static_cast<float>(l + (h - l) * u));
  if (static_cast<double>(detail::convert<float>(v)) >= h && h > l) {
    v = detail::convert<T>(std::nextafter(static_cast<float>(h), static_cast<float>(l)));
    if (static_cast<double>(detail::convert<float>(v)) >= h) v = detail::convert<T>(l);
  }
  return v;
}

// The element count of a requested shape; negative extents are refused.
size_t checked_count(const Shape& shape, const char* op) {
  for (int32_t e : shape) {
    if (e < 0) {
      throw std::invalid_argument(std::string("[") + op + "] Negative extent in " + detail::shape_to_string(shape) + ".");
    }
  }
  return detail::shape_size(shape);
}

void check_float(Dtype dtype, const char* op) {
  if (!issubdtype(dtype, floating)) {
    throw std::invalid_argument(std::string("[") + op + "] Can only generate floating point values, got " +
                                dtype_to_string(dtype) + ".");
  }
}

}  // namespace

array key(uint64_t seed) {
  const uint32_t k[2] = {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)};
  return array(k, {2}, uint32);
}

void seed(uint64_t s) {
  GlobalKey& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  g.key = key(s);
}

array split(const array& key, int num, StreamOrDevice) {
  if (num < 0) throw std::invalid_argument("[random::split] Negative number of keys.");
  const std::vector<uint32_t> w = words(key, static_cast<size_t>(num) * 2);
  return array(w.begin(), {num, 2}, uint32);
}

std::pair<array, array> split(const array& key, StreamOrDevice s) {
  const array both = random::split(key, 2, s);
  return {reshape(slice(both, {0, 0}, {1, 2}), {2}), reshape(slice(both, {1, 0}, {2, 2}), {2})};
}

array bits(const Shape& shape, int width, const KeyOpt& key, StreamOrDevice) {
  const size_t n = checked_count(shape, "random::bits");
  const std::vector<uint32_t> w = words(resolve(key), n);
  switch (width) {
    case 4:
      return array(w.begin(), shape, uint32);
    case 2: {
      std::vector<uint16_t> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>(w[i] >> 16);
      return array(v.begin(), shape, uint16);
    }
    case 1: {
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(w[i] >> 24);
      return array(v.begin(), shape, uint8);
    }
    default:
      throw std::invalid_argument("[random::bits] Width must be 1, 2 or 4.");
  }
}

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype, const KeyOpt& key,
              StreamOrDevice) {
  check_float(dtype, "uniform");
  const Shape full_shape = broadcast_shapes(broadcast_shapes(low.shape(), high.shape()), shape);
  if (full_shape != shape) {
    throw std::invalid_argument("[uniform] Cannot generate random values of shape " + detail::shape_to_string(shape) +
                                " from broadcasted shape " + detail::shape_to_string(full_shape) + ".");
  }
  const std::vector<float> u = unit_floats(resolve(key), checked_count(shape, "uniform"));
  // Scalar bounds (the usual case) are read once rather than broadcast.
  const bool scalar = low.size() == 1 && high.size() == 1;
  const std::vector<double> lo = scalar ? low.to_vector<double>() : broadcast_to(low, shape).to_vector<double>();
  const std::vector<double> hi = scalar ? high.to_vector<double>() : broadcast_to(high, shape).to_vector<double>();
  array out = array::empty(shape, dtype);
  detail::dispatch_float(dtype, "uniform", [&](auto t) {
    using T = typename decltype(t)::type;
    T* p = detail::out_ptr<T>(out);
    const int64_t n = static_cast<int64_t>(u.size());
#pragma omp parallel for schedule(static) if (n > (1 << 16))
    for (int64_t i = 0; i < n; ++i) {
      p[i] = uniform_value<T>(lo[scalar ? 0 : i], hi[scalar ? 0 : i], u[i]);
    }
  });
  return out;
}
array uniform(const Shape& shape, Dtype dtype, const KeyOpt& key, StreamOrDevice s) {
  return uniform(array(0.0f), array(1.0f), shape, dtype, key, s);
}
array uniform(const Shape& shape, const KeyOpt& key, StreamOrDevice s) { return uniform(shape, float32, key, s); }

array normal(const Shape& shape, Dtype dtype, float loc, float scale, const KeyOpt& key, StreamOrDevice s) {
  check_float(dtype, "normal");
  const float low = std::nextafter(-1.0f, 0.0f);
  const array u = uniform(array(low), array(1.0f), shape, float32, key, s);
  const array z = multiply(erfinv(u), array(static_cast<float>(M_SQRT2) * scale));
  return astype(add(z, array(loc)), dtype);
}
array normal(const Shape& shape, Dtype dtype, const KeyOpt& key, StreamOrDevice s) {
  return normal(shape, dtype, 0.0f, 1.0f, key, s);
}
array normal(const Shape& shape, const KeyOpt& key, StreamOrDevice s) { return normal(shape, float32, key, s); }

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype, const KeyOpt& key,
              StreamOrDevice s) {
  if (!issubdtype(dtype, integer)) throw std::invalid_argument("[randint] randint only accepts integer dtypes.");
  const array u = uniform(astype(low, float32), astype(high, float32), shape, float32, key, s);
  return astype(maximum(floor(u), astype(low, float32)), dtype);
}

array bernoulli(const array& p, const Shape& shape, const KeyOpt& key, StreamOrDevice s) {
  if (broadcast_shapes(p.shape(), shape) != shape) {
    throw std::invalid_argument("[bernoulli] The shape of p must broadcast to the requested shape.");
  }
  return less(uniform(shape, float32, key, s), p);
}
array bernoulli(const array& p, const KeyOpt& key, StreamOrDevice s) { return bernoulli(p, p.shape(), key, s); }

array gumbel(const Shape& shape, Dtype dtype, const KeyOpt& key, StreamOrDevice s) {
  check_float(dtype, "gumbel");
  // Uniform in (0, 1): 0 would give an infinite sample.
  const array u = uniform(array(std::numeric_limits<float>::min()), array(1.0f), shape, float32, key, s);
  return astype(negative(log(negative(log(u)))), dtype);
}

array uniform_at(float low, float high, const Shape& shape, const array& indices, Dtype dtype, const KeyOpt& key,
                 StreamOrDevice) {
  check_float(dtype, "uniform_at");
  const size_t n = checked_count(shape, "uniform_at");
  const auto [k0, k1] = key_words(resolve(key));
  const std::vector<int64_t> positions = astype(indices, int64).to_vector<int64_t>();
  array out = array::empty(indices.shape(), dtype);
  detail::dispatch_float(dtype, "uniform_at", [&](auto t) {
    using T = typename decltype(t)::type;
    T* p = detail::out_ptr<T>(out);
    for (size_t i = 0; i < positions.size(); ++i) {
      const int64_t at = positions[i];
      if (at < 0 || static_cast<size_t>(at) >= n) {
        throw std::out_of_range("[uniform_at] Index " + std::to_string(at) + " is outside the shape " +
                                detail::shape_to_string(shape) + ".");
      }
      const float u = static_cast<float>(word_at(k0, k1, n, at) >> 8) * 0x1p-24f;
      p[i] = uniform_value<T>(low, high, u);
    }
  });
  return out;
}

array gumbel_at(const Shape& shape, const array& indices, Dtype dtype, const KeyOpt& key, StreamOrDevice s) {
  check_float(dtype, "gumbel_at");
  const array u = uniform_at(std::numeric_limits<float>::min(), 1.0f, shape, indices, float32, key, s);
  return astype(negative(log(negative(log(u)))), dtype);
}

array categorical(const array& logits, int axis, const Shape& shape, const KeyOpt& key, StreamOrDevice s) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(logits.ndim()), "categorical");
  Shape rest = logits.shape();
  rest.erase(rest.begin() + ax);
  if (broadcast_shapes(rest, shape) != shape) {
    throw std::invalid_argument("[categorical] Requested shape " + detail::shape_to_string(shape) +
                                " is not broadcast compatible with the logits.");
  }
  // Move the category axis last, broadcast to shape + [categories], take the Gumbel maximum.
  array moved = moveaxis(logits, ax, -1);
  Shape target = shape;
  target.push_back(logits.shape()[ax]);
  moved = broadcast_to(moved, target);
  const array g = gumbel(target, float32, key, s);
  return argmax(add(astype(moved, float32), g), -1, false, s);
}
array categorical(const array& logits, int axis, const KeyOpt& key, StreamOrDevice s) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(logits.ndim()), "categorical");
  Shape rest = logits.shape();
  rest.erase(rest.begin() + ax);
  return categorical(logits, ax, rest, key, s);
}
array categorical(const array& logits, int axis, int num_samples, const KeyOpt& key, StreamOrDevice s) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(logits.ndim()), "categorical");
  Shape rest = logits.shape();
  rest.erase(rest.begin() + ax);
  // Samples become the last axis: logits get a new axis before the categories.
  array moved = expand_dims(moveaxis(logits, ax, -1), -2);
  rest.push_back(num_samples);
  return categorical(moved, -1, rest, key, s);
}

}  // namespace mlx::core::random
