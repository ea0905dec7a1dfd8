#include "reranker/media/native_cv.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace video_media {
namespace {

constexpr int kCannyLow = 80;
constexpr int kCannyHigh = 160;
constexpr int kHoughThreshold = 40;
constexpr int kHoughMaxGap = 5;
constexpr int kHoughAngles = 180;
constexpr int kCountedSegments = 100;

inline int gray_of(int r, int g, int b) { return (9798 * r + 19235 * g + 3735 * b + 16384) >> 15; }

// The reciprocals of the 8-bit HSV conversion, one per value 1..255.
struct HsvTables {
  int sdiv[256] = {};
  int hdiv[256] = {};
  HsvTables() {
    for (int v = 1; v < 256; ++v) {
      sdiv[v] = static_cast<int>(std::nearbyint(1044480.0 / v));
      hdiv[v] = static_cast<int>(std::nearbyint(737280.0 / (6.0 * v)));
    }
    for (int v : {2, 4, 14, 18, 118, 209}) sdiv[v] -= 1;
  }
};

const HsvTables& hsv_tables() {
  static const HsvTables tables;
  return tables;
}

struct Hsv {
  int h;
  int s;
  int v;
};

inline Hsv hsv_of(int r, int g, int b, const HsvTables& t) {
  const int v = std::max({r, g, b});
  const int d = v - std::min({r, g, b});
  if (v == 0 || d == 0) return {0, 0, v};
  const int s = (d * t.sdiv[v] + 2048) >> 12;
  int h0 = 0;
  if (v == r) {
    h0 = g - b;
  } else if (v == g) {
    h0 = b - r + 2 * d;
  } else {
    h0 = r - g + 4 * d;
  }
  int h = (h0 * t.hdiv[d] + 2048) >> 12;
  if (h < 0) h += 180;
  return {h, s, v};
}

inline bool is_skin(int r, int g, int b, const Hsv& p) {
  if (!(p.v > 50 && p.h < 25 && p.s >= 36 && p.s <= 179)) return false;
  const int y = (4899 * r + 9617 * g + 1868 * b + 8192) >> 14;
  const int cr = std::clamp(((r - y) * 11682 + 2105344) >> 14, 0, 255);
  const int cb = ((b - y) * 9241 + 2105344) >> 14;
  return cr >= 134 && cr <= 172 && cb >= 78 && cb <= 126;
}

double laplacian_sharpness(const std::vector<uint8_t>& gray, int32_t w, int32_t h) {
  // Mirrored borders without repeating the edge pixel; a single row or column reads itself.
  auto reflect = [](int32_t i, int32_t n) {
    if (n == 1) return 0;
    if (i < 0) return 1;
    if (i >= n) return n - 2;
    return i;
  };
  double sum = 0.0;
  double sum_sq = 0.0;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* up = &gray[static_cast<size_t>(reflect(y - 1, h)) * w];
    const uint8_t* row = &gray[static_cast<size_t>(y) * w];
    const uint8_t* down = &gray[static_cast<size_t>(reflect(y + 1, h)) * w];
    for (int32_t x = 0; x < w; ++x) {
      const int l = up[x] + down[x] + row[reflect(x - 1, w)] + row[reflect(x + 1, w)] - 4 * row[x];
      sum += l;
      sum_sq += static_cast<double>(l) * l;
    }
  }
  const double n = static_cast<double>(w) * h;
  const double mean = sum / n;
  return std::max(sum_sq / n - mean * mean, 0.0);
}

// Total length of the first 100 long-enough segments per pixel, from the progressive
// probabilistic Hough transform with a fixed draw order (equal maps give equal results).
double line_density(const std::vector<uint8_t>& edges, int32_t w, int32_t h) {
  const int numrho = 2 * (w + h) + 1;
  const int rho_offset = (numrho - 1) / 2;
  float cos_t[kHoughAngles];
  float sin_t[kHoughAngles];
  const float theta = static_cast<float>(std::numbers::pi / 180.0);
  for (int n = 0; n < kHoughAngles; ++n) {
    const double angle = n * static_cast<double>(theta);
    cos_t[n] = static_cast<float>(std::cos(angle));
    sin_t[n] = static_cast<float>(std::sin(angle));
  }
  auto rho_cell = [&](int x, int y, int n) {
    const float r = static_cast<float>(x) * cos_t[n] + static_cast<float>(y) * sin_t[n];
    return static_cast<int>(std::nearbyint(r)) + rho_offset;
  };

  std::vector<int> accum(static_cast<size_t>(kHoughAngles) * numrho, 0);
  std::vector<uint8_t> mask(edges.size(), 0);
  std::vector<std::pair<int, int>> pool;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      if (edges[static_cast<size_t>(y) * w + x] != 0) {
        mask[static_cast<size_t>(y) * w + x] = 1;
        pool.emplace_back(x, y);
      }
    }
  }
  const int min_extent = std::max(w / 8, 20);
  uint64_t state = ~uint64_t{0};
  int segments = 0;
  double total_length = 0.0;

  while (!pool.empty()) {
    state = (state & 0xffffffffu) * 4164903690u + (state >> 32);
    const size_t index = static_cast<uint32_t>(state) % pool.size();
    const auto [px, py] = pool[index];
    pool[index] = pool.back();
    pool.pop_back();
    if (mask[static_cast<size_t>(py) * w + px] == 0) continue;

    int best_count = 0;
    int best_n = -1;
    for (int n = 0; n < kHoughAngles; ++n) {
      const int count = ++accum[static_cast<size_t>(n) * numrho + rho_cell(px, py, n)];
      if (best_n < 0 || count > best_count) {
        best_count = count;
        best_n = n;
      }
    }
    if (best_count < kHoughThreshold) continue;

    const float a = -sin_t[best_n];
    const float b = cos_t[best_n];
    const bool x_steps = std::fabs(a) > std::fabs(b);
    int x0 = 0;
    int y0 = 0;
    int dx0 = 0;
    int dy0 = 0;
    if (x_steps) {
      x0 = px;
      y0 = (py << 16) + (1 << 15);
      dx0 = a > 0 ? 1 : -1;
      dy0 = static_cast<int>(std::nearbyint(b * 65536.0f / std::fabs(a)));
    } else {
      y0 = py;
      x0 = (px << 16) + (1 << 15);
      dy0 = b > 0 ? 1 : -1;
      dx0 = static_cast<int>(std::nearbyint(a * 65536.0f / std::fabs(b)));
    }
    auto pixel_at = [&](int x, int y) { return x_steps ? std::pair<int, int>{x, y >> 16} : std::pair<int, int>{x >> 16, y}; };

    std::pair<int, int> ends[2] = {{px, py}, {px, py}};
    for (int k = 0; k < 2; ++k) {
      const int dx = k == 0 ? dx0 : -dx0;
      const int dy = k == 0 ? dy0 : -dy0;
      int gap = 0;
      for (int x = x0, y = y0;; x += dx, y += dy) {
        const auto [j, i] = pixel_at(x, y);
        if (j < 0 || j >= w || i < 0 || i >= h) break;
        if (mask[static_cast<size_t>(i) * w + j] != 0) {
          gap = 0;
          ends[k] = {j, i};
        } else if (++gap > kHoughMaxGap) {
          break;
        }
      }
    }
    const bool long_enough =
        std::abs(ends[1].first - ends[0].first) >= min_extent || std::abs(ends[1].second - ends[0].second) >= min_extent;
    for (int k = 0; k < 2; ++k) {
      const int dx = k == 0 ? dx0 : -dx0;
      const int dy = k == 0 ? dy0 : -dy0;
      for (int x = x0, y = y0;; x += dx, y += dy) {
        const auto [j, i] = pixel_at(x, y);
        uint8_t& m = mask[static_cast<size_t>(i) * w + j];
        if (m != 0) {
          if (long_enough) {
            for (int n = 0; n < kHoughAngles; ++n) --accum[static_cast<size_t>(n) * numrho + rho_cell(j, i, n)];
          }
          m = 0;
        }
        if (j == ends[k].first && i == ends[k].second) break;
      }
    }
    if (long_enough) {
      ++segments;
      if (segments <= kCountedSegments) {
        const double ddx = ends[1].first - ends[0].first;
        const double ddy = ends[1].second - ends[0].second;
        total_length += std::sqrt(ddx * ddx + ddy * ddy);
      }
    }
  }
  return std::clamp(total_length / (static_cast<double>(w) * h), 0.0, 1.0);
}

// Fills everything the refine builder fills, plus (with `full`) skin, green, lines, the
// 32 × 32 thumbnail and the kept frame.
void measure(DecodedRgbFrame&& normalised, bool full, NativeCvFrameFeature& f) {
  const int32_t w = normalised.width;
  const int32_t h = normalised.height;
  const size_t n_pixels = static_cast<size_t>(w) * h;
  const HsvTables& tables = hsv_tables();
  std::vector<uint8_t> gray(n_pixels);
  std::array<uint32_t, 384> counts{};
  double sum_gray = 0.0;
  double sum_gray_sq = 0.0;
  double sum_s = 0.0;
  uint64_t white = 0;
  uint64_t skin = 0;
  uint64_t green = 0;
  const uint8_t* p = normalised.rgb.data();
  for (size_t i = 0; i < n_pixels; ++i, p += 3) {
    const int r = p[0];
    const int g = p[1];
    const int b = p[2];
    const int y = gray_of(r, g, b);
    gray[i] = static_cast<uint8_t>(y);
    const Hsv hsv = hsv_of(r, g, b, tables);
    ++counts[std::min(hsv.h * 24 / 180, 23) * 16 + std::min(hsv.s / 16, 15)];
    sum_gray += y;
    sum_gray_sq += static_cast<double>(y) * y;
    sum_s += hsv.s;
    if (hsv.v > 185 && hsv.s < 45) ++white;
    if (full) {
      if (hsv.v > 50 && hsv.h >= 36 && hsv.h <= 89 && hsv.s > 50) ++green;
      if (is_skin(r, g, b, hsv)) ++skin;
    }
  }
  const double n = static_cast<double>(n_pixels);
  f.brightness = sum_gray / n;
  f.contrast = std::sqrt(std::max(sum_gray_sq / n - f.brightness * f.brightness, 0.0));
  f.saturation = sum_s / n;
  f.white_ratio = static_cast<double>(white) / n;
  f.skin_ratio = static_cast<double>(skin) / n;
  f.green_ratio = static_cast<double>(green) / n;

  double squares = 0.0;
  for (uint32_t c : counts) {
    const float v = static_cast<float>(c);
    squares += static_cast<double>(v * v);
  }
  const double norm = std::sqrt(std::max(squares, 1e-12));
  for (size_t i = 0; i < counts.size(); ++i) f.hsv_histogram[i] = static_cast<float>(counts[i] / norm);

  const std::vector<uint8_t> edges = canny_edges(gray, w, h);
  f.edge_density = static_cast<double>(std::count_if(edges.begin(), edges.end(), [](uint8_t e) { return e != 0; })) / n;
  if (full) f.line_density = line_density(edges, w, h);
  f.sharpness = laplacian_sharpness(gray, w, h);
  const std::vector<uint8_t> t64 = area_resize_u8(gray.data(), w, h, 1, 64, 64);
  std::copy(t64.begin(), t64.end(), f.thumbnail64.begin());
  if (full) {
    const std::vector<uint8_t> t32 = area_resize_u8(gray.data(), w, h, 1, 32, 32);
    std::copy(t32.begin(), t32.end(), f.thumbnail32.begin());
    f.frame = std::move(normalised);
  }
}

int64_t frame_index_of(double timestamp, const MediaInfo& media) {
  if (!(media.frame_rate > 0.0)) return 0;
  return static_cast<int64_t>(std::nearbyint(timestamp * media.frame_rate));
}

bool build(const DecodedRgbFrame& frame, double timestamp, const MediaInfo& media, int32_t resize_width,
           NativeCvFrameFeature& feature, std::string& error, bool full, bool compute_hash) {
  error.clear();
  DecodedRgbFrame normalised;
  VideoFrameInputGeometry geometry;
  if (!normalize_video_frame_input(frame, VideoFrameInputKind::native_cv, normalised, error, resize_width, &geometry)) {
    return false;
  }
  feature = NativeCvFrameFeature{};
  feature.timestamp = timestamp;
  feature.frame_index = frame_index_of(timestamp, media);
  feature.geometry = geometry;
  measure(std::move(normalised), full, feature);
  if (full && compute_hash) feature.phash = native_cv_phash_from_thumbnail(feature.thumbnail32.data());
  return true;
}

}  // namespace

std::vector<uint8_t> canny_edges(const std::vector<uint8_t>& gray, int32_t w, int32_t h) {
  const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<uint8_t> out(total, 0);
  if (total == 0) return out;
  std::vector<int> dxs(total);
  std::vector<int> dys(total);
  std::vector<int> mag(total);
  auto at = [&](int32_t y, int32_t x) {
    y = std::clamp(y, 0, h - 1);
    x = std::clamp(x, 0, w - 1);
    return static_cast<int>(gray[static_cast<size_t>(y) * w + x]);
  };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int dx = at(y - 1, x + 1) + 2 * at(y, x + 1) + at(y + 1, x + 1) - at(y - 1, x - 1) - 2 * at(y, x - 1) -
                     at(y + 1, x - 1);
      const int dy = at(y + 1, x - 1) + 2 * at(y + 1, x) + at(y + 1, x + 1) - at(y - 1, x - 1) - 2 * at(y - 1, x) -
                     at(y - 1, x + 1);
      const size_t i = static_cast<size_t>(y) * w + x;
      dxs[i] = dx;
      dys[i] = dy;
      mag[i] = std::abs(dx) + std::abs(dy);
    }
  }
  // A neighbour outside the plane never blocks a maximum.
  auto m_at = [&](int32_t y, int32_t x) {
    if (y < 0 || y >= h || x < 0 || x >= w) return -1;
    return mag[static_cast<size_t>(y) * w + x];
  };
  // 0 none, 1 weak, 2 strong.
  std::vector<uint8_t> state(total, 0);
  std::vector<size_t> stack;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const int m = mag[i];
      if (m <= kCannyLow) continue;
      const int64_t a = std::abs(dxs[i]);
      const int64_t b = static_cast<int64_t>(std::abs(dys[i])) * 32768;
      bool keep = false;
      if (b < 13573 * a) {
        keep = m > m_at(y, x - 1) && m >= m_at(y, x + 1);
      } else if (b > 79109 * a) {
        keep = m > m_at(y - 1, x) && m >= m_at(y + 1, x);
      } else {
        const int s = (dxs[i] ^ dys[i]) < 0 ? -1 : 1;
        keep = m > m_at(y - 1, x - s) && m > m_at(y + 1, x + s);
      }
      if (!keep) continue;
      if (m > kCannyHigh) {
        state[i] = 2;
        stack.push_back(i);
      } else {
        state[i] = 1;
      }
    }
  }
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    const int32_t y = static_cast<int32_t>(i / w);
    const int32_t x = static_cast<int32_t>(i % w);
    for (int32_t ny = y - 1; ny <= y + 1; ++ny) {
      for (int32_t nx = x - 1; nx <= x + 1; ++nx) {
        if (ny < 0 || ny >= h || nx < 0 || nx >= w) continue;
        const size_t j = static_cast<size_t>(ny) * w + nx;
        if (state[j] == 1) {
          state[j] = 2;
          stack.push_back(j);
        }
      }
    }
  }
  for (size_t i = 0; i < total; ++i) out[i] = state[i] == 2 ? 255 : 0;
  return out;
}

uint64_t native_cv_phash_from_thumbnail(const uint8_t* thumbnail32) {
  double basis[8][32];
  for (int u = 0; u < 8; ++u) {
    for (int i = 0; i < 32; ++i) basis[u][i] = std::cos((2 * i + 1) * u * std::numbers::pi / 64.0);
  }
  auto alpha = [](int k) { return k == 0 ? std::sqrt(1.0 / 32.0) : 0.25; };
  double coefficients[8][8];
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0.0;
      for (int y = 0; y < 32; ++y) {
        double row = 0.0;
        for (int x = 0; x < 32; ++x) row += thumbnail32[y * 32 + x] * basis[v][x];
        sum += row * basis[u][y];
      }
      coefficients[u][v] = alpha(u) * alpha(v) * sum;
    }
  }
  std::vector<double> inner;
  for (int u = 1; u < 8; ++u) {
    for (int v = 1; v < 8; ++v) inner.push_back(coefficients[u][v]);
  }
  std::nth_element(inner.begin(), inner.begin() + 24, inner.end());
  const double median = inner[24];
  uint64_t hash = 0;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) hash = (hash << 1) | (coefficients[u][v] > median ? 1u : 0u);
  }
  return hash;
}

bool native_cv_build_frame_feature(const DecodedRgbFrame& frame, double timestamp, const MediaInfo& media,
                                   int32_t resize_width, NativeCvFrameFeature& feature, std::string& error,
                                   bool compute_hash) {
  return build(frame, timestamp, media, resize_width, feature, error, true, compute_hash);
}

bool native_cv_build_refine_frame_feature(const DecodedRgbFrame& frame, double timestamp, const MediaInfo& media,
                                          int32_t resize_width, NativeCvFrameFeature& feature, std::string& error) {
  return build(frame, timestamp, media, resize_width, feature, error, false, false);
}

bool native_cv_build_static_frame_feature(const DecodedRgbFrame& frame, int32_t resize_width,
                                          NativeCvFrameFeature& feature, std::string& error) {
  return build(frame, frame.timestamp_seconds, MediaInfo{}, resize_width, feature, error, true, true);
}

bool native_cv_build_rule_probe(const DecodedRgbFrame& frame, int32_t width, int32_t height, NativeCvRuleProbe& probe,
                                std::string& error) {
  probe = NativeCvRuleProbe{};
  error.clear();
  if (frame.width < 1 || frame.height < 1 || width < 1 || height < 1 ||
      frame.rgb.size() != static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 3u) {
    error = "INVALID_FRAME_DIMENSIONS: native rule-CV probe input is invalid";
    return false;
  }
  const std::vector<uint8_t> resized = area_resize_u8(frame.rgb.data(), frame.width, frame.height, 3, width, height);
  probe.width = width;
  probe.height = height;
  probe.gray.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < probe.gray.size(); ++i) {
    probe.gray[i] = static_cast<uint8_t>(gray_of(resized[3 * i], resized[3 * i + 1], resized[3 * i + 2]));
  }
  probe.edges = canny_edges(probe.gray, width, height);
  return true;
}

}  // namespace video_media
