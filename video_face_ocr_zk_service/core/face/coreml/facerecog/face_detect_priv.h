// The detector's private part: the runner with the detector's settings and the model's input.
#pragma once

#include <string>
#include <vector>

#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

namespace tamsel::coreml {

class CFaceDetectPrivate {
 public:
  explicit CFaceDetectPrivate(const FaceDetectArgs& a) : args(a) {}
  int loadModel(const char* model_path, const char* compute_units);
  int detect(const cv::Mat& image, std::vector<FaceObject>& faces);

  CNet m_retinaface;
  FaceDetectArgs args;
  std::string inputName;
  int W = 0;
  int H = 0;
};

}  // namespace tamsel::coreml
