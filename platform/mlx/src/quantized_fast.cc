#include "quantized_fast.h"

#include <immintrin.h>

#include <vector>

namespace mlx::core::detail {

namespace {

bool CpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

bool Covered(int bits, int group_size) {
  return (bits == 4 || bits == 8) && (group_size == 32 || group_size == 64 || group_size == 128) && CpuHasAvx2Fma();
}

// Eight codes as floats: the eight nibbles of one word (value k in bits 4k), or eight bytes.
__attribute__((target("avx2,fma"))) inline __m256 Codes4(uint32_t word) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i v = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts);
  return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xF)));
}

__attribute__((target("avx2,fma"))) inline __m256 Codes8(const uint32_t* two_words) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(two_words))));
}

__attribute__((target("avx2,fma"))) inline float HorizontalSum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// One row of W against M rows of x: per group the code dot products, scaled once per group; the
// bias term uses the precomputed group sums of x.
template <int Bits, int M>
__attribute__((target("avx2,fma"))) void RowDot(const float* x, int64_t K, const uint32_t* w, const float* s,
                                                const float* b, const float* xsum, int group_size, float* out,
                                                int64_t out_stride) {
  const int64_t groups = K / group_size;
  __m256 total[M];
  float bias_total[M];
  for (int m = 0; m < M; ++m) {
    total[m] = _mm256_setzero_ps();
    bias_total[m] = 0;
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m256 acc[M];
    for (int m = 0; m < M; ++m) acc[m] = _mm256_setzero_ps();
    const int64_t first = g * group_size;
    for (int j = 0; j < group_size; j += 8) {
      const __m256 codes = Bits == 4 ? Codes4(w[(first + j) / 8]) : Codes8(w + (first + j) / 4);
      for (int m = 0; m < M; ++m) acc[m] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * K + first + j), codes, acc[m]);
    }
    const __m256 scale = _mm256_set1_ps(s[g]);
    for (int m = 0; m < M; ++m) {
      total[m] = _mm256_fmadd_ps(scale, acc[m], total[m]);
      bias_total[m] += b[g] * xsum[m * groups + g];
    }
  }
  for (int m = 0; m < M; ++m) out[m * out_stride] = HorizontalSum(total[m]) + bias_total[m];
}

template <int Bits>
void Gemv(const float* x, int64_t M, int64_t K, const uint32_t* words, const float* scales, const float* biases,
          int64_t N, int group_size, float* out) {
  const int64_t groups = K / group_size;
  const int64_t row_words = K * Bits / 32;
  std::vector<float> xsum(static_cast<size_t>(M * groups));
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t g = 0; g < groups; ++g) {
      float acc = 0;
      for (int j = 0; j < group_size; ++j) acc += x[m * K + g * group_size + j];
      xsum[m * groups + g] = acc;
    }
  }
#pragma omp parallel for schedule(static)
  for (int64_t n = 0; n < N; ++n) {
    const uint32_t* w = words + n * row_words;
    const float* s = scales + n * groups;
    const float* b = biases + n * groups;
    // Rows of x four at a time, then one at a time, so the accumulators stay in registers.
    int64_t m = 0;
    for (; m + 4 <= M; m += 4) RowDot<Bits, 4>(x + m * K, K, w, s, b, xsum.data() + m * groups, group_size, out + m * N + n, N);
    for (; m < M; ++m) RowDot<Bits, 1>(x + m * K, K, w, s, b, xsum.data() + m * groups, group_size, out + m * N + n, N);
  }
}

template <int Bits>
__attribute__((target("avx2,fma"))) void DecodeRow(const uint32_t* w, const float* s, const float* b, int64_t K,
                                                   int group_size, float* out) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    const __m256 scale = _mm256_set1_ps(s[g]), bias = _mm256_set1_ps(b[g]);
    for (int j = 0; j < group_size; j += 8) {
      const int64_t i = g * group_size + j;
      const __m256 codes = Bits == 4 ? Codes4(w[i / 8]) : Codes8(w + i / 4);
      _mm256_storeu_ps(out + i, _mm256_fmadd_ps(codes, scale, bias));
    }
  }
}

}  // namespace

bool affine_gemv_fast(const float* x, int64_t M, int64_t K, const uint32_t* words, const float* scales,
                      const float* biases, int64_t N, int bits, int group_size, float* out) {
  if (!Covered(bits, group_size) || M < 1 || M > 8 || biases == nullptr) return false;
  if (bits == 4) {
    Gemv<4>(x, M, K, words, scales, biases, N, group_size, out);
  } else {
    Gemv<8>(x, M, K, words, scales, biases, N, group_size, out);
  }
  return true;
}

bool affine_decode_row_fast(const uint32_t* words, const float* scales, const float* biases, int64_t row, int64_t K,
                            int bits, int group_size, float* out) {
  if (!Covered(bits, group_size) || biases == nullptr) return false;
  const int64_t groups = K / group_size;
  const uint32_t* w = words + row * (K * bits / 32);
  if (bits == 4) {
    DecodeRow<4>(w, scales + row * groups, biases + row * groups, K, group_size, out);
  } else {
    DecodeRow<8>(w, scales + row * groups, biases + row * groups, K, group_size, out);
  }
  return true;
}

}  // namespace mlx::core::detail
