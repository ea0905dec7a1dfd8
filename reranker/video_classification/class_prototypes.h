// The first opinion on a video's category: Jina image embeddings of sampled frames compared with
// one unit-length prototype vector per class, read from a safetensors file, and turned into
// class probabilities by a tempered softmax over the mean cosine similarities.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace video_classification {

struct ClassPrototypeMatrix {
  uint64_t rows = 0;
  uint64_t dim = 0;
  // rows × dim, row-major; row i is the prototype of label i, unit L2 norm after loading.
  std::vector<float> values;
};

// One classification opinion. The whitelist and the fusion fill only `ranked`.
struct VideoClassificationScores {
  // (label, probability), highest first; equal probabilities keep label order.
  std::vector<std::pair<std::string, double>> ranked;
  std::vector<float> probabilities;                  // label order
  std::vector<float> mean_cosine;                    // label order
  std::vector<std::vector<float>> per_frame_cosine;  // [frame][class]
};

// Reads the "class_prototypes" F32 tensor of `path`, which must be expected_rows × expected_dim,
// and normalises every row. On failure the matrix is empty and `error` says why.
bool load_class_prototypes_safetensors(const std::string& path, uint64_t expected_rows, uint64_t expected_dim,
                                       ClassPrototypeMatrix& matrix, std::string& error);

// Scales the row to unit length in single precision (a zero row stays zero); refuses NaN and
// infinity.
bool l2_normalize_row_float32(float* row, uint64_t length, std::string& error);

// Scores the frame embeddings against the prototypes (one label per row) with a softmax at
// `temperature` over the mean per-class cosines. The output is filled only on success.
bool jina_classification_scores(const std::vector<std::vector<float>>& embeddings,
                                const ClassPrototypeMatrix& prototypes, const std::vector<std::string>& labels,
                                double temperature, VideoClassificationScores& scores, std::string& error);

}  // namespace video_classification
