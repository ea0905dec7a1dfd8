// Packing, affine and microscaling quantisation, and the quantised product (layout in
// quantized.h).
#include "mlx/quantized.h"

#include <cblas.h>

#include <array>
#include <cmath>

#include "kernels.h"
#include "quantized_fast.h"
#include "mlx/linalg.h"

namespace mlx::core {

namespace {

enum class Mode { affine, mxfp4, mxfp8 };

struct Params {
  Mode mode;
  int group_size;
  int bits;
};

Params resolve(const std::string& mode, std::optional<int> group_size, std::optional<int> bits, const char* op) {
  Params p{};
  if (mode == "affine") {
    p = {Mode::affine, group_size.value_or(64), bits.value_or(4)};
    if (p.bits != 2 && p.bits != 3 && p.bits != 4 && p.bits != 5 && p.bits != 6 && p.bits != 8) {
      throw std::invalid_argument(std::string("[") + op + "] The requested number of bits " + std::to_string(p.bits) +
                                  " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
    }
    if (p.group_size != 32 && p.group_size != 64 && p.group_size != 128) {
      throw std::invalid_argument(std::string("[") + op + "] The requested group size " +
                                  std::to_string(p.group_size) +
                                  " is not supported. The supported group sizes are 32, 64 and 128.");
    }
  } else if (mode == "mxfp4" || mode == "mxfp8") {
    p = {mode == "mxfp4" ? Mode::mxfp4 : Mode::mxfp8, group_size.value_or(32), bits.value_or(mode == "mxfp4" ? 4 : 8)};
    if (p.group_size != 32 || p.bits != (p.mode == Mode::mxfp4 ? 4 : 8)) {
      throw std::invalid_argument(std::string("[") + op + "] Mode " + mode + " needs group size 32 and " +
                                  (p.mode == Mode::mxfp4 ? "4" : "8") + " bits.");
    }
  } else {
    throw std::invalid_argument(std::string("[") + op + "] Unsupported quantization mode \"" + mode + "\".");
  }
  return p;
}

// Positive element values of the microscaling formats, indexed by code (sign bit excluded).
const std::vector<float>& element_values(Mode m) {
  static const std::vector<float> fp4 = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  static const std::vector<float> fp8 = [] {
    std::vector<float> v;
    for (int code = 0; code < 127; ++code) {  // 127 (all ones) is NaN
      const int e = code >> 3, m = code & 7;
      v.push_back(e == 0 ? std::ldexp(m / 8.0f, -6) : std::ldexp(1.0f + m / 8.0f, e - 7));
    }
    return v;
  }();
  return m == Mode::mxfp4 ? fp4 : fp8;
}

// Code of the element value nearest to v (ties to the even code), saturating.
uint32_t encode_element(float v, Mode m) {
  const std::vector<float>& t = element_values(m);
  const uint32_t sign = std::signbit(v) ? (m == Mode::mxfp4 ? 0x8u : 0x80u) : 0u;
  const float a = std::fabs(v);
  if (a != a) return 0;
  size_t hi = std::lower_bound(t.begin(), t.end(), a) - t.begin();
  uint32_t code;
  if (hi >= t.size()) {
    code = static_cast<uint32_t>(t.size() - 1);
  } else if (hi == 0 || t[hi] == a) {
    code = static_cast<uint32_t>(hi);
  } else {
    const float dlo = a - t[hi - 1], dhi = t[hi] - a;
    if (dlo < dhi) code = static_cast<uint32_t>(hi - 1);
    else if (dhi < dlo) code = static_cast<uint32_t>(hi);
    else code = static_cast<uint32_t>((hi - 1) % 2 == 0 ? hi - 1 : hi);
  }
  return code == 0 ? 0 : (sign | code);
}

float decode_element(uint32_t code, Mode m) {
  const uint32_t sign_bit = m == Mode::mxfp4 ? 0x8u : 0x80u;
  const uint32_t mag = code & (sign_bit - 1);
  const std::vector<float>& t = element_values(m);
  const float v = mag < t.size() ? t[mag] : NAN;
  return (code & sign_bit) ? -v : v;
}

inline uint32_t unpack(const uint32_t* words, int64_t i, int bits) {
  const int64_t pos = i * bits;
  const int64_t w = pos >> 5;
  const int off = static_cast<int>(pos & 31);
  uint64_t v = words[w] >> off;
  if (off + bits > 32) v |= static_cast<uint64_t>(words[w + 1]) << (32 - off);
  return static_cast<uint32_t>(v) & ((1u << bits) - 1);
}

inline void pack(uint32_t* words, int64_t i, int bits, uint32_t q) {
  const int64_t pos = i * bits;
  const int64_t w = pos >> 5;
  const int off = static_cast<int>(pos & 31);
  words[w] |= q << off;
  if (off + bits > 32) words[w + 1] |= q >> (32 - off);
}

// Codes [first, first + n) of a packed row as floats. Widths that divide 32 read whole words.
inline void unpack_codes(const uint32_t* w, int64_t first, int n, int bits, float* out) {
  if (32 % bits == 0 && (first * bits) % 32 == 0) {
    const int per_word = 32 / bits;
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t* word = w + first * bits / 32;
    for (int i = 0; i < n; i += per_word) {
      uint32_t v = *word++;
      for (int k = 0; k < per_word && i + k < n; ++k, v >>= bits) out[i + k] = static_cast<float>(v & mask);
    }
    return;
  }
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(unpack(w, first + i, bits));
}

// One row of a packed matrix as float32 (the reader of the layout).
struct RowDecoder {
  Params p;
  int64_t cols;
  const uint32_t* words;  // [rows, cols·bits/32]
  const float* scales;    // affine: [rows, groups] float32
  const float* biases;
  const uint8_t* exps;  // microscaling: [rows, groups]

  const uint32_t* row_words(int64_t row) const { return words + row * (cols * p.bits / 32); }

  // Group g of a row as the codes' multiplier and offset: value = codes · mul + add (affine),
  // or table[codes] · mul (microscaling, add unused).
  void group_affine(int64_t row, int64_t g, float& mul, float& add) const {
    const int64_t groups = cols / p.group_size;
    if (p.mode == Mode::affine) {
      mul = scales[row * groups + g];
      add = biases[row * groups + g];
    } else {
      const uint8_t e = exps[row * groups + g];
      mul = e == 255 ? NAN : std::ldexp(1.0f, static_cast<int>(e) - 127);
      add = 0;
    }
  }

  void decode(int64_t row, float* out) const {
    const int64_t groups = cols / p.group_size;
    const uint32_t* w = row_words(row);
    for (int64_t g = 0; g < groups; ++g) {
      float* o = out + g * p.group_size;
      unpack_codes(w, g * p.group_size, p.group_size, p.bits, o);
      float mul, add;
      group_affine(row, g, mul, add);
      if (p.mode == Mode::affine) {
        for (int j = 0; j < p.group_size; ++j) o[j] = mul * o[j] + add;
      } else {
        for (int j = 0; j < p.group_size; ++j) o[j] = decode_element(static_cast<uint32_t>(o[j]), p.mode) * mul;
      }
    }
  }
};

// Checked inputs of dequantize and quantized_matmul, with scales and biases as float32.
struct Packed {
  Params p;
  int64_t rows;
  int64_t cols;
  array words;
  array scales;
  std::optional<array> biases;
  RowDecoder decoder() const {
    return RowDecoder{p, cols, words.data<uint32_t>(), p.mode == Mode::affine ? scales.data<float>() : nullptr,
                      biases ? biases->data<float>() : nullptr,
                      p.mode == Mode::affine ? nullptr : scales.data<uint8_t>()};
  }
};

Packed check_packed(const array& w, const array& scales, const std::optional<array>& biases, const Params& p,
                    const char* op) {
  if (w.dtype() != uint32) throw std::invalid_argument(std::string("[") + op + "] The weight matrix should be uint32.");
  if (w.ndim() < 1) throw std::invalid_argument(std::string("[") + op + "] The weight matrix must have a dimension.");
  Packed k{p, 0, 0, contiguous(w), scales, std::nullopt};
  k.cols = static_cast<int64_t>(w.shape(-1)) * 32 / p.bits;
  k.rows = static_cast<int64_t>(w.size()) / std::max<int64_t>(w.shape(-1), 1);
  if (k.cols % p.group_size != 0) {
    throw std::invalid_argument(std::string("[") + op + "] The unpacked extent " + std::to_string(k.cols) +
                                " is not a multiple of the group size " + std::to_string(p.group_size) + ".");
  }
  Shape want = w.shape();
  want.back() = static_cast<int32_t>(k.cols / p.group_size);
  if (scales.shape() != want) {
    throw std::invalid_argument(std::string("[") + op + "] Shape of scales " + detail::shape_to_string(scales.shape()) +
                                " does not match the packed weight; expected " + detail::shape_to_string(want) + ".");
  }
  if (p.mode == Mode::affine) {
    if (!biases) throw std::invalid_argument(std::string("[") + op + "] Affine quantization needs biases.");
    if (biases->shape() != want) throw std::invalid_argument(std::string("[") + op + "] Shape of biases does not match scales.");
    if (!issubdtype(scales.dtype(), floating)) throw std::invalid_argument(std::string("[") + op + "] Scales must be floats.");
    k.scales = astype(contiguous(scales), float32);
    k.biases = astype(contiguous(*biases), float32);
  } else {
    if (biases) throw std::invalid_argument(std::string("[") + op + "] Microscaling modes take no biases.");
    if (scales.dtype() != uint8) throw std::invalid_argument(std::string("[") + op + "] Microscaling scales must be uint8.");
    k.scales = contiguous(scales);
  }
  return k;
}

}  // namespace

std::vector<array> quantize(const array& w, std::optional<int> group_size, std::optional<int> bits,
                            const std::string& mode, StreamOrDevice) {
  const Params p = resolve(mode, group_size, bits, "quantize");
  if (!issubdtype(w.dtype(), floating)) throw std::invalid_argument("[quantize] Only real floating types can be quantized.");
  if (w.ndim() < 1) throw std::invalid_argument("[quantize] The matrix to be quantized must have a dimension.");
  const int64_t cols = w.shape(-1);
  if (cols % p.group_size != 0) {
    throw std::invalid_argument("[quantize] The last dimension of the matrix (" + std::to_string(cols) +
                                ") must be divisible by the quantization group size (" + std::to_string(p.group_size) + ").");
  }
  if ((cols * p.bits) % 32 != 0) {
    throw std::invalid_argument("[quantize] The last dimension times the bit width must be a multiple of 32.");
  }
  const array x = astype(contiguous(w), float32);
  const float* px = x.data<float>();
  const int64_t rows = static_cast<int64_t>(w.size()) / std::max<int64_t>(cols, 1);
  const int64_t groups = cols / p.group_size;
  Shape wshape = w.shape();
  wshape.back() = static_cast<int32_t>(cols * p.bits / 32);
  Shape sshape = w.shape();
  sshape.back() = static_cast<int32_t>(groups);
  array words = zeros(wshape, uint32);
  uint32_t* pw = detail::out_ptr<uint32_t>(words);
  const int64_t row_words = cols * p.bits / 32;
  if (p.mode == Mode::affine) {
    array scales = array::empty(sshape, w.dtype());
    array biases = array::empty(sshape, w.dtype());
    const float levels = static_cast<float>((1 << p.bits) - 1);
    detail::dispatch_float(w.dtype(), "quantize", [&](auto t) {
      using T = typename decltype(t)::type;
      T* ps = detail::out_ptr<T>(scales);
      T* pb = detail::out_ptr<T>(biases);
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t g = 0; g < groups; ++g) {
          const float* v = px + r * cols + g * p.group_size;
          float lo = v[0], hi = v[0];
          for (int j = 1; j < p.group_size; ++j) {
            lo = std::min(lo, v[j]);
            hi = std::max(hi, v[j]);
          }
          const T s = detail::convert<T>((hi - lo) / levels);
          const T b = detail::convert<T>(lo);
          ps[r * groups + g] = s;
          pb[r * groups + g] = b;
          const float sf = detail::convert<float>(s), bf = detail::convert<float>(b);
          for (int j = 0; j < p.group_size; ++j) {
            float q = sf > 0 ? std::nearbyint((v[j] - bf) / sf) : 0.0f;
            q = std::clamp(q, 0.0f, levels);
            if (q != q) q = 0;
            pack(pw + r * row_words, g * p.group_size + j, p.bits, static_cast<uint32_t>(q));
          }
        }
      }
    });
    return {words, scales, biases};
  }
  array scales = array::empty(sshape, uint8);
  uint8_t* ps = detail::out_ptr<uint8_t>(scales);
  const int emax = p.mode == Mode::mxfp4 ? 2 : 8;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t g = 0; g < groups; ++g) {
      const float* v = px + r * cols + g * p.group_size;
      float amax = 0;
      for (int j = 0; j < p.group_size; ++j) amax = std::max(amax, std::fabs(v[j]));
      int e = -127;
      if (amax > 0 && std::isfinite(amax)) {
        int ex;
        std::frexp(amax, &ex);  // amax = m · 2^ex with m in [0.5, 1)
        e = std::clamp(ex - 1 - emax, -127, 127);
      }
      ps[r * groups + g] = static_cast<uint8_t>(e + 127);
      const float inv = std::ldexp(1.0f, -e);
      for (int j = 0; j < p.group_size; ++j) {
        pack(pw + r * row_words, g * p.group_size + j, p.bits, encode_element(v[j] * inv, p.mode));
      }
    }
  }
  return {words, scales};
}

array dequantize(const array& w, const array& scales, const std::optional<array>& biases,
                 std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                 const std::optional<array>& global_scale, std::optional<Dtype> dtype, StreamOrDevice) {
  const Params p = resolve(mode, group_size, bits, "dequantize");
  if (global_scale) throw std::invalid_argument("[dequantize] A global scale is not supported.");
  const Packed k = check_packed(w, scales, biases, p, "dequantize");
  const Dtype out_type = dtype.value_or(p.mode == Mode::affine ? scales.dtype() : bfloat16);
  if (!issubdtype(out_type, floating)) throw std::invalid_argument("[dequantize] The output type must be a float.");
  Shape shape = w.shape();
  shape.back() = static_cast<int32_t>(k.cols);
  array out = array::empty(shape, float32);
  float* po = detail::out_ptr<float>(out);
  const RowDecoder d = k.decoder();
#pragma omp parallel for schedule(static) if (k.rows * k.cols > (1 << 16))
  for (int64_t r = 0; r < k.rows; ++r) d.decode(r, po + r * k.cols);
  return astype(out, out_type);
}

array quantized_matmul(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                       bool transpose, std::optional<int> group_size, std::optional<int> bits,
                       const std::string& mode, StreamOrDevice s) {
  const Params p = resolve(mode, group_size, bits, "quantized_matmul");
  if (!issubdtype(x.dtype(), floating)) throw std::invalid_argument("[quantized_matmul] Only real floating types are supported.");
  if (w.ndim() != 2) throw std::invalid_argument("[quantized_matmul] The weight matrix must be two-dimensional.");
  if (x.ndim() < 1) throw std::invalid_argument("[quantized_matmul] The input must have a dimension.");
  const Packed k = check_packed(w, scales, biases, p, "quantized_matmul");
  if (!transpose) {
    const array dense = dequantize(w, scales, biases, p.group_size, p.bits, mode, std::nullopt, float32, s);
    return astype(matmul(astype(x, float32), dense, s), x.dtype());
  }
  const int64_t K = k.cols, N = k.rows;
  if (x.shape(-1) != K) {
    throw std::invalid_argument("[quantized_matmul] Last dimension of first input with shape " +
                                detail::shape_to_string(x.shape()) + " must match the unpacked extent " +
                                std::to_string(K) + " of the quantized matrix.");
  }
  const array xf = astype(contiguous(x), float32);
  const int64_t M = static_cast<int64_t>(x.size()) / std::max<int64_t>(K, 1);
  Shape shape = x.shape();
  shape.back() = static_cast<int32_t>(N);
  array out = array::empty(shape, float32);
  float* po = detail::out_ptr<float>(out);
  const float* px = xf.data<float>();
  const RowDecoder d = k.decoder();
  if (M <= 8 && p.mode == Mode::affine &&
      detail::affine_gemv_fast(px, M, K, d.words, d.scales, d.biases, N, p.bits, p.group_size, po)) {
    // Done by the vectorised loop of the common layouts.
  } else if (M <= 8 && p.mode == Mode::affine) {
    // Decoding: every row of W is read once, straight from its packed words. Per group,
    // Σ x·(s·q + b) = s·Σ x·q + b·Σ x, with Σ x per group computed once.
    const int64_t groups = K / p.group_size;
    std::vector<float> xsum(static_cast<size_t>(M * groups));
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t g = 0; g < groups; ++g) {
        float acc = 0;
        for (int j = 0; j < p.group_size; ++j) acc += px[m * K + g * p.group_size + j];
        xsum[m * groups + g] = acc;
      }
    }
#pragma omp parallel
    {
      std::vector<float> codes(static_cast<size_t>(p.group_size));
      float acc[8];
#pragma omp for schedule(static)
      for (int64_t n = 0; n < N; ++n) {
        const uint32_t* w = d.row_words(n);
        std::fill(acc, acc + 8, 0.0f);
        for (int64_t g = 0; g < groups; ++g) {
          unpack_codes(w, g * p.group_size, p.group_size, p.bits, codes.data());
          float mul, add;
          d.group_affine(n, g, mul, add);
          for (int64_t m = 0; m < M; ++m) {
            const float* xr = px + m * K + g * p.group_size;
            float dot = 0;
            for (int j = 0; j < p.group_size; ++j) dot += xr[j] * codes[j];
            acc[m] += mul * dot + add * xsum[m * groups + g];
          }
        }
        for (int64_t m = 0; m < M; ++m) po[m * N + n] = acc[m];
      }
    }
  } else if (M <= 8) {
#pragma omp parallel
    {
      std::vector<float> row(static_cast<size_t>(K));
#pragma omp for schedule(static)
      for (int64_t n = 0; n < N; ++n) {
        d.decode(n, row.data());
        for (int64_t m = 0; m < M; ++m) {
          const float* xr = px + m * K;
          float acc = 0;
          for (int64_t i = 0; i < K; ++i) acc += xr[i] * row[i];
          po[m * N + n] = acc;
        }
      }
    }
  } else {
    // Tiles of W decoded to float32 (up to 32 MiB each), then one OpenBLAS product per tile.
    const int64_t tile = std::clamp<int64_t>((int64_t{32} << 20) / (4 * std::max<int64_t>(K, 1)), 256, std::max<int64_t>(N, 1));
    // From the layer's buffer cache: a recycled block, neither cleared nor faulted in again.
    const array tile_buffer = array::empty({static_cast<int32_t>(std::min(tile, N)), static_cast<int32_t>(K)}, float32);
    float* wt = detail::out_ptr<float>(tile_buffer);
    for (int64_t n0 = 0; n0 < N; n0 += tile) {
      const int64_t nt = std::min(tile, N - n0);
#pragma omp parallel for schedule(static)
      for (int64_t r = 0; r < nt; ++r) {
        if (p.mode != Mode::affine || !detail::affine_decode_row_fast(d.words, d.scales, d.biases, n0 + r, K, p.bits,
                                                                      p.group_size, wt + r * K)) {
          d.decode(n0 + r, wt + r * K);
        }
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(nt),
                  static_cast<int>(K), 1.0f, px, static_cast<int>(K), wt, static_cast<int>(K), 0.0f, po + n0,
                  static_cast<int>(N));
    }
  }
  return astype(out, x.dtype());
}

}  // namespace mlx::core
