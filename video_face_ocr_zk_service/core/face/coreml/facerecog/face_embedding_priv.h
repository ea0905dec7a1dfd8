// The embedding's private part: the runner with the model's input and output names and the
// aligned size.
#pragma once

#include <string>
#include <vector>

#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_embedding.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"

namespace tamsel::coreml {

class CFaceEmbeddingPrivate {
 public:
  explicit CFaceEmbeddingPrivate(const FaceFeatureArgs& a) : args(a) {}
  int loadModel(const char* model_path, const char* compute_units);
  // The S × S aligned face (same channel count as the image).
  cv::Mat align_image(const cv::Mat& image, const FaceObject& face) const;
  // The unit feature of an aligned face; empty when the model gave nothing.
  std::vector<float> extract_feat(const cv::Mat& aligned);
  int extract(const cv::Mat& image, const std::vector<FaceObject>& faces, ncnn::Mat& embedding);

  CNet m_embedding;
  FaceFeatureArgs args;
  std::string inputName;
  std::string outputName;
  int S = 0;
};

}  // namespace tamsel::coreml
