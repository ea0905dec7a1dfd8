#include "video_face_ocr_zk_service/core/face/toolkit/image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ncnn/pixel.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

namespace tamsel {
namespace image {

namespace {

// f × s in single precision, + 0.5 in double, truncated, then made even.
int ScaledEven(int s, float f) {
  const float product = f * static_cast<float>(s);
  return static_cast<int>(static_cast<double>(product) + 0.5) & ~1;
}

ncnn::Mat ResizeRgb(const cv::Mat& image, float f) {
  const int w = image.cols, h = image.rows;
  if (std::fabs(f - 1.f) < 1e-6f) return ncnn::Mat::from_pixels(image.data, ncnn::Mat::PIXEL_RGB, w, h);
  return ncnn::Mat::from_pixels_resize(image.data, ncnn::Mat::PIXEL_RGB, w, h, w * 3, ScaledEven(w, f),
                                       ScaledEven(h, f));
}

int PixelType(int channels) {
  return channels == 1 ? ncnn::Mat::PIXEL_GRAY : channels == 4 ? ncnn::Mat::PIXEL_RGBA : ncnn::Mat::PIXEL_RGB;
}

ncnn::Mat Fit(const cv::Mat& image, int w, int h, bool centred) {
  const int W = image.cols, H = image.rows, c = image.channels();
  if (w == 0 || h == 0 || W == 0 || H == 0 || !image.data) {
    TAMSEL_LOG_ERROR("invalid argments, output size: %dx%d input image size: %dx%d", w, h, W, H);
    return ncnn::Mat();
  }
  if (c != 1 && c != 3 && c != 4) {
    TAMSEL_LOG_ERROR("cannot process image with channel:%d", c);
    return ncnn::Mat();
  }
  if (w < 0 || h < 0) {  // a negative size has no canvas to draw on
    TAMSEL_LOG_ERROR("invalid argments, output size: %dx%d input image size: %dx%d", w, h, W, H);
    return ncnn::Mat();
  }
  if (W == w && H == h) return ncnn::Mat::from_pixels(image.data, PixelType(c), W, H);
  int64_t sw, sh;
  if (int64_t{W} * h >= int64_t{H} * w) {
    sw = w;
    sh = std::min<int64_t>((int64_t{H} * w + W / 2) / W, h);
  } else {
    sh = h;
    sw = std::min<int64_t>((int64_t{W} * h + H / 2) / H, w);
  }
  if (centred) sw &= ~int64_t{1}, sh &= ~int64_t{1};
  std::vector<unsigned char> canvas(static_cast<size_t>(w) * h * c, 0);
  if (sw > 0 && sh > 0) {
    const int x0 = centred ? static_cast<int>((w - sw) / 2) : 0;
    const int y0 = centred ? static_cast<int>((h - sh) / 2) : 0;
    unsigned char* at = canvas.data() + (static_cast<size_t>(y0) * w + x0) * c;
    const int dw = static_cast<int>(sw), dh = static_cast<int>(sh);
    switch (c) {
      case 1: ncnn::resize_bilinear_c1(image.data, W, H, W, at, dw, dh, w); break;
      case 3: ncnn::resize_bilinear_c3(image.data, W, H, W * 3, at, dw, dh, w * 3); break;
      default: ncnn::resize_bilinear_c4(image.data, W, H, W * 4, at, dw, dh, w * 4); break;
    }
  }
  return ncnn::Mat::from_pixels(canvas.data(), PixelType(c), w, h);
}

}  // namespace

cv::Mat cvImageFromFrame(const asset::Frame* frame) {
  const int w = frame->videoFormat.width, h = frame->videoFormat.height, stride = frame->linesize[0];
  if (stride == 3 * w) return cv::Mat(h, w, CV_8UC3, frame->data[0]);
  cv::Mat image(h, w, CV_8UC3);
  for (int r = 0; r < h && image.data; ++r) {
    std::memcpy(image.ptr(r), frame->data[0] + static_cast<size_t>(stride) * r, static_cast<size_t>(w) * 3);
  }
  return image;
}

ncnn::Mat ncnnMatFromFrame(asset::Frame* frame) {
  const int w = frame->videoFormat.width, h = frame->videoFormat.height, stride = frame->linesize[0];
  if (stride == 3 * w) {
    ncnn::Mat view(3, w, h, frame->data[0], size_t{1});
    view.cstep = static_cast<size_t>(stride);
    return view;
  }
  ncnn::Mat m(3, w, h, size_t{1});
  m.cstep = static_cast<size_t>(w) * 3;  // rows packed, within the block ncnn allocated
  frame2NcnnImage(frame, m);
  return m;
}

int frame2NcnnImage(asset::Frame* frame, ncnn::Mat image) {
  const int w = frame->videoFormat.width, h = frame->videoFormat.height, stride = frame->linesize[0];
  auto* to = static_cast<unsigned char*>(image.data);
  if (stride == 3 * w) {
    std::memcpy(to, frame->data[0], static_cast<size_t>(stride) * h);
    return 0;
  }
  for (int r = 0; r < h; ++r) {
    std::memcpy(to + image.cstep * image.elemsize * r, frame->data[0] + static_cast<size_t>(stride) * r,
                static_cast<size_t>(w) * 3);
  }
  return 0;
}

ncnn::Mat resize_with_shortside(const cv::Mat& image, int target) {
  const float f = static_cast<float>(target) / static_cast<float>(std::min(image.cols, image.rows));
  return ResizeRgb(image, f);
}

ncnn::Mat resize_with_longside(const cv::Mat& image, int target) {
  const int shorter = std::min(image.cols, image.rows), longer = std::max(image.cols, image.rows);
  float f = static_cast<float>(target) / static_cast<float>(shorter);
  const float product = f * static_cast<float>(longer);
  if (static_cast<int>(static_cast<double>(product) + 0.5) > target) {
    f = static_cast<float>(target) / static_cast<float>(longer);
  }
  return ResizeRgb(image, f);
}

ncnn::Mat fitIn(const cv::Mat& image, int width, int height) { return Fit(image, width, height, true); }

ncnn::Mat fitInWithBlackRightOrBottom(const cv::Mat& image, int width, int height) {
  return Fit(image, width, height, false);
}

ncnn::Mat cropInCenter(const ncnn::Mat& src, int w, int h) {
  const int W = src.w, H = src.h;
  ncnn::Mat out(w, h, src.c, src.elemsize);
  if (out.empty() || !src.data) return out;
  // Elements no source element covers are zero rather than left as whatever memory held.
  std::memset(out.data, 0, out.total() * out.elemsize);
  const int src_row = H >= h ? (H - h) / 2 : 0, dst_row = H >= h ? 0 : (h - H) / 2, rows = std::min(H, h);
  const int src_col = W >= w ? (W - w) / 2 : 0, dst_col = W >= w ? 0 : (w - W) / 2, cols = std::min(W, w);
  const size_t es = src.elemsize;
  for (int q = 0; q < src.c; ++q) {
    const auto* from = static_cast<const unsigned char*>(src.data) + src.cstep * es * q;
    auto* to = static_cast<unsigned char*>(out.data) + out.cstep * es * q;
    for (int r = 0; r < rows; ++r) {
      std::memcpy(to + (static_cast<size_t>(dst_row + r) * w + dst_col) * es,
                  from + (static_cast<size_t>(src_row + r) * W + src_col) * es, es * cols);
    }
  }
  return out;
}

cv::Mat cvImageFromNcnnPixels(const ncnn::Mat& pixels) {
  const size_t row = static_cast<size_t>(pixels.w) * pixels.h;
  if (pixels.cstep == row) return cv::Mat(pixels.c, pixels.h, CV_8UC3, pixels.data);
  cv::Mat image(pixels.c, pixels.h, CV_8UC3);
  for (int y = 0; y < pixels.c; ++y) {
    std::memcpy(image.ptr(y), static_cast<const unsigned char*>(pixels.data) + pixels.cstep * y, row);
  }
  return image;
}

int saveImg(const std::string& path, const cv::Mat& image) {
  // The writer reads B, G, R: swap the first and third sample of a copy.
  cv::Mat bgr = image.clone();
  const int c = bgr.channels();
  if (c >= 3) {
    for (size_t i = 0; i < bgr.total(); ++i) std::swap(bgr.data[i * c], bgr.data[i * c + 2]);
  }
  cv::imwrite(path, bgr);
  return 0;
}

}  // namespace image
}  // namespace tamsel
