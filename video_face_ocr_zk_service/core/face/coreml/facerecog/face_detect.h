// Face detection with a single-shot prior-box model (three outputs per prior: "score", "bbox",
// "landmark"), run through the model runner. The image is letterboxed into the model's input at
// the top left, boxes and five landmarks are decoded against priors on the 8-, 16- and 32-pixel
// grids, thresholded, sorted by score and thinned by non-maximum suppression, and returned in
// the image's pixels.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ncnn/cv.h"
#include "platform/ncnn/mat.h"

namespace tamsel {

template <typename T>
struct Rect_ {
  T x = 0, y = 0, width = 0, height = 0;
  T area() const { return width * height; }
};
using Rect = Rect_<float>;

struct Point2f {
  float x = 0, y = 0;
};

namespace coreml {

// One detected face. Landmarks: the eye nearer the image's left edge, the other eye, the nose
// tip, the mouth corner nearer the left edge, the other mouth corner.
struct FaceObject {
  Rect rect;
  Point2f landmarks[5];
  float prob = 0;
  float yaw = 0;  // set by the video pipeline, not the detector
};

struct FaceDetectArgs {
  float confidenceThreshold = 0.02f;  // a prior is a proposal only above this score
  float nmsThreshold = 0.4f;          // overlap above which a weaker face is dropped
  int32_t inputSize = 320;            // not read: the model gives the input size
  int32_t topK = 5000;                // proposals kept after sorting
  float scoreThreshold = 0.9f;        // a proposal also needs a score above this
  int32_t minFaceSize = 20;           // faces need (width + height) / 2 above this, in pixels
};

class CFaceDetectPrivate;

class CFaceDetect {
 public:
  explicit CFaceDetect(const FaceDetectArgs& args);
  virtual ~CFaceDetect();
  CFaceDetect(const CFaceDetect&) = delete;
  CFaceDetect& operator=(const CFaceDetect&) = delete;

  // Loads the model and checks its contract: one float input [1, 3, H, W], three outputs
  // (-7 otherwise); or the runner's code.
  int loadModel(const char* modelPath, const char* computeUnits);
  // Replaces faces with the faces found in a three-channel B, G, R image: 0, -1 for an image the
  // detector cannot take (empty, or not three channels), or the runner's code.
  int detectFromCvMat(const cv::Mat& image, std::vector<FaceObject>& faces);
  // The same for an interleaved image held in a 1-byte matrix with w = 3, h = the image width
  // and c = the image height; any other matrix gives -1.
  int detectFromNcnnMat(const ncnn::Mat& image, std::vector<FaceObject>& faces);

 private:
  std::unique_ptr<CFaceDetectPrivate> d_;
};

}  // namespace coreml

namespace sort {
// Sorts faces[left..right] in place, descending by key(face): the middle element is the pivot.
template <typename Key>
void qsort_descent_inplace(std::vector<coreml::FaceObject>& faces, int left, int right, Key key) {
  int i = left;
  int j = right;
  const float p = key(faces[(left + right) / 2]);
  while (i <= j) {
    while (key(faces[i]) > p) i++;
    while (key(faces[j]) < p) j--;
    if (i <= j) {
      std::swap(faces[i], faces[j]);
      i++;
      j--;
    }
  }
  if (left < j) qsort_descent_inplace(faces, left, j, key);
  if (i < right) qsort_descent_inplace(faces, i, right, key);
}
}  // namespace sort

namespace priorbox {
// Priors (centre x, centre y, width, height, in units of the input) on the 8-, 16- and 32-pixel
// grids, two sizes per cell, row by row: 2 × Σ ceil(h / step) × ceil(w / step) of them.
std::vector<float> make_priorbox(int w, int h, bool clip);
}  // namespace priorbox

}  // namespace tamsel
