// Reference-counted storage blocks shared by the tensor and the image type: one block holds the
// bytes and, after them, the count, so a copy of either type aliases the block and the last
// release frees it.
#ifndef ZELKOR_PLATFORM_NCNN_BLOCK_H_
#define ZELKOR_PLATFORM_NCNN_BLOCK_H_

#include <cstddef>

namespace ncnn {
class Allocator;
namespace detail {

// A block of at least `bytes` bytes aligned to 64 (from `allocator` when given) with its count
// set to 1; throws std::bad_alloc when memory runs out.
void* NewBlock(size_t bytes, Allocator* allocator, int** refcount);
// Adds delta to the count atomically and answers the count before.
int AddRef(int* refcount, int delta);
// Drops one reference and frees the block when it was the last.
void ReleaseBlock(void* data, int* refcount, Allocator* allocator);

}  // namespace detail
}  // namespace ncnn

#endif  // ZELKOR_PLATFORM_NCNN_BLOCK_H_
