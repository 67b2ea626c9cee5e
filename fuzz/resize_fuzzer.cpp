// Resizing of fuzzed streams. The input is read as a GIF; its last five bytes choose the
// method, the target size, fit and the color limit. Some frames are decoded first so that
// both compressed-only and decoded frames are resized. The result must lie inside its new
// screen, keep its frame count, never grow a colormap past the limit, and write.
//
// Sources and targets are capped in pixels here, and proportional sides are checked against
// the size limit, so that no input reaches a fatal error or the out-of-memory exit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "gif.h"
#include "resize.h"
#include "tessark.h"

namespace {

constexpr fuzzsupport::Caps caps{.image_pixels = 1L << 20, .total_pixels = 16L << 20, .images = 16};
constexpr long max_target_pixels = 1L << 18;

using fuzzsupport::quiet;

[[noreturn]] void fail(const char* what, long detail) {
  std::fprintf(stderr, "resize_fuzzer: %s (%ld)\n", what, detail);
  std::abort();
}

struct Settings {
  int method;
  double width, height;
  int fit;
  int scale_colors;
  unsigned decode_mask;  // bit i: decode frame i before resizing
};

Settings parse(const uint8_t* d) {
  Settings s;
  s.method = d[0] & 7;  // 7 is no method and falls back to point sampling
  s.width = d[1] | (d[3] & 3) << 8;
  s.height = d[2] | (d[3] >> 2 & 3) << 8;
  s.fit = d[3] >> 4 & 1;
  s.decode_mask = d[3] >> 5;
  s.scale_colors = d[4];
  return s;
}

// The target as resize_stream will compute it, without its fatal limit.
bool target_ok(const Gif_Stream* gfs, const Settings& s) {
  const double sw = gfs->screen_width, sh = gfs->screen_height;
  double w = s.width, h = s.height;
  if (w < 0.5 && h < 0.5) return true;
  if (w < 0.5) w = std::floor(sw * h / sh + 0.5);
  if (h < 0.5) h = std::floor(sh * w / sw + 0.5);
  return w < 65535.5 && h < 65535.5 && (w + 1) * (h + 1) <= double(max_target_pixels);
}

void check(const Gif_Stream* gfs, int nimages, const std::vector<int>& ncol_before,
           int scale_colors) {
  if (gfs->nimages != nimages) fail("frame count changed", gfs->nimages);
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Image* gfi = gfs->images[i];
    if (gfi->left + gfi->width > gfs->screen_width) fail("frame past the right edge", i);
    if (gfi->top + gfi->height > gfs->screen_height) fail("frame past the bottom edge", i);
    if (gfi->width == 0 || gfi->height == 0) fail("empty frame", i);
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs->global;
    const int before = ncol_before[size_t(i)];
    if (gfcm && gfcm->ncol > std::max(before, scale_colors)) fail("colormap grew too far", i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  reset_driver_state();
  const Settings s = parse(data + size - 5);
  Gif_Record rec{data, static_cast<uint32_t>(size - 5)};
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "fuzz", quiet));
  if (!gfs) return 0;
  Gif_CalculateScreenSize(gfs.get(), 0);
  if (gfs->nimages == 0 || !fuzzsupport::small_enough(gfs.get(), caps) || !target_ok(gfs.get(), s))
    return 0;
  std::vector<int> ncol_before;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    if (s.decode_mask >> (i % 3) & 1) (void)Gif_FullUncompressImage(gfs.get(), gfi, quiet);
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs->global;
    ncol_before.push_back(gfcm ? gfcm->ncol : 0);
  }
  const int nimages = gfs->nimages;
  resize_size target;
  const bool resizes =
      resize_target_size(gfs->screen_width, gfs->screen_height, s.width, s.height, s.fit, &target);
  resize_stream(gfs.get(), s.width, s.height, s.fit, s.method, s.scale_colors);
  if (resizes) {
    if (gfs->screen_width != target.width || gfs->screen_height != target.height)
      fail("screen not at the target", gfs->screen_width);
    check(gfs.get(), nimages, ncol_before, s.scale_colors);
  }
  (void)fuzzsupport::write_to_memory(gfs.get(), &gif_write_info);
  return 0;
}
