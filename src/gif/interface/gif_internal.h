// What the GIF library lends the other libraries of the program beyond gif.h: worker threads,
// compression of single images, the values and buffers of a decode, and the grouping of read
// messages. Nothing here is part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../workers.h"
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

// Why Gif_FullUnoptimize refused a stream, so that a message can say so.
enum class Gif_UnoptimizeObstacle {
  none,
  huge_screen,      // every frame would become a full screen of too many pixels
  too_many_colors,  // a frame's picture needs more than 256 indexes, transparency counted as one
};
struct Gif_UnoptimizeRefusal {
  Gif_UnoptimizeObstacle obstacle = Gif_UnoptimizeObstacle::none;
  int frame = -1;  // too_many_colors: the first such frame, and how many it shows
  int colors = 0;
};

// Gif_FullUnoptimize, with the reason of a refusal.
[[nodiscard]] int gif_unoptimize(Gif_Stream* gfs, int flags, Gif_UnoptimizeRefusal* why);

// Compresses gfi as Gif_FullCompressImage(gfs, gfi, gcinfo) would now, then releases its
// pixels once it has compressed data; on a worker thread when there is more than one and gfi
// is worth one (gif_run_later). What the compression needs of gfs is copied at the call, so
// the caller may go on changing gfs and other images, but leaves gfi alone until
// gif_wait_all. gfi must have pixel rows.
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

// What compressing an image reads of its stream, its global colormap, copied: a task on a
// worker compresses against the stream as it was when queued, whatever happens to it since.
class Gif_CompressView {
 public:
  explicit Gif_CompressView(const Gif_Stream* gfs);
  Gif_CompressView(const Gif_CompressView&) = delete;
  Gif_CompressView& operator=(const Gif_CompressView&) = delete;
  Gif_Stream* stream() { return &view_; }

 private:
  Gif_Stream view_{};
  Gif_Colormap global_{};
  std::vector<Gif_Color> colors_;
};

// What the program and the probe say about a damaged file, worded alike: a run of one read
// message becomes one line, reporting stops after ten distinct messages (a badly damaged file
// produces thousands), and a frame missing more than 10000 pixels gives the file up. Feed it
// what the reader's handler gets; the sink words the lines.
class Gif_ReadMessages {
 public:
  class Sink {
   public:
    // A message seen `times` times in a row; landmark is the file's, with ":#N" for a frame.
    virtual void message(const std::string& landmark, int is_error, const std::string& text,
                         int times) = 0;
    virtual void more_errors() = 0;  // after the tenth distinct message
    virtual void giving_up(const std::string& landmark) = 0;

   protected:
    ~Sink() = default;
  };

  explicit Gif_ReadMessages(Sink& sink) : sink_(&sink) {}
  // A null message ends a read: the pending line goes out, unless reporting had stopped.
  void handle(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message);
  bool gave_up() const { return gave_up_; }

 private:
  void emit_pending();
  void end_of_read();

  Sink* sink_;
  bool pending_ = false;
  std::string message_, landmark_;  // at most 255 bytes each
  int is_error_ = 0;
  int same_count_ = 0;
  int different_count_ = 0;
  bool gave_up_ = false;
};
