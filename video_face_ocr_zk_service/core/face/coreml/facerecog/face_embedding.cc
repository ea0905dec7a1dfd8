#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_embedding.h"

#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_embedding_priv.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"
#include "video_face_ocr_zk_service/core/face/toolkit/image.h"

namespace tamsel::coreml {

CFaceEmbedding::CFaceEmbedding(const FaceFeatureArgs& args) : d_(std::make_unique<CFaceEmbeddingPrivate>(args)) {}

CFaceEmbedding::~CFaceEmbedding() = default;

int CFaceEmbedding::loadModel(const char* modelPath, const char* computeUnits) {
  if (!d_) return kTamselErrNoMemory;
  return d_->loadModel(modelPath, computeUnits);
}

int CFaceEmbedding::extractFromCvMat(const cv::Mat& image, const std::vector<FaceObject>& faces, ncnn::Mat& embedding) {
  if (!d_) return kTamselErrNoMemory;
  return d_->extract(image, faces, embedding);
}

int CFaceEmbedding::extractFromNcnnMat(const ncnn::Mat& image, const std::vector<FaceObject>& faces,
                                       ncnn::Mat& embedding) {
  if (!d_) return kTamselErrNoMemory;
  if (image.dims != 3 || image.elemsize != 1 || image.w != 3 || image.data == nullptr || image.h <= 0 ||
      image.c <= 0) {
    TAMSEL_LOG_ERROR("extractFromNcnnMat: %d x %d x %d x %d x %d", image.dims, static_cast<int>(image.elemsize),
                     image.c, image.w, image.h);
    return kTamselErrNull;
  }
  const cv::Mat view = image::cvImageFromNcnnPixels(image);
  return d_->extract(view, faces, embedding);
}

}  // namespace tamsel::coreml
