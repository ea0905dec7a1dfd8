#include "reranker/media/frame_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace video_media {
namespace {

struct VideoFrameRatio {
  const char* name;
  int64_t ratio_width;
  int64_t ratio_height;
  int32_t classification_width;
  int32_t classification_height;
  int32_t native_cv_width;
  int32_t native_cv_height;
};

// The target sizes are the table's own values, not always the exact ratio (480 × 203 for 21:9).
constexpr VideoFrameRatio kRatios[] = {
    {"16:9", 16, 9, 480, 270, 384, 216},
    {"4:3", 4, 3, 480, 360, 384, 288},
    {"8:5", 8, 5, 480, 300, 384, 240},
    {"3:2", 3, 2, 480, 320, 384, 256},
    {"21:9", 21, 9, 480, 203, 384, 162},
    {"2.39:1", 239, 100, 480, 201, 384, 160},
    {"2.35:1", 235, 100, 480, 204, 384, 163},
    {"DCI 4K / 17:9", 17, 9, 480, 253, 384, 202},
    {"5:4", 5, 4, 480, 384, 384, 307},
    {"9:16", 9, 16, 270, 480, 270, 480},
    {"3:4", 3, 4, 360, 480, 360, 480},
    {"2:3", 2, 3, 320, 480, 320, 480},
    {"5:8", 5, 8, 300, 480, 300, 480},
    {"9:19.5", 6, 13, 222, 480, 222, 480},
    {"9:20", 9, 20, 216, 480, 216, 480},
    {"9:21", 3, 7, 206, 480, 206, 480},
};
constexpr int kRowCount = static_cast<int>(sizeof kRatios / sizeof kRatios[0]);
constexpr int kDci4kRow = 7;

int matching_row(int64_t w, int64_t h) {
  for (int i = 0; i < kRowCount; ++i) {
    if (w * kRatios[i].ratio_height == h * kRatios[i].ratio_width) return i;
  }
  if (w * 135 == h * 256) return kDci4kRow;
  for (int i = 0; i < kRowCount; ++i) {
    if (w * kRatios[i].classification_height == h * kRatios[i].classification_width) return i;
  }
  const double r = static_cast<double>(w) / static_cast<double>(h);
  int best = -1;
  double best_error = 0.0;
  for (int i = 0; i < kRowCount; ++i) {
    const VideoFrameRatio& row = kRatios[i];
    const double by_ratio = std::fabs(r / (static_cast<double>(row.ratio_width) / row.ratio_height) - 1.0);
    const double by_size =
        std::fabs(r / (static_cast<double>(row.classification_width) / row.classification_height) - 1.0);
    const double e = std::min(by_ratio, by_size);
    if (e <= 0.020000000001 && (best < 0 || e < best_error)) {
      best = i;
      best_error = e;
    }
  }
  return best;
}

uint8_t round_to_byte(double value) {
  return static_cast<uint8_t>(std::clamp(std::nearbyint(value), 0.0, 255.0));
}

}  // namespace

VideoFrameInputGeometry video_frame_input_geometry(int32_t width, int32_t height, VideoFrameInputKind kind,
                                                   int32_t resize_width) {
  if (width < 1 || height < 1 || resize_width < 1) {
    throw std::invalid_argument("video frame dimensions and resize width must be positive");
  }
  const bool classification = kind == VideoFrameInputKind::classification;
  VideoFrameInputGeometry g;
  g.source_width = width;
  g.source_height = height;
  const int row = matching_row(width, height);
  if (row >= 0) {
    const VideoFrameRatio& r = kRatios[row];
    g.target_width = classification ? r.classification_width : r.native_cv_width;
    g.target_height = classification ? r.classification_height : r.native_cv_height;
    g.ratio = r.name;
    g.documented = true;
    return g;
  }
  double scale = 0.0;
  if (classification) {
    scale = std::min(480.0 / std::max(width, height), 1.0);
  } else {
    const double s1 = width < height ? 480.0 / height : 1.0;
    const double s2 = std::min(static_cast<double>(resize_width) / width, 1.0);
    scale = std::min(s1, s2);
  }
  g.content_width = std::max(static_cast<int32_t>(scale * width), 1);
  g.content_height = std::max(static_cast<int32_t>(scale * height), 1);
  // No target is longer than 200 times its short side.
  g.target_width = std::max(g.content_width, (g.content_height + 199) / 200);
  g.target_height = std::max(g.content_height, (g.content_width + 199) / 200);
  return g;
}

bool normalize_video_frame_input(const DecodedRgbFrame& input, VideoFrameInputKind kind, DecodedRgbFrame& output,
                                 std::string& error, int32_t resize_width, VideoFrameInputGeometry* geometry) {
  error.clear();
  VideoFrameInputGeometry g;
  try {
    g = video_frame_input_geometry(input.width, input.height, kind, resize_width);
  } catch (const std::invalid_argument& e) {
    error = std::string("INVALID_FRAME_DIMENSIONS: ") + e.what();
    return false;
  }
  if (input.rgb.size() != static_cast<size_t>(input.width) * static_cast<size_t>(input.height) * 3u) {
    error = "INVALID_FRAME_DIMENSIONS: video_clips V2 resize input is invalid";
    return false;
  }
  if (g.target_width == input.width && g.target_height == input.height) {
    if (&output != &input) output = input;
  } else {
    const int32_t cw = g.content_width >= 1 ? g.content_width : g.target_width;
    const int32_t ch = g.content_height >= 1 ? g.content_height : g.target_height;
    std::vector<uint8_t> content = area_resize_u8(input.rgb.data(), input.width, input.height, 3, cw, ch);
    const double timestamp = input.timestamp_seconds;
    if (cw == g.target_width && ch == g.target_height) {
      output.rgb = std::move(content);
    } else {
      std::vector<uint8_t> canvas(static_cast<size_t>(g.target_width) * g.target_height * 3u, 0);
      const int32_t left = (g.target_width - cw) / 2;
      const int32_t top = (g.target_height - ch) / 2;
      for (int32_t y = 0; y < ch; ++y) {
        std::memcpy(&canvas[(static_cast<size_t>(top + y) * g.target_width + left) * 3u],
                    &content[static_cast<size_t>(y) * cw * 3u], static_cast<size_t>(cw) * 3u);
      }
      output.rgb = std::move(canvas);
    }
    output.width = g.target_width;
    output.height = g.target_height;
    output.timestamp_seconds = timestamp;
  }
  if (geometry != nullptr) *geometry = g;
  return true;
}

std::vector<std::vector<std::pair<int32_t, float>>> area_contributions(int32_t n, int32_t m) {
  std::vector<std::vector<std::pair<int32_t, float>>> table(static_cast<size_t>(m));
  const double k = static_cast<double>(n) / m;
  for (int32_t d = 0; d < m; ++d) {
    const double a = d * k;
    const double b = a + k;
    const double cell = std::min(k, n - a);
    const int32_t right = std::min(static_cast<int32_t>(std::floor(b)), n - 1);
    const int32_t left = std::min(static_cast<int32_t>(std::ceil(a)), right);
    auto& pairs = table[static_cast<size_t>(d)];
    if (left - a > 0.001) pairs.emplace_back(left - 1, static_cast<float>((left - a) / cell));
    for (int32_t s = left; s < right; ++s) pairs.emplace_back(s, static_cast<float>(1.0 / cell));
    if (b - right > 0.001) pairs.emplace_back(right, static_cast<float>(std::min(std::min(b - right, 1.0), cell) / cell));
  }
  return table;
}

std::vector<uint8_t> area_resize_u8(const uint8_t* pixels, int32_t sw, int32_t sh, int32_t c, int32_t tw, int32_t th) {
  std::vector<uint8_t> out(static_cast<size_t>(tw) * th * c);
  if (sw % tw == 0 && sh % th == 0) {
    // Whole factors (1 included): plain block means.
    const int32_t fx = sw / tw;
    const int32_t fy = sh / th;
    const double area = static_cast<double>(fx) * fy;
    for (int32_t y = 0; y < th; ++y) {
      for (int32_t x = 0; x < tw; ++x) {
        for (int32_t ch = 0; ch < c; ++ch) {
          uint64_t sum = 0;
          for (int32_t by = 0; by < fy; ++by) {
            const uint8_t* row = pixels + (static_cast<size_t>(y * fy + by) * sw + static_cast<size_t>(x) * fx) * c;
            for (int32_t bx = 0; bx < fx; ++bx) sum += row[bx * c + ch];
          }
          out[(static_cast<size_t>(y) * tw + x) * c + ch] = round_to_byte(static_cast<double>(sum) / area);
        }
      }
    }
    return out;
  }
  return area_resample_separable(pixels, sw, sh, c, tw, th);
}

std::vector<uint8_t> area_resample_separable(const uint8_t* pixels, int32_t sw, int32_t sh, int32_t c, int32_t tw,
                                             int32_t th) {
  std::vector<uint8_t> out(static_cast<size_t>(tw) * th * c);
  const auto xs = area_contributions(sw, tw);
  const auto ys = area_contributions(sh, th);
  std::vector<float> buffer(static_cast<size_t>(sh) * tw * c, 0.0f);
  for (int32_t row = 0; row < sh; ++row) {
    const uint8_t* src = pixels + static_cast<size_t>(row) * sw * c;
    float* dst = &buffer[static_cast<size_t>(row) * tw * c];
    for (int32_t x = 0; x < tw; ++x) {
      for (const auto& [sx, alpha] : xs[static_cast<size_t>(x)]) {
        for (int32_t ch = 0; ch < c; ++ch) dst[x * c + ch] += static_cast<float>(src[sx * c + ch]) * alpha;
      }
    }
  }
  std::vector<float> acc(static_cast<size_t>(c));
  for (int32_t y = 0; y < th; ++y) {
    for (int32_t x = 0; x < tw; ++x) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (const auto& [sy, beta] : ys[static_cast<size_t>(y)]) {
        const float* src = &buffer[(static_cast<size_t>(sy) * tw + x) * c];
        for (int32_t ch = 0; ch < c; ++ch) acc[ch] += src[ch] * beta;
      }
      for (int32_t ch = 0; ch < c; ++ch) {
        out[(static_cast<size_t>(y) * tw + x) * c + ch] =
            static_cast<uint8_t>(std::clamp(std::nearbyint(acc[ch]), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

}  // namespace video_media
