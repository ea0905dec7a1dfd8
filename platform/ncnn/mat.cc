#include "platform/ncnn/mat.h"

#include "platform/ncnn/block.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ncnn {

namespace {

size_t AlignSize(size_t size, size_t n) { return (size + n - 1) & ~(n - 1); }

// Elements from one channel to the next for a new tensor: each channel starts on a 16-byte
// boundary.
size_t ChannelStep(size_t plane, size_t elemsize) {
  return elemsize ? AlignSize(plane * elemsize, 16) / elemsize : 0;
}

using detail::AddRef;

// A dense copy of every element, channel padding dropped.
void CopyDense(const Mat& src, unsigned char* out) {
  const size_t plane = static_cast<size_t>(src.w) * src.h * src.d * src.elemsize;
  const auto* base = static_cast<const unsigned char*>(src.data);
  for (int q = 0; q < src.c; ++q) std::memcpy(out + plane * q, base + src.cstep * src.elemsize * q, plane);
}

// Fills a tensor of any layout from dense bytes.
void FillFromDense(Mat& dst, const unsigned char* in) {
  const size_t plane = static_cast<size_t>(dst.w) * dst.h * dst.d * dst.elemsize;
  auto* base = static_cast<unsigned char*>(dst.data);
  for (int q = 0; q < dst.c; ++q) std::memcpy(base + dst.cstep * dst.elemsize * q, in + plane * q, plane);
}

}  // namespace

namespace detail {

void* NewBlock(size_t bytes, Allocator* allocator, int** refcount) {
  constexpr size_t kAlignment = 64;
  const size_t size = AlignSize(bytes, alignof(int));
  void* block = allocator ? allocator->fastMalloc(size + sizeof(int))
                          : std::aligned_alloc(kAlignment, AlignSize(size + sizeof(int), kAlignment));
  if (!block) throw std::bad_alloc();
  *refcount = reinterpret_cast<int*>(static_cast<unsigned char*>(block) + size);
  **refcount = 1;
  return block;
}

int AddRef(int* refcount, int delta) {
  return std::atomic_ref<int>(*refcount).fetch_add(delta, std::memory_order_acq_rel);
}

void ReleaseBlock(void* data, int* refcount, Allocator* allocator) {
  if (AddRef(refcount, -1) != 1) return;
  if (allocator) {
    allocator->fastFree(data);
  } else {
    std::free(data);
  }
}

}  // namespace detail

Allocator::~Allocator() = default;

Mat::Mat() = default;

Mat::Mat(int w, size_t elemsize, Allocator* allocator) { create(w, elemsize, allocator); }
Mat::Mat(int w, int h, size_t elemsize, Allocator* allocator) { create(w, h, elemsize, allocator); }
Mat::Mat(int w, int h, int c, size_t elemsize, Allocator* allocator) { create(w, h, c, elemsize, allocator); }
Mat::Mat(int w, int h, int d, int c, size_t elemsize, Allocator* allocator) {
  create(w, h, d, c, elemsize, allocator);
}

Mat::Mat(int w_, void* data_, size_t elemsize_, Allocator* allocator_)
    : data(data_), elemsize(elemsize_), elempack(1), allocator(allocator_), dims(1), w(w_), h(1), d(1), c(1) {
  cstep = static_cast<size_t>(w);
}

Mat::Mat(int w_, int h_, void* data_, size_t elemsize_, Allocator* allocator_)
    : data(data_), elemsize(elemsize_), elempack(1), allocator(allocator_), dims(2), w(w_), h(h_), d(1), c(1) {
  cstep = static_cast<size_t>(w) * h;
}

Mat::Mat(int w_, int h_, int c_, void* data_, size_t elemsize_, Allocator* allocator_)
    : data(data_), elemsize(elemsize_), elempack(1), allocator(allocator_), dims(3), w(w_), h(h_), d(1), c(c_) {
  cstep = static_cast<size_t>(w) * h;
}

Mat::Mat(int w_, int h_, int d_, int c_, void* data_, size_t elemsize_, Allocator* allocator_)
    : data(data_), elemsize(elemsize_), elempack(1), allocator(allocator_), dims(4), w(w_), h(h_), d(d_), c(c_) {
  cstep = static_cast<size_t>(w) * h * d;
}

Mat::Mat(const Mat& m)
    : data(m.data), refcount(m.refcount), elemsize(m.elemsize), elempack(m.elempack), allocator(m.allocator),
      dims(m.dims), w(m.w), h(m.h), d(m.d), c(m.c), cstep(m.cstep) {
  if (refcount) AddRef(refcount, 1);
}

Mat& Mat::operator=(const Mat& m) {
  if (this == &m) return *this;
  if (m.refcount) AddRef(m.refcount, 1);
  release();
  data = m.data;
  refcount = m.refcount;
  elemsize = m.elemsize;
  elempack = m.elempack;
  allocator = m.allocator;
  dims = m.dims;
  w = m.w;
  h = m.h;
  d = m.d;
  c = m.c;
  cstep = m.cstep;
  return *this;
}

Mat::~Mat() { release(); }

void Mat::release() {
  if (refcount) detail::ReleaseBlock(data, refcount, allocator);
  data = nullptr;
  refcount = nullptr;
  elemsize = 0;
  elempack = 0;
  dims = 0;
  w = h = d = c = 0;
  cstep = 0;
}

void Mat::create(int w_, size_t es, Allocator* a) { create_shape(1, w_, 1, 1, 1, es, a); }
void Mat::create(int w_, int h_, size_t es, Allocator* a) { create_shape(2, w_, h_, 1, 1, es, a); }
void Mat::create(int w_, int h_, int c_, size_t es, Allocator* a) { create_shape(3, w_, h_, 1, c_, es, a); }
void Mat::create(int w_, int h_, int d_, int c_, size_t es, Allocator* a) { create_shape(4, w_, h_, d_, c_, es, a); }

void Mat::create_shape(int dims_, int w_, int h_, int d_, int c_, size_t elemsize_, Allocator* alloc) {
  const size_t plane = static_cast<size_t>(w_ > 0 ? w_ : 0) * (h_ > 0 ? h_ : 0) * (d_ > 0 ? d_ : 0);
  const size_t step = dims_ <= 2 ? plane : ChannelStep(plane, elemsize_);
  if (refcount && dims == dims_ && w == w_ && h == h_ && d == d_ && c == c_ && elemsize == elemsize_ &&
      elempack == 1 && allocator == alloc && cstep == step) {
    return;
  }
  release();
  elemsize = elemsize_;
  elempack = 1;
  allocator = alloc;
  dims = dims_;
  w = w_;
  h = h_;
  d = d_;
  c = c_;
  cstep = step;
  const size_t bytes = cstep * static_cast<size_t>(c_ > 0 ? c_ : 0) * elemsize_;
  if (bytes == 0) return;  // a shape without elements holds no storage
  data = detail::NewBlock(bytes, alloc, &refcount);
}

void Mat::create_like(const Mat& m, Allocator* alloc) {
  if (m.dims < 1 || m.dims > 4) {
    release();
    return;
  }
  create_shape(m.dims, m.w, m.h, m.d, m.c, m.elemsize, alloc);
}

Mat Mat::clone(Allocator* alloc) const {
  Mat m;
  if (!data) return m;
  m.create_like(*this, alloc);
  if (m.data) {
    const size_t plane = static_cast<size_t>(w) * h * d * elemsize;
    for (int q = 0; q < c; ++q) {
      std::memcpy(static_cast<unsigned char*>(m.data) + m.cstep * elemsize * q,
                  static_cast<const unsigned char*>(data) + cstep * elemsize * q, plane);
    }
  }
  return m;
}

void Mat::clone_from(const Mat& m, Allocator* alloc) { *this = m.clone(alloc); }

Mat Mat::reshape(int w_, Allocator* a) const { return reshape_shape(1, w_, 1, 1, 1, a); }
Mat Mat::reshape(int w_, int h_, Allocator* a) const { return reshape_shape(2, w_, h_, 1, 1, a); }
Mat Mat::reshape(int w_, int h_, int c_, Allocator* a) const { return reshape_shape(3, w_, h_, 1, c_, a); }
Mat Mat::reshape(int w_, int h_, int d_, int c_, Allocator* a) const { return reshape_shape(4, w_, h_, d_, c_, a); }

Mat Mat::reshape_shape(int dims_, int w_, int h_, int d_, int c_, Allocator* alloc) const {
  Mat m;
  if (!data || w_ <= 0 || h_ <= 0 || d_ <= 0 || c_ <= 0) return m;
  const size_t plane = static_cast<size_t>(w) * h * d;
  const size_t count = plane * c;
  const size_t new_plane = static_cast<size_t>(w_) * h_ * d_;
  if (new_plane * c_ != count) return m;
  const bool source_dense = c == 1 || cstep == plane;
  const size_t new_step = dims_ <= 2 ? new_plane : ChannelStep(new_plane, elemsize);
  if (source_dense && (c_ == 1 || new_step == new_plane)) {
    m = *this;
    m.dims = dims_;
    m.w = w_;
    m.h = h_;
    m.d = d_;
    m.c = c_;
    m.cstep = c_ == 1 ? new_plane : new_step;
    return m;
  }
  // The layouts differ: go through a dense copy of the elements.
  unsigned char* dense = static_cast<unsigned char*>(std::malloc(count * elemsize));
  if (!dense) throw std::bad_alloc();
  CopyDense(*this, dense);
  m.create_shape(dims_, w_, h_, d_, c_, elemsize, alloc);
  FillFromDense(m, dense);
  std::free(dense);
  return m;
}

void Mat::fill(float v) {
  auto* p = static_cast<float*>(data);
  for (size_t i = 0, n = total(); p && i < n; ++i) p[i] = v;
}

void Mat::fill(int v) {
  auto* p = static_cast<int*>(data);
  for (size_t i = 0, n = total(); p && i < n; ++i) p[i] = v;
}

Mat Mat::channel(int q) { return static_cast<const Mat&>(*this).channel(q); }

const Mat Mat::channel(int q) const {
  void* p = static_cast<unsigned char*>(data) + cstep * elemsize * q;
  Mat m;
  switch (dims) {
    case 4: m = Mat(w, h, d, p, elemsize, allocator); break;
    case 3: m = Mat(w, h, p, elemsize, allocator); break;
    case 2: m = Mat(w, h, p, elemsize, allocator); break;
    case 1: m = Mat(w, p, elemsize, allocator); break;
    default: break;
  }
  return m;
}

Mat Mat::channel_range(int q, int channels) { return static_cast<const Mat&>(*this).channel_range(q, channels); }

const Mat Mat::channel_range(int q, int channels) const {
  void* p = static_cast<unsigned char*>(data) + cstep * elemsize * q;
  Mat m = dims == 4 ? Mat(w, h, d, channels, p, elemsize, allocator) : Mat(w, h, channels, p, elemsize, allocator);
  m.cstep = cstep;
  return m;
}

void convert_packing(const Mat& src, Mat& dst, int elempack, const Option&) {
  if (elempack == src.elempack || (elempack == 1 && src.elempack == 0)) {
    dst = src;
  } else {
    dst.release();
  }
}

}  // namespace ncnn
