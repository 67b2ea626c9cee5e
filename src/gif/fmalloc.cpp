#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "gif.h"

const char* program_name = "tessark";

namespace {
void (*out_of_memory_hook)() = nullptr;
}  // namespace

void Gif_SetOutOfMemoryHook(void (*hook)()) { out_of_memory_hook = hook; }

void Gif_OutOfMemory(int huge) {
  std::fprintf(stderr, "%s: Out of memory, giving up%s\n", program_name,
               huge ? " (huge allocation)" : "");
  // Cleared first: the hook may itself run short.
  if (void (*hook)() = std::exchange(out_of_memory_hook, nullptr)) hook();
  std::exit(1);
}

namespace {

// Large pixel buffers are kept for reuse: fresh memory costs a page fault per 4 KiB on first
// touch, which for animations costs more than decoding into it. Blocks are plain malloc
// blocks, so Gif_Free and Gif_FreePixels may release either kind.
constexpr size_t pooled_min = 64 * 1024;
constexpr size_t pool_limit = 64 * 1024 * 1024;  // bytes kept; beyond this, freed at once
constexpr size_t page = 4096;

struct PixelPool {
  std::mutex mutex;
  std::multimap<size_t, void*> blocks;  // usable size -> block
  size_t bytes = 0;
};

// Never destroyed, so that images released by other static destructors still find it.
PixelPool& pixel_pool() {
  static PixelPool* pool = new PixelPool;
  return *pool;
}

size_t usable_size(void* p, size_t fallback) {
#if defined(__GLIBC__)
  (void)fallback;
  return malloc_usable_size(p);
#else
  (void)p;
  return fallback;
#endif
}

}  // namespace

void* Gif_Realloc(void* p, size_t s, size_t n, const char* file, int line) {
  (void)file;
  (void)line;
  if (s == 0 || n == 0) {
    std::free(p);
    return nullptr;
  }
  size_t bytes = 0;
  if (__builtin_mul_overflow(s, n, &bytes)) Gif_OutOfMemory(1);
  void* q = std::realloc(p, bytes);
  if (!q) Gif_OutOfMemory(0);
  return q;
}

void Gif_Free(void* p) {
  std::free(p);
}

uint8_t* Gif_NewPixels(size_t n) {
  if (n < pooled_min) return Gif_NewArray(uint8_t, n ? n : 1);
  PixelPool& pool = pixel_pool();
  {
    std::lock_guard lock(pool.mutex);
    // A block much larger than asked for would hold memory the caller never touches.
    auto it = pool.blocks.lower_bound(n);
    if (it != pool.blocks.end() && it->first - n <= n / 4) {
      void* p = it->second;
      pool.bytes -= it->first;
      pool.blocks.erase(it);
      return static_cast<uint8_t*>(p);
    }
  }
  // Whole pages, so that frames of nearly equal sizes can share blocks.
  if (n > SIZE_MAX - page) Gif_OutOfMemory(1);
  return Gif_NewArray(uint8_t, (n + page - 1) & ~(page - 1));
}

void Gif_FreePixels(void* p) {
  if (!p) return;
  // Keyed by whole pages of the usable size: never more than the block holds.
  const size_t size = usable_size(p, 0) & ~(page - 1);
  if (size >= pooled_min) {
    PixelPool& pool = pixel_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.bytes + size <= pool_limit) {
      pool.blocks.emplace(size, p);
      pool.bytes += size;
      return;
    }
  }
  std::free(p);
}
