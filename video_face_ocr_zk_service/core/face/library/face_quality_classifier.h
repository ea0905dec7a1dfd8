// How usable a detected face image is, from 0 to 1, by a small classification model run directly
// on ONNX Runtime (optionally asking for its Core ML execution provider). The model takes one
// float image [1, 3, S, S] (R, G, B planes, values 0 to 1) and gives one value (a score, or a
// logit) or two class values (probabilities or logits, the second class the good one). Without
// a usable model every score is the neutral 0.5.
#pragma once

#include <memory>

#include "platform/ncnn/cv.h"
#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect.h"

class FaceQualityClassifier {
 public:
  FaceQualityClassifier();
  virtual ~FaceQualityClassifier();
  FaceQualityClassifier(const FaceQualityClassifier&) = delete;
  FaceQualityClassifier& operator=(const FaceQualityClassifier&) = delete;

  // 0 (also for an empty path: the model is optional, the classifier stays disabled), -5 for a
  // load that failed, -6 for a file that cannot be read, -7 for a model not shaped as above.
  int loadModel(const char* path, int useCoreML);
  bool isEnabled() const;
  // The score of the face's box cut out of a three-channel B, G, R image (clipped to it).
  float classify(const cv::Mat& image, const tamsel::coreml::FaceObject& face) const;
  // The score of an image showing only the face.
  float classifyFaceImage(const cv::Mat& faceImage) const;

  class FaceQualityClassifierPrivate;

 private:
  float classifyResizedImage(const cv::Mat& image) const;
  std::unique_ptr<FaceQualityClassifierPrivate> d_;
};
