// Fitting images into the fixed input sizes of the face networks, and writing them out. Images
// are `cv::Mat` (8-bit interleaved; the face code keeps them in R, G, B order); results are
// float `ncnn::Mat` tensors with one channel per colour component.
#pragma once

#include <string>

#include "platform/ncnn/cv.h"
#include "platform/ncnn/mat.h"
#include "video_face_ocr_zk_service/core/face/asset/frame.h"

namespace tamsel {
namespace image {

// RGB frames (one plane, linesize[0] bytes a row) as images. A tight frame (rows of exactly
// 3 × width bytes) is borrowed: the result must not outlive it; otherwise the rows are copied.
cv::Mat cvImageFromFrame(const asset::Frame* frame);
// The frame as an 8-bit tensor with w = 3, h = the frame's width and one channel per row.
ncnn::Mat ncnnMatFromFrame(asset::Frame* frame);
// An interleaved three-channel image held in a 1-byte tensor with w = 3, h = the image width and
// one channel per row, as an image: borrowed when its rows are packed, else copied row by row.
cv::Mat cvImageFromNcnnPixels(const ncnn::Mat& pixels);
// Copies the frame's rows into the tensor's channels; the tensor must have room. Always 0.
int frame2NcnnImage(asset::Frame* frame, ncnn::Mat image);

// Scales the short side to `target` (sizes rounded to even numbers); within 1e-6 of scale 1
// the image is converted unscaled.
ncnn::Mat resize_with_shortside(const cv::Mat& image, int target);
// As above, unless the long side would then exceed `target`: then the long side becomes it.
ncnn::Mat resize_with_longside(const cv::Mat& image, int target);
// Exactly width × height: the image scaled to fit, even sizes, centred between black bands.
// 1, 3 or 4 channels; a zero size or another channel count logs an error and gives the empty
// tensor.
ncnn::Mat fitIn(const cv::Mat& image, int width, int height);
// As fitIn, with the image at the top left (black only on the right or at the bottom) and its
// scaled sizes not made even.
ncnn::Mat fitInWithBlackRightOrBottom(const cv::Mat& image, int width, int height);
// The centre width × height of a rank-3 tensor, or the tensor centred in a zero tensor of that
// size when it is smaller; channel count and element size are kept.
ncnn::Mat cropInCenter(const ncnn::Mat& tensor, int width, int height);
// Writes an R, G, B (or R, G, B, A) image as a file whose format follows the name; always 0.
int saveImg(const std::string& path, const cv::Mat& image);

}  // namespace image
}  // namespace tamsel
