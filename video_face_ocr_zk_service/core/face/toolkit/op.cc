#include "video_face_ocr_zk_service/core/face/toolkit/op.h"

#include <cstddef>

namespace tamsel::op {

ncnn::Mat transposed_multiply(const ncnn::Mat& a, const ncnn::Mat& b) {
  if (a.dims < 1 || a.dims > 4 || a.data == nullptr || b.data == nullptr) return {};
  if (b.dims != 1 && b.dims != 2) return {};
  if (a.w != b.w) return {};
  const int m = b.dims == 1 ? 1 : b.h;
  ncnn::Mat out;
  switch (a.dims) {
    case 1: out.create(m); break;
    case 2: out.create(m, a.h); break;
    case 3: out.create(m, a.h, a.c); break;
    default: out.create(m, a.h, a.d, a.c); break;
  }
  if (out.empty()) return out;
  // Ranks 1 and 2 are one dense channel; in 3 and 4 each channel holds h (× d) dense rows.
  const int rows = a.dims == 1 ? 1 : (a.dims == 4 ? a.h * a.d : a.h);
  const int channels = a.dims >= 3 ? a.c : 1;
  const float* bp = static_cast<const float*>(b.data);
  for (int q = 0; q < channels; ++q) {
    const float* ap = static_cast<const float*>(a.data) + static_cast<size_t>(q) * a.cstep;
    float* op = static_cast<float*>(out.data) + static_cast<size_t>(q) * out.cstep;
    for (int r = 0; r < rows; ++r) {
      const float* arow = ap + static_cast<size_t>(r) * a.w;
      for (int k = 0; k < m; ++k) {
        const float* brow = bp + static_cast<size_t>(k) * b.w;
        float sum = 0.f;
        for (int i = 0; i < a.w; ++i) sum += arow[i] * brow[i];
        op[static_cast<size_t>(r) * m + k] = sum;
      }
    }
  }
  return out;
}

}  // namespace tamsel::op
