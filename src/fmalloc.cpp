/*
 * Resizes and frees memory so that callers need no null check: a failed or overflowing request
 * prints a message and ends the process, while a zero size frees the block and returns null.
 */
#include <cstdio>
#include <cstdlib>

#include "gif.h"

const char* program_name = "tessark";

namespace {

[[noreturn]] void out_of_memory(const char* detail) {
  std::fprintf(stderr, "%s: Out of memory, giving up%s\n", program_name, detail);
  std::exit(1);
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
  if (__builtin_mul_overflow(s, n, &bytes)) out_of_memory(" (huge allocation)");
  void* q = std::realloc(p, bytes);
  if (!q) out_of_memory("");
  return q;
}

void Gif_Free(void* p) {
  std::free(p);
}
