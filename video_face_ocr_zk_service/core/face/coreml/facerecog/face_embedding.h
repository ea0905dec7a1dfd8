// Face embeddings: each detected face is aligned to a fixed five-point 112 × 112 template with a
// least-squares similarity transform, normalised to (v − 127.5) / 127.5 in R, G, B order, run
// through the model runner and L2-normalised. Rows of the result follow the order of the faces.
#pragma once

#include <memory>
#include <vector>

#include "platform/ncnn/cv.h"
#include "platform/ncnn/mat.h"
#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect.h"

namespace tamsel::coreml {

struct FaceFeatureArgs {
  int32_t alignedSize = 112;  // not read: the model gives the aligned size
};

class CFaceEmbeddingPrivate;

class CFaceEmbedding {
 public:
  explicit CFaceEmbedding(const FaceFeatureArgs& args = FaceFeatureArgs());
  virtual ~CFaceEmbedding();
  CFaceEmbedding(const CFaceEmbedding&) = delete;
  CFaceEmbedding& operator=(const CFaceEmbedding&) = delete;

  // Loads the model and checks its contract: one float or float16 input [1, 3, S, S] and one
  // output (-7 otherwise); or the runner's code.
  int loadModel(const char* modelPath, const char* computeUnits);
  // Embeds every face of a 1-, 3- (B, G, R) or 4-channel image into one row each of embedding
  // (created at the first face): 0, or -1 when a face yields no feature (rows already written
  // stay). No faces: 0 with embedding untouched.
  int extractFromCvMat(const cv::Mat& image, const std::vector<FaceObject>& faces, ncnn::Mat& embedding);
  // The same for an interleaved three-channel image held in a 1-byte matrix with w = 3, h = the
  // image width and c = the image height; any other matrix is refused with -1.
  int extractFromNcnnMat(const ncnn::Mat& image, const std::vector<FaceObject>& faces, ncnn::Mat& embedding);

 private:
  std::unique_ptr<CFaceEmbeddingPrivate> d_;
};

// The alignment template (x, y pairs, landmark order of FaceObject).
extern const float kFaceAlignTemplate[10];

}  // namespace tamsel::coreml
