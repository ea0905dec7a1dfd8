#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect.h"

#include <algorithm>
#include <cmath>

#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect_priv.h"
#include "video_face_ocr_zk_service/core/face/toolkit/image.h"

namespace tamsel {

namespace priorbox {

std::vector<float> make_priorbox(int w, int h, bool clip) {
  static const int kSteps[3] = {8, 16, 32};
  static const int kSizes[3][2] = {{10, 20}, {32, 64}, {128, 256}};
  std::vector<float> out;
  for (int k = 0; k < 3; ++k) {
    const int step = kSteps[k];
    const int rows = (h + step - 1) / step, cols = (w + step - 1) / step;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        for (int s : kSizes[k]) {
          float v[4] = {static_cast<float>((j + 0.5) * step / w), static_cast<float>((i + 0.5) * step / h),
                        static_cast<float>(static_cast<double>(s) / w), static_cast<float>(static_cast<double>(s) / h)};
          for (float& x : v) {
            if (clip) x = std::min(1.f, std::max(0.f, x));
            out.push_back(x);
          }
        }
      }
    }
  }
  return out;
}

}  // namespace priorbox

namespace coreml {

CFaceDetect::CFaceDetect(const FaceDetectArgs& args) : d_(std::make_unique<CFaceDetectPrivate>(args)) {}

CFaceDetect::~CFaceDetect() = default;

int CFaceDetect::loadModel(const char* modelPath, const char* computeUnits) {
  if (!d_) return kTamselErrNoMemory;
  return d_->loadModel(modelPath, computeUnits);
}

int CFaceDetect::detectFromCvMat(const cv::Mat& image, std::vector<FaceObject>& faces) {
  if (!d_) return kTamselErrNoMemory;
  return d_->detect(image, faces);
}

int CFaceDetect::detectFromNcnnMat(const ncnn::Mat& image, std::vector<FaceObject>& faces) {
  if (!d_) return kTamselErrNoMemory;
  if (image.dims != 3 || image.elemsize != 1 || image.w != 3 || image.data == nullptr || image.h <= 0 ||
      image.c <= 0) {
    return kTamselErrNull;
  }
  const cv::Mat view = image::cvImageFromNcnnPixels(image);
  return d_->detect(view, faces);
}

}  // namespace coreml
}  // namespace tamsel
