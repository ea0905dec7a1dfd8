#include "video_face_ocr_zk_service/core/face/library/face_match.h"

#include <cstring>
#include <limits>

#include "video_face_ocr_zk_service/core/face/toolkit/op.h"

namespace tamsel::face {

namespace {

int rowCount(const ncnn::Mat& m) {
  if (m.empty()) return 0;
  return m.dims == 1 ? 1 : m.h;
}

// Dot product of the first rows of a and b; -inf when they cannot be compared.
float similarity(const ncnn::Mat& a, const ncnn::Mat& b) {
  if (rowCount(a) == 0 || rowCount(b) == 0 || a.w != b.w) return -std::numeric_limits<float>::infinity();
  ncnn::Mat first(a.w, const_cast<void*>(a.data));
  ncnn::Mat other(b.w, const_cast<void*>(b.data));
  ncnn::Mat s = op::transposed_multiply(first, other);
  return s.empty() ? -std::numeric_limits<float>::infinity() : s[0];
}

std::vector<size_t> neighbours(const std::vector<std::vector<float>>& sim, size_t i, float eps) {
  std::vector<size_t> out;
  for (size_t j = 0; j < sim.size(); ++j)
    if (sim[i][j] >= eps) out.push_back(j);
  return out;
}

// A new matrix of the given rows of m (each w wide) followed by row, if not null.
ncnn::Mat withRows(const ncnn::Mat& m, const std::vector<int>& keep, const float* row) {
  const int n = static_cast<int>(keep.size()) + (row ? 1 : 0);
  ncnn::Mat out(m.w, n);
  for (size_t i = 0; i < keep.size(); ++i)
    std::memcpy(out.row(static_cast<int>(i)), m.row(keep[i]), sizeof(float) * m.w);
  if (row) std::memcpy(out.row(n - 1), row, sizeof(float) * m.w);
  return out;
}

}  // namespace

void dbscan(const std::vector<ncnn::Mat>& features, float eps, uint32_t minPts, std::vector<int32_t>& labels) {
  const size_t n = features.size();
  labels.resize(n, kLabelUnvisited);
  std::vector<std::vector<float>> sim(n, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) sim[i][j] = similarity(features[i], features[j]);

  int32_t cluster = 1;
  for (size_t i = 0; i < n; ++i) {
    if (labels[i] != kLabelUnvisited) continue;
    std::vector<size_t> seeds = neighbours(sim, i, eps);
    if (seeds.size() < minPts) {
      labels[i] = kLabelNoise;
      continue;
    }
    labels[i] = cluster;
    for (size_t s = 0; s < seeds.size(); ++s) {
      const size_t p = seeds[s];
      if (labels[p] == kLabelNoise) {
        labels[p] = cluster;
      } else if (labels[p] == kLabelUnvisited) {
        labels[p] = cluster;
        std::vector<size_t> more = neighbours(sim, p, eps);
        if (more.size() >= minPts) seeds.insert(seeds.end(), more.begin(), more.end());
      }
    }
    ++cluster;
  }
}

void secondCheck(const std::map<int32_t, ncnn::Mat>& identityCropFeatures, std::map<int32_t, int32_t>& identityMerges,
                 float threshold) {
  for (auto a = identityCropFeatures.begin(); a != identityCropFeatures.end(); ++a) {
    if (rowCount(a->second) == 0) continue;
    identityMerges.emplace(a->first, a->first);
    for (auto d = std::next(a); d != identityCropFeatures.end(); ++d) {
      if (rowCount(d->second) == 0) continue;
      if (similarity(a->second, d->second) > threshold) identityMerges[d->first] = identityMerges[a->first];
    }
  }
}

std::map<int, int32_t> FaceMatch::assign(const std::vector<std::pair<int, ncnn::Mat>>& features,
                                         const std::vector<int32_t>& labels, float threshold,
                                         const CropFeatures& cropFeatures) {
  std::map<int, int32_t> trackIdentity;
  int32_t previousLabel = kLabelUnvisited;
  int32_t previousIdentity = 0;
  for (size_t i = 0; i < features.size(); ++i) {
    const auto& [trackId, feature] = features[i];
    const int32_t label = i < labels.size() ? labels[i] : kLabelNoise;
    int32_t identity = 0;
    if (label >= 1 && label == previousLabel) {
      identity = previousIdentity;
    } else {
      for (auto& [number, exemplars] : identities_) {
        ncnn::Mat row(feature.w, const_cast<void*>(feature.data));
        ncnn::Mat sims = rowCount(feature) ? op::transposed_multiply(row, exemplars) : ncnn::Mat();
        if (sims.empty()) continue;
        int best = 0;
        for (int k = 1; k < sims.w; ++k)
          if (sims[k] > sims[best]) best = k;
        if (sims[best] < threshold) continue;
        identity = number;
        if (sims[best] < kLearnBelow) {
          std::vector<int> keep;
          for (int k = 0; k < rowCount(exemplars); ++k)
            if (rowCount(exemplars) < kMaxExemplars || k != best) keep.push_back(k);
          exemplars = withRows(exemplars, keep, static_cast<const float*>(feature.data));
        }
        break;
      }
      if (identity == 0 && rowCount(feature) > 0) {
        identity = ++nextIdentity_;
        identities_.emplace_back(identity, withRows(feature, {}, static_cast<const float*>(feature.data)));
      }
    }
    if (identity != 0) {
      trackIdentity[trackId] = identity;
      identityCropFeatures_[identity] = cropFeatures ? cropFeatures(trackId) : ncnn::Mat();
    }
    previousLabel = label;
    previousIdentity = identity;
  }
  return trackIdentity;
}

int32_t FaceMatch::reportedIdentity(const std::map<int, int32_t>& trackIdentity, int trackId) const {
  auto t = trackIdentity.find(trackId);
  const int32_t identity = t == trackIdentity.end() ? 0 : t->second;
  auto m = identityMerges_.find(identity);
  return m == identityMerges_.end() ? identity : m->second;
}

void FaceMatch::reset() {
  identities_.clear();
  identityCropFeatures_.clear();
  identityMerges_.clear();
  nextIdentity_ = 0;
}

}  // namespace tamsel::face
