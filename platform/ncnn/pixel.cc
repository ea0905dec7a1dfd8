#include "platform/ncnn/pixel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ncnn/mat.h"

namespace ncnn {

namespace {

constexpr int kWeightOne = 2048;

// Integer part and the two fixed-point weights of a source position.
struct Tap {
  int i0;
  int i1;
  int a0;
  int a1;
};

int NextWeight(double fraction) { return static_cast<int>(std::floor(fraction * kWeightOne + 0.5)); }

// Taps of a resize: the position is clamped into the source, so both samples always exist.
std::vector<Tap> ResizeTaps(int src, int dst) {
  std::vector<Tap> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  for (int x = 0; x < dst; ++x) {
    double p = (x + 0.5) * scale - 0.5;
    int i0 = static_cast<int>(std::floor(p));
    double f = p - i0;
    if (i0 < 0) {
      i0 = 0;
      f = 0;
    }
    if (i0 >= src - 1) {
      i0 = src - 1;
      f = 0;
    }
    const int a1 = NextWeight(f);
    taps[x] = {i0, i0 + 1 < src ? i0 + 1 : i0, kWeightOne - a1, a1};
  }
  return taps;
}

unsigned char Blend(int64_t s00, int64_t s01, int64_t s10, int64_t s11, const Tap& tx, const Tap& ty) {
  const int64_t v = tx.a0 * ty.a0 * s00 + tx.a1 * ty.a0 * s01 + tx.a0 * ty.a1 * s10 + tx.a1 * ty.a1 * s11 + (1 << 21);
  return static_cast<unsigned char>(v >> 22);
}

void ResizeBilinear(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w, int h,
                    int stride, int channels) {
  if (!src || !dst || srcw <= 0 || srch <= 0 || w <= 0 || h <= 0) return;
  const std::vector<Tap> xs = ResizeTaps(srcw, w);
  const std::vector<Tap> ys = ResizeTaps(srch, h);
  for (int y = 0; y < h; ++y) {
    const Tap& ty = ys[y];
    const unsigned char* r0 = src + static_cast<size_t>(srcstride) * ty.i0;
    const unsigned char* r1 = src + static_cast<size_t>(srcstride) * ty.i1;
    unsigned char* out = dst + static_cast<size_t>(stride) * y;
    for (int x = 0; x < w; ++x) {
      const Tap& tx = xs[x];
      for (int k = 0; k < channels; ++k) {
        out[x * channels + k] = Blend(r0[tx.i0 * channels + k], r0[tx.i1 * channels + k], r1[tx.i0 * channels + k],
                                      r1[tx.i1 * channels + k], tx, ty);
      }
    }
  }
}

void WarpAffineBilinear(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w, int h,
                        int stride, const float* tm, int type, unsigned int v, int channels) {
  if (!src || !dst || !tm || srcw <= 0 || srch <= 0 || w <= 0 || h <= 0) return;
  unsigned char border[4];
  for (int k = 0; k < 4; ++k) border[k] = static_cast<unsigned char>((v >> (8 * k)) & 0xff);
  for (int y = 0; y < h; ++y) {
    unsigned char* out = dst + static_cast<size_t>(stride) * y;
    for (int x = 0; x < w; ++x) {
      const double px = static_cast<double>(tm[0]) * x + static_cast<double>(tm[1]) * y + tm[2];
      const double py = static_cast<double>(tm[3]) * x + static_cast<double>(tm[4]) * y + tm[5];
      // Positions far outside would overflow the integer part: they sample nothing.
      const bool far = !(px > -2.0 && px < srcw + 1.0 && py > -2.0 && py < srch + 1.0);
      const int x0 = far ? -2 : static_cast<int>(std::floor(px));
      const int y0 = far ? -2 : static_cast<int>(std::floor(py));
      const bool x0in = x0 >= 0 && x0 < srcw, x1in = x0 + 1 >= 0 && x0 + 1 < srcw;
      const bool y0in = y0 >= 0 && y0 < srch, y1in = y0 + 1 >= 0 && y0 + 1 < srch;
      const bool any = (x0in || x1in) && (y0in || y1in);
      if (!any) {
        if (type != -233) std::memcpy(out + x * channels, border, channels);
        continue;
      }
      const Tap tx{x0, x0 + 1, kWeightOne - NextWeight(px - x0), NextWeight(px - x0)};
      const Tap ty{y0, y0 + 1, kWeightOne - NextWeight(py - y0), NextWeight(py - y0)};
      const unsigned char* r0 = src + static_cast<size_t>(srcstride) * (y0in ? y0 : 0);
      const unsigned char* r1 = src + static_cast<size_t>(srcstride) * (y1in ? y0 + 1 : 0);
      for (int k = 0; k < channels; ++k) {
        const int b = border[k];
        const int s00 = x0in && y0in ? r0[x0 * channels + k] : b;
        const int s01 = x1in && y0in ? r0[(x0 + 1) * channels + k] : b;
        const int s10 = x0in && y1in ? r1[x0 * channels + k] : b;
        const int s11 = x1in && y1in ? r1[(x0 + 1) * channels + k] : b;
        out[x * channels + k] = Blend(s00, s01, s10, s11, tx, ty);
      }
    }
  }
}

// Bytes per pixel of a layout code; 0 for an unknown one.
int PixelBytes(int format) {
  switch (format) {
    case Mat::PIXEL_RGB:
    case Mat::PIXEL_BGR: return 3;
    case Mat::PIXEL_GRAY: return 1;
    case Mat::PIXEL_RGBA:
    case Mat::PIXEL_BGRA: return 4;
    default: return 0;
  }
}

// Reads one pixel of a layout as r, g, b, a.
void ReadPixel(const unsigned char* p, int format, int rgba[4]) {
  switch (format) {
    case Mat::PIXEL_RGB: rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2], rgba[3] = 255; break;
    case Mat::PIXEL_BGR: rgba[0] = p[2], rgba[1] = p[1], rgba[2] = p[0], rgba[3] = 255; break;
    case Mat::PIXEL_GRAY: rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = 255; break;
    case Mat::PIXEL_RGBA: rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2], rgba[3] = p[3]; break;
    case Mat::PIXEL_BGRA: rgba[0] = p[2], rgba[1] = p[1], rgba[2] = p[0], rgba[3] = p[3]; break;
    default: break;
  }
}

// The components of a layout in its channel order. Grey from colour is
// (77·r + 150·g + 29·b + 128) >> 8, weights summing to 256.
int Components(const int rgba[4], int format, int out[4]) {
  switch (format) {
    case Mat::PIXEL_RGB: out[0] = rgba[0], out[1] = rgba[1], out[2] = rgba[2]; return 3;
    case Mat::PIXEL_BGR: out[0] = rgba[2], out[1] = rgba[1], out[2] = rgba[0]; return 3;
    case Mat::PIXEL_GRAY: out[0] = (77 * rgba[0] + 150 * rgba[1] + 29 * rgba[2] + 128) >> 8; return 1;
    case Mat::PIXEL_RGBA: out[0] = rgba[0], out[1] = rgba[1], out[2] = rgba[2], out[3] = rgba[3]; return 4;
    case Mat::PIXEL_BGRA: out[0] = rgba[2], out[1] = rgba[1], out[2] = rgba[0], out[3] = rgba[3]; return 4;
    default: return 0;
  }
}

// Source and target layouts of a pixel type; the target is the source when no conversion is named.
bool SplitType(int type, int* from, int* to) {
  *from = type & Mat::PIXEL_FORMAT_MASK;
  *to = (type >> Mat::PIXEL_CONVERT_SHIFT) & Mat::PIXEL_FORMAT_MASK;
  if (*to == 0) *to = *from;
  return PixelBytes(*from) > 0 && PixelBytes(*to) > 0;
}

unsigned char SaturateRound(float v) {
  const float r = std::round(v);  // half away from zero
  return static_cast<unsigned char>(r < 0 ? 0 : r > 255 ? 255 : r);
}

}  // namespace

void resize_bilinear_c1(const unsigned char* s, int sw, int sh, unsigned char* d, int w, int h) {
  ResizeBilinear(s, sw, sh, sw, d, w, h, w, 1);
}
void resize_bilinear_c2(const unsigned char* s, int sw, int sh, unsigned char* d, int w, int h) {
  ResizeBilinear(s, sw, sh, sw * 2, d, w, h, w * 2, 2);
}
void resize_bilinear_c3(const unsigned char* s, int sw, int sh, unsigned char* d, int w, int h) {
  ResizeBilinear(s, sw, sh, sw * 3, d, w, h, w * 3, 3);
}
void resize_bilinear_c4(const unsigned char* s, int sw, int sh, unsigned char* d, int w, int h) {
  ResizeBilinear(s, sw, sh, sw * 4, d, w, h, w * 4, 4);
}
void resize_bilinear_c1(const unsigned char* s, int sw, int sh, int ss, unsigned char* d, int w, int h, int st) {
  ResizeBilinear(s, sw, sh, ss, d, w, h, st, 1);
}
void resize_bilinear_c2(const unsigned char* s, int sw, int sh, int ss, unsigned char* d, int w, int h, int st) {
  ResizeBilinear(s, sw, sh, ss, d, w, h, st, 2);
}
void resize_bilinear_c3(const unsigned char* s, int sw, int sh, int ss, unsigned char* d, int w, int h, int st) {
  ResizeBilinear(s, sw, sh, ss, d, w, h, st, 3);
}
void resize_bilinear_c4(const unsigned char* s, int sw, int sh, int ss, unsigned char* d, int w, int h, int st) {
  ResizeBilinear(s, sw, sh, ss, d, w, h, st, 4);
}

void get_affine_transform(const float* from, const float* to, int n, float* tm) {
  double mx = 0, my = 0, mu = 0, mv = 0;
  for (int i = 0; i < n; ++i) {
    mx += from[2 * i], my += from[2 * i + 1], mu += to[2 * i], mv += to[2 * i + 1];
  }
  if (n > 0) mx /= n, my /= n, mu /= n, mv /= n;
  // Minimising Σ |(a·x − b·y, b·x + a·y) − (u, v)|² over centred points gives a and b directly.
  double num_a = 0, num_b = 0, den = 0;
  for (int i = 0; i < n; ++i) {
    const double x = from[2 * i] - mx, y = from[2 * i + 1] - my;
    const double u = to[2 * i] - mu, v = to[2 * i + 1] - mv;
    num_a += x * u + y * v;
    num_b += x * v - y * u;
    den += x * x + y * y;
  }
  const double a = den > 0 ? num_a / den : 1.0;
  const double b = den > 0 ? num_b / den : 0.0;
  tm[0] = static_cast<float>(a);
  tm[1] = static_cast<float>(-b);
  tm[2] = static_cast<float>(mu - a * mx + b * my);
  tm[3] = static_cast<float>(b);
  tm[4] = static_cast<float>(a);
  tm[5] = static_cast<float>(mv - b * mx - a * my);
}

void invert_affine_transform(const float* tm, float* inv) {
  const double det = static_cast<double>(tm[0]) * tm[4] - static_cast<double>(tm[1]) * tm[3];
  if (det == 0) {
    for (int i = 0; i < 6; ++i) inv[i] = 0;
    return;
  }
  const double a = tm[4] / det, b = -tm[1] / det, c = -tm[3] / det, d = tm[0] / det;
  inv[0] = static_cast<float>(a);
  inv[1] = static_cast<float>(b);
  inv[2] = static_cast<float>(-(a * tm[2] + b * tm[5]));
  inv[3] = static_cast<float>(c);
  inv[4] = static_cast<float>(d);
  inv[5] = static_cast<float>(-(c * tm[2] + d * tm[5]));
}

#define ZELKOR_NCNN_WARP(N)                                                                                         \
  void warpaffine_bilinear_c##N(const unsigned char* s, int sw, int sh, unsigned char* d, int w, int h,             \
                                const float* tm, int type, unsigned int v) {                                        \
    WarpAffineBilinear(s, sw, sh, sw * N, d, w, h, w * N, tm, type, v, N);                                          \
  }                                                                                                                 \
  void warpaffine_bilinear_c##N(const unsigned char* s, int sw, int sh, int ss, unsigned char* d, int w, int h,     \
                                int st, const float* tm, int type, unsigned int v) {                                \
    WarpAffineBilinear(s, sw, sh, ss, d, w, h, st, tm, type, v, N);                                                 \
  }
ZELKOR_NCNN_WARP(1)
ZELKOR_NCNN_WARP(2)
ZELKOR_NCNN_WARP(3)
ZELKOR_NCNN_WARP(4)
#undef ZELKOR_NCNN_WARP

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, Allocator* allocator) {
  int from, to;
  if (!SplitType(type, &from, &to)) return Mat();
  return from_pixels(pixels, type, w, h, w * PixelBytes(from), allocator);
}

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, int stride, Allocator* allocator) {
  int from, to;
  if (!pixels || w <= 0 || h <= 0 || !SplitType(type, &from, &to)) return Mat();
  const int in_bytes = PixelBytes(from);
  if (stride == 0) stride = w * in_bytes;
  Mat m(w, h, PixelBytes(to), 4u, allocator);
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = pixels + static_cast<size_t>(stride) * y;
    for (int x = 0; x < w; ++x) {
      int rgba[4], out[4];
      ReadPixel(row + x * in_bytes, from, rgba);
      const int n = Components(rgba, to, out);
      for (int k = 0; k < n; ++k) static_cast<float*>(m.data)[m.cstep * k + static_cast<size_t>(y) * w + x] = static_cast<float>(out[k]);
    }
  }
  return m;
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_width, int target_height,
                            Allocator* allocator) {
  int from, to;
  if (!SplitType(type, &from, &to)) return Mat();
  return from_pixels_resize(pixels, type, w, h, w * PixelBytes(from), target_width, target_height, allocator);
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_width,
                            int target_height, Allocator* allocator) {
  int from, to;
  if (!pixels || w <= 0 || h <= 0 || target_width <= 0 || target_height <= 0 || !SplitType(type, &from, &to)) {
    return Mat();
  }
  const int bytes = PixelBytes(from);
  if (stride == 0) stride = w * bytes;
  if (w == target_width && h == target_height) return from_pixels(pixels, type, w, h, stride, allocator);
  std::vector<unsigned char> resized(static_cast<size_t>(target_width) * target_height * bytes);
  ResizeBilinear(pixels, w, h, stride, resized.data(), target_width, target_height, target_width * bytes, bytes);
  return from_pixels(resized.data(), type, target_width, target_height, target_width * bytes, allocator);
}

void Mat::to_pixels(unsigned char* pixels, int type) const {
  int from, to;
  if (!SplitType(type, &from, &to)) return;
  to_pixels(pixels, type, w * PixelBytes(to));
}

void Mat::to_pixels(unsigned char* pixels, int type, int stride) const {
  int from, to;
  if (!pixels || !data || dims != 3 || elemsize != 4 || !SplitType(type, &from, &to) || c != PixelBytes(from)) return;
  const int out_bytes = PixelBytes(to);
  if (stride == 0) stride = w * out_bytes;
  const auto* f = static_cast<const float*>(data);
  for (int y = 0; y < h; ++y) {
    unsigned char* row = pixels + static_cast<size_t>(stride) * y;
    for (int x = 0; x < w; ++x) {
      unsigned char in[4];
      for (int k = 0; k < c; ++k) in[k] = SaturateRound(f[cstep * k + static_cast<size_t>(y) * w + x]);
      int rgba[4], out[4];
      ReadPixel(in, from, rgba);
      const int n = Components(rgba, to, out);
      for (int k = 0; k < n; ++k) row[x * out_bytes + k] = static_cast<unsigned char>(out[k]);
    }
  }
}

void Mat::substract_mean_normalize(const float* mean_vals, const float* norm_vals) {
  if (!data || elemsize != 4) return;
  const size_t plane = static_cast<size_t>(w) * h * d;
  for (int q = 0; q < c; ++q) {
    float* p = static_cast<float*>(data) + cstep * q;
    const float mean = mean_vals ? mean_vals[q] : 0.f;
    const float norm = norm_vals ? norm_vals[q] : 1.f;
    for (size_t i = 0; i < plane; ++i) {
      if (mean_vals) p[i] -= mean;
      if (norm_vals) p[i] *= norm;
    }
  }
}

}  // namespace ncnn
