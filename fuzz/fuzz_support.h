// What the fuzz targets share: size caps that keep every input away from the out-of-memory
// exit, a quiet read handler, a byte source for building inputs, a small random animation,
// and writing to memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gif.h"

namespace fuzzsupport {

// Limits for a stream read or built from fuzz data; checked on a read that allocates no
// pixels, before anything decodes.
struct Caps {
  long image_pixels = 1L << 20;  // screen and each image
  long total_pixels = 4L << 20;  // all images together
  int images = 1 << 16;
};

inline bool small_enough(const Gif_Stream* gfs, const Caps& caps = {}) {
  if (gfs->nimages > caps.images) return false;
  if (long(gfs->screen_width) * gfs->screen_height > caps.image_pixels) return false;
  long total = 0;
  for (int i = 0; i < gfs->nimages; ++i) {
    const long n = long(gfs->images[i]->width) * gfs->images[i]->height;
    if (n > caps.image_pixels) return false;
    total += n;
  }
  return total <= caps.total_pixels;
}

inline void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

// Fuzz bytes taken one at a time; past the end every byte is 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t next() { return p_ < end_ ? *p_++ : 0; }
  int below(int n) { return next() % n; }  // n > 0
  bool empty() const { return p_ >= end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A stream of up to max_images frames on a screen below 64 x 64: a global colormap or none,
// local colormaps (from make_colormap(ncol)), frame rectangles inside the screen, delays,
// disposals, transparent indexes (also past the colormap) and runs of pixel values, mostly
// within the colormap. Every image has pixels; none is compressed. The caller owns the stream.
template <typename MakeColormap>
Gif_Stream* random_animation(Bytes& in, int max_images, MakeColormap make_colormap) {
  auto colormap = [&make_colormap](int ncol) {
    Gif_Colormap* gfcm = make_colormap(ncol);
    ++gfcm->refcount;
    return gfcm;
  };
  Gif_Stream* gfs = Gif_NewStream();
  gfs->screen_width = uint16_t(1 + in.below(63));
  gfs->screen_height = uint16_t(1 + in.below(63));
  if (in.below(4)) gfs->global = colormap(1 + in.next());
  gfs->background = in.next();
  gfs->loopcount = in.below(3) - 1;
  const int nimages = 1 + in.below(max_images);
  for (int n = 0; n < nimages; ++n) {
    Gif_Image* gfi = Gif_NewImage();
    gfi->left = uint16_t(in.below(gfs->screen_width));
    gfi->top = uint16_t(in.below(gfs->screen_height));
    gfi->width = uint16_t(1 + in.below(gfs->screen_width - gfi->left));
    gfi->height = uint16_t(1 + in.below(gfs->screen_height - gfi->top));
    gfi->delay = in.next();
    gfi->disposal = uint8_t(in.below(4));
    if (in.below(3) == 0) gfi->local = colormap(1 + in.next());
    gfi->transparent = int16_t(in.below(3) == 0 ? in.next() : -1);
    (void)Gif_CreateUncompressedImage(gfi, 0);
    const Gif_Colormap* cm = gfi->local ? gfi->local : gfs->global;
    const int ncol = cm ? cm->ncol : 256;
    const size_t npixels = size_t(gfi->width) * gfi->height;
    for (size_t p = 0; p < npixels;) {
      const uint8_t b = in.next();
      const uint8_t value = b & 0x80 ? uint8_t((b & 0x7F) % ncol) : b;
      for (size_t run = 1 + (in.next() & 15); run > 0 && p < npixels; --run, ++p)
        gfi->image_data[p] = value;
    }
    Gif_AddImage(gfs, gfi);
  }
  return gfs;
}

// The written bytes are dropped; true when the write succeeded.
inline bool write_to_memory(Gif_Stream* gfs, const Gif_CompressInfo* info = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return false;
  const bool ok = Gif_FullWriteFile(gfs, info, f) != 0;
  std::fclose(f);
  std::free(buf);
  return ok;
}

}  // namespace fuzzsupport
