#include "platform/ncnn/cv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <stb_image.h>
#include <stb_image_write.h>

#include "platform/ncnn/block.h"
#include "platform/ncnn/pixel.h"

namespace cv {

namespace {

bool ValidType(int type) { return type >= CV_8UC1 && type <= CV_8UC4; }

// Swaps the first and third sample of every pixel (RGB and BGR, RGBA and BGRA) in place.
void SwapRedBlue(unsigned char* p, size_t pixels, int channels) {
  if (channels < 3) return;
  for (size_t i = 0; i < pixels; ++i) std::swap(p[i * channels], p[i * channels + 2]);
}

std::string LowerExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

}  // namespace

Mat::Mat(int r, int cl, int type) { create(r, cl, type); }
Mat::Mat(Size size, int type) { create(size.height, size.width, type); }

Mat::Mat(int r, int cl, int type, void* d) {
  if (!ValidType(type)) return;
  data = static_cast<unsigned char*>(d);
  rows = r;
  cols = cl;
  c = type;
}

Mat::Mat(const Mat& m, const Rect& roi) {
  const Rect box = roi & Rect(0, 0, m.cols, m.rows);
  if (!m.data || box.empty()) return;
  create(box.height, box.width, m.c);
  for (int y = 0; y < box.height; ++y) {
    std::memcpy(ptr(y), m.ptr(box.y + y) + static_cast<size_t>(box.x) * m.c, static_cast<size_t>(box.width) * m.c);
  }
}

Mat::Mat(const Mat& m) : data(m.data), refcount(m.refcount), rows(m.rows), cols(m.cols), c(m.c) {
  if (refcount) ncnn::detail::AddRef(refcount, 1);
}

Mat& Mat::operator=(const Mat& m) {
  if (this == &m) return *this;
  if (m.refcount) ncnn::detail::AddRef(m.refcount, 1);
  release();
  data = m.data;
  refcount = m.refcount;
  rows = m.rows;
  cols = m.cols;
  c = m.c;
  return *this;
}

Mat::~Mat() { release(); }

Mat Mat::zeros(int r, int cl, int type) {
  Mat m(r, cl, type);
  if (m.data) std::memset(m.data, 0, m.total() * m.c);
  return m;
}

void Mat::create(int r, int cl, int type) {
  if (refcount && rows == r && cols == cl && c == type) return;
  release();
  if (!ValidType(type) || r <= 0 || cl <= 0) return;
  rows = r;
  cols = cl;
  c = type;
  data = static_cast<unsigned char*>(ncnn::detail::NewBlock(total() * c, nullptr, &refcount));
}

void Mat::release() {
  if (refcount) ncnn::detail::ReleaseBlock(data, refcount, nullptr);
  data = nullptr;
  refcount = nullptr;
  rows = cols = c = 0;
}

Mat Mat::clone() const {
  Mat m;
  if (empty()) return m;
  m.create(rows, cols, c);
  std::memcpy(m.data, data, total() * c);
  return m;
}

Mat imread(const std::string& path, int flags) {
  // Only a regular file is opened: opening a FIFO would wait for a writer, a device could hang.
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Mat();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Mat();
  // The path may have been replaced between the two looks: check what was actually opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Mat();
  }
  FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return Mat();
  }
  const int wanted = flags == IMREAD_GRAYSCALE ? 1 : flags == IMREAD_UNCHANGED ? 0 : 3;
  int width = 0, height = 0, found = 0;
  stbi_uc* pixels = stbi_load_from_file(file, &width, &height, &found, wanted);
  std::fclose(file);
  if (!pixels) return Mat();
  const int channels = wanted ? wanted : found;
  Mat m(height, width, channels);
  if (!m.empty()) {
    std::memcpy(m.data, pixels, m.total() * channels);
    SwapRedBlue(m.data, m.total(), channels);
  }
  stbi_image_free(pixels);
  return m;
}

bool imwrite(const std::string& path, const Mat& m, const std::vector<int>& params) {
  if (m.empty() || path.empty()) return false;
  int quality = 95;
  for (size_t i = 0; i + 1 < params.size(); i += 2) {
    if (params[i] == IMWRITE_JPEG_QUALITY) quality = std::clamp(params[i + 1], 1, 100);
  }
  const std::string ext = LowerExtension(path);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".bmp") return false;
  std::vector<unsigned char> rgb(m.data, m.data + m.total() * m.c);
  SwapRedBlue(rgb.data(), m.total(), m.c);
  if (ext == ".png") return stbi_write_png(path.c_str(), m.cols, m.rows, m.c, rgb.data(), m.cols * m.c) != 0;
  if (ext == ".bmp") return stbi_write_bmp(path.c_str(), m.cols, m.rows, m.c, rgb.data()) != 0;
  return stbi_write_jpg(path.c_str(), m.cols, m.rows, m.c, rgb.data(), quality) != 0;
}

void resize(const Mat& src, Mat& dst, const Size& size, float fx, float fy, int) {
  Size out = size;
  if (out.empty()) out = Size(static_cast<int>(std::lround(src.cols * static_cast<double>(fx))),
                              static_cast<int>(std::lround(src.rows * static_cast<double>(fy))));
  if (src.empty() || out.empty()) {
    dst.release();
    return;
  }
  // The destination may share storage with the source: resize into a new image.
  Mat result(out.height, out.width, src.c);
  switch (src.c) {
    case 1: ncnn::resize_bilinear_c1(src.data, src.cols, src.rows, result.data, out.width, out.height); break;
    case 2: ncnn::resize_bilinear_c2(src.data, src.cols, src.rows, result.data, out.width, out.height); break;
    case 3: ncnn::resize_bilinear_c3(src.data, src.cols, src.rows, result.data, out.width, out.height); break;
    default: ncnn::resize_bilinear_c4(src.data, src.cols, src.rows, result.data, out.width, out.height); break;
  }
  dst = result;
}

}  // namespace cv
