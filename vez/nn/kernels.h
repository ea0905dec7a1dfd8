// The layers' named GPU kernels. Each kernel is created once per process from its name, input and
// output names; its body here is a threaded CPU loop registered with the array layer under that
// name, written to the kernel's exact semantics (grid, template arguments, the precision of each
// step), so a kernel path gives what the GPU kernel would.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlx/fast.h"

namespace vez::nn::kernels {

// Reads element i of a float16, bfloat16 or float32 buffer as float.
struct FloatReader {
  const void* data;
  mlx::core::Dtype type;
  float operator()(int64_t i) const {
    switch (type.val) {
      case mlx::core::Dtype::Val::float16: return static_cast<float>(static_cast<const mlx::core::float16_t*>(data)[i]);
      case mlx::core::Dtype::Val::bfloat16: return static_cast<float>(static_cast<const mlx::core::bfloat16_t*>(data)[i]);
      case mlx::core::Dtype::Val::float32: return static_cast<const float*>(data)[i];
      default: throw std::invalid_argument("kernel input must be float16, bfloat16 or float32");
    }
  }
};

inline FloatReader Reader(const mlx::core::array& a) { return FloatReader{a.data<void>(), a.dtype()}; }

// Writes element i of a float16, bfloat16 or float32 buffer, rounding once.
struct FloatWriter {
  void* data;
  mlx::core::Dtype type;
  void operator()(int64_t i, float v) const {
    switch (type.val) {
      case mlx::core::Dtype::Val::float16: static_cast<mlx::core::float16_t*>(data)[i] = mlx::core::float16_t(v); break;
      case mlx::core::Dtype::Val::bfloat16: static_cast<mlx::core::bfloat16_t*>(data)[i] = mlx::core::bfloat16_t(v); break;
      case mlx::core::Dtype::Val::float32: static_cast<float*>(data)[i] = v; break;
      default: throw std::invalid_argument("kernel output must be float16, bfloat16 or float32");
    }
  }
};

inline FloatWriter Writer(mlx::core::array& a) { return FloatWriter{a.data<void>(), a.dtype()}; }

// Registers every body (once; later calls return at once).
void RegisterKernelBodies();

// The kernel function for `name`, after RegisterKernelBodies (empty header, row-contiguous
// inputs, no atomic outputs).
mlx::core::fast::CustomKernelFunction Make(const std::string& name, const std::vector<std::string>& input_names,
                                           const std::vector<std::string>& output_names);

// True when the default device is the GPU and the GPU is reported available: the condition every
// kernel path shares.
bool GpuKernelsUsable();

}  // namespace vez::nn::kernels
