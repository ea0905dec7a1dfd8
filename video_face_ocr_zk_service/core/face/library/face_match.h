// Face identities of one video: density clustering of the clip embeddings of an output stage,
// a gallery of identities (each up to five exemplar embeddings) that persists across output
// stages, and the merging of identities whose face crops look alike. Embeddings are unit-length
// float rows, so the similarity of two is their dot product.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/ncnn/mat.h"

namespace tamsel::face {

// Cluster labels: cluster numbers run from 1.
constexpr int32_t kLabelUnvisited = -1;
constexpr int32_t kLabelNoise = -2;

// Labels every feature: labels is resized to features.size() (new entries kLabelUnvisited).
// A feature is a core when at least minPts features, itself included, have a similarity with
// it of at least eps. Non-core features reached from a core join its cluster; the rest are
// kLabelNoise. Features of mismatched width are never neighbours.
void dbscan(const std::vector<ncnn::Mat>& features, float eps, uint32_t minPts, std::vector<int32_t>& labels);

// Reporting merges: for each identity a with crop embeddings, in ascending order, a reports as
// itself unless already merged; every later identity d whose first crop embedding has a dot
// product with a's greater than threshold reports as a's entry. Identities without crop
// embeddings take no part.
void secondCheck(const std::map<int32_t, ncnn::Mat>& identityCropFeatures, std::map<int32_t, int32_t>& identityMerges,
                 float threshold);

// The identity gallery of a video run.
class FaceMatch {
 public:
  // Embeddings of the faces found again in the primary crop of a track's clip (possibly none).
  using CropFeatures = std::function<ncnn::Mat(int trackId)>;

  // Gives every listed (track id, embedding) an identity, in list order, with the cluster
  // labels of dbscan over the same list. Consecutive features of one cluster share the first
  // one's identity; the others take the first gallery identity whose best exemplar similarity
  // reaches threshold, or a new identity. A matched identity with best similarity below 0.7
  // learns the feature as an exemplar (replacing its best-matching row once it holds five).
  // Returns track id → identity and refreshes the identity's crop embeddings.
  std::map<int, int32_t> assign(const std::vector<std::pair<int, ncnn::Mat>>& features,
                                const std::vector<int32_t>& labels, float threshold,
                                const CropFeatures& cropFeatures);

  // Recomputes the reporting merges from the crop embeddings.
  void secondCheck(float threshold) { face::secondCheck(identityCropFeatures_, identityMerges_, threshold); }

  // The identity a track is reported as: its assigned identity (0 without one), replaced once
  // by its merge entry when there is one.
  int32_t reportedIdentity(const std::map<int, int32_t>& trackIdentity, int trackId) const;

  // Empties the gallery at the end of a run, so the next run numbers identities from 1 again.
  void reset();

  const std::vector<std::pair<int32_t, ncnn::Mat>>& identities() const { return identities_; }
  const std::map<int32_t, ncnn::Mat>& identityCropFeatures() const { return identityCropFeatures_; }
  const std::map<int32_t, int32_t>& identityMerges() const { return identityMerges_; }

  static constexpr int kMaxExemplars = 5;
  static constexpr float kLearnBelow = 0.7f;

 private:
  std::vector<std::pair<int32_t, ncnn::Mat>> identities_;
  std::map<int32_t, ncnn::Mat> identityCropFeatures_;
  std::map<int32_t, int32_t> identityMerges_;
  int32_t nextIdentity_ = 0;
};

}  // namespace tamsel::face
