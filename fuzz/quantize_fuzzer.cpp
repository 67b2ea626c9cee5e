// Color reduction of streams built from the input bytes: random palettes (global, local or
// none), image rectangles, transparent indices (also past the colormap), pixel values (also
// past the colormap), images kept only compressed, a palette method, a dither, a gamma and
// optionally a fixed palette first, as the output pass runs them. Afterwards every image must
// use the global colormap alone, opaque pixels within it and at most the requested number of
// colors, with transparency exactly where it was.
//
// Sides stay below 64 and images below 8, so no input gets near the out-of-memory exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "gif.h"
#include "quantize.h"
#include "tessark.h"

namespace {

using fuzzsupport::Bytes;

const char* const dithers[] = {"none",     "fs",       "o3",          "o4",         "o8",
                               "ro64",     "diagonal", "halftone,3",  "sqhalftone", "o8,1,5",
                               "o4,1,2",   "default",  "halftone,7,3", "sqhalf,2,5"};

Gif_Colormap* random_colormap(Bytes& in, int ncol) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(ncol, 256);
  // Few distinct values, so that palettes repeat colors and grays come up.
  const int spread = 1 + in.below(4);
  for (int i = 0; i < ncol; ++i) {
    Gif_Color& c = gfcm->col[i];
    c.c.comp.red = uint8_t(in.next() / spread * spread);
    c.c.comp.green = spread == 4 ? c.c.comp.red : uint8_t(in.next() / spread * spread);
    c.c.comp.blue = spread == 4 ? c.c.comp.red : uint8_t(in.next() / spread * spread);
  }
  return gfcm;
}

struct Layout {
  std::vector<std::vector<bool>> transparent;  // per image and pixel
  std::vector<bool> had_colormap;              // per image
};

Gif_Stream* random_stream(Bytes& in, bool compressed, Layout* layout) {
  Gif_Stream* gfs = fuzzsupport::random_animation(
      in, 7, [&in](int ncol) { return random_colormap(in, ncol); });
  for (int n = 0; n < gfs->nimages; ++n) {
    Gif_Image* gfi = gfs->images[n];
    const size_t npixels = size_t(gfi->width) * gfi->height;
    std::vector<bool> transparent(npixels);
    for (size_t p = 0; p < npixels; ++p) transparent[p] = gfi->image_data[p] == gfi->transparent;
    layout->transparent.push_back(std::move(transparent));
    layout->had_colormap.push_back(gfi->local || gfs->global);
    if (compressed && Gif_FullCompressImage(gfs, gfi, &gif_write_info))
      Gif_ReleaseUncompressedImage(gfi);
  }
  return gfs;
}

// A remapped stream holds opaque pixels within the new global colormap only; a stream left
// alone (its colors already few enough) keeps its pixels as they were.
void check(Gif_Stream* gfs, const Layout& layout, bool remapped, int max_colors) {
  for (int n = 0; n < gfs->nimages; ++n) {
    if (!layout.had_colormap[size_t(n)]) continue;
    Gif_Image* gfi = gfs->images[n];
    if (remapped && gfi->local) abort();
    const Gif_Colormap* cm = gfi->local ? gfi->local : gfs->global;
    const bool compressed = !gfi->img;
    if (compressed) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
    if (!gfi->img) abort();
    std::set<int> used;
    const std::vector<bool>& transparent = layout.transparent[size_t(n)];
    for (int y = 0; y < gfi->height; ++y)
      for (int x = 0; x < gfi->width; ++x) {
        const int v = gfi->img[y][x];
        const bool t = v == gfi->transparent;
        if (t != transparent[size_t(y) * gfi->width + size_t(x)]) abort();
        if (t) continue;
        if (v >= cm->ncol) {
          if (remapped) abort();
          continue;
        }
        const auto& c = cm->col[v].c.comp;
        used.insert(c.red << 16 | c.green << 8 | c.blue);
      }
    if (int(used.size()) > max_colors) abort();
    if (compressed) Gif_ReleaseUncompressedImage(gfi);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_driver_state();
  Bytes in(data, size);
  no_warnings = 1;
  const uint8_t method = in.next(), dither = in.next(), colors = in.next(), flags = in.next();
  Gt_OutputData od{};
  od.colormap_algorithm = method % 4;
  od.colormap_size = 2 + colors % 255;
  od.colormap_gamma_type = flags & 1 ? gamma_numeric : gamma_srgb;
  od.colormap_gamma = 0.3 + (flags >> 4) * 0.25;
  if (set_dither_type(&od, dithers[dither % (sizeof dithers / sizeof *dithers)]) < 0) abort();

  Layout layout;
  Gif_StreamPtr gfs(random_stream(in, flags & 2, &layout));
  const int fixed = (flags >> 2) & 3;
  if (fixed) {
    Bytes palette_bytes(data, size);
    od.colormap_fixed = fixed == 1   ? builtin_palette("web")
                        : fixed == 2 ? builtin_palette("gray")
                                     : random_colormap(palette_bytes, 1 + colors);
    od.colormap_fixed->refcount++;
  }
  // Holding the old global colormap keeps its address from being reused, so a new one shows
  // that the stream was remapped.
  Gif_Colormap* old_global = gfs->global;
  if (old_global) old_global->refcount++;
  reduce_output_colors(gfs.get(), &od);
  check(gfs.get(), layout, gfs->global != old_global, od.colormap_size);
  Gif_DeleteColormap(old_global);

  Gif_DeleteColormap(od.colormap_fixed);
  (void)set_dither_type(&od, "none");
  return 0;
}
