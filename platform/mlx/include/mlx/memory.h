// Buffer memory of the array layer: every array buffer the layer allocates comes from here, so
// the counters below are exact. Freed buffers are kept in a cache for reuse (same rounded size)
// up to the cache limit; the oldest are released first when the limit is passed.
#pragma once

#include <cstddef>

namespace mlx::core {

// Bytes held by live arrays (buffers the layer allocated; external buffers are not counted).
size_t get_active_memory();
// Highest active memory since start or since the last reset_peak_memory.
size_t get_peak_memory();
void reset_peak_memory();
// Bytes held by freed buffers kept for reuse.
size_t get_cache_memory();
// Sets the cache bound in bytes and returns the previous one; the cache shrinks at once when
// it holds more. The default bound is the memory limit.
size_t set_cache_limit(size_t limit);
// The memory limit: physical memory unless changed. Advisory, as on unified-memory machines:
// allocation beyond it is not refused.
size_t set_memory_limit(size_t limit);
size_t get_memory_limit();
// Accepted for compatibility; there is no wired memory here. Returns the previous value.
size_t set_wired_limit(size_t limit);
// Releases every cached buffer.
void clear_cache();

namespace allocator {
// A block of at least `size` bytes, 64-byte aligned. Throws std::bad_alloc when the system has
// no memory left.
void* malloc(size_t size);
// Returns a block from malloc (with the size it was asked for) to the cache.
void free(void* ptr, size_t size);
}  // namespace allocator

}  // namespace mlx::core
