#include "engine/utils/vectors.h"

#include <algorithm>
#include <cmath>

namespace engine::utils {

float RawCosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot = std::fma(static_cast<double>(a[i]), static_cast<double>(b[i]), dot);
  // hypot-style scaling keeps the norm finite for very large components.
  auto norm = [](const std::vector<float>& v) {
    double scale = 0;
    for (float x : v) scale = std::max(scale, std::fabs(static_cast<double>(x)));
    if (scale == 0 || !std::isfinite(scale)) return scale;
    double sum = 0;
    for (float x : v) {
      double y = static_cast<double>(x) / scale;
      sum += y * y;
    }
    return scale * std::sqrt(sum);
  };
  double na = norm(a), nb = norm(b);
  if (na < 1e-10 || nb < 1e-10) return 0;
  return static_cast<float>(dot / (nb * na));
}

void MinMaxNormalize(std::vector<float>* values, float fallback) {
  if (values->empty()) return;
  float lo = (*values)[0], hi = (*values)[0];
  for (float v : *values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  float range = hi - lo;
  if (static_cast<double>(range) < 1e-12) {
    std::fill(values->begin(), values->end(), fallback);
    return;
  }
  for (float& v : *values) v = (v - lo) / range;
}

}  // namespace engine::utils
