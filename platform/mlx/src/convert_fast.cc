#include "convert_fast.h"

#include <immintrin.h>

#include <cstring>

#include "kernels.h"

namespace mlx::core::detail {

namespace {

bool CpuHasAvx2F16c() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return has;
}

__attribute__((target("avx2,f16c"))) void WidenRow(const uint16_t* src, float* dst, int64_t n, bool bf16) {
  int64_t i = 0;
  if (bf16) {
    for (; i + 8 <= n; i += 8) {
      const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
      _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)));
    }
    for (; i < n; ++i) {
      const uint32_t bits = static_cast<uint32_t>(src[i]) << 16;
      std::memcpy(dst + i, &bits, 4);
    }
  } else {
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    }
    for (; i < n; ++i) dst[i] = half_bits_to_float(src[i]);
  }
}

}  // namespace

std::optional<array> widen_to_float32_fast(const array& a) {
  const bool bf16 = a.dtype() == bfloat16;
  if ((!bf16 && a.dtype() != float16) || a.ndim() == 0 || a.size() == 0 || !CpuHasAvx2F16c()) return std::nullopt;
  if (a.strides().back() != 1) return std::nullopt;
  const int nd = static_cast<int>(a.ndim());
  const int64_t row = a.shape(-1);
  const int64_t rows = static_cast<int64_t>(a.size()) / row;
  array out = array::empty(a.shape(), float32);
  float* dst = out_ptr<float>(out);
  const uint16_t* base = a.data<uint16_t>();
#pragma omp parallel for schedule(static) if (a.size() > (1 << 18))
  for (int64_t r = 0; r < rows; ++r) {
    // The offset of row r through the outer axes' strides.
    int64_t offset = 0, rest = r;
    for (int axis = nd - 2; axis >= 0; --axis) {
      offset += (rest % a.shape(axis)) * a.strides()[axis];
      rest /= a.shape(axis);
    }
    WidenRow(base + offset, dst + r * row, row, bf16);
  }
  return out;
}

}  // namespace mlx::core::detail
