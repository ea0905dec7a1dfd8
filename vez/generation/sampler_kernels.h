// The sampler's named kernels. Each is a CPU body registered with the array layer's kernel
// registry under its fixed name; it computes exactly what the kernel's threadgroups would
// (the same selection order, tie-breaks, padding slots and int32 0/1 stop flags), so callers
// build and call it as they would a GPU kernel.
#pragma once

namespace vez::generation {

// Registers every sampler kernel body. Idempotent; the sampler operations call it before their
// first kernel is made.
void RegisterSamplerKernels();

}  // namespace vez::generation
