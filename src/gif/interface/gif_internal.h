// What the GIF library lends the other libraries of the program beyond gif.h: worker threads,
// compression of single images, and the values and buffers of a decode. Nothing here is part
// of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "gif.h"

// The handler of decodings given none, as Gif_SetErrorHandler set it.
Gif_ReadErrorHandler gif_default_read_error_handler();

// Gif_UncompressImageValues without the pixels: the same reports, and the same values in
// shown (256 entries), for an image with stored data and no pixels. 0 when it has no data.
int gif_decode_values(Gif_Stream* gfs, Gif_Image* gfi, Gif_ReadErrorHandler handler,
                      uint8_t* shown);

// Gif_CreateUncompressedImage without the zeroing, for callers that write every pixel or clear
// what they leave. Returns 1.
int gif_create_uncleared_image(Gif_Image* gfi, int data_interlaced);

// a * b into *out; false when the product does not fit. File data decides many sizes, so every
// allocation sized from it goes through here first.
[[nodiscard]] inline bool gif_checked_mul(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Gif_FullCompressImage in two steps: the written size of gfs's global table, which depends on
// the stream, then the compression itself given that size. gfs is read only for its global
// colormap (the palette of lossy matching when gfi has none) and, when gfi has no pixel rows,
// for decoding its stored data.
int gif_global_table_size(const Gif_Stream* gfs, const Gif_CompressInfo* gcinfo);
int gif_compress_image(Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo,
                       int global_size);

// Worker threads for images that can be compressed independently. TESSARK_THREADS=N sets the
// count (1: all work on the calling thread); by default one per core, at most 8.
int gif_thread_count();

// Compresses gfi as Gif_FullCompressImage(gfs, gfi, gcinfo) would now, then releases its
// pixels once it has compressed data; on a worker thread when there is more than one and gfi
// is worth one (gif_run_later). What the compression needs of gfs is copied at the call, so
// the caller may go on changing gfs and other images, but leaves gfi alone until
// gif_compress_finish. gfi must have pixel rows.
// The call waits while a few images per thread are already pending, which bounds memory.
void gif_compress_later(const Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo);
// The same with the written size of gfs's global table given, as gif_global_table_size gives it.
void gif_compress_later(const Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo,
                        int global_size);

// gif_global_table_size of a stream being assembled, whose images are only added at its end
// and keep their transparency once added. Each call looks only at the images added since the
// last, so that careful output of many frames stays linear.
class Gif_GrowingTableSize {
 public:
  int operator()(const Gif_Stream* gfs, const Gif_CompressInfo* gcinfo);

 private:
  int seen_ = 0;   // images looked at
  int cover_ = 0;  // entries their transparent indexes need
};
// Work on fewer pixels than this costs less done on the spot than handed to a worker and
// waited for: many tiny frames would spend their time waking threads.
constexpr uint64_t gif_worker_min_pixels = 16384;

// Runs task, which covers `pixels` pixels, on a worker thread when there is more than one and
// the task is worth one, else at once, with the same bound on pending work as
// gif_compress_later.
void gif_run_later(std::function<void()> task, uint64_t pixels);
// Waits until every image passed to gif_compress_later, and every task, is done.
void gif_compress_finish();

// Gif_FullUnoptimize that says why it refused: the first frame whose picture needs more than
// 256 indexes, transparency counted as one, and how many. frame stays -1 for other refusals.
struct Gif_UnoptimizeRefusal {
  int frame = -1;
  int colors = 0;
};
[[nodiscard]] int gif_unoptimize(Gif_Stream* gfs, int flags, Gif_UnoptimizeRefusal* why);
