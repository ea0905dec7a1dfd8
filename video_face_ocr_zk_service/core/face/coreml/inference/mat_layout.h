// Output tensors of the back ends laid out exactly as the model gave them: a float ncnn::Mat of a
// given rank whose channels start `cstep` elements apart, with no padding of ncnn's own.
#pragma once

#include <cstddef>

#include "platform/ncnn/mat.h"

namespace tamsel {

// New float storage of cstep × c elements (w for rank 1, w × h for rank 2), shaped as asked.
inline ncnn::Mat matWithLayout(int dims, int w, int h, int d, int c, size_t cstep) {
  ncnn::Mat m;
  const size_t total = dims <= 1 ? static_cast<size_t>(w) : dims == 2 ? static_cast<size_t>(w) * h : cstep * c;
  if (total > 0) m.create(static_cast<int>(total), static_cast<size_t>(4));
  m.dims = dims;
  m.w = w;
  m.h = dims >= 2 ? h : 1;
  m.d = dims == 4 ? d : 1;
  m.c = dims >= 3 ? c : 1;
  m.cstep = dims >= 3 ? cstep : total;
  return m;
}

}  // namespace tamsel
