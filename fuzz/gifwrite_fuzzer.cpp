// Encode -> decode exactness: an image built from the input is written and read back with the
// project's decoder; lossless output must give back every pixel, lossy output every
// transparent pixel and only those.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gif.h"
#include "gifwrite.h"

namespace {

void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

[[noreturn]] void fail(const char* what, long detail) {
  std::fprintf(stderr, "gifwrite_fuzzer: %s (%ld)\n", what, detail);
  std::abort();
}

// Input layout: 8 setting bytes, then pixel bytes (cycled when short).
struct Settings {
  int width, height;
  int value_bits;   // pixels are below 1 << value_bits
  int ncol;         // colormap entries; may be fewer than the values (damaged input)
  int flags;
  int loss;
  int transparent;
  bool interlace;
  bool local;
  bool compress_first;  // go through Gif_FullCompressImage before writing
};

Settings parse(const uint8_t* d) {
  Settings s;
  s.width = 1 + (d[0] | (d[1] & 3) << 8);
  s.height = 1 + d[2];
  s.value_bits = 1 + (d[3] & 7);
  s.ncol = 1 + (d[4] % (1 << s.value_bits));
  if (d[3] & 0x80) s.ncol = 1 << s.value_bits;
  s.flags = d[5] & 15;
  s.loss = d[6] & 0x80 ? (d[6] & 0x7F) : 0;
  s.transparent = d[7] & 1 ? d[7] >> 1 : -1;
  s.interlace = d[1] & 4;
  s.local = d[1] & 8;
  s.compress_first = d[1] & 16;
  return s;
}

Gif_Stream* build(const Settings& s, const uint8_t* px, size_t npx) {
  Gif_Stream* gfs = Gif_NewStream();
  Gif_Colormap* gfcm = Gif_NewFullColormap(s.ncol, s.ncol);
  for (int i = 0; i < s.ncol; ++i) {
    gfcm->col[i] = Gif_Color{};
    uint8_t seed = npx ? px[i % npx] : uint8_t(i);
    gfcm->col[i].c.comp = {uint8_t(seed * 37 + i), uint8_t(seed * 11), uint8_t(i * 5)};
  }
  Gif_Image* gfi = Gif_NewImage();
  gfi->width = uint16_t(s.width);
  gfi->height = uint16_t(s.height);
  gfi->interlace = s.interlace;
  gfi->transparent = int16_t(s.transparent);
  if (s.local) {
    gfi->local = gfcm;
  } else {
    gfs->global = gfcm;
  }
  gfcm->refcount++;
  Gif_CreateUncompressedImage(gfi, 0);
  const size_t n = size_t(s.width) * s.height;
  const uint8_t mask = uint8_t((1 << s.value_bits) - 1);
  for (size_t i = 0; i < n; ++i) {
    // Runs of repeated input bytes let strings grow long enough to fill the table.
    uint8_t v = npx ? px[(i / (1 + (px[0] & 7))) % npx] : 0;
    gfi->image_data[i] = uint8_t(v & mask);
  }
  Gif_AddImage(gfs, gfi);
  return gfs;
}

void check(const Settings& s, const Gif_Image* want, const uint8_t* file, size_t size) {
  Gif_Record rec{file, uint32_t(size)};
  Gif_Stream* got = Gif_FullReadRecord(&rec, READ_DECODE_PIXELS, nullptr, quiet);
  if (!got) fail("output is not a GIF", 0);
  if (got->errors) fail("decoder reported errors", long(got->errors));
  if (got->nimages != 1) fail("image count", got->nimages);
  const Gif_Image* gfi = got->images[0];
  if (gfi->width != want->width || gfi->height != want->height) fail("size", gfi->width);
  for (int y = 0; y < want->height; ++y)
    for (int x = 0; x < want->width; ++x) {
      uint8_t a = want->img[y][x], b = gfi->img[y][x];
      if (s.loss == 0 && a != b) fail("pixel differs", long(y) * want->width + x);
      if (s.loss > 0 && (a == s.transparent) != (b == s.transparent))
        fail("transparency changed", long(y) * want->width + x);
    }
  Gif_DeleteStream(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const Settings s = parse(data);
  Gif_Stream* gfs = build(s, data + 8, size - 8);
  Gif_CompressInfo info{};
  info.flags = s.flags;
  info.loss = s.loss;
  if (s.compress_first) (void)Gif_FullCompressImage(gfs, gfs->images[0], &info);

  Gif_Writer grr;
  gif_make_memory_writer(&grr);
  grr.gcinfo = info;
  write_gif(gfs, &grr);
  check(s, gfs->images[0], grr.v, grr.pos);
  Gif_Free(grr.v);
  Gif_DeleteStream(gfs);
  return 0;
}
