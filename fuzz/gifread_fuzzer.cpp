// GIF reading from memory or a file with read flags taken from the input's last byte, then
// decoding every image from its kept compressed data.
//
// Inputs whose screen or images imply more than a few million pixels are dropped after a
// read that allocates no pixels: a fuzz input must never reach the out-of-memory exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "gif.h"

namespace {

constexpr fuzzsupport::Caps caps{.image_pixels = 4L << 20, .total_pixels = 16L << 20};

int end_calls = 0;

void count_calls(Gif_Stream*, Gif_Image*, int is_error, const char* message) {
  if (is_error < 0) {
    ++end_calls;
    if (message) abort();  // the end of a read carries no message
  } else if (!message) {
    abort();
  }
}

// One read must end with exactly one end call.
Gif_Stream* read_checked(Gif_Stream* (*read)(const uint8_t*, size_t, int), const uint8_t* data,
                         size_t size, int flags) {
  end_calls = 0;
  Gif_Stream* gfs = read(data, size, flags);
  if (end_calls != (gfs ? 1 : 0)) abort();
  return gfs;
}

Gif_Stream* read_record(const uint8_t* data, size_t size, int flags) {
  Gif_Record rec{data, static_cast<uint32_t>(size)};
  return Gif_FullReadRecord(&rec, flags, "fuzz", count_calls);
}

Gif_Stream* read_file(const uint8_t* data, size_t size, int flags) {
  if (size == 0) return nullptr;  // fmemopen refuses empty buffers
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return nullptr;
  Gif_Stream* gfs = Gif_FullReadFile(f, flags, "fuzz", count_calls);
  fclose(f);
  return gfs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 24)) return 0;
  const uint8_t choice = data[size - 1];
  --size;
  const int flags = choice & 15;
  auto read = (choice & 16) ? read_file : read_record;

  Gif_StreamPtr gfs(
      read_checked(read, data, size, READ_KEEP_COMPRESSED | (flags & READ_BORROW_DATA)));
  if (!gfs || !fuzzsupport::small_enough(gfs.get(), caps)) return 0;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    // Images made empty while reading already have their one pixel.
    const bool had_pixels = gfi->img != nullptr;
    int result = Gif_FullUncompressImage(gfs.get(), gfi, count_calls);
    if (had_pixels ? result != 2 : (result != 0 && result != 1)) abort();
    if (gfi->compressed && !gfi->img) abort();
    if (Gif_FullUncompressImage(gfs.get(), gfi, count_calls) != (gfi->img ? 2 : 0)) abort();
  }
  gfs.reset(read_checked(read, data, size, flags));
  return 0;
}
