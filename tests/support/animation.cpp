/*
 * Builds small GIF streams from readable descriptions and turns results back into text or bytes
 * that tests can compare. Pixel strings use one character per index, and the reading and writing
 * sides share that alphabet. Frames are assembled one at a time and handed to the stream.
 */
#include "animation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

// '.' is 0, digits stand for themselves and 'a' to 'z' are 10 to 35. Other characters are skipped,
// so spaces and line breaks can lay out rows.
std::vector<uint8_t> anim_pixels(const std::string& indexes) {
  std::vector<uint8_t> out;
  for (char ch : indexes) {
    if (ch == '.')
      out.push_back(0);
    else if (ch >= '0' && ch <= '9')
      out.push_back(uint8_t(ch - '0'));
    else if (ch >= 'a' && ch <= 'z')
      out.push_back(uint8_t(ch - 'a' + 10));
  }
  return out;
}

// Distinct for i from 0 to 65535: blue carries the low byte and green the high one. 0 gives 11, 7,
// 255 and 256 gives 11, 60, 255.
AnimColor anim_color(int i) {
  return {uint8_t(i * 37 + 11), uint8_t((i >> 8) * 53 + 7), uint8_t(255 - (i & 0xFF))};
}

std::vector<AnimColor> anim_colors(int first, int count) {
  std::vector<AnimColor> out;
  for (int i = 0; i < count; ++i) out.push_back(anim_color(first + i));
  return out;
}

namespace {

Gif_Colormap* make_colormap(const std::vector<AnimColor>& colors) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(int(colors.size()), 256);
  for (size_t i = 0; i < colors.size(); ++i) gfcm->col[i].c.comp = {colors[i].r, colors[i].g,
                                                                      colors[i].b};
  ++gfcm->refcount;
  return gfcm;
}

}  // namespace

Gif_Image* add_frame(Gif_Stream* gfs, const AnimFrame& f) {
  Gif_Image* gfi = Gif_NewImage();
  gfi->left = uint16_t(f.left);
  gfi->top = uint16_t(f.top);
  gfi->width = uint16_t(f.width);
  gfi->height = uint16_t(f.height);
  gfi->transparent = int16_t(f.transparent);
  gfi->disposal = uint8_t(f.disposal);
  gfi->delay = uint16_t(f.delay);
  if (!f.local.empty()) gfi->local = make_colormap(f.local);
  Gif_CreateUncompressedImage(gfi, 0);
  const size_t n = size_t(f.width) * size_t(f.height);
  // A pixel list shorter than the frame fills only its start; extra entries are ignored.
  if (n) std::memcpy(gfi->image_data, f.pixels.data(), std::min(n, f.pixels.size()));
  Gif_AddImage(gfs, gfi);
  return gfi;
}

Gif_StreamPtr make_animation(int screen_width, int screen_height,
                             const std::vector<AnimColor>& global, int background,
                             const std::vector<AnimFrame>& frames, long loopcount) {
  Gif_StreamPtr gfs(Gif_NewStream());
  gfs->screen_width = uint16_t(screen_width);
  gfs->screen_height = uint16_t(screen_height);
  gfs->background = uint8_t(background);
  gfs->loopcount = loopcount;
  if (!global.empty()) gfs->global = make_colormap(global);
  for (const AnimFrame& f : frames) add_frame(gfs.get(), f);
  return gfs;
}

std::vector<uint8_t> write_to_bytes(Gif_Stream* gfs, const Gif_CompressInfo* gcinfo) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  (void)Gif_FullWriteFile(gfs, gcinfo, f);
  // Closing flushes the stream and makes buf and len final, so both are read only afterwards. The
  // buffer then belongs to the caller.
  std::fclose(f);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

std::string pixel_string(Gif_Stream* gfs, Gif_Image* gfi) {
  // A frame held only in compressed form is decoded for reading and released again, leaving it as
  // found. If decoding yields no pixels, the result is empty.
  const bool decode = !gfi->img;
  if (decode) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
  std::string out;
  for (int y = 0; gfi->img && y < gfi->height; ++y)
    for (int x = 0; x < gfi->width; ++x) {
      const int v = gfi->img[y][x];
      out += v == 0 ? '.' : v < 10 ? char('0' + v) : v < 36 ? char('a' + v - 10) : '?';
    }
  if (decode) Gif_ReleaseUncompressedImage(gfi);
  return out;
}

}  // namespace testsupport
