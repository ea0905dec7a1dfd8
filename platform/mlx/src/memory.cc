// The buffer allocator: counters and a bounded cache of freed blocks, keyed by rounded size.
#include "mlx/memory.h"

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <new>

namespace mlx::core {
namespace {

size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return size_t{1} << 34;
  return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

// Sizes are rounded so that blocks of nearly equal size can be reused for each other.
size_t rounded(size_t n) {
  if (n <= 4096) return (n + 63) & ~size_t{63};
  return (n + 4095) & ~size_t{4095};
}

struct State {
  std::mutex mu;
  size_t active = 0;
  size_t peak = 0;
  size_t cache_bytes = 0;
  size_t memory_limit = physical_memory();
  size_t cache_limit = memory_limit;
  size_t wired_limit = 0;
  // Cached blocks, oldest first, and an index by rounded size into that list.
  std::list<std::pair<size_t, void*>> order;
  std::multimap<size_t, std::list<std::pair<size_t, void*>>::iterator> by_size;

  void evict_to(size_t limit) {
    while (cache_bytes > limit && !order.empty()) {
      auto [size, ptr] = order.front();
      auto range = by_size.equal_range(size);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == order.begin()) {
          by_size.erase(it);
          break;
        }
      }
      order.pop_front();
      cache_bytes -= size;
      std::free(ptr);
    }
  }
};

State& state() {
  static State* s = new State();  // never destroyed: buffers may be freed during exit
  return *s;
}

}  // namespace

namespace allocator {

void* malloc(size_t size) {
  const size_t r = rounded(size == 0 ? 1 : size);
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.by_size.find(r);
    void* ptr = nullptr;
    if (it != s.by_size.end()) {
      ptr = it->second->second;
      s.order.erase(it->second);
      s.by_size.erase(it);
      s.cache_bytes -= r;
    }
    if (ptr) {
      s.active += r;
      if (s.active > s.peak) s.peak = s.active;
      return ptr;
    }
  }
  void* ptr = std::aligned_alloc(64, r);
  if (!ptr) {
    clear_cache();
    ptr = std::aligned_alloc(64, r);
    if (!ptr) throw std::bad_alloc();
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.active += r;
  if (s.active > s.peak) s.peak = s.active;
  return ptr;
}

void free(void* ptr, size_t size) {
  if (!ptr) return;
  const size_t r = rounded(size == 0 ? 1 : size);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active -= r;
  if (r > s.cache_limit) {
    std::free(ptr);
    return;
  }
  s.order.emplace_back(r, ptr);
  s.by_size.emplace(r, std::prev(s.order.end()));
  s.cache_bytes += r;
  s.evict_to(s.cache_limit);
}

}  // namespace allocator

size_t get_active_memory() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().active;
}

size_t get_peak_memory() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().peak;
}

void reset_peak_memory() {
  std::lock_guard<std::mutex> lock(state().mu);
  state().peak = state().active;
}

size_t get_cache_memory() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().cache_bytes;
}

size_t set_cache_limit(size_t limit) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  const size_t old = s.cache_limit;
  s.cache_limit = limit;
  s.evict_to(limit);
  return old;
}

size_t set_memory_limit(size_t limit) {
  std::lock_guard<std::mutex> lock(state().mu);
  const size_t old = state().memory_limit;
  state().memory_limit = limit;
  return old;
}

size_t get_memory_limit() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().memory_limit;
}

size_t set_wired_limit(size_t limit) {
  std::lock_guard<std::mutex> lock(state().mu);
  const size_t old = state().wired_limit;
  state().wired_limit = limit;
  return old;
}

void clear_cache() {
  std::lock_guard<std::mutex> lock(state().mu);
  state().evict_to(0);
}

}  // namespace mlx::core
