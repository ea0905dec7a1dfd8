// A small image type and image file reader and writer for the model code: `cv::Mat` holds
// rows × cols pixels of 8-bit interleaved samples (1 to 4 channels), rows packed without gaps.
// Colour images are in B, G, R (and A) order. Storage is reference counted: copying a Mat shares
// its pixels, `clone` copies them; a Mat made over caller memory borrows it with no count and
// must not outlive it. Files are decoded and encoded with stb.
#ifndef ZELKOR_PLATFORM_NCNN_CV_H_
#define ZELKOR_PLATFORM_NCNN_CV_H_

#include <cstddef>
#include <string>
#include <vector>

// Pixel types: 8-bit samples, the number names the channels.
constexpr int CV_8UC1 = 1;
constexpr int CV_8UC2 = 2;
constexpr int CV_8UC3 = 3;
constexpr int CV_8UC4 = 4;

namespace cv {

struct Size {
  Size() = default;
  Size(int w, int h) : width(w), height(h) {}
  int area() const { return width * height; }
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
  int width = 0;
  int height = 0;
};

template <typename T>
struct Point_ {
  Point_() = default;
  Point_(T x_, T y_) : x(x_), y(y_) {}
  bool operator==(const Point_& o) const { return x == o.x && y == o.y; }
  T x = 0;
  T y = 0;
};
using Point = Point_<int>;
using Point2f = Point_<float>;

// A rectangle of whole pixels: columns x to x + width − 1, rows y to y + height − 1.
template <typename T>
struct Rect_ {
  Rect_() = default;
  Rect_(T x_, T y_, T w, T h) : x(x_), y(y_), width(w), height(h) {}
  T area() const { return width * height; }
  bool empty() const { return width <= 0 || height <= 0; }
  Point_<T> tl() const { return {x, y}; }
  Point_<T> br() const { return {x + width, y + height}; }
  bool contains(const Point_<T>& p) const { return x <= p.x && p.x < x + width && y <= p.y && p.y < y + height; }
  bool operator==(const Rect_& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
  T x = 0;
  T y = 0;
  T width = 0;
  T height = 0;
};
using Rect = Rect_<int>;
using Rect2f = Rect_<float>;

// The overlap of two rectangles; empty (all zero) when they do not meet.
template <typename T>
Rect_<T> operator&(const Rect_<T>& a, const Rect_<T>& b) {
  const T x0 = a.x > b.x ? a.x : b.x, y0 = a.y > b.y ? a.y : b.y;
  const T x1 = a.x + a.width < b.x + b.width ? a.x + a.width : b.x + b.width;
  const T y1 = a.y + a.height < b.y + b.height ? a.y + a.height : b.y + b.height;
  if (x1 <= x0 || y1 <= y0) return Rect_<T>();
  return Rect_<T>(x0, y0, x1 - x0, y1 - y0);
}

class Mat {
 public:
  Mat() = default;
  // New pixels (contents undefined) of `type` (CV_8UC1 to CV_8UC4).
  Mat(int rows, int cols, int type);
  Mat(Size size, int type);
  // Borrowed view of caller memory holding packed rows.
  Mat(int rows, int cols, int type, void* data);
  // A copy of the pixels of roi, clipped to the image.
  Mat(const Mat& m, const Rect& roi);
  Mat(const Mat& m);
  Mat& operator=(const Mat& m);
  ~Mat();

  static Mat zeros(int rows, int cols, int type);

  // Replaces the storage unless it already has this shape and is owned.
  void create(int rows, int cols, int type);
  void create(Size size, int type) { create(size.height, size.width, type); }
  void release();
  Mat clone() const;
  void copyTo(Mat& m) const { m = clone(); }
  Mat operator()(const Rect& roi) const { return Mat(*this, roi); }

  bool empty() const { return data == nullptr || total() == 0; }
  size_t total() const { return static_cast<size_t>(rows) * cols; }
  int channels() const { return c; }
  int type() const { return c; }
  size_t elemSize() const { return static_cast<size_t>(c); }
  Size size() const { return Size(cols, rows); }

  unsigned char* ptr(int row) { return data + static_cast<size_t>(row) * cols * c; }
  const unsigned char* ptr(int row) const { return data + static_cast<size_t>(row) * cols * c; }
  template <typename T>
  T* ptr(int row) { return reinterpret_cast<T*>(ptr(row)); }
  template <typename T>
  const T* ptr(int row) const { return reinterpret_cast<const T*>(ptr(row)); }

  unsigned char* data = nullptr;
  int* refcount = nullptr;
  int rows = 0;
  int cols = 0;
  int c = 0;
};

enum ImreadModes { IMREAD_UNCHANGED = -1, IMREAD_GRAYSCALE = 0, IMREAD_COLOR = 1 };
enum ImwriteFlags { IMWRITE_JPEG_QUALITY = 1 };
enum InterpolationFlags { INTER_NEAREST = 0, INTER_LINEAR = 1 };

// Decodes an image file (PNG, JPEG, BMP and the other formats stb reads). IMREAD_COLOR gives
// three channels in B, G, R order, IMREAD_GRAYSCALE one, IMREAD_UNCHANGED the file's own count.
// Anything but a readable regular file, or a file that does not decode, gives the empty Mat;
// a FIFO or device is refused before it is opened, so reading never blocks.
Mat imread(const std::string& path, int flags = IMREAD_COLOR);
// Encodes by the file name's extension (".png", ".jpg"/".jpeg", ".bmp"), reading colour images
// as B, G, R (and A). `params` are (flag, value) pairs: IMWRITE_JPEG_QUALITY, 1 to 100, default
// 95. False for an empty image, an unknown extension or a failed write.
bool imwrite(const std::string& path, const Mat& m, const std::vector<int>& params = std::vector<int>());
// Bilinear resize (ncnn's resize_bilinear_c*, whatever `flags`) to `size`, or when it is empty to
// the source scaled by fx and fy (rounded to whole pixels).
void resize(const Mat& src, Mat& dst, const Size& size, float fx = 0.f, float fy = 0.f,
            int flags = INTER_LINEAR);

}  // namespace cv

#endif  // ZELKOR_PLATFORM_NCNN_CV_H_
