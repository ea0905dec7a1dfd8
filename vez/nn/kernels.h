// The layers' named GPU kernels. Each kernel is created once per process from its name, input and
// output names; its body here is a threaded CPU loop registered with the array layer under that
// name, written to the kernel's exact semantics (grid, template arguments, the precision of each
// step), so a kernel path gives what the GPU kernel would.
#pragma once

#include <string>
#include <vector>

#include "mlx/fast.h"

namespace vez::nn::kernels {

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
