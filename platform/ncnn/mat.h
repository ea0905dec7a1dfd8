// The tensor of the face and caption models' pre- and post-processing: `ncnn::Mat`, a rank 1 to 4
// array of w (innermost), h, d and c elements of `elemsize` bytes each.
//
// Layout: ranks 1 and 2 are dense (w, then w × h). In ranks 3 and 4 every channel holds a dense
// plane of w × h (× d) elements and channels start `cstep` elements apart. A new tensor rounds
// each channel up to a multiple of 16 bytes, so cstep may exceed the plane; tensors made over
// outside memory take cstep as the dense plane, and callers may set a different cstep themselves
// when they wrap memory laid out otherwise.
//
// Storage is either owned, shared between copies through a reference count (copying a Mat is
// cheap and aliases the data), or borrowed from the caller with no count (refcount null): a
// borrowed tensor must not outlive the memory it views. Every element pack is 1 on this platform;
// `elempack` is carried for the callers that ask for it.
#ifndef ZELKOR_PLATFORM_NCNN_MAT_H_
#define ZELKOR_PLATFORM_NCNN_MAT_H_

#include <cstddef>

namespace ncnn {

// Source of tensor memory. Blocks are aligned to 64 bytes.
class Allocator {
 public:
  virtual ~Allocator();
  virtual void* fastMalloc(size_t size) = 0;
  virtual void fastFree(void* ptr) = 0;
};

// Options of the layout conversions; only the allocator of new blocks is read.
struct Option {
  Allocator* blob_allocator = nullptr;
};

class Mat {
 public:
  Mat();
  // New storage of the given shape, innermost first; its contents are undefined.
  explicit Mat(int w, size_t elemsize = 4u, Allocator* allocator = nullptr);
  Mat(int w, int h, size_t elemsize = 4u, Allocator* allocator = nullptr);
  Mat(int w, int h, int c, size_t elemsize = 4u, Allocator* allocator = nullptr);
  Mat(int w, int h, int d, int c, size_t elemsize = 4u, Allocator* allocator = nullptr);
  // Borrowed views of outside memory laid out densely (cstep = plane size).
  Mat(int w, void* data, size_t elemsize = 4u, Allocator* allocator = nullptr);
  Mat(int w, int h, void* data, size_t elemsize = 4u, Allocator* allocator = nullptr);
  Mat(int w, int h, int c, void* data, size_t elemsize = 4u, Allocator* allocator = nullptr);
  Mat(int w, int h, int d, int c, void* data, size_t elemsize = 4u, Allocator* allocator = nullptr);

  Mat(const Mat& m);
  Mat& operator=(const Mat& m);
  ~Mat();

  // Replace the storage by new storage of that shape; keeps the current block when the shape,
  // element size and pack already match and the block is owned.
  void create(int w, size_t elemsize = 4u, Allocator* allocator = nullptr);
  void create(int w, int h, size_t elemsize = 4u, Allocator* allocator = nullptr);
  void create(int w, int h, int c, size_t elemsize = 4u, Allocator* allocator = nullptr);
  void create(int w, int h, int d, int c, size_t elemsize = 4u, Allocator* allocator = nullptr);
  void create_like(const Mat& m, Allocator* allocator = nullptr);

  // A deep copy with fresh storage (channel padding reproduced from this tensor's own rank).
  Mat clone(Allocator* allocator = nullptr) const;
  // Copies this tensor's elements into m, which must have the same shape.
  void clone_from(const Mat& m, Allocator* allocator = nullptr);

  // The same elements in another shape with the same count. Shares storage (with its count)
  // when the layouts agree, i.e. this tensor has no channel padding and the new shape needs none;
  // otherwise copies. A count that differs gives the empty tensor.
  Mat reshape(int w, Allocator* allocator = nullptr) const;
  Mat reshape(int w, int h, Allocator* allocator = nullptr) const;
  Mat reshape(int w, int h, int c, Allocator* allocator = nullptr) const;
  Mat reshape(int w, int h, int d, int c, Allocator* allocator = nullptr) const;

  void fill(float v);
  void fill(int v);
  void release();

  bool empty() const { return data == nullptr || total() == 0; }
  // Elements including channel padding: cstep × c.
  size_t total() const { return cstep * static_cast<size_t>(c); }
  int elembits() const { return elempack ? static_cast<int>(elemsize * 8 / elempack) : 0; }

  // Borrowed view of one channel (rank 3 gives rank 2, rank 4 gives rank 3).
  Mat channel(int q);
  const Mat channel(int q) const;
  // Borrowed view of a run of channels.
  Mat channel_range(int q, int channels);
  const Mat channel_range(int q, int channels) const;
  // Row y of a rank-2 tensor or of a channel view.
  float* row(int y) { return reinterpret_cast<float*>(static_cast<unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize); }
  const float* row(int y) const { return reinterpret_cast<const float*>(static_cast<const unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize); }
  template <typename T>
  T* row(int y) { return reinterpret_cast<T*>(static_cast<unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize); }
  template <typename T>
  const T* row(int y) const { return reinterpret_cast<const T*>(static_cast<const unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize); }

  template <typename T>
  operator T*() { return static_cast<T*>(data); }
  template <typename T>
  operator const T*() const { return static_cast<const T*>(data); }
  float& operator[](size_t i) { return static_cast<float*>(data)[i]; }
  const float& operator[](size_t i) const { return static_cast<const float*>(data)[i]; }

  // Pixel conversions, in pixel.cc. The pixel type's low 16 bits name the layout of the bytes
  // read; a conversion target in the high 16 bits (e.g. PIXEL_BGR2RGB) names the order of the
  // channels produced.
  enum PixelType {
    PIXEL_CONVERT_SHIFT = 16,
    PIXEL_FORMAT_MASK = 0x0000ffff,
    PIXEL_CONVERT_MASK = 0xffff0000,

    PIXEL_RGB = 1,
    PIXEL_BGR = 2,
    PIXEL_GRAY = 3,
    PIXEL_RGBA = 4,
    PIXEL_BGRA = 5,

    PIXEL_RGB2BGR = PIXEL_RGB | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_RGB2GRAY = PIXEL_RGB | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
    PIXEL_RGB2RGBA = PIXEL_RGB | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
    PIXEL_RGB2BGRA = PIXEL_RGB | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),
    PIXEL_BGR2RGB = PIXEL_BGR | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_BGR2GRAY = PIXEL_BGR | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
    PIXEL_BGR2RGBA = PIXEL_BGR | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
    PIXEL_BGR2BGRA = PIXEL_BGR | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),
    PIXEL_GRAY2RGB = PIXEL_GRAY | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_GRAY2BGR = PIXEL_GRAY | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_GRAY2RGBA = PIXEL_GRAY | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
    PIXEL_GRAY2BGRA = PIXEL_GRAY | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),
    PIXEL_RGBA2RGB = PIXEL_RGBA | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_RGBA2BGR = PIXEL_RGBA | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_RGBA2GRAY = PIXEL_RGBA | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
    PIXEL_RGBA2BGRA = PIXEL_RGBA | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),
    PIXEL_BGRA2RGB = PIXEL_BGRA | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_BGRA2BGR = PIXEL_BGRA | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_BGRA2GRAY = PIXEL_BGRA | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
    PIXEL_BGRA2RGBA = PIXEL_BGRA | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
  };

  // A float rank-3 tensor (w, h, one channel per produced component) of 8-bit pixels; a row
  // stride of 0 means w × bytes per pixel. An unknown type or a size below 1 gives the empty
  // tensor.
  static Mat from_pixels(const unsigned char* pixels, int type, int w, int h, Allocator* allocator = nullptr);
  static Mat from_pixels(const unsigned char* pixels, int type, int w, int h, int stride, Allocator* allocator = nullptr);
  // The same after a bilinear resize (resize_bilinear_c*) to target_width × target_height.
  static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_width,
                                int target_height, Allocator* allocator = nullptr);
  static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_width,
                                int target_height, Allocator* allocator = nullptr);
  // Back to 8-bit pixels: each value rounded half away from zero and clamped to 0..255; the
  // tensor's channels are read in the order the type's source layout names.
  void to_pixels(unsigned char* pixels, int type) const;
  void to_pixels(unsigned char* pixels, int type, int stride) const;
  // In place on a float rank-3 tensor: x = (x − mean[q]) × norm[q] per channel q; a null mean
  // or norm leaves that step out.
  void substract_mean_normalize(const float* mean_vals, const float* norm_vals);

  void* data = nullptr;
  int* refcount = nullptr;
  size_t elemsize = 0;
  int elempack = 0;
  Allocator* allocator = nullptr;
  int dims = 0;
  int w = 0;
  int h = 0;
  int d = 0;
  int c = 0;
  size_t cstep = 0;

 private:
  void create_shape(int dims, int w, int h, int d, int c, size_t elemsize, Allocator* allocator);
  Mat reshape_shape(int dims, int w, int h, int d, int c, Allocator* allocator) const;
};

// Layout conversion to another element pack. Only pack 1 exists here, so dst shares src when
// the pack already matches; any other pack leaves dst empty.
void convert_packing(const Mat& src, Mat& dst, int elempack, const Option& opt = Option());

}  // namespace ncnn

#endif  // ZELKOR_PLATFORM_NCNN_MAT_H_
