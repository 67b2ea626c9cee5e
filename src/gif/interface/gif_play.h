// Pictures of a stream as it plays, pixel by pixel, for passes that must keep what frames
// show while changing how they are stored: unoptimization, and frame edits that give a frame
// a new predecessor. Colors rather than indexes, since frames may draw from different tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gif.h"

// 0: nothing shown; otherwise 0xFF000000 | red << 16 | green << 8 | blue.
using Gif_Pixel = uint32_t;
constexpr Gif_Pixel gif_no_pixel = 0;

inline Gif_Pixel gif_pixel_of(const Gif_Color& c) {
  return 0xFF000000u | uint32_t(c.c.comp.red) << 16 | uint32_t(c.c.comp.green) << 8 |
         uint32_t(c.c.comp.blue);
}
inline Gif_Color gif_color_of(Gif_Pixel p) {
  Gif_Color c{};
  c.c.comp = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
  return c;
}

struct Gif_Canvas {
  int width = 0, height = 0;
  std::vector<Gif_Pixel> px;  // row by row

  Gif_Canvas() = default;
  Gif_Canvas(int w, int h, Gif_Pixel fill) : width(w), height(h), px(size_t(w) * size_t(h), fill) {}
  Gif_Pixel* row(int y) { return px.data() + size_t(y) * size_t(width); }
  const Gif_Pixel* row(int y) const { return px.data() + size_t(y) * size_t(width); }
};

// Up to 257 distinct colors numbered in the order first seen: what one frame can hold, and one
// more to know it cannot. Pixel by pixel lookups are the cost of every pass that rebuilds
// frames from pictures, so the table is flat and never rehashes.
class Gif_ColorIndex {
 public:
  static constexpr int limit = 257;
  Gif_ColorIndex() { slot_.fill(-1); }
  // The color's number, or -1 once limit colors are known and this is another.
  int find_or_add(Gif_Pixel p) {
    size_t h = (p * 0x9E3779B1u) >> 22;
    for (;; h = (h + 1) & (size - 1)) {
      const int v = slot_[h];
      if (v < 0) break;
      if (colors_[size_t(v)] == p) return v;
    }
    if (count_ == limit) return -1;
    slot_[h] = int16_t(count_);
    colors_[size_t(count_)] = p;
    return count_++;
  }
  // The color's number, or -1 when it is not known.
  int find(Gif_Pixel p) const {
    for (size_t h = (p * 0x9E3779B1u) >> 22;; h = (h + 1) & (size - 1)) {
      const int v = slot_[h];
      if (v < 0) return -1;
      if (colors_[size_t(v)] == p) return v;
    }
  }
  int count() const { return count_; }
  Gif_Pixel color(int i) const { return colors_[size_t(i)]; }

 private:
  static constexpr size_t size = 1024;
  std::array<int16_t, size> slot_;
  std::array<Gif_Pixel, limit> colors_{};
  int count_ = 0;
};

// An image's rectangle clipped to a canvas; empty when it lies outside.
struct Gif_Rect {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool empty() const { return right <= left || bottom <= top; }
};
Gif_Rect gif_clipped_rect(const Gif_Canvas& canvas, const Gif_Image* gfi);

// Draws gfi's pixels that are not its transparent index, from its local colormap or else
// gfs's global one; indexes past the colormap draw black, as viewers show them. gfi must have
// pixel rows.
void gif_draw_image(Gif_Canvas* canvas, const Gif_Stream* gfs, const Gif_Image* gfi);
// The colors gif_draw_image draws gfi's indexes in.
void gif_image_colors(const Gif_Stream* gfs, const Gif_Image* gfi, Gif_Pixel colors[256]);
void gif_fill_rect(Gif_Canvas* canvas, const Gif_Rect& rect, Gif_Pixel value);

// Plays a stream's frames: frame j drawn over what frame j - 1's disposal left. clear is what
// the screen starts as and what disposal "background" leaves (gif_no_pixel, as browsers show
// it, or a background color). Frames are decoded as needed with handler and released again.
// Going back replays from the nearest kept screen; about the square root of the frame count
// of screens are kept, so any order of requests costs at most that many frames each.
class Gif_Player {
 public:
  Gif_Player(Gif_Stream* gfs, Gif_Pixel clear, Gif_ReadErrorHandler handler);
  const Gif_Canvas& show(int j);
  int width() const { return before_.width; }
  int height() const { return before_.height; }

 private:
  void step();
  bool decode(Gif_Image* gfi);

  Gif_Stream* gfs_;
  Gif_Pixel clear_;
  Gif_ReadErrorHandler handler_;
  int every_ = 1;                  // frames between kept screens
  std::vector<Gif_Canvas> kept_;   // kept_[c]: the screen before frame c * every_
  Gif_Canvas before_;              // the screen before frame at_
  int at_ = 0;
  Gif_Canvas shown_;
};
